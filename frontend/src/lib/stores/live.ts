// Live stores fed by the host: the server list (status socket), the host's
// addresses, and crash and backup events (events socket, which also toasts
// failed installs and updates). Each one starts once per page load and keeps
// itself alive, reopening its socket 2000 ms after a close.

import { writable } from 'svelte/store';
import { api, openEventsSocket, openStatusSocket } from '../api/client';
import type { CrashEvent, ServerInstance } from '../types';
import { toast } from './toasts';

export const RECONNECT_DELAY_MS = 2000;

export const serverList = writable<ServerInstance[]>([]);
export const localIp = writable<string | null>(null);
export const publicIp = writable<string | null>(null);
export const crashEvent = writable<CrashEvent | null>(null);

function parse(text: unknown): unknown {
  if (typeof text !== 'string') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

let syncing = false;

/** Fetches the list, then follows the status socket; the loop never ends. */
export function syncServers(): void {
  if (syncing) return;
  syncing = true;
  void syncStep();
}

async function syncStep(): Promise<void> {
  try {
    serverList.set(await api.listServers());
  } catch {
    console.warn('could not reach the Hollowquill host for the server list');
    setTimeout(syncStep, RECONNECT_DELAY_MS);
    return;
  }
  const socket = openStatusSocket();
  socket.onmessage = (event) => {
    const list = parse(event.data);
    if (Array.isArray(list)) serverList.set(list as ServerInstance[]);
  };
  socket.onclose = () => {
    socket.onmessage = null;
    setTimeout(syncStep, RECONNECT_DELAY_MS);
  };
}

let networkLoad: 'idle' | 'running' | 'done' = 'idle';

/** Reads the host's addresses once; a failed read lets the next call try again. */
export async function loadNetworkInfo(): Promise<void> {
  if (networkLoad !== 'idle') return;
  networkLoad = 'running';
  try {
    const info = await api.getNetworkInfo();
    localIp.set(info.local_ip);
    publicIp.set(info.public_ipv4);
    networkLoad = 'done';
  } catch {
    networkLoad = 'idle';
  }
}

/** The members of a "backup_completed" event that the dashboard reads. */
export interface BackupCompleted {
  type: 'backup_completed';
  server_id: string;
  filename: string;
}

const backupListeners = new Set<(event: BackupCompleted) => void>();

/**
 * Calls `listener` for every backup the host completes for the server,
 * while the events socket is followed (`watchEvents`); the answer stops it.
 */
export function onBackupCompleted(serverId: string, listener: (event: BackupCompleted) => void): () => void {
  const forServer = (event: BackupCompleted) => {
    if (event.server_id === serverId) listener(event);
  };
  backupListeners.add(forServer);
  return () => void backupListeners.delete(forServer);
}

let watching = false;

/**
 * Follows the events socket: raises `crashEvent` for every crash, tells
 * backups to their listeners and toasts every failed install or update.
 */
export function watchEvents(): void {
  if (watching) return;
  watching = true;
  openEvents();
}

function openEvents(): void {
  const socket = openEventsSocket();
  socket.onmessage = (event) => {
    const value = parse(event.data) as { type?: unknown; message?: unknown } | undefined;
    if (!value || typeof value !== 'object') return;
    if (value.type === 'crash') crashEvent.set(value as CrashEvent);
    else if (value.type === 'backup_completed') for (const listener of [...backupListeners]) listener(value as BackupCompleted);
    else if (value.type === 'content_failed' && typeof value.message === 'string') toast.error(value.message);
  };
  socket.onclose = () => {
    socket.onmessage = null;
    setTimeout(openEvents, RECONNECT_DELAY_MS);
  };
}
