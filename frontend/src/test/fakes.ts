// Browser stand-ins for the unit tests: the page address, fetch answers and
// a WebSocket whose life the test drives by hand.

import { vi } from 'vitest';

export function stubLocation(href = 'http://127.0.0.1:8080/'): void {
  const url = new URL(href);
  vi.stubGlobal('location', {
    origin: url.origin,
    host: url.host,
    protocol: url.protocol
  });
}

export interface Answer {
  status?: number;
  statusText?: string;
  body?: string;
}

/** Replaces fetch with one that answers from the queue (the last answer repeats). */
export function stubFetch(...answers: Answer[]) {
  const queue = answers.slice();
  const fetchMock = vi.fn(async (_url: string, _init?: RequestInit) => {
    const answer = queue.length > 1 ? queue.shift()! : queue[0];
    if (!answer) throw new TypeError('Failed to fetch');
    const nullBody = answer.status === 204 || answer.status === 304;
    return new Response(nullBody ? null : (answer.body ?? ''), {
      status: answer.status ?? 200,
      statusText: answer.statusText ?? ''
    });
  });
  vi.stubGlobal('fetch', fetchMock);
  return fetchMock;
}

export class FakeSocket {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSING = 2;
  static readonly CLOSED = 3;
  static all: FakeSocket[] = [];

  readyState = FakeSocket.CONNECTING;
  sent: string[] = [];
  onopen: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;

  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }

  send(text: string): void {
    if (this.readyState !== FakeSocket.OPEN) throw new Error('socket is not open');
    this.sent.push(text);
  }

  close(): void {
    this.drop();
  }

  // Host side.
  open(): void {
    this.readyState = FakeSocket.OPEN;
    this.onopen?.({});
  }

  message(data: unknown): void {
    this.onmessage?.({ data });
  }

  drop(): void {
    if (this.readyState === FakeSocket.CLOSED) return;
    this.readyState = FakeSocket.CLOSED;
    this.onclose?.({});
  }

  static latest(): FakeSocket {
    return FakeSocket.all[FakeSocket.all.length - 1];
  }
}

export function stubSockets(): void {
  FakeSocket.all = [];
  vi.stubGlobal('WebSocket', FakeSocket);
}
