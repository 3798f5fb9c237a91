import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeSocket, stubFetch, stubLocation, stubSockets } from '../../test/fakes';

const server = (id: string, name = id) => ({ id, config: { name } });

beforeEach(() => {
  vi.useFakeTimers();
  vi.resetModules();
  stubLocation();
  stubSockets();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('console store', () => {
  it('keeps the newest 1000 lines', async () => {
    const { consoleLines, consoleConnected } = await import('./console');
    const lines = consoleLines('s1');
    expect(consoleLines('s1')).toBe(lines);
    const first = FakeSocket.latest();
    expect(first.url).toBe('ws://127.0.0.1:8080/ws/console/s1');
    first.open();
    expect(get(consoleConnected('s1'))).toBe(true);
    for (let i = 0; i < 1001; i++) first.message(`line ${i}`);
    first.message(new Blob(['binary frames are not lines']));
    vi.advanceTimersByTime(16); // the next frame (no window here: a timer)

    const shown = get(lines);
    expect(shown).toHaveLength(1000);
    expect(shown[0]).toEqual({ id: 1, text: 'line 1' });
    expect(shown[999]).toEqual({ id: 1000, text: 'line 1000' });
    first.drop();
    expect(get(consoleConnected('s1'))).toBe(false);
  });

  const notice = '[hollowquill] server is offline — start it to see logs';
  const notSent = '[hollowquill] command not sent: server is not running';
  it.each([
    // A running server replays its recent lines: here a new run's, added after the old ones.
    { name: 'a running server', arrive: ['line 1', 'line 2'], shown: ['old 1', 'old 2', 'line 1', 'line 2'] },
    // An offline server: the old lines stay, and its notice until the run's first line.
    { name: 'an offline server', arrive: [notice], shown: ['old 1', 'old 2', notice] },
    { name: 'an offline server that starts', arrive: [notice, 'line 2'], shown: ['old 1', 'old 2', 'line 2'] },
    // The host's answer to a command is no line of a run.
    { name: 'a command while offline', arrive: [notice, notSent], shown: ['old 1', 'old 2', notice, notSent] },
    {
      name: 'a command while offline, then a start',
      arrive: [notice, notSent, 'line 3'],
      shown: ['old 1', 'old 2', notSent, 'line 3']
    }
  ])('reconnects 2 s after a close: $name', async ({ arrive, shown }) => {
    const { consoleLines } = await import('./console');
    const lines = consoleLines('s1');
    const first = FakeSocket.latest();
    first.open();
    first.message('old 1');
    first.message('old 2');
    first.drop();
    vi.advanceTimersByTime(1999);
    expect(FakeSocket.all).toHaveLength(1);
    vi.advanceTimersByTime(1);
    const second = FakeSocket.latest();
    expect(second).not.toBe(first);
    second.open();
    for (const text of arrive) second.message(text);
    vi.advanceTimersByTime(16);
    expect(get(lines).map((l) => l.text)).toEqual(shown);
    expect(new Set(get(lines).map((l) => l.id)).size).toBe(shown.length);
  });

  it('holds commands typed while reconnecting and sends them in order once open', async () => {
    const { consoleLines, sendConsoleLine } = await import('./console');
    consoleLines('s1');
    const first = FakeSocket.latest();
    first.open();
    sendConsoleLine('s1', 'say one');
    expect(first.sent).toEqual(['say one']);

    first.drop();
    sendConsoleLine('s1', 'say two');
    vi.advanceTimersByTime(2000);
    const second = FakeSocket.latest();
    sendConsoleLine('s1', 'say three'); // still connecting
    second.open();
    expect(second.sent).toEqual(['say two', 'say three']);
  });

  it('ends a closed console for good: no reconnect, no send', async () => {
    const { consoleLines, sendConsoleLine, closeConsole } = await import('./console');
    consoleLines('s1');
    FakeSocket.latest().drop(); // reconnect pending
    closeConsole('s1');
    vi.advanceTimersByTime(10_000);
    expect(FakeSocket.all).toHaveLength(1);
    sendConsoleLine('s1', 'lost');

    consoleLines('s2');
    const open = FakeSocket.latest();
    open.open();
    closeConsole('s2');
    expect(open.readyState).toBe(FakeSocket.CLOSED);
    vi.advanceTimersByTime(10_000);
    expect(FakeSocket.all).toHaveLength(2);
  });
});

describe('server list', () => {
  it('retries the list every 2000 ms, then follows the status socket', async () => {
    const fetchMock = stubFetch({ status: 500 }, { status: 200, body: JSON.stringify([server('a')]) });
    const { serverList, syncServers } = await import('./live');
    syncServers();
    syncServers(); // a second start is ignored
    await vi.advanceTimersByTimeAsync(0);
    expect(console.warn).toHaveBeenCalledWith('could not reach the Hollowquill host for the server list');
    expect(FakeSocket.all).toHaveLength(0);

    await vi.advanceTimersByTimeAsync(2000);
    expect(fetchMock).toHaveBeenCalledTimes(2);
    expect(get(serverList)).toEqual([server('a')]);
    const status = FakeSocket.latest();
    expect(status.url).toBe('ws://127.0.0.1:8080/ws/status');

    status.message(JSON.stringify([server('b'), server('c')]));
    status.message('{not json');
    expect(get(serverList).map((s) => s.id)).toEqual(['b', 'c']);

    status.drop();
    await vi.advanceTimersByTimeAsync(2000);
    expect(fetchMock).toHaveBeenCalledTimes(3);
    expect(get(serverList)).toEqual([server('a')]);
    expect(FakeSocket.all).toHaveLength(2);
  });

  it('raises crash events, toasts failed installs and updates, and reopens the events socket', async () => {
    const { crashEvent, watchEvents } = await import('./live');
    const { toasts } = await import('./toasts');
    watchEvents();
    watchEvents();
    expect(FakeSocket.all).toHaveLength(1);
    const events = FakeSocket.latest();
    events.message('{"type":"backup_completed","server_id":"a"}');
    events.message('garbage');
    expect(get(crashEvent)).toBeNull();
    events.message('{"type":"crash","server_id":"a","server_name":"Alpha"}');
    expect(get(crashEvent)?.server_name).toBe('Alpha');
    const failed = 'the answer from url (https://api.modrinth.com/v2/version/x) was too slow: under 4 KiB/s over 60 s';
    events.message(JSON.stringify({ message: failed, server_id: 'a', type: 'content_failed' }));
    events.message('{"server_id":"a","type":"content_failed"}');
    // An install that went on without a dependency answers 200 and tells it here, once.
    const skipped =
      'needy-1.jar was installed, but its required dependency Fabric API was not: Modrinth answered with HTTP status 500 (Internal Server Error); the next start of the server tries again';
    events.message(JSON.stringify({ message: skipped, server_id: 'a', type: 'content_failed' }));
    expect(get(toasts).map((t) => [t.kind, t.message])).toEqual([['error', failed], ['error', skipped]]);
    events.drop();
    vi.advanceTimersByTime(2000);
    expect(FakeSocket.all).toHaveLength(2);
    expect(FakeSocket.latest().url).toBe('ws://127.0.0.1:8080/ws/events');
  });

  it('tells each completed backup to the listeners of its server until they stop', async () => {
    const { onBackupCompleted, watchEvents } = await import('./live');
    watchEvents();
    const forA: string[] = [];
    const forB: string[] = [];
    const stopA = onBackupCompleted('a', (event) => forA.push(event.filename));
    onBackupCompleted('b', (event) => forB.push(event.filename));
    const events = FakeSocket.latest();
    events.message('{"filename":"base-1.zip","files_changed":3,"kind":"base","server_id":"a","type":"backup_completed"}');
    events.message('{"filename":"delta-2.zip","files_changed":1,"kind":"delta","server_id":"b","type":"backup_completed"}');
    events.message('{"server_id":"a","type":"crash","server_name":"Alpha"}');
    stopA();
    events.message('{"filename":"delta-3.zip","files_changed":1,"kind":"delta","server_id":"a","type":"backup_completed"}');
    expect(forA).toEqual(['base-1.zip']);
    expect(forB).toEqual(['delta-2.zip']);

    // Events that come on the reopened socket are told too.
    events.drop();
    vi.advanceTimersByTime(2000);
    FakeSocket.latest().message('{"filename":"delta-4.zip","files_changed":1,"kind":"delta","server_id":"b","type":"backup_completed"}');
    expect(forB).toEqual(['delta-2.zip', 'delta-4.zip']);
  });

  it('loads the host addresses once, and again only after a failure', async () => {
    const fetchMock = stubFetch(
      { status: 503 },
      { status: 200, body: '{"local_ip":"192.168.1.20","mdns_hostname":"hq.local","public_ipv4":null}' }
    );
    const { loadNetworkInfo, localIp, publicIp } = await import('./live');
    await loadNetworkInfo();
    expect(get(localIp)).toBeNull();
    await Promise.all([loadNetworkInfo(), loadNetworkInfo()]);
    await loadNetworkInfo();
    expect(fetchMock).toHaveBeenCalledTimes(2);
    expect(get(localIp)).toBe('192.168.1.20');
    expect(get(publicIp)).toBeNull();
  });
});

describe('toasts and confirmations', () => {
  it('removes errors after 6000 ms and the others after 4000 ms', async () => {
    const { toast, toasts, dismissToast } = await import('./toasts');
    toast.error('boom');
    toast.success('done');
    const info = toast.info('note');
    expect(get(toasts).map((t) => [t.id, t.kind])).toEqual([
      [1, 'error'],
      [2, 'success'],
      [3, 'info']
    ]);
    dismissToast(info);
    vi.advanceTimersByTime(3999);
    expect(get(toasts)).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(get(toasts).map((t) => t.message)).toEqual(['boom']);
    vi.advanceTimersByTime(2000);
    expect(get(toasts)).toEqual([]);
  });

  it('shows a message that is already showing once', async () => {
    const { toast, toasts } = await import('./toasts');
    const first = toast.error('install failed');
    expect(toast.error('install failed')).toBe(first);
    toast.success('install failed');
    expect(get(toasts).map((t) => t.kind)).toEqual(['error', 'success']);
    vi.advanceTimersByTime(6000);
    expect(get(toasts)).toEqual([]);
    expect(toast.error('install failed')).not.toBe(first);
  });

  it('fills the defaults and answers a replaced request with no', async () => {
    const { askConfirm, confirmRequest } = await import('./confirm');
    const first = askConfirm('Delete it?');
    expect(get(confirmRequest)).toMatchObject({
      id: 1,
      title: 'Are you sure?',
      message: 'Delete it?',
      confirmLabel: 'Confirm',
      danger: true
    });
    const second = askConfirm('Really?', { title: 'Delete server', confirmLabel: 'Delete', danger: false });
    await expect(first).resolves.toBe(false);
    expect(get(confirmRequest)).toMatchObject({ id: 2, title: 'Delete server', danger: false });
    get(confirmRequest)!.resolve(true);
    await expect(second).resolves.toBe(true);
    expect(get(confirmRequest)).toBeNull();
  });
});

describe('preferences', () => {
  it.each([
    [null, 4096],
    ['0', 4096],
    ['-512', 4096],
    ['lots', 4096],
    ['', 4096],
    ['8192', 8192],
    ['6144MB', 6144]
  ])('reads a stored default RAM of %j as %i', async (stored, expected) => {
    const { parseDefaultRam } = await import('./preferences');
    expect(parseDefaultRam(stored)).toBe(expected);
  });

  it('writes every change back, and only changes', async () => {
    const data = new Map<string, string>([
      ['hollowquill.default-ram-mb', 'junk'],
      ['hollowquill.show-snapshots', 'true']
    ]);
    vi.stubGlobal('localStorage', {
      getItem: (k: string) => data.get(k) ?? null,
      setItem: (k: string, v: string) => void data.set(k, v)
    });
    const { defaultRamMb, showSnapshots } = await import('./preferences');
    expect(get(defaultRamMb)).toBe(4096);
    expect(get(showSnapshots)).toBe(true);
    expect(data.get('hollowquill.default-ram-mb')).toBe('junk');
    defaultRamMb.set(6144);
    showSnapshots.set(false);
    expect(Object.fromEntries(data)).toEqual({
      'hollowquill.default-ram-mb': '6144',
      'hollowquill.show-snapshots': 'false'
    });
  });
});

describe('sign-in state', () => {
  it('runs in local-only mode when the host has no cloud settings', async () => {
    stubFetch({ status: 200, body: 'null' });
    const { authState, hostLocked, startAuth } = await import('./auth');
    await startAuth();
    expect(get(authState)).toBe('unconfigured');
    expect(get(hostLocked)).toBe(false);
  });

  it('gives up after five attempts 800 ms apart', async () => {
    const fetchMock = stubFetch({ status: 500 });
    const { authState, startAuth } = await import('./auth');
    const done = startAuth();
    await vi.advanceTimersByTimeAsync(4 * 800);
    await done;
    expect(fetchMock).toHaveBeenCalledTimes(5);
    expect(get(authState)).toBe('unconfigured');
    expect(console.warn).toHaveBeenCalledWith('could not reach the Hollowquill host — running without auth');
  });

  it('locks the dashboard at once when the host refuses this device', async () => {
    const fetchMock = stubFetch({ status: 401 });
    const { authState, hostLocked, startAuth } = await import('./auth');
    await startAuth();
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(get(authState)).toBe('unconfigured');
    expect(get(hostLocked)).toBe(true);
  });
});
