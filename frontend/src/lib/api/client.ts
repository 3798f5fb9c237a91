// The dashboard's API client: one operation per route of the host, the
// address builders for sockets, downloads and images, and the request rules
// every operation shares. Everything goes to the origin that served the page.

import type {
  AiStatus,
  BackupEntry,
  ContentEntry,
  DeviceLinkInfo,
  FileEntry,
  HostConfig,
  JavaNeed,
  ModrinthProject,
  ModrinthSearchResponse,
  ModrinthTeamMember,
  ModrinthVersion,
  NetworkCheckMethod,
  NetworkInfo,
  NewServerBody,
  PlayersResponse,
  PortCheck,
  ServerConfigPatch,
  ServerInstance,
  UpdateAllAnswer,
  UpdatedFile
} from '../types';

/** A request the host answered with a status outside 2xx. */
export class ApiError extends Error {
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

let accessToken: string | null = null;
let unauthorizedHandler: (() => void) | null = null;

/** Sets the session token that every request, socket and address carries. */
export function setAccessToken(token: string | null): void {
  accessToken = token;
}

/** Called whenever the host answers 401 (the gate decides what that means). */
export function onUnauthorized(handler: (() => void) | null): void {
  unauthorizedHandler = handler;
}

function origin(): string {
  return globalThis.location.origin;
}

/** Appends the session token as the `token` query parameter when one is set. */
export function withToken(url: string): string {
  if (accessToken === null) return url;
  return `${url}${url.includes('?') ? '&' : '?'}token=${encodeURIComponent(accessToken)}`;
}

// Requests carry the token in their header; only addresses the browser
// fetches by itself (sockets, downloads, images) carry it in the query.
function apiUrl(path: string): string {
  return `${origin()}/api${path}`;
}

function authHeaders(): Record<string, string> {
  return accessToken === null ? {} : { Authorization: `Bearer ${accessToken}` };
}

// The host's sentence, or the status number and text when the body is empty.
function refusal(status: number, statusText: string, body: string): ApiError {
  if (status === 401) unauthorizedHandler?.();
  return new ApiError(body || `${status} ${statusText}`, status);
}

async function failure(response: Response): Promise<ApiError> {
  let text = '';
  try {
    text = await response.text();
  } catch {
    text = '';
  }
  return refusal(response.status, response.statusText, text);
}

async function request<T>(method: string, path: string, body?: unknown): Promise<T> {
  const response = await fetch(apiUrl(path), {
    method,
    headers: { 'Content-Type': 'application/json', ...authHeaders() },
    body: body === undefined ? undefined : JSON.stringify(body)
  });
  if (!response.ok) throw await failure(response);
  const text = await response.text();
  return (text === '' ? undefined : JSON.parse(text)) as T;
}

async function upload(path: string, form: FormData): Promise<void> {
  const response = await fetch(apiUrl(path), { method: 'POST', headers: authHeaders(), body: form });
  if (!response.ok) throw await failure(response);
}

export interface UploadOptions {
  /** Called as the body goes out, with the bytes sent and the bytes in all. */
  onProgress?: (sent: number, total: number) => void;
  /** Aborting it cancels the upload, which then fails with an "AbortError". */
  signal?: AbortSignal;
}

const cancelled = () => new DOMException('Upload cancelled', 'AbortError');

// `upload` with the body's progress, which fetch cannot report. A failure
// that never reached the host fails with an empty message.
function uploadWithProgress(path: string, form: FormData, options: UploadOptions): Promise<void> {
  const { onProgress, signal } = options;
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(cancelled());
      return;
    }
    const xhr = new XMLHttpRequest();
    const abort = () => xhr.abort();
    const settle = (outcome: () => void) => {
      signal?.removeEventListener('abort', abort);
      outcome();
    };
    xhr.open('POST', apiUrl(path));
    for (const [name, value] of Object.entries(authHeaders())) xhr.setRequestHeader(name, value);
    xhr.upload.onprogress = (event) => {
      if (event.lengthComputable) onProgress?.(event.loaded, event.total);
    };
    xhr.onload = () =>
      settle(() =>
        xhr.status >= 200 && xhr.status < 300
          ? resolve()
          : reject(refusal(xhr.status, xhr.statusText, xhr.responseText))
      );
    xhr.onerror = () => settle(() => reject(new Error('')));
    xhr.onabort = () => settle(() => reject(cancelled()));
    signal?.addEventListener('abort', abort);
    xhr.send(form);
  });
}

function saveBlob(blob: Blob, filename: string): void {
  const href = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = href;
  link.download = filename;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(href), 1000);
}

const enc = encodeURIComponent;
const server = (id: string) => `/servers/${id}`;

function query(params: Record<string, string | number | boolean | null | undefined>): string {
  const search = new URLSearchParams();
  for (const [name, value] of Object.entries(params)) {
    if (value !== undefined && value !== null) search.append(name, String(value));
  }
  const text = search.toString();
  return text === '' ? '' : `?${text}`;
}

function filesForm(files: Iterable<File>): FormData {
  const form = new FormData();
  for (const file of files) form.append('file', file);
  return form;
}

export type SearchParams = Record<string, string | number | boolean | null | undefined>;

export const api = {
  config: () => request<HostConfig | null>('GET', '/config'),
  registerDevice: (token: string) =>
    request<void>('POST', '/host/register-device', { access_token: token }),
  listVersions: (snapshots: boolean) =>
    request<string[]>('GET', `/versions${snapshots ? '?snapshots=true' : ''}`),
  /** The Java on the host, and the one the game version needs (the create dialog's badge). */
  checkJava: (gameVersion: string) =>
    request<JavaNeed>('GET', `/system/java?game_version=${encodeURIComponent(gameVersion)}`),
  checkPort: (port: number) => request<PortCheck>('GET', `/system/port?port=${port}`),
  getNetworkInfo: () => request<NetworkInfo>('GET', '/system/network'),
  getDeviceLink: () => request<DeviceLinkInfo>('GET', '/system/device-link'),
  getAiStatus: () => request<AiStatus>('GET', '/ai/status'),
  downloadAiModel: () => request<void>('POST', '/ai/download'),

  listServers: () => request<ServerInstance[]>('GET', '/servers'),
  createServer: (config: NewServerBody) => request<ServerInstance>('POST', '/servers', config),
  deleteServer: (id: string) => request<void>('DELETE', server(id)),
  startServer: (id: string) => request<void>('POST', `${server(id)}/start`),
  stopServer: (id: string) => request<void>('POST', `${server(id)}/stop`),
  restartServer: (id: string) => request<void>('POST', `${server(id)}/restart`),
  dismissRestartAdvisor: (id: string) => request<void>('POST', `${server(id)}/restart-advisor/dismiss`),
  checkNetwork: (id: string) =>
    request<{ methods: NetworkCheckMethod[] }>('POST', `${server(id)}/network-check`),
  updateSettings: (id: string, patch: ServerConfigPatch) =>
    request<ServerInstance>('PATCH', `${server(id)}/settings`, patch),

  listPlayers: (id: string) => request<PlayersResponse>('GET', `${server(id)}/players`),
  playerAction: (id: string, action: string, player: string) =>
    request<void>('POST', `${server(id)}/players/action`, { action, player }),
  resolveJoinRequest: (id: string, player: string, approve: boolean) =>
    request<void>('POST', `${server(id)}/players/join-request`, { player, approve }),

  getFolder: (id: string) => request<{ path: string }>('GET', `${server(id)}/folder`),
  openFolder: (id: string) => request<void>('POST', `${server(id)}/folder`),
  // Entries of the server folder are named by their ids (lib/util/entry-id.ts),
  // which are query values as they are: encoding one again would name other bytes.
  listFiles: (id: string, folderId: string) => request<FileEntry[]>('GET', `${server(id)}/files?id=${folderId}`),
  deleteFile: (id: string, entryId: string) => request<void>('DELETE', `${server(id)}/files?id=${entryId}`),
  revealFile: (id: string, entryId: string) => request<void>('POST', `${server(id)}/files/reveal`, { id: entryId }),
  setFileEnabled: (id: string, entryId: string, enabled: boolean) =>
    request<{ new_name: string }>('POST', `${server(id)}/files/enabled`, { id: entryId, enabled }),
  uploadFiles: (id: string, folderId: string, files: Iterable<File>) =>
    upload(`${server(id)}/files/upload?dir_id=${folderId}`, filesForm(files)),
  uploadFilesWithProgress: (id: string, folderId: string, files: Iterable<File>, options: UploadOptions = {}) =>
    uploadWithProgress(`${server(id)}/files/upload?dir_id=${folderId}`, filesForm(files), options),
  uploadIcon: (id: string, file: File) => {
    const form = new FormData();
    form.append('icon', file);
    return upload(`${server(id)}/icon`, form);
  },
  uploadWorld: (id: string, file: File) => {
    const form = new FormData();
    form.append('world', file);
    return upload(`${server(id)}/world/upload`, form);
  },
  downloadWorld: async (id: string, name: string) => {
    const response = await fetch(apiUrl(`${server(id)}/world/download`), { headers: authHeaders() });
    if (!response.ok) throw await failure(response);
    saveBlob(await response.blob(), `${name.replace(/\s+/g, '_')}-world.zip`);
  },
  deleteWorld: (id: string) => request<void>('DELETE', `${server(id)}/world`),

  listBackups: (id: string) => request<BackupEntry[]>('GET', `${server(id)}/backups`),
  restoreBackup: (id: string, upTo: string | null) =>
    request<{ archives_applied: number }>('POST', `${server(id)}/backups/restore`, { up_to: upTo }),
  restoreEmergencyBackup: (id: string) =>
    request<{ archives_applied: number }>('POST', `${server(id)}/backups/restore-emergency`),

  listContent: (id: string) => request<ContentEntry[]>('GET', `${server(id)}/content`),
  installMod: (id: string, projectType: string, versionId: string) =>
    // `message` says which required dependency was not installed, and why.
    request<{ installed_files: string[]; message?: string }>('POST', `${server(id)}/modrinth/install`, {
      project_type: projectType,
      version_id: versionId
    }),
  updateAllMods: (id: string) =>
    request<UpdateAllAnswer>('POST', `${server(id)}/modrinth/update-all`),
  updateOneMod: (id: string, entryId: string) =>
    request<{ updated: UpdatedFile | null }>('POST', `${server(id)}/modrinth/update-one`, { id: entryId }),

  searchModrinth: (params: SearchParams) =>
    request<ModrinthSearchResponse>('GET', `/modrinth/search${query(params)}`),
  projectDetail: (projectId: string) => request<ModrinthProject>('GET', `/modrinth/project/${projectId}`),
  projectMembers: (projectId: string) =>
    request<ModrinthTeamMember[]>('GET', `/modrinth/project/${projectId}/members`),
  projectVersions: (projectId: string, loader?: string, gameVersion?: string) =>
    request<ModrinthVersion[]>(
      'GET',
      `/modrinth/project/${projectId}/versions${query({ loader, game_version: gameVersion })}`
    ),
  projectsByIds: async (ids: string[]): Promise<ModrinthProject[]> =>
    ids.length === 0 ? [] : request<ModrinthProject[]>('GET', `/modrinth/projects?ids=${enc(ids.join(','))}`)
};

// Addresses the browser fetches by itself (downloads, images).

export const fileDownloadUrl = (id: string, entryId: string) =>
  withToken(`${origin()}/api${server(id)}/files/download?id=${entryId}`);
export const clientModsZipUrl = (id: string) =>
  withToken(`${origin()}/api${server(id)}/content/export/client-mods`);
export const mrpackUrl = (id: string) => withToken(`${origin()}/api${server(id)}/content/export/mrpack`);
export const serverIconUrl = (id: string) => withToken(`${origin()}/api${server(id)}/icon`);

// Live channels.

function socketUrl(path: string): string {
  const scheme = globalThis.location.protocol === 'https:' ? 'wss' : 'ws';
  return withToken(`${scheme}://${globalThis.location.host}${path}`);
}

export const openConsoleSocket = (id: string) => new WebSocket(socketUrl(`/ws/console/${id}`));
export const openStatusSocket = () => new WebSocket(socketUrl('/ws/status'));
export const openEventsSocket = () => new WebSocket(socketUrl('/ws/events'));
