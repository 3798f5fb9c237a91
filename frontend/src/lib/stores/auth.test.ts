// The sign-in state over a stand-in cloud client: sessions applied to the
// stores and the API client, the host registered on every session, the
// recent accounts, and a host that was slow at load asked again.
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { stubFetch, stubLocation } from '../../test/fakes';

type Listener = (event: string, session: unknown) => void;

const cloud = vi.hoisted(() => ({
  listeners: [] as Listener[],
  session: null as unknown,
  created: [] as unknown[][]
}));

vi.mock('@supabase/supabase-js', () => ({
  createClient: (...args: unknown[]) => {
    cloud.created.push(args);
    return {
      auth: {
        getSession: async () => ({ data: { session: cloud.session }, error: null }),
        onAuthStateChange: (listener: Listener) => {
          cloud.listeners.push(listener);
          return { data: { subscription: { unsubscribe: () => undefined } } };
        },
        signOut: async () => {
          for (const listener of cloud.listeners) listener('SIGNED_OUT', null);
        }
      }
    };
  }
}));

const storage = new Map<string, string>();
const settings = JSON.stringify({ url: 'https://abc.supabase.co', anon_key: 'anon' });
const session = (email: string, token: string) => ({ access_token: token, user: { email } });

beforeEach(() => {
  vi.useFakeTimers();
  vi.resetModules();
  stubLocation();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  cloud.listeners = [];
  cloud.session = null;
  cloud.created = [];
  storage.clear();
  vi.stubGlobal('localStorage', {
    getItem: (key: string) => storage.get(key) ?? null,
    setItem: (key: string, value: string) => void storage.set(key, value)
  });
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('sign-in state with cloud settings', () => {
  it('follows the session and registers the host with every token', async () => {
    const fetchMock = stubFetch({ status: 200, body: settings }, { status: 200 });
    const { authState, currentUser, startAuth } = await import('./auth');
    await startAuth();
    expect(get(authState)).toBe('signed-out');
    expect(cloud.created[0].slice(0, 2)).toEqual(['https://abc.supabase.co', 'anon']);

    cloud.listeners[0]('SIGNED_IN', session('a@b.c', 'token-1'));
    cloud.listeners[0]('TOKEN_REFRESHED', session('a@b.c', 'token-2'));
    expect(get(authState)).toBe('signed-in');
    expect(get(currentUser)).toEqual({ email: 'a@b.c' });
    const registrations = fetchMock.mock.calls.filter(([url]) => String(url).endsWith('/api/host/register-device'));
    expect(registrations.map(([, init]) => JSON.parse(String(init?.body)))).toEqual([
      { access_token: 'token-1' },
      { access_token: 'token-2' }
    ]);
    // The API client now carries the newest token.
    expect(new Headers(registrations[1][1]?.headers).get('authorization')).toBe('Bearer token-2');

    cloud.listeners[0]('SIGNED_OUT', null);
    expect(get(authState)).toBe('signed-out');
    expect(get(currentUser)).toBeNull();
  });

  it('keeps five recent accounts, newest first, without duplicates', async () => {
    const { recentAccounts, rememberAccount, forgetAccount } = await import('./auth');
    for (const address of ['1@x', '2@x', '3@x', '4@x', '5@x', '6@x']) rememberAccount(address);
    expect(get(recentAccounts)).toEqual(['6@x', '5@x', '4@x', '3@x', '2@x']);
    rememberAccount('4@x');
    expect(get(recentAccounts)).toEqual(['4@x', '6@x', '5@x', '3@x', '2@x']);
    forgetAccount('6@x');
    expect(JSON.parse(storage.get('hollowquill.recent-accounts')!)).toEqual(['4@x', '5@x', '3@x', '2@x']);
  });

  it('asks a host that did not answer at load again and then signs in', async () => {
    stubFetch({ status: 500 });
    const { authState, startAuth } = await import('./auth');
    const done = startAuth();
    await vi.advanceTimersByTimeAsync(4 * 800);
    await done;
    expect(get(authState)).toBe('unconfigured');

    stubFetch({ status: 200, body: settings });
    await vi.advanceTimersByTimeAsync(5000);
    expect(cloud.created).toHaveLength(1);
    expect(get(authState)).toBe('signed-out');
  });

  it('reads the reason of a refused e-mail link from the address', async () => {
    const { linkErrorFrom } = await import('./auth');
    expect(
      linkErrorFrom('#error=access_denied&error_code=otp_expired&error_description=Email+link+is+invalid+or+has+expired')
    ).toBe('Email link is invalid or has expired');
    expect(linkErrorFrom('#access_token=abc&type=magiclink')).toBeNull();
    expect(linkErrorFrom('', '?error=server_error')).toBe('This sign-in link is invalid or has expired.');
  });
});
