// One console connection per server, kept for the whole page load so that
// lines keep arriving while the console tab is hidden. Lines are taken in as
// they arrive and published once per animation frame, so a burst of any size
// costs one update of the list per frame.
//
// A socket attached to a running server first receives the recent lines the
// host keeps (so a reload shows what happened). On a reconnect they may
// repeat the end of what is shown: the repeat is dropped and the rest added
// (`ReplayMerge`), so a restart keeps the previous run's lines and no line
// shows twice.
//
// The host's offline notice stands only while the server is offline: the
// first line of a run that arrives after it takes it away. The host's own
// lines (the notice, a command that was not sent) are not lines of a run.

import { writable, type Readable, type Writable } from 'svelte/store';
import { openConsoleSocket } from '../api/client';
import { ReplayMerge } from './console-merge';
import { RECONNECT_DELAY_MS } from './live';

export const CONSOLE_WINDOW = 1000;

/** The host's line for a console socket whose server is not running. */
export const OFFLINE_NOTICE = '[hollowquill] server is offline — start it to see logs';
/** Begins every line the host writes on a console socket itself; the server's lines never do. */
export const HOST_LINE_PREFIX = '[hollowquill] ';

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
  /** The lines taken in, newest last; between two frames it may hold more than the window. */
  taken: ConsoleLine[];
  /** Cancels the pending publication of `taken`, if one is pending. */
  cancelFrame: (() => void) | null;
  /** The id of the offline notice shown until a run's first line arrives, or null. */
  offlineNotice: number | null;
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
      taken: [],
      cancelFrame: null,
      offlineNotice: null
    };
    entries.set(id, found);
    connect(id, found);
  }
  return found;
}

// The next animation frame, or a short timer where there is none (no window).
function nextFrame(run: () => void): () => void {
  if (typeof requestAnimationFrame === 'function') {
    const handle = requestAnimationFrame(run);
    return () => cancelAnimationFrame(handle);
  }
  const handle = setTimeout(run, 16);
  return () => clearTimeout(handle);
}

function publish(current: ConsoleEntry): void {
  current.cancelFrame = null;
  if (current.taken.length > CONSOLE_WINDOW) current.taken.splice(0, current.taken.length - CONSOLE_WINDOW);
  current.lines.set(current.taken.slice());
}

function take(current: ConsoleEntry, texts: string[]): void {
  if (texts.length === 0) return;
  for (const text of texts) {
    const notice = text === OFFLINE_NOTICE;
    if (current.offlineNotice !== null && (notice || !text.startsWith(HOST_LINE_PREFIX))) {
      // The server runs (or a newer notice says it is still offline): the
      // standing notice goes.
      const shown = current.offlineNotice;
      const at = current.taken.findIndex((line) => line.id === shown);
      if (at !== -1) current.taken.splice(at, 1);
      current.offlineNotice = null;
    }
    const id = current.nextId++;
    if (notice) current.offlineNotice = id;
    current.taken.push({ id, text });
  }
  // Bounded between frames too (a hidden window draws no frames).
  if (current.taken.length >= 2 * CONSOLE_WINDOW) current.taken.splice(0, current.taken.length - CONSOLE_WINDOW);
  if (current.cancelFrame === null) current.cancelFrame = nextFrame(() => publish(current));
}

function connect(id: string, current: ConsoleEntry): void {
  const socket = openConsoleSocket(id);
  current.socket = socket;
  // The host may begin with lines already shown.
  const merge = new ReplayMerge(current.taken.slice(-CONSOLE_WINDOW).map((line) => line.text));
  socket.onopen = () => {
    current.connected.set(true);
    const queued = current.outbox.splice(0);
    for (const text of queued) socket.send(text);
  };
  socket.onmessage = (event) => {
    if (typeof event.data !== 'string') return;
    if (merge.done) take(current, [event.data]);
    else take(current, merge.push(event.data));
  };
  socket.onclose = () => {
    current.connected.set(false);
    take(current, merge.finish());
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
  current.cancelFrame?.();
  current.cancelFrame = null;
  current.socket?.close();
  current.socket = null;
}
