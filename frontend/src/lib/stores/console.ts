// One console connection per server, kept for the whole page load so that
// lines keep arriving while the console tab is hidden. A socket attached to a
// running server first receives the recent lines the host keeps (so a reload
// shows what happened); on a reconnect those replace the lines shown, so no
// line shows twice. A reconnect to an offline server keeps the old lines.

import { writable, type Readable, type Writable } from 'svelte/store';
import { openConsoleSocket } from '../api/client';
import { RECONNECT_DELAY_MS } from './live';

export const CONSOLE_WINDOW = 1000;

/** The host's line for a console socket whose server is not running. */
export const OFFLINE_NOTICE = '[hollowquill] server is offline — start it to see logs';

export interface ConsoleLine {
  id: number;
  text: string;
}

interface ConsoleEntry {
  lines: Writable<ConsoleLine[]>;
  connected: Writable<boolean>;
  socket: WebSocket | null;
  nextId: number;
  reconnectTimer: ReturnType<typeof setTimeout> | null;
  /** Commands typed while the socket was not open, sent once it opens. */
  outbox: string[];
  /** Sockets opened so far for this entry. */
  connections: number;
}

const entries = new Map<string, ConsoleEntry>();

function entry(id: string): ConsoleEntry {
  let found = entries.get(id);
  if (!found) {
    found = {
      lines: writable([]),
      connected: writable(false),
      socket: null,
      nextId: 0,
      reconnectTimer: null,
      outbox: [],
      connections: 0
    };
    entries.set(id, found);
    connect(id, found);
  }
  return found;
}

function connect(id: string, current: ConsoleEntry): void {
  const socket = openConsoleSocket(id);
  current.socket = socket;
  // On a reconnect, the first line tells whether the host replays its recent lines.
  let replacing = ++current.connections > 1;
  socket.onopen = () => {
    current.connected.set(true);
    const queued = current.outbox.splice(0);
    for (const text of queued) socket.send(text);
  };
  socket.onmessage = (event) => {
    if (typeof event.data !== 'string') return;
    const line = { id: current.nextId++, text: event.data };
    const replace = replacing && event.data !== OFFLINE_NOTICE;
    replacing = false;
    current.lines.update((old) => {
      const lines = replace ? [] : old;
      const next = lines.length >= CONSOLE_WINDOW ? lines.slice(lines.length - CONSOLE_WINDOW + 1) : lines.slice();
      next.push(line);
      return next;
    });
  };
  socket.onclose = () => {
    current.connected.set(false);
    if (entries.get(id) !== current || current.socket !== socket) return;
    current.socket = null;
    current.reconnectTimer = setTimeout(() => {
      current.reconnectTimer = null;
      if (entries.get(id) === current) connect(id, current);
    }, RECONNECT_DELAY_MS);
  };
}

/** The server's newest lines (at most 1000), connecting on first use. */
export function consoleLines(id: string): Readable<ConsoleLine[]> {
  return entry(id).lines;
}

/** Whether the server's console socket is open, connecting on first use. */
export function consoleConnected(id: string): Readable<boolean> {
  return entry(id).connected;
}

/**
 * Sends one command line. While the socket is reconnecting the line waits
 * and goes out, in order, as soon as the socket is open again.
 */
export function sendConsoleLine(id: string, text: string): void {
  const current = entries.get(id);
  if (!current) return;
  const socket = current.socket;
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(text);
  else current.outbox.push(text);
}

/** Ends the server's console connection for good (after a delete). */
export function closeConsole(id: string): void {
  const current = entries.get(id);
  if (!current) return;
  entries.delete(id);
  if (current.reconnectTimer !== null) clearTimeout(current.reconnectTimer);
  current.reconnectTimer = null;
  current.socket?.close();
  current.socket = null;
}
