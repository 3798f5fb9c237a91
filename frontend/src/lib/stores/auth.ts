// The sign-in state the frame gates on. With cloud settings on the host the
// dashboard signs the user in with the cloud service's browser client, hands
// the session token to every request and socket, and registers this host
// with the account on every session it sees (token refreshes included).
// Without them the dashboard runs in local-only mode. A host that refuses
// this device (401 without cloud settings: the device was never paired)
// raises `hostLocked`, and the frame explains how to open the dashboard here.

import { get, writable } from 'svelte/store';
import { createClient, type Session, type SupabaseClient } from '@supabase/supabase-js';
import { ApiError, api, onUnauthorized, setAccessToken } from '../api/client';
import type { CloudSettings } from '../types';
import { takeHostConfig } from './host-config';

export type AuthState = 'loading' | 'unconfigured' | 'signed-out' | 'signed-in';

export interface CurrentUser {
  email?: string;
  user_metadata?: { username?: string };
}

export const RECENT_ACCOUNTS_KEY = 'hollowquill.recent-accounts';
export const MAX_RECENT_ACCOUNTS = 5;
export const CONFIG_ATTEMPTS = 5;
export const CONFIG_RETRY_MS = 800;
/** How often a host that did not answer at load is asked again. */
export const CONFIG_RECHECK_MS = 5000;
export const NOT_CONFIGURED = 'Supabase is not configured on this host';

export const authState = writable<AuthState>('loading');
export const currentUser = writable<CurrentUser | null>(null);
export const hostLocked = writable(false);
export const recentAccounts = writable<string[]>(readRecentAccounts());

/** What the host answered for its cloud settings; `reached` is false when it never answered. */
interface ConfigAnswer {
  settings: CloudSettings | null;
  reached: boolean;
}

let clientSetup: Promise<SupabaseClient | null> | null = null;
let arrivalLinkError: string | null = null;
let started = false;
let unsubscribe: (() => void) | null = null;

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

onUnauthorized(() => {
  const state = get(authState);
  if (state === 'loading' || state === 'unconfigured') hostLocked.set(true);
});

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function readRecentAccounts(): string[] {
  try {
    const parsed: unknown = JSON.parse(storage()?.getItem(RECENT_ACCOUNTS_KEY) ?? '[]');
    return Array.isArray(parsed) ? parsed.filter((item): item is string => typeof item === 'string') : [];
  } catch {
    return [];
  }
}

function writeRecentAccounts(list: string[]): void {
  recentAccounts.set(list);
  try {
    storage()?.setItem(RECENT_ACCOUNTS_KEY, JSON.stringify(list));
  } catch {
    // A full or refused storage only loses the list.
  }
}

export function rememberAccount(email: string): void {
  const list = [email, ...get(recentAccounts).filter((item) => item !== email)].slice(0, MAX_RECENT_ACCOUNTS);
  writeRecentAccounts(list);
}

export function forgetAccount(email: string): void {
  writeRecentAccounts(get(recentAccounts).filter((item) => item !== email));
}

async function askConfig(): Promise<ConfigAnswer> {
  for (let attempt = 1; attempt <= CONFIG_ATTEMPTS; attempt++) {
    try {
      return { settings: takeHostConfig(await api.config()), reached: true };
    } catch (error) {
      // A host that refuses this device has answered: no point in asking again.
      if (error instanceof ApiError && error.status === 401) return { settings: null, reached: true };
      if (attempt < CONFIG_ATTEMPTS) await sleep(CONFIG_RETRY_MS);
    }
  }
  console.warn('could not reach the Hollowquill host — running without auth');
  return { settings: null, reached: false };
}

function makeClient(settings: CloudSettings): SupabaseClient | null {
  try {
    return createClient(settings.url, settings.anon_key, {
      auth: { persistSession: true, autoRefreshToken: true, detectSessionInUrl: true, flowType: 'implicit' }
    });
  } catch {
    console.warn('failed to initialize Supabase — continuing in local-only mode');
    return null;
  }
}

/** The cloud client, or null; set up once per page load. */
export function getCloudClient(): Promise<SupabaseClient | null> {
  clientSetup ??= askConfig().then((answer) => {
    if (!answer.reached) recheckLater();
    return answer.settings ? makeClient(answer.settings) : null;
  });
  return clientSetup;
}

// A host that was slow at load is asked again in the background, so a host
// with cloud settings does not stay in local-only mode for the whole visit.
function recheckLater(): void {
  setTimeout(async () => {
    try {
      const settings = takeHostConfig(await api.config());
      if (settings === null) return;
      const client = makeClient(settings);
      if (client === null) return;
      clientSetup = Promise.resolve(client);
      await follow(client);
    } catch (error) {
      if (!(error instanceof ApiError && error.status === 401)) recheckLater();
    }
  }, CONFIG_RECHECK_MS);
}

function applySession(session: Session | null): void {
  currentUser.set(session?.user ?? null);
  authState.set(session ? 'signed-in' : 'signed-out');
  const token = session?.access_token ?? null;
  setAccessToken(token);
  if (token === null) return;
  api.registerDevice(token).catch(() => console.warn('failed to register this host with Supabase'));
  const email = session?.user?.email;
  if (email) rememberAccount(email);
}

async function follow(client: SupabaseClient): Promise<void> {
  try {
    const { data, error } = await client.auth.getSession();
    if (error) throw error;
    applySession(data.session);
  } catch {
    console.warn('failed to restore Supabase session — continuing in local-only mode');
    authState.set('unconfigured');
    return;
  }
  unsubscribe?.();
  const { data } = client.auth.onAuthStateChange((_event, session) => applySession(session));
  unsubscribe = () => data.subscription.unsubscribe();
}

/** Starts the sign-in state once per page load. */
export async function startAuth(): Promise<void> {
  if (started) return;
  started = true;
  // Read before the client takes the tokens (or the error) out of the address.
  arrivalLinkError = linkErrorFrom(globalThis.location?.hash ?? '', globalThis.location?.search ?? '');
  const client = await getCloudClient();
  if (client === null) {
    authState.set('unconfigured');
    return;
  }
  await follow(client);
}

async function requireClient(): Promise<SupabaseClient> {
  const client = await getCloudClient();
  if (client === null) throw new Error(NOT_CONFIGURED);
  return client;
}

/**
 * Where links sent by e-mail lead: this page's own origin, except in the
 * desktop window on the loopback address, where the host's network address
 * is used so a link opened on another device reaches this host.
 */
export async function linkOrigin(): Promise<string> {
  const { hostname, origin } = globalThis.location;
  if (hostname !== 'localhost' && hostname !== '127.0.0.1') return origin;
  try {
    const info = await api.getNetworkInfo();
    return `http://${info.local_ip}:8080`;
  } catch {
    return origin;
  }
}

export async function passwordSignIn(email: string, password: string): Promise<void> {
  const client = await requireClient();
  const { error } = await client.auth.signInWithPassword({ email, password });
  if (error) throw error;
}

/** Creates the account; true when the service asks for the e-mail to be confirmed first. */
export async function createAccount(email: string, password: string, username: string): Promise<boolean> {
  const client = await requireClient();
  const { data, error } = await client.auth.signUp({
    email,
    password,
    options: { data: { username }, emailRedirectTo: `${await linkOrigin()}/auth/callback` }
  });
  if (error) throw error;
  return data.session === null;
}

export async function emailLinkSignIn(email: string): Promise<void> {
  const client = await requireClient();
  const { error } = await client.auth.signInWithOtp({
    email,
    options: { emailRedirectTo: `${await linkOrigin()}/auth/callback` }
  });
  if (error) throw error;
}

export async function requestPasswordReset(email: string): Promise<void> {
  const client = await requireClient();
  const { error } = await client.auth.resetPasswordForEmail(email, { redirectTo: `${await linkOrigin()}/auth/reset` });
  if (error) throw error;
}

export async function setNewPassword(password: string): Promise<void> {
  const client = await requireClient();
  const { error } = await client.auth.updateUser({ password });
  if (error) throw error;
}

/** Signs out of the cloud account (nothing to do in local-only mode). */
export async function signOutAccount(): Promise<void> {
  const client = await getCloudClient();
  if (client === null) return;
  await client.auth.signOut();
}

/** Signs out, then opens the sign-in page for `email` (empty for a new account). */
export async function switchAccount(email: string): Promise<void> {
  await signOutAccount();
  globalThis.location.assign(`/login?email=${encodeURIComponent(email)}`);
}

/**
 * The sentence of an e-mail link the service refused, from the error that
 * the implicit flow puts into the page's address, or null.
 */
export function linkErrorFrom(hash: string, search = ''): string | null {
  const params = new URLSearchParams(hash.startsWith('#') ? hash.slice(1) : hash);
  const query = new URLSearchParams(search);
  const description = params.get('error_description') ?? query.get('error_description');
  const code = params.get('error_code') ?? params.get('error') ?? query.get('error_code') ?? query.get('error');
  if (description === null && code === null) return null;
  return description ?? 'This sign-in link is invalid or has expired.';
}

/** The reason of a refused e-mail link the page was opened with, or null. */
export function refusedLinkReason(): string | null {
  return arrivalLinkError;
}
