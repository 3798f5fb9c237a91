// The on-device model's download as the settings page follows it: the status
// the host reports, polled every 700 ms while a download runs (started here
// or from another window), and the download itself.

import { writable, type Readable } from 'svelte/store';
import type { AiStatus } from '../types';

export const MODEL_POLL_MS = 700;
export const DOWNLOAD_FAILED = 'Download failed';

export interface ModelDownloadState {
  downloaded: boolean;
  downloading: boolean;
  downloadedBytes: number;
  totalBytes: number;
  /** The last download failure's text, or empty. */
  error: string;
}

/** The two host operations the download needs (the API client in the page). */
export interface ModelHost {
  getAiStatus(): Promise<AiStatus>;
  downloadAiModel(): Promise<void>;
}

export interface ModelDownload {
  state: Readable<ModelDownloadState>;
  /** Fetches the status once; a failed fetch changes nothing. */
  refresh(): Promise<void>;
  /** Runs one download to its end and shows the final status. */
  download(): Promise<void>;
  /** Stops polling for good (the page was left). */
  close(): void;
}

/** Share of the file received, 0 to 100; 0 while the size is unknown. */
export function percentOf(downloaded: number, total: number): number {
  return total > 0 ? Math.min(100, (downloaded / total) * 100) : 0;
}

/** A byte count as whole mebibytes: "12 MB". */
export const megabytes = (bytes: number) => `${(bytes / 1024 / 1024).toFixed(0)} MB`;

/** The progress line under "Downloading…": "12 MB / 24 MB (50%)". */
export function progressText(downloaded: number, total: number): string {
  return `${megabytes(downloaded)} / ${megabytes(total)} (${percentOf(downloaded, total).toFixed(0)}%)`;
}

function failureText(error: unknown): string {
  return error instanceof Error && error.message !== '' ? error.message : DOWNLOAD_FAILED;
}

export function createModelDownload(host: ModelHost, pollMs = MODEL_POLL_MS): ModelDownload {
  const state = writable<ModelDownloadState>({
    downloaded: false,
    downloading: false,
    downloadedBytes: 0,
    totalBytes: 0,
    error: ''
  });
  let timer: ReturnType<typeof setInterval> | null = null;
  let closed = false;

  function startPoll() {
    if (timer === null && !closed) timer = setInterval(() => void refresh(), pollMs);
  }
  function stopPoll() {
    if (timer !== null) clearInterval(timer);
    timer = null;
  }

  async function refresh() {
    let status: AiStatus;
    try {
      status = await host.getAiStatus();
    } catch {
      return;
    }
    if (closed) return;
    state.update((s) => ({
      ...s,
      downloaded: status.downloaded,
      downloading: status.downloading,
      downloadedBytes: status.downloaded_bytes,
      totalBytes: status.total_bytes
    }));
    if (status.downloading) startPoll();
    else stopPoll();
  }

  async function download() {
    state.update((s) => ({ ...s, error: '', downloading: true, downloadedBytes: 0, totalBytes: 0 }));
    startPoll();
    try {
      await host.downloadAiModel();
      state.update((s) => ({ ...s, downloaded: true }));
    } catch (error) {
      state.update((s) => ({ ...s, error: failureText(error) }));
    }
    state.update((s) => ({ ...s, downloading: false }));
    stopPoll();
    await refresh();
  }

  function close() {
    closed = true;
    stopPoll();
  }

  return { state: { subscribe: state.subscribe }, refresh, download, close };
}
