// Rules of the backups tab that need no page: the interval sentence, sizes,
// the order of the list and the steps of a restore.

import type { BackupEntry, ServerInstance } from '../types';

export const DEFAULT_BACKUP_INTERVAL_SECS = 300;

/** The backup interval in whole minutes, halves rounded up (null means the default). */
export const intervalMinutes = (secs: number | null | undefined) =>
  Math.round((secs ?? DEFAULT_BACKUP_INTERVAL_SECS) / 60);

/** "512 B", "1.5 KB" or "3072.0 MB" (no larger unit). */
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/** The host lists archives oldest first; the tab shows the newest first. */
export const newestFirst = (entries: BackupEntry[]) => [...entries].reverse();

/** A time stamp in the browser's local date-and-time form. */
export const localTime = (takenAt: string) => new Date(takenAt).toLocaleString();

export const KIND_LABELS: Record<BackupEntry['kind'], string> = {
  base: 'Base',
  delta: 'Delta',
  emergency: 'Emergency'
};

export interface RestoreSteps {
  confirm: (message: string) => Promise<boolean>;
  restore: (upTo: string) => Promise<unknown>;
  error: (message: string) => void;
  success: (message: string) => void;
  /** Called with true once the request starts and with false when it ends. */
  busy: (restoring: boolean) => void;
}

/**
 * Restores the world up to an archive: only a stopped server, only after the
 * user confirmed, sending the archive's time exactly as the host gave it.
 * Answers whether the host was asked.
 */
export async function restoreTo(server: ServerInstance, entry: BackupEntry, steps: RestoreSteps): Promise<boolean> {
  if (server.status !== 'offline') {
    steps.error('Stop the server before restoring a backup.');
    return false;
  }
  const message = `Restore state as of ${localTime(entry.taken_at)}? The current world is moved aside, not deleted.`;
  if (!(await steps.confirm(message))) return false;
  steps.busy(true);
  try {
    await steps.restore(entry.taken_at);
    steps.success('Restore complete.');
  } catch (error) {
    steps.error((error instanceof Error && error.message) || 'Restore failed');
  } finally {
    steps.busy(false);
  }
  return true;
}
