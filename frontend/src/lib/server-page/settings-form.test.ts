import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ServerConfig, ServerConfigPatch, ServerInstance } from '../types';
import { ramText } from '../util/format';
import {
  AUTOSAVE_DELAY_MS,
  SettingsAutosave,
  changedPatch,
  cpuText,
  formFrom,
  sliderRanges,
  type FormField,
  type SettingsForm
} from './settings-form';

const config = (over: Partial<ServerConfig> = {}) =>
  ({
    edition: 'java',
    ram_mb: 4096,
    view_distance: 10,
    simulation_distance: 10,
    cpu_limit_percent: null,
    backup_interval_secs: 300,
    max_backups: 10,
    discord_webhook_url: null,
    discord_player_count_updates: false,
    auto_restart_on_crash: false,
    lan_broadcast_enabled: false,
    difficulty: 'normal',
    private_mode: false,
    ...over
  }) as ServerConfig;

describe('filling the form', () => {
  it.each([
    [20, 1],
    [29, 1],
    [30, 1],
    [90, 2],
    [600, 10],
    [null, 5]
  ])('a backup interval of %s s shows %d minute(s)', (secs, minutes) => {
    expect(formFrom(config({ backup_interval_secs: secs as number })).intervalMinutes).toBe(minutes);
  });

  it('takes the defaults for what the record leaves out', () => {
    const form = formFrom(config({ cpu_limit_percent: null, discord_webhook_url: null, difficulty: '' }));
    expect([form.cpu, form.webhook, form.difficulty]).toEqual([0, '', 'normal']);
    expect([cpuText(0), cpuText(35), ramText(6144)]).toEqual(['Unlimited', '35%', '6.0 GB']);
  });

  it('gives Bedrock its own distance ranges', () => {
    expect([sliderRanges('java').view.max, sliderRanges('java').simulation.max]).toEqual([32, 32]);
    expect([sliderRanges('bedrock').view.max, sliderRanges('bedrock').simulation.max]).toEqual([96, 12]);
    expect(sliderRanges('javageyser').view.max).toBe(32);
  });
});

describe('the patch of the changed fields', () => {
  // Values the sliders and the dropdown cannot show as they are.
  const odd = config({ ram_mb: 40000, view_distance: 60, max_backups: 50, backup_interval_secs: 20 });

  it.each<[string, ServerConfig, Partial<SettingsForm>, ServerConfigPatch]>([
    ['nothing touched', odd, {}, {}],
    ['an untouched odd value is kept', odd, { difficulty: 'hard' }, { difficulty: 'hard' }],
    ['a touched interval is sent in seconds', odd, { intervalMinutes: 1 }, { backup_interval_secs: 60 }],
    ['a touched RAM slider is sent', odd, { ram: 32768 }, { ram_mb: 32768 }],
    ['moved back to the record’s value', config(), { ram: 4096, view: 10 }, {}],
    ['an emptied webhook is sent as empty text', config({ discord_webhook_url: 'https://x' }), { webhook: '' }, { discord_webhook_url: '' }],
    ['CPU 0 over a null limit is no change', config(), { cpu: 0 }, {}],
    ['CPU 0 over a set limit is sent as 0', config({ cpu_limit_percent: 50 }), { cpu: 0 }, { cpu_limit_percent: 0 }]
  ])('%s', (_name, record, changes, expected) => {
    const form = { ...formFrom(record), ...changes };
    expect(changedPatch(form, record, new Set(Object.keys(changes) as FormField[])).patch).toEqual(expected);
  });

  it('lists the members in the patch’s order whatever order they were changed in', () => {
    const form = { ...formFrom(config()), keep: 3, difficulty: 'hard', ram: 8192 };
    const { patch } = changedPatch(form, config(), new Set<FormField>(['keep', 'difficulty', 'ram']));
    expect(Object.keys(patch)).toEqual(['ram_mb', 'difficulty', 'max_backups']);
  });
});

describe('autosave', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setUp(record = config()) {
    const sent: ServerConfigPatch[] = [];
    const errors: string[] = [];
    let answer: (patch: ServerConfigPatch) => Promise<ServerInstance> = async (patch) =>
      ({ config: { ...record, ...patch } }) as ServerInstance;
    const status = { saving: false, saved: false };
    const autosave = new SettingsAutosave(formFrom(record), record, status, {
      save: (patch) => {
        sent.push(patch);
        return answer(patch);
      },
      error: (message) => errors.push(message)
    });
    return { autosave, sent, errors, status, answerWith: (fn: typeof answer) => (answer = fn) };
  }

  it('sends one patch 700 ms after the last of several slider steps', async () => {
    const { autosave, sent, status } = setUp();
    for (const ram of [4608, 5120, 5632, 6144]) {
      autosave.change('ram', ram);
      await vi.advanceTimersByTimeAsync(200);
    }
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(sent).toEqual([{ ram_mb: 6144 }]);
    expect(status).toEqual({ saving: false, saved: true });
    await vi.advanceTimersByTimeAsync(2000);
    expect(status.saved).toBe(false);
  });

  it('takes the answered record as its base, so a change made elsewhere is shown and kept', async () => {
    const { autosave, sent, answerWith } = setUp();
    // Someone else set the view distance to 20 meanwhile; the host answers with it.
    answerWith(async (patch) => ({ config: { ...config({ view_distance: 20 }), ...patch } }) as ServerInstance);
    autosave.change('difficulty', 'hard');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(autosave.form.view).toBe(20);
    autosave.change('keep', 5);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(sent).toEqual([{ difficulty: 'hard' }, { max_backups: 5 }]);
  });

  it('follows the server list’s record in the fields not being changed, and no list older than an answer', async () => {
    const { autosave, sent, answerWith } = setUp();
    autosave.change('view', 14);
    // The console switched the whitelist on while the view distance waits to be saved.
    const typed = config({ private_mode: true });
    answerWith(async (patch) => ({ config: { ...typed, ...patch } }) as ServerInstance);
    autosave.follow(typed);
    expect([autosave.form.private, autosave.form.view]).toEqual([true, 14]);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    // The list sent before that answer arrives after it: the answer stands.
    autosave.follow(typed);
    expect(autosave.form.view).toBe(14);
    autosave.change('private', false);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(sent).toEqual([{ view_distance: 14 }, { private_mode: false }]);
  });

  it('shows the host’s sentence on failure, keeps the refused value and sends it again only at its own next change', async () => {
    const { autosave, sent, errors, status, answerWith } = setUp();
    const refuseRam = (message: string) =>
      answerWith(async (patch) => {
        if ('ram_mb' in patch) throw new Error(message);
        return { config: { ...config(), ...patch } } as ServerInstance;
      });
    refuseRam('ram_mb must be at least 512');
    autosave.change('ram', 2048);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(errors).toEqual(['ram_mb must be at least 512']);
    expect([autosave.form.ram, status.saving, status.saved]).toEqual([2048, false, false]);

    // Another field saves on its own; the refused value stays on the form.
    autosave.change('keep', 4);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(sent).toEqual([{ ram_mb: 2048 }, { max_backups: 4 }]);
    expect([autosave.form.ram, autosave.form.keep, status.saved]).toEqual([2048, 4, true]);

    refuseRam('');
    autosave.change('ram', 2560);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(sent[2]).toEqual({ ram_mb: 2560 });
    expect(errors[1]).toBe('Could not save settings');
  });

  it('sends fields changed together one request each, so a refused one holds back none', async () => {
    const { autosave, sent, errors, answerWith } = setUp();
    let stored = config();
    answerWith(async (patch) => {
      if ('discord_webhook_url' in patch) throw new Error('the webhook address must be a Discord webhook');
      stored = { ...stored, ...patch } as ServerConfig;
      return { config: stored } as ServerInstance;
    });
    autosave.change('webhook', 'https://example.com/hook');
    autosave.change('private', true);
    autosave.change('difficulty', 'hard');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(sent).toEqual([{ difficulty: 'hard' }, { private_mode: true }, { discord_webhook_url: 'https://example.com/hook' }]);
    expect(errors).toEqual(['the webhook address must be a Discord webhook']);
    expect([autosave.form.webhook, autosave.form.private, autosave.form.difficulty]).toEqual(['https://example.com/hook', true, 'hard']);
  });

  it('shows the server as the host holds it after a change the host did not save', async () => {
    const { autosave, sent, errors, answerWith } = setUp();
    const notSaved = 'the change was not saved: server.properties could not be written (Is a directory)';
    answerWith(async () => {
      throw new Error(notSaved);
    });
    // Someone else set the view distance to 12 meanwhile; the host holds it.
    let reread = 0;
    autosave.rereadWith(async () => {
      reread += 1;
      return config({ view_distance: 12 });
    });
    autosave.change('difficulty', 'hard');
    autosave.change('view', 11);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(sent).toEqual([{ view_distance: 11 }, { difficulty: 'hard' }]);
    expect(errors).toEqual([notSaved, notSaved]);
    expect(reread).toBe(1);
    expect([autosave.form.difficulty, autosave.form.view]).toEqual(['normal', 12]);

    // Not a refused value: the next change of another field leaves it alone.
    answerWith(async (patch) => ({ config: { ...config({ view_distance: 12 }), ...patch } }) as ServerInstance);
    autosave.change('keep', 4);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(sent.at(-1)).toEqual({ max_backups: 4 });
    expect([autosave.form.difficulty, autosave.form.view, autosave.form.keep]).toEqual(['normal', 12, 4]);
  });

  it('saves a change made during a save after it, keeping the newer value', async () => {
    const { autosave, sent, answerWith } = setUp();
    let release!: () => void;
    answerWith(
      (patch) =>
        new Promise((done) => {
          release = () => done({ config: { ...config(), ...patch } } as ServerInstance);
        })
    );
    autosave.change('view', 12);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    autosave.change('view', 14);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(sent).toEqual([{ view_distance: 12 }]);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(autosave.form.view).toBe(14);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(sent).toEqual([{ view_distance: 12 }, { view_distance: 14 }]);
  });
});
