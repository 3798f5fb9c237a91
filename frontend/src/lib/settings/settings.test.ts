import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../api/client';
import type { AiStatus } from '../types';
import { loadDeviceLink } from './device-link';
import { createModelDownload, percentOf, progressText, type ModelHost } from './model-download';

const status = (downloading: boolean, downloaded_bytes = 0, total_bytes = 0, downloaded = false): AiStatus => ({
  downloaded,
  downloading,
  downloaded_bytes,
  total_bytes
});

/** A host whose status answers come from a list (the last one repeats). */
function fakeHost(answers: (AiStatus | Error)[], download: () => Promise<void> = async () => undefined) {
  const calls = { status: 0 };
  const host: ModelHost = {
    getAiStatus: async () => {
      const answer = answers[Math.min(calls.status++, answers.length - 1)];
      if (answer instanceof Error) throw answer;
      return answer;
    },
    downloadAiModel: download
  };
  return { host, calls };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('download progress text', () => {
  it.each([
    [0, 0, 0, '0 MB / 0 MB (0%)'],
    [512 * 1024, 2 * 1024 * 1024, 25, '1 MB / 2 MB (25%)'],
    [300 * 1024 * 1024, 400 * 1024 * 1024, 75, '300 MB / 400 MB (75%)'],
    [3 * 1024 * 1024, 2 * 1024 * 1024, 100, '3 MB / 2 MB (100%)']
  ])('%i of %i bytes', (downloaded, total, percent, text) => {
    expect(percentOf(downloaded, total)).toBe(percent);
    if (total > 0) expect(progressText(downloaded, total)).toBe(text);
  });
});

describe('model download', () => {
  it('picks up a download started elsewhere and polls until it ends', async () => {
    const { host, calls } = fakeHost([status(true, 10, 100), status(true, 60, 100), status(false, 0, 0, true)]);
    const model = createModelDownload(host);
    await model.refresh();
    expect(get(model.state)).toMatchObject({ downloading: true, downloadedBytes: 10, totalBytes: 100 });
    await vi.advanceTimersByTimeAsync(700);
    expect(get(model.state).downloadedBytes).toBe(60);
    await vi.advanceTimersByTimeAsync(700);
    expect(get(model.state)).toMatchObject({ downloading: false, downloaded: true });
    await vi.advanceTimersByTimeAsync(7000);
    expect(calls.status).toBe(3);
  });

  it('keeps its values and keeps polling while a status fetch fails', async () => {
    const { host, calls } = fakeHost([status(true, 5, 50), new Error('offline'), status(true, 20, 50)]);
    const model = createModelDownload(host);
    await model.refresh();
    await vi.advanceTimersByTimeAsync(700);
    expect(get(model.state)).toMatchObject({ downloading: true, downloadedBytes: 5 });
    await vi.advanceTimersByTimeAsync(700);
    expect(get(model.state).downloadedBytes).toBe(20);
    expect(calls.status).toBe(3);
    model.close();
  });

  it('starts from zero, shows the final status and offers nothing while it runs', async () => {
    let finish!: () => void;
    const { host } = fakeHost([status(true, 0, 0), status(true, 400, 800), status(false, 0, 0, true)], () => {
      return new Promise<void>((done) => (finish = done));
    });
    const model = createModelDownload(host);
    const running = model.download();
    expect(get(model.state)).toMatchObject({ downloading: true, downloadedBytes: 0, totalBytes: 0, error: '' });
    await vi.advanceTimersByTimeAsync(1400);
    expect(get(model.state)).toMatchObject({ downloading: true, downloadedBytes: 400, totalBytes: 800 });
    finish();
    await running;
    expect(get(model.state)).toMatchObject({ downloading: false, downloaded: true, error: '' });
  });

  it.each([
    [
      'the host sentence',
      new ApiError('Hugging Face answered 404 Not Found instead of the model file', 502),
      'Hugging Face answered 404 Not Found instead of the model file'
    ],
    ['a fallback for an empty message', new Error(''), 'Download failed'],
    ['a fallback for a thrown non-error', 'boom', 'Download failed']
  ])('shows %s when the download fails, and stops polling', async (_, thrown, shown) => {
    const { host, calls } = fakeHost([status(false)], () => Promise.reject(thrown));
    const model = createModelDownload(host);
    await model.download();
    expect(get(model.state)).toMatchObject({ downloading: false, downloaded: false, error: shown });
    const fetched = calls.status;
    await vi.advanceTimersByTimeAsync(7000);
    expect(calls.status).toBe(fetched);
  });

  it('clears the last error when a new download starts', async () => {
    let fail = true;
    const { host } = fakeHost([status(false)], () => (fail ? Promise.reject(new Error('disk full')) : Promise.resolve()));
    const model = createModelDownload(host);
    await model.download();
    fail = false;
    const again = model.download();
    expect(get(model.state).error).toBe('');
    await again;
    expect(get(model.state).error).toBe('');
  });

  it('stops for good once the page is left, even with a fetch still on its way', async () => {
    let answer!: (value: AiStatus) => void;
    const calls = { status: 0 };
    const host: ModelHost = {
      getAiStatus: () => {
        calls.status++;
        return new Promise((done) => (answer = done));
      },
      downloadAiModel: async () => undefined
    };
    const model = createModelDownload(host);
    const first = model.refresh();
    model.close();
    answer(status(true, 1, 2));
    await first;
    await vi.advanceTimersByTimeAsync(7000);
    expect(calls.status).toBe(1);
    expect(get(model.state).downloading).toBe(false);
  });
});

describe('device link', () => {
  it('carries the link and its QR image', async () => {
    const url = 'http://192.168.1.20:8080/?key=abc';
    const link = await loadDeviceLink(async () => ({ url }));
    expect(link?.url).toBe(url);
    expect(link?.qr).toMatch(/^data:image\/png;base64,/);
  });

  it.each([
    ['the request fails', () => Promise.reject(new ApiError('', 401))],
    ['the host has no address', () => Promise.resolve({ url: '' })]
  ])('is none when %s', async (_, fetchLink) => {
    expect(await loadDeviceLink(fetchLink)).toBeNull();
  });
});
