// The server settings form without its page: filling it from a record, the
// slider ranges, and the autosave that sends only what the user changed.
//
// A field is sent only when the user moved its control since the last save
// and its value differs from the record's, so a value the form can only show
// approximately (a 20-second backup interval, RAM off the slider's grid) is
// never rewritten by a save of another field, and a change made elsewhere
// since the page loaded is never overwritten. Each answer of the host, and
// each change of the record the host's server list brings, is the record the
// next save compares against and shows in the fields the user is not
// changing. A change the host did not save (its sentence begins "the change
// was not saved") was never made: the form reads the server again and shows
// what it holds.

import type { Edition, ServerConfig, ServerConfigPatch, ServerInstance } from '../types';
import { intervalMinutes as roundedMinutes } from './backups';

export interface SettingsForm {
  difficulty: string;
  private: boolean;
  ram: number;
  view: number;
  simulation: number;
  cpu: number;
  intervalMinutes: number;
  keep: number;
  webhook: string;
  playerCountUpdates: boolean;
  autoRestart: boolean;
}

export type FormField = keyof SettingsForm;

export const AUTOSAVE_DELAY_MS = 700;
export const SAVED_SHOWN_MS = 2000;

export const DIFFICULTIES = [
  { value: 'peaceful', label: 'Peaceful' },
  { value: 'easy', label: 'Easy' },
  { value: 'normal', label: 'Normal' },
  { value: 'hard', label: 'Hard' }
] as const;

export const INTERVAL_OPTIONS = [
  { value: '1', label: 'Every 1 minute' },
  { value: '5', label: 'Every 5 minutes' },
  { value: '15', label: 'Every 15 minutes' },
  { value: '30', label: 'Every 30 minutes' }
] as const;

export interface SliderRange {
  min: number;
  max: number;
  step: number;
}

export function sliderRanges(edition: Edition): Record<'ram' | 'view' | 'simulation' | 'cpu' | 'keep', SliderRange> {
  const bedrock = edition === 'bedrock';
  return {
    ram: { min: 1024, max: 32768, step: 512 },
    view: { min: 3, max: bedrock ? 96 : 32, step: 1 },
    simulation: { min: 3, max: bedrock ? 12 : 32, step: 1 },
    cpu: { min: 0, max: 100, step: 5 },
    keep: { min: 1, max: 20, step: 1 }
  };
}

/** Each field's member of the patch, in the order the patch lists them. */
const MEMBERS: [FormField, keyof ServerConfigPatch][] = [
  ['ram', 'ram_mb'],
  ['view', 'view_distance'],
  ['simulation', 'simulation_distance'],
  ['difficulty', 'difficulty'],
  ['private', 'private_mode'],
  ['cpu', 'cpu_limit_percent'],
  ['webhook', 'discord_webhook_url'],
  ['playerCountUpdates', 'discord_player_count_updates'],
  ['autoRestart', 'auto_restart_on_crash'],
  ['intervalMinutes', 'backup_interval_secs'],
  ['keep', 'max_backups']
];

/** The form as the record fills it; the interval in whole minutes, at least 1. */
export function formFrom(config: ServerConfig): SettingsForm {
  return {
    difficulty: config.difficulty || 'normal',
    private: config.private_mode ?? false,
    ram: config.ram_mb,
    view: config.view_distance ?? 10,
    simulation: config.simulation_distance ?? 10,
    cpu: config.cpu_limit_percent ?? 0,
    intervalMinutes: roundedMinutes(config.backup_interval_secs) || 1,
    keep: config.max_backups ?? 10,
    webhook: config.discord_webhook_url ?? '',
    playerCountUpdates: config.discord_player_count_updates ?? false,
    autoRestart: config.auto_restart_on_crash ?? false
  };
}

type Sent = string | number | boolean;

function sentValue(form: SettingsForm, field: FormField): Sent {
  return field === 'intervalMinutes' ? form.intervalMinutes * 60 : form[field];
}

/** What the record holds for a field, in the form it is sent (no rounding). */
function recordValue(config: ServerConfig, field: FormField): Sent {
  if (field === 'intervalMinutes') return config.backup_interval_secs ?? 300;
  return formFrom(config)[field];
}

/**
 * The patch of the touched fields whose value differs from the record's, in
 * the patch's member order, and the fields it carries.
 */
export function changedPatch(
  form: SettingsForm,
  record: ServerConfig,
  touched: ReadonlySet<FormField>
): { patch: ServerConfigPatch; fields: FormField[] } {
  const patch: Record<string, Sent> = {};
  const fields: FormField[] = [];
  for (const [field, member] of MEMBERS) {
    if (!touched.has(field)) continue;
    const value = sentValue(form, field);
    if (value === recordValue(record, field)) continue;
    patch[member] = value;
    fields.push(field);
  }
  return { patch: patch as ServerConfigPatch, fields };
}

export const cpuText = (percent: number) => (percent === 0 ? 'Unlimited' : `${percent}%`);

/** The observable part of the autosave: the indicator's two states. */
export interface SaveStatus {
  saving: boolean;
  saved: boolean;
}

export interface AutosaveDeps {
  save: (patch: ServerConfigPatch) => Promise<ServerInstance>;
  error: (message: string) => void;
}

/** How the host's sentence for a change it did not save begins: nothing of the change was kept. */
export const NOT_SAVED = 'the change was not saved';

const messageOf = (error: unknown) => (error instanceof Error && error.message ? error.message : '');

/**
 * Saves the form 700 ms after the last change. `form` and `status` are the
 * objects the page shows (reactive there); this writes into them. One save
 * runs at a time: a change made meanwhile is saved after it.
 *
 * Each changed field goes in a request of its own, so a value the host
 * refuses holds back no other field. A value refused as invalid (a webhook
 * address, the memory) keeps the user's value on the form and is sent again
 * when the user next changes it; a change the host did not save shows the
 * server's values again, read from the host (`rereadWith`).
 */
export class SettingsAutosave {
  private record: ServerConfig;
  private followed: string;
  private reread: (() => Promise<ServerConfig>) | null = null;
  private readonly touched = new Set<FormField>();
  private readonly refused = new Set<FormField>();
  private readonly sending = new Set<FormField>();
  private timer: ReturnType<typeof setTimeout> | undefined;
  private savedTimer: ReturnType<typeof setTimeout> | undefined;
  private running: Promise<void> | null = null;
  private again = false;

  constructor(
    readonly form: SettingsForm,
    record: ServerConfig,
    readonly status: SaveStatus,
    private readonly deps: AutosaveDeps
  ) {
    this.record = record;
    this.followed = JSON.stringify(record);
  }

  /** How the form reads the server's record from the host again (the tab that shows it sets this). */
  rereadWith(reread: () => Promise<ServerConfig>): void {
    this.reread = reread;
  }

  /** The user moved a control: take its value and save a moment later. */
  change<F extends FormField>(field: F, value: SettingsForm[F]): void {
    this.form[field] = value;
    this.touched.add(field);
    this.refused.delete(field);
    clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.flush(), AUTOSAVE_DELAY_MS);
  }

  /** Saves now what is pending (the timer's work); resolves when it is done. */
  async flush(): Promise<void> {
    clearTimeout(this.timer);
    if (this.running) {
      this.again = true;
      return this.running;
    }
    this.running = this.saveOnce();
    try {
      await this.running;
    } finally {
      this.running = null;
    }
    if (this.again) {
      this.again = false;
      await this.flush();
    }
  }

  /**
   * The record the host answered last: the fields the user has not changed
   * (nor is waiting to have saved, nor had refused) show it.
   */
  adopt(record: ServerConfig): void {
    this.record = record;
    const filled = formFrom(record);
    for (const [field] of MEMBERS) {
      if (!this.touched.has(field) && !this.sending.has(field) && !this.refused.has(field)) (this.form as unknown as Record<FormField, Sent>)[field] = filled[field];
    }
  }

  /**
   * The record as the host's server list holds it now: a change made
   * elsewhere (a whitelist typed in the console, a server.properties uploaded
   * in the Files tab, another browser) shows in the fields the user is not
   * changing. Only a record unlike the one followed before is taken, so that
   * a list sent just before a save's answer does not take back what the
   * answer showed.
   */
  follow(record: ServerConfig): void {
    const text = JSON.stringify(record);
    if (text === this.followed) return;
    this.followed = text;
    this.adopt(record);
  }

  /** The server's values as the host holds them, after a change it did not save. */
  private async showSaved(): Promise<void> {
    let record = this.record;
    if (this.reread) {
      try {
        record = await this.reread();
      } catch {
        // The last record answered stands.
      }
    }
    this.adopt(record);
  }

  private async saveOnce(): Promise<void> {
    const { fields } = changedPatch(this.form, this.record, this.touched);
    this.touched.clear();
    if (fields.length === 0) return;
    for (const field of fields) this.sending.add(field);
    this.status.saving = true;
    this.status.saved = false;
    let savedAny = false;
    let notSaved = false;
    try {
      for (const field of fields) {
        this.sending.delete(field);
        // Compared again: an answer before may have brought the same value.
        const { patch } = changedPatch(this.form, this.record, new Set([field]));
        if (Object.keys(patch).length === 0) continue;
        try {
          const answer = await this.deps.save(patch);
          this.adopt(answer.config);
          savedAny = true;
        } catch (error) {
          const message = messageOf(error);
          if (message.startsWith(NOT_SAVED)) {
            notSaved = true;
          } else {
            this.refused.add(field);
          }
          this.deps.error(message || 'Could not save settings');
        }
      }
      if (notSaved) await this.showSaved();
      if (savedAny) {
        this.status.saved = true;
        clearTimeout(this.savedTimer);
        this.savedTimer = setTimeout(() => (this.status.saved = false), SAVED_SHOWN_MS);
      }
    } finally {
      this.sending.clear();
      this.status.saving = false;
    }
  }
}
