import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { stubFetch, stubLocation, stubSockets, FakeSocket } from '../../test/fakes';

async function client() {
  vi.resetModules();
  return import('./client');
}

beforeEach(() => {
  stubLocation();
  stubSockets();
});
afterEach(() => vi.unstubAllGlobals());

describe('request rules', () => {
  it.each([
    { answer: { status: 200, body: '[1,2]' }, result: [1, 2] },
    { answer: { status: 200, body: 'null' }, result: null },
    { answer: { status: 202, body: '' }, result: undefined },
    { answer: { status: 204 }, result: undefined }
  ])('answers $answer.status "$answer.body" as its JSON', async ({ answer, result }) => {
    stubFetch(answer);
    const { api } = await client();
    await expect(api.listServers()).resolves.toEqual(result);
  });

  it.each([
    { answer: { status: 400, body: 'server is not running' }, message: 'server is not running' },
    { answer: { status: 502, statusText: 'Bad Gateway' }, message: '502 Bad Gateway' },
    { answer: { status: 401 }, message: '401 ' }
  ])('fails $answer.status with "$message"', async ({ answer, message }) => {
    stubFetch(answer);
    const { api, ApiError } = await client();
    const error = await api.stopServer('a').catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect((error as Error).message).toBe(message);
    expect((error as InstanceType<typeof ApiError>).status).toBe(answer.status);
  });

  it('sends JSON headers on every request and the bearer token once set', async () => {
    const fetchMock = stubFetch({ status: 200, body: '{"port":25565,"available":true}' });
    const { api, setAccessToken } = await client();
    await api.checkPort(25565);
    setAccessToken('t/k n');
    await api.playerAction('id-1', 'op', 'Steve');

    const [firstUrl, first] = fetchMock.mock.calls[0];
    expect(firstUrl).toBe('http://127.0.0.1:8080/api/system/port?port=25565');
    expect(first?.method).toBe('GET');
    expect(first?.headers).toEqual({ 'Content-Type': 'application/json' });
    expect(first?.body).toBeUndefined();

    const [secondUrl, second] = fetchMock.mock.calls[1];
    expect(secondUrl).toBe('http://127.0.0.1:8080/api/servers/id-1/players/action');
    expect(second?.headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer t/k n' });
    expect(second?.body).toBe('{"action":"op","player":"Steve"}');
  });

  it('reports 401 answers to the gate', async () => {
    stubFetch({ status: 401 });
    const { api, onUnauthorized } = await client();
    const seen = vi.fn();
    onUnauthorized(seen);
    await api.listServers().catch(() => undefined);
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it('builds each operation path and query', async () => {
    const fetchMock = stubFetch({ status: 200, body: '' });
    const { api } = await client();
    await api.listVersions(false);
    await api.listVersions(true);
    await api.checkJava('1.21.1 pre+1');
    await api.listFiles('s1', 'world/data%20%26%20more');
    await api.projectVersions('AANobbMI', 'fabric');
    await api.restoreBackup('s1', null);
    await expect(api.projectsByIds([])).resolves.toEqual([]);
    await api.projectsByIds(['a', 'b']);
    await api.searchModrinth({ query: 'map', limit: 20, loader: undefined });
    const calls = fetchMock.mock.calls.map(([url, init]) => [init?.method, String(url).slice(21), init?.body]);
    expect(calls).toEqual([
      ['GET', '/api/versions', undefined],
      ['GET', '/api/versions?snapshots=true', undefined],
      ['GET', '/api/system/java?game_version=1.21.1%20pre%2B1', undefined],
      ['GET', '/api/servers/s1/files?id=world/data%20%26%20more', undefined],
      ['GET', '/api/modrinth/project/AANobbMI/versions?loader=fabric', undefined],
      ['POST', '/api/servers/s1/backups/restore', '{"up_to":null}'],
      ['GET', '/api/modrinth/projects?ids=a%2Cb', undefined],
      ['GET', '/api/modrinth/search?query=map&limit=20', undefined]
    ]);
  });

  it('names entries by their ids as they are, in the query and in the body', async () => {
    const fetchMock = stubFetch({ status: 200, body: '' });
    const { api, fileDownloadUrl } = await client();
    const id = 'D%E9p%F4t/50%25%20%23%3F%26%2B%0A.jar';
    await api.listFiles('s1', 'D%E9p%F4t');
    await api.listFiles('s1', '');
    await api.deleteFile('s1', id);
    await api.revealFile('s1', id);
    await api.setFileEnabled('s1', id, false);
    await api.updateOneMod('s1', id);
    await api.uploadFiles('s1', 'D%E9p%F4t', []);
    const calls = fetchMock.mock.calls.map(([url, init]) => [init?.method, String(url).slice(21), init?.body]);
    expect(calls).toEqual([
      ['GET', '/api/servers/s1/files?id=D%E9p%F4t', undefined],
      ['GET', '/api/servers/s1/files?id=', undefined],
      ['DELETE', `/api/servers/s1/files?id=${id}`, undefined],
      ['POST', '/api/servers/s1/files/reveal', JSON.stringify({ id })],
      ['POST', '/api/servers/s1/files/enabled', JSON.stringify({ id, enabled: false })],
      ['POST', '/api/servers/s1/modrinth/update-one', JSON.stringify({ id })],
      ['POST', '/api/servers/s1/files/upload?dir_id=D%E9p%F4t', expect.any(FormData)]
    ]);
    expect(fileDownloadUrl('s1', id)).toBe(`http://127.0.0.1:8080/api/servers/s1/files/download?id=${id}`);
  });
});

describe('addresses', () => {
  it('builds download, image and socket addresses with and without a token', async () => {
    const { fileDownloadUrl, serverIconUrl, mrpackUrl, withToken, setAccessToken, openConsoleSocket } =
      await client();
    expect(fileDownloadUrl('s1', 'logs/latest.log')).toBe(
      'http://127.0.0.1:8080/api/servers/s1/files/download?id=logs/latest.log'
    );
    expect(serverIconUrl('s1')).toBe('http://127.0.0.1:8080/api/servers/s1/icon');
    expect(withToken('/x?a=1')).toBe('/x?a=1');

    setAccessToken('a b');
    expect(fileDownloadUrl('s1', 'x')).toBe('http://127.0.0.1:8080/api/servers/s1/files/download?id=x&token=a%20b');
    expect(serverIconUrl('s1')).toBe('http://127.0.0.1:8080/api/servers/s1/icon?token=a%20b');
    expect(mrpackUrl('s1')).toBe('http://127.0.0.1:8080/api/servers/s1/content/export/mrpack?token=a%20b');
    openConsoleSocket('s1');
    expect(FakeSocket.latest().url).toBe('ws://127.0.0.1:8080/ws/console/s1?token=a%20b');
  });

  it('uses wss on a page served over TLS', async () => {
    stubLocation('https://host.example:8443/servers/x');
    const { openStatusSocket, openEventsSocket } = await client();
    openStatusSocket();
    expect(FakeSocket.latest().url).toBe('wss://host.example:8443/ws/status');
    openEventsSocket();
    expect(FakeSocket.latest().url).toBe('wss://host.example:8443/ws/events');
  });
});

describe('upload with progress', () => {
  // Just enough of XMLHttpRequest for the client; the test plays the host.
  class FakeXhr {
    static latest: FakeXhr;
    method = '';
    url = '';
    headers: Record<string, string> = {};
    body: FormData | null = null;
    status = 0;
    statusText = '';
    responseText = '';
    upload: { onprogress: ((e: { lengthComputable: boolean; loaded: number; total: number }) => void) | null } = {
      onprogress: null
    };
    onload: (() => void) | null = null;
    onerror: (() => void) | null = null;
    onabort: (() => void) | null = null;
    constructor() {
      FakeXhr.latest = this;
    }
    open(method: string, url: string) {
      Object.assign(this, { method, url });
    }
    setRequestHeader(name: string, value: string) {
      this.headers[name] = value;
    }
    send(body: FormData) {
      this.body = body;
    }
    abort() {
      this.onabort?.();
    }
    answer(status: number, statusText = '', body = '') {
      Object.assign(this, { status, statusText, responseText: body });
      this.onload?.();
    }
  }

  beforeEach(() => vi.stubGlobal('XMLHttpRequest', FakeXhr));

  const file = (name: string) => new File(['x'.repeat(10)], name);

  it('sends one "file" part to the folder with the token and reports the bytes sent', async () => {
    const { api, setAccessToken } = await client();
    setAccessToken('t k');
    const progress = vi.fn();
    const done = api.uploadFilesWithProgress('s1', 'world/data%20packs', [file('a.zip')], { onProgress: progress });
    const xhr = FakeXhr.latest;
    xhr.upload.onprogress?.({ lengthComputable: true, loaded: 4, total: 10 });
    xhr.upload.onprogress?.({ lengthComputable: false, loaded: 0, total: 0 });
    xhr.answer(204);
    await done;
    expect([xhr.method, xhr.url]).toEqual(['POST', 'http://127.0.0.1:8080/api/servers/s1/files/upload?dir_id=world/data%20packs']);
    expect(xhr.headers).toEqual({ Authorization: 'Bearer t k' });
    expect(xhr.body?.getAll('file').map((f) => (f as File).name)).toEqual(['a.zip']);
    expect(progress.mock.calls).toEqual([[4, 10]]);
  });

  it.each([
    { status: 400, statusText: 'Bad Request', body: 'the path leaves the server folder', message: 'the path leaves the server folder' },
    { status: 413, statusText: 'Payload Too Large', body: '', message: '413 Payload Too Large' }
  ])('a $status answer fails with "$message"', async ({ status, statusText, body, message }) => {
    const { api, ApiError } = await client();
    const done = api.uploadFilesWithProgress('s1', '', [file('a.jar')]);
    FakeXhr.latest.answer(status, statusText, body);
    const error = await done.catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect((error as Error).message).toBe(message);
  });

  it('a 401 reaches the gate and a lost connection fails without a sentence', async () => {
    const { api, onUnauthorized } = await client();
    const seen = vi.fn();
    onUnauthorized(seen);
    const refused = api.uploadFilesWithProgress('s1', '', [file('a.jar')]);
    FakeXhr.latest.answer(401);
    await refused.catch(() => undefined);
    expect(seen).toHaveBeenCalledTimes(1);

    const lost = api.uploadFilesWithProgress('s1', '', [file('a.jar')]);
    FakeXhr.latest.onerror?.();
    await expect(lost).rejects.toThrow(/^$/);
  });

  it('cancels through the signal, also before it started', async () => {
    const { api } = await client();
    const controller = new AbortController();
    const running = api.uploadFilesWithProgress('s1', '', [file('a.jar')], { signal: controller.signal });
    controller.abort();
    await expect(running).rejects.toMatchObject({ name: 'AbortError' });
    const late = api.uploadFilesWithProgress('s1', '', [file('b.jar')], { signal: controller.signal });
    await expect(late).rejects.toMatchObject({ name: 'AbortError' });
  });
});
