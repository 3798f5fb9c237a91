// Two dashboard preferences kept in the browser's local storage.

import { writable, type Writable } from 'svelte/store';

export const DEFAULT_RAM_KEY = 'hollowquill.default-ram-mb';
export const SHOW_SNAPSHOTS_KEY = 'hollowquill.show-snapshots';
export const FALLBACK_RAM_MB = 4096;

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function read(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Stored default RAM: its leading decimal digits when above 0, else 4096. */
export function parseDefaultRam(stored: string | null): number {
  const value = stored === null ? NaN : parseInt(stored, 10);
  return Number.isFinite(value) && value > 0 ? value : FALLBACK_RAM_MB;
}

function persisted<T>(key: string, initial: T, write: (value: T) => string): Writable<T> {
  const store = writable(initial);
  let first = true;
  store.subscribe((value) => {
    if (first) {
      first = false;
      return;
    }
    try {
      storage()?.setItem(key, write(value));
    } catch {
      // A full or disabled storage keeps the value for this page load only.
    }
  });
  return store;
}

export const defaultRamMb = persisted(DEFAULT_RAM_KEY, parseDefaultRam(read(DEFAULT_RAM_KEY)), String);
export const showSnapshots = persisted(SHOW_SNAPSHOTS_KEY, read(SHOW_SNAPSHOTS_KEY) === 'true', (v) =>
  v ? 'true' : 'false'
);
