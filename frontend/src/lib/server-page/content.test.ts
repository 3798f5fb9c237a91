import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeSocket, stubLocation, stubSockets } from '../../test/fakes';
import { idOf } from '../../test/ids';
import { debounce } from '../util/debounce';
import type { ContentEntry, ModrinthSearchHit, ModrinthVersion, UpdateAllAnswer } from '../types';
import {
  contentTypes,
  entryTitle,
  installableFile,
  installedProjects,
  offersClientMods,
  searchParameters,
  selectRows,
  shownHits,
  switchVersion,
  updateAll,
  updateAllMessage,
  updateOneMessage
} from './content';

const entry = (fields: Partial<ContentEntry>): ContentEntry => ({
  filename: 'example.jar',
  id: `mods/${idOf(fields.filename ?? 'example.jar')}`,
  content_dir: 'mods',
  disabled: false,
  project_id: 'P1',
  slug: 'example',
  project_type: 'mod',
  title: 'Example',
  icon_url: null,
  version_number: '1.0',
  client_side: 'optional',
  update_available: false,
  ...fields
});

const version = (files: { filename: string; primary: boolean }[]): ModrinthVersion => ({
  id: 'V2',
  project_id: 'P1',
  name: 'Example 2.0',
  version_number: '2.0',
  game_versions: ['1.21.1'],
  loaders: ['fabric'],
  dependencies: [],
  files: files.map((file) => ({ ...file, url: '', hashes: { sha1: null, sha512: null } }))
});

describe('content types and searches', () => {
  it.each([
    ['paper', ['plugin', 'datapack', 'resourcepack']],
    ['fabric', ['mod', 'modpack', 'resourcepack', 'shader']],
    ['forge', ['mod', 'modpack', 'resourcepack', 'shader']]
  ])('a %s server takes %j', (loader, keys) => {
    expect(contentTypes(loader).map((type) => type.key)).toEqual(keys);
  });

  const base = { query: 'lava', categories: [], license: '', sort: 'relevance', pageSize: 20, page: 2 };
  it.each([
    ['paper', 'plugin', 'paper', 'server_side'],
    ['paper', 'datapack', undefined, 'server_side'],
    ['paper', 'resourcepack', undefined, undefined],
    ['fabric', 'mod', 'fabric', 'server_side'],
    ['fabric', 'modpack', 'fabric', 'server_side'],
    ['fabric', 'shader', undefined, undefined],
    ['forge', 'resourcepack', undefined, undefined]
  ])('%s %s sends loader %s and environment %s', (loader, type, sentLoader, environment) => {
    const params = searchParameters({ loader: loader as 'paper', version: '1.21.1' }, { ...base, type });
    expect(params.loader).toBe(sentLoader);
    expect(params.environment).toBe(environment);
    expect(params).toMatchObject({ query: 'lava', project_type: type, game_version: '1.21.1', limit: '20', offset: '40' });
  });

  it('sends empty categories, the chosen ones joined, and a licence only when chosen', () => {
    const config = { loader: 'fabric' as const, version: '1.21.1' };
    const plain = searchParameters(config, { ...base, type: 'mod' });
    expect(plain.categories).toBe('');
    expect(plain.license).toBeUndefined();
    const narrowed = searchParameters(config, { ...base, type: 'mod', categories: ['magic', 'storage'], license: 'MIT' });
    expect(narrowed).toMatchObject({ categories: 'magic,storage', license: 'MIT' });
  });

  it('hides installed hits when asked, so a page of installed projects shows none', () => {
    const hits = ['A', 'B'].map((id) => ({ project_id: id }) as ModrinthSearchHit);
    const installed = new Map([
      ['A', ['a.jar']],
      ['B', ['b.jar']]
    ]);
    expect(shownHits(hits, installed, false)).toHaveLength(2);
    expect(shownHits(hits, installed, true)).toEqual([]);
    expect(shownHits(hits, new Map([['A', ['a.jar']]]), true).map((hit) => hit.project_id)).toEqual(['B']);
  });
});

describe('installed entries', () => {
  it.each([
    [0, 'Everything is already up to date.'],
    [1, 'Updated 1 mod.'],
    [2, 'Updated 2 mods.']
  ])('update all with %i updated says %j', (count, text) => {
    expect(updateAllMessage(count)).toBe(text);
  });

  it.each([
    [{ old_name: 'a.jar', new_name: 'b.jar' }, 'Updated Example.'],
    [null, 'Already up to date.'],
    [false, 'Already up to date.']
  ])('update one answering %j says %j', (updated, text) => {
    expect(updateOneMessage(updated, 'Example')).toBe(text);
  });

  it.each([
    [{ title: 'Chunky', id: 'mods/chunky%E2%80%AE.jar' }, 'Chunky'],
    [{ title: null, id: 'mods/zero%E2%80%8Bwidth.jar.disabled' }, 'zero\\u200Bwidth.jar'],
    [{ title: 'Safe\u202Ertlexe.jar', id: 'mods/safe.jar' }, 'Safe\\u202Ertlexe.jar'],
    [{ title: 'می\u200Cخواهم', id: 'mods/persian.jar' }, 'می\u200Cخواهم'],
    [{ title: null, id: 'mods/M%FCller.jar.disabled' }, 'M\\xFCller.jar']
  ])('%j is named %j', (named, text) => {
    expect(entryTitle(named)).toBe(text);
  });

  it('offers client mods only on Fabric and Forge with an enabled client-required mod', () => {
    const required = entry({ client_side: 'required' });
    expect(offersClientMods('fabric', [required])).toBe(true);
    expect(offersClientMods('forge', [required])).toBe(true);
    expect(offersClientMods('paper', [required])).toBe(false);
    expect(offersClientMods('fabric', [entry({})])).toBe(false);
    expect(offersClientMods('fabric', [entry({ client_side: 'required', disabled: true })])).toBe(false);
  });

  it('maps each identified project to its files and leaves unknown files out', () => {
    const map = installedProjects([
      entry({ filename: 'a.jar' }),
      entry({ filename: 'b.jar.disabled' }),
      entry({ filename: 'c.jar', project_id: null })
    ]);
    expect([...map]).toEqual([['P1', ['a.jar', 'b.jar.disabled']]]);
  });
});

describe('selecting rows', () => {
  const order = ['m/a', 'm/b', 'm/c', 'm/d', 'm/e'];
  it.each([
    ['a click toggles one row on', [], null, 'm/c', false, ['m/c']],
    ['a click toggles one row off', ['m/c', 'm/d'], 'm/d', 'm/c', false, ['m/d']],
    ['Shift selects downwards from the last one clicked', ['m/b'], 'm/b', 'm/d', true, ['m/b', 'm/c', 'm/d']],
    ['Shift selects upwards too', ['m/e'], 'm/e', 'm/c', true, ['m/c', 'm/d', 'm/e']],
    ['Shift on a selected row clears the range', ['m/a', 'm/b', 'm/c'], 'm/a', 'm/c', true, []],
    ['Shift without an earlier click toggles one row', [], null, 'm/d', true, ['m/d']],
    ['Shift after a row that is gone toggles one row', [], 'm/x', 'm/b', true, ['m/b']]
  ])('%s', (_, selected, anchor, clicked, shift, expected) => {
    const next = selectRows(order, new Set(selected), anchor, clicked, shift);
    expect([...next].sort()).toEqual(expected);
  });
});

describe('switching versions', () => {
  function run(old: ContentEntry, files: { filename: string; primary: boolean }[], failing?: 'install' | 'remove') {
    const calls: string[] = [];
    const steps = {
      install: vi.fn(async () => {
        calls.push('install');
        if (failing === 'install') throw new Error('version V2 could not be downloaded');
      }),
      remove: vi.fn(async (path: string) => {
        calls.push(`remove ${path}`);
        if (failing === 'remove') throw new Error('the file is in use');
      }),
      error: vi.fn(),
      success: vi.fn()
    };
    return { calls, steps, done: switchVersion(old, version(files), steps) };
  }

  it.each([
    ['the same name deletes nothing', 'example.jar', 'example.jar', ['install']],
    ['a disabled same-name entry loses its .disabled file', 'example.jar.disabled', 'example.jar', ['install', 'remove mods/example.jar.disabled']],
    ['another name removes the old file after the install', 'example-1.0.jar', 'example-2.0.jar', ['install', 'remove mods/example-1.0.jar']]
  ])('%s', async (_, oldName, newName, expected) => {
    const { calls, steps, done } = run(entry({ filename: oldName }), [
      { filename: 'example-sources.jar', primary: false },
      { filename: newName, primary: true }
    ]);
    expect(await done).toBe(true);
    expect(calls).toEqual(expected);
    expect(steps.success).toHaveBeenCalledWith('Switched version.');
  });

  it('removes a file whose name is not UTF-8 by its bytes, also for a new file of its shown name', async () => {
    const old = entry({ filename: 'M\uFFFDller.jar', id: 'mods/M%FCller.jar' });
    const { calls, steps, done } = run(old, [{ filename: 'M\uFFFDller.jar', primary: true }], 'remove');
    expect(await done).toBe(true);
    expect(calls).toEqual(['install', 'remove mods/M%FCller.jar']);
    expect(steps.error).toHaveBeenCalledWith('Installed \u2066M\uFFFDller.jar\u2069, but could not remove \u2066M\\xFCller.jar\u2069: the file is in use');
  });

  it('takes the first file when none is primary', () => {
    expect(installableFile(version([{ filename: 'first.jar', primary: false }, { filename: 'second.jar', primary: false }]))?.filename).toBe('first.jar');
  });

  it('installs nothing from a version without files', async () => {
    const { calls, steps, done } = run(entry({}), []);
    expect(await done).toBe(false);
    expect(calls).toEqual([]);
    expect(steps.error).toHaveBeenCalledWith('version V2 has no downloadable files');
    expect(installableFile(version([]))).toBeNull();
  });

  it('keeps the old file when the install fails', async () => {
    const { calls, steps, done } = run(entry({ filename: 'example-1.0.jar' }), [{ filename: 'example-2.0.jar', primary: true }], 'install');
    expect(await done).toBe(false);
    expect(calls).toEqual(['install']);
    expect(steps.error).toHaveBeenCalledWith('version V2 could not be downloaded');
    expect(steps.success).not.toHaveBeenCalled();
  });

  it('names both files when the old one cannot be removed', async () => {
    const { steps, done } = run(entry({ filename: 'example-1.0.jar' }), [{ filename: 'example-2.0.jar', primary: true }], 'remove');
    expect(await done).toBe(true);
    expect(steps.error).toHaveBeenCalledWith('Installed \u2066example-2.0.jar\u2069, but could not remove \u2066example-1.0.jar\u2069: the file is in use');
    expect(steps.success).not.toHaveBeenCalled();
  });

  it('shows the names escaped in its sentence', async () => {
    const { steps, done } = run(entry({ filename: 'old\u202E.jar' }), [{ filename: 'new\u200B.jar', primary: true }], 'remove');
    expect(await done).toBe(true);
    expect(steps.error).toHaveBeenCalledWith('Installed \u2066new\\u200B.jar\u2069, but could not remove \u2066old\\u202E.jar\u2069: the file is in use');
  });
});

describe('update all', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.resetModules();
    stubLocation();
    stubSockets();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  // As the host words them.
  const failed = (name: string) => ({
    file: `${name}-1.jar`,
    message: `the download of ${name}-2.jar from Modrinth answered with HTTP status 500 (Internal Server Error)`
  });
  const sentence = (mods: number, failures: ReturnType<typeof failed>[]) =>
    `${failures.length} of ${mods} mods could not be updated: ` +
    failures.map((failure) => `${failure.file} (${failure.message})`).join('; ');
  const allFailing = [failed('a'), failed('b'), failed('c')];
  const twoFailing = [failed('b'), failed('c')];
  const everyFailure: UpdateAllAnswer = { updated: [], failed: allFailing, message: sentence(3, allFailing) };
  const oneOfThree: UpdateAllAnswer = {
    updated: [{ old_name: 'a-1.jar', new_name: 'a-2.jar' }],
    failed: twoFailing,
    message: sentence(3, twoFailing)
  };
  const nothing: UpdateAllAnswer = { updated: [], failed: [], message: null };

  it.each([
    { name: 'every update failing, its event first', answer: everyFailure, event: 'before', shown: [['error', everyFailure.message]] },
    { name: 'every update failing, its event last', answer: everyFailure, event: 'after', shown: [['error', everyFailure.message]] },
    {
      name: 'one updated and two failing',
      answer: oneOfThree,
      event: 'before',
      shown: [['error', oneOfThree.message], ['success', 'Updated 1 mod.']]
    },
    {
      name: 'one updated and two failing, the event last',
      answer: oneOfThree,
      event: 'after',
      shown: [['success', 'Updated 1 mod.'], ['error', oneOfThree.message]]
    },
    {
      name: 'one updated and two failing, the events socket away',
      answer: oneOfThree,
      event: 'none',
      shown: [['success', 'Updated 1 mod.'], ['error', oneOfThree.message]]
    },
    { name: 'nothing to update', answer: nothing, event: 'none', shown: [['success', 'Everything is already up to date.']] }
  ])('toasts each line once: $name', async ({ answer, event, shown }) => {
    const { watchEvents } = await import('../stores/live');
    const { toast, toasts } = await import('../stores/toasts');
    watchEvents();
    const tell = () =>
      FakeSocket.latest().message(JSON.stringify({ message: answer.message, server_id: 's1', type: 'content_failed' }));
    if (event === 'before') tell();
    const reload = vi.fn(async () => undefined);
    await updateAll({ update: async () => answer, reload, error: toast.error, success: toast.success });
    if (event === 'after') tell();
    expect(reload).toHaveBeenCalledTimes(1);
    expect(get(toasts).map((item) => [item.kind, item.message])).toEqual(shown);
  });

  it('toasts the refusal of the whole call', async () => {
    const steps = { update: vi.fn(async () => Promise.reject(new Error('no such server'))), reload: vi.fn(), error: vi.fn(), success: vi.fn() };
    await updateAll(steps);
    expect(steps.error).toHaveBeenCalledWith('no such server');
    expect(steps.reload).not.toHaveBeenCalled();
    expect(steps.success).not.toHaveBeenCalled();
  });
});

describe('the search wait', () => {
  it('sends one search 300 ms after the last of several quick keystrokes', () => {
    vi.useFakeTimers();
    try {
      const search = vi.fn();
      const wait = debounce(search, 300);
      for (let key = 0; key < 3; key++) {
        wait.trigger();
        vi.advanceTimersByTime(100);
      }
      expect(search).not.toHaveBeenCalled();
      vi.advanceTimersByTime(199);
      expect(search).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      expect(search).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
