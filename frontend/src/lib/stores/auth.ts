// The sign-in state the frame gates on. Without cloud settings on the host
// the dashboard runs in local-only mode. A host that refuses this device
// (401 without cloud settings: the device was never paired) raises
// `hostLocked`, and the frame explains how to open the dashboard here.

import { get, writable } from 'svelte/store';
import { ApiError, api, onUnauthorized } from '../api/client';
import type { CloudSettings } from '../types';

export type AuthState = 'loading' | 'unconfigured' | 'signed-out' | 'signed-in';

export interface CurrentUser {
  email?: string;
  user_metadata?: { username?: string };
}

export const authState = writable<AuthState>('loading');
export const currentUser = writable<CurrentUser | null>(null);
export const hostLocked = writable(false);

export const CONFIG_ATTEMPTS = 5;
export const CONFIG_RETRY_MS = 800;

let cloudSettings: Promise<CloudSettings | null> | null = null;
let started = false;

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

onUnauthorized(() => {
  const state = get(authState);
  if (state === 'loading' || state === 'unconfigured') hostLocked.set(true);
});

async function fetchCloudSettings(): Promise<CloudSettings | null> {
  for (let attempt = 1; attempt <= CONFIG_ATTEMPTS; attempt++) {
    try {
      return await api.config();
    } catch (error) {
      // A host that refuses this device has answered: no point in asking again.
      if (error instanceof ApiError && error.status === 401) return null;
      if (attempt < CONFIG_ATTEMPTS) await sleep(CONFIG_RETRY_MS);
    }
  }
  console.warn('could not reach the Hollowquill host — running without auth');
  return null;
}

/** The host's cloud settings, asked once per page load. */
export function getCloudSettings(): Promise<CloudSettings | null> {
  cloudSettings ??= fetchCloudSettings();
  return cloudSettings;
}

/** Starts the sign-in state once per page load. */
export async function startAuth(): Promise<void> {
  if (started) return;
  started = true;
  const settings = await getCloudSettings();
  // The cloud sign-in itself is not part of this dashboard build yet: a host
  // with cloud settings reads as signed out, which leads to the sign-in page.
  authState.set(settings === null ? 'unconfigured' : 'signed-out');
}

/** Signs out of the cloud account (nothing to do in local-only mode). */
export async function signOutAccount(): Promise<void> {}
