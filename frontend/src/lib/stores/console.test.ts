import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeSocket, stubLocation, stubSockets } from '../../test/fakes';
import { OFFLINE_NOTICE, type ConsoleLine } from './console';

// Animation frames run when the test says so.
let frames: Array<(() => void) | null> = [];
function drawFrame(): void {
  const due = frames;
  frames = [];
  for (const run of due) run?.();
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.resetModules();
  stubLocation();
  stubSockets();
  frames = [];
  vi.stubGlobal('requestAnimationFrame', (run: () => void) => frames.push(run) - 1);
  vi.stubGlobal('cancelAnimationFrame', (handle: number) => (frames[handle] = null));
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const texts = (lines: ConsoleLine[]) => lines.map((line) => line.text);
const range = (name: string, from: number, to: number) => Array.from({ length: to - from }, (_, i) => `${name} ${from + i}`);

function expectIdsIncreasing(lines: ConsoleLine[]): void {
  for (let i = 1; i < lines.length; i++) expect(lines[i].id).toBeGreaterThan(lines[i - 1].id);
}

/** The store for server s1 with its first socket open, and a count of the list's updates. */
async function openConsole() {
  const { consoleLines } = await import('./console');
  const lines = consoleLines('s1');
  let updates = 0;
  lines.subscribe(() => updates++);
  const socket = FakeSocket.latest();
  socket.open();
  return { lines, socket, updates: () => updates };
}

/** Closes the socket, waits out the reconnect delay and opens the new one. */
function reconnect(socket: FakeSocket): FakeSocket {
  socket.drop();
  vi.advanceTimersByTime(2000);
  const next = FakeSocket.latest();
  expect(next).not.toBe(socket);
  next.open();
  return next;
}

describe('console store batching', () => {
  it('publishes a burst once per frame, in order, with no line lost or doubled across a reconnect', async () => {
    const { lines, socket, updates } = await openConsole();
    const before = updates();
    for (const text of range('line', 0, 5000)) socket.message(text);
    expect(updates()).toBe(before);
    expect(get(lines)).toEqual([]);
    drawFrame();
    expect(updates()).toBe(before + 1);
    expect(texts(get(lines))).toEqual(range('line', 4000, 5000));
    drawFrame(); // nothing new: no update
    expect(updates()).toBe(before + 1);

    // More of the burst, then the socket drops before the next frame; the
    // host printed 5300 to 5399 meanwhile and replays its newest 1000 lines.
    for (const text of range('line', 5000, 5300)) socket.message(text);
    const second = reconnect(socket);
    for (const text of range('line', 4400, 5400)) second.message(text);
    for (const text of range('line', 5400, 5450)) second.message(text);
    drawFrame();
    const shown = get(lines);
    expect(texts(shown)).toEqual(range('line', 4450, 5450));
    expectIdsIncreasing(shown);
  });

  it('publishes nothing after the console is closed', async () => {
    const { consoleLines, closeConsole } = await import('./console');
    const lines = consoleLines('s1');
    const socket = FakeSocket.latest();
    socket.open();
    socket.message('late');
    closeConsole('s1');
    drawFrame();
    expect(get(lines)).toEqual([]);
  });
});

describe('console store after a reconnect', () => {
  it.each([
    { name: 'nothing shown', shown: [], replay: ['a', 'b'], after: ['a', 'b'] },
    { name: 'full overlap', shown: ['a', 'b', 'c'], replay: ['a', 'b', 'c', 'd'], after: ['a', 'b', 'c', 'd'] },
    { name: 'full overlap, nothing new', shown: ['a', 'b', 'c'], replay: ['a', 'b', 'c'], after: ['a', 'b', 'c'] },
    { name: 'partial overlap', shown: ['a', 'b', 'c'], replay: ['b', 'c', 'd'], after: ['a', 'b', 'c', 'd'] },
    { name: 'no overlap (a new run)', shown: ['a', 'b'], replay: ['c', 'd'], after: ['a', 'b', 'c', 'd'] },
    { name: 'only the end counts', shown: ['a', 'b', 'c'], replay: ['a', 'b', 'd'], after: ['a', 'b', 'c', 'a', 'b', 'd'] },
    { name: 'repeated lines', shown: ['x', 'x', 'x'], replay: ['x', 'x', 'x', 'x', 'y'], after: ['x', 'x', 'x', 'x', 'y'] },
    { name: 'repeated pair, short repeat', shown: ['a', 'b', 'a', 'b'], replay: ['a', 'b', 'c'], after: ['a', 'b', 'a', 'b', 'c'] },
    { name: 'repeated pair, long repeat', shown: ['a', 'b', 'a', 'b'], replay: ['a', 'b', 'a', 'b', 'c'], after: ['a', 'b', 'a', 'b', 'c'] },
    { name: 'a longer repeat ruled out late', shown: ['a', 'b', 'a'], replay: ['a', 'b', 'c'], after: ['a', 'b', 'a', 'b', 'c'] },
    { name: 'the socket ends undecided', shown: ['a', 'b', 'a'], replay: ['a', 'b'], close: true, after: ['a', 'b', 'a', 'b'] },
    // The offline notice stands until a run's first line.
    { name: 'offline while restarting', shown: ['a', OFFLINE_NOTICE, 'b'], replay: [OFFLINE_NOTICE, 'c'], after: ['a', 'b', 'c'] },
    { name: 'still offline', shown: ['a', OFFLINE_NOTICE], replay: [OFFLINE_NOTICE], after: ['a', OFFLINE_NOTICE], later: ['a', 'later'] }
  ])('$name', async ({ shown, replay, after, close, later }) => {
    const { lines, socket } = await openConsole();
    for (const text of shown) socket.message(text);
    drawFrame();
    const second = reconnect(socket);
    for (const text of replay) second.message(text);
    if (close) second.drop();
    drawFrame();
    expect(texts(get(lines))).toEqual(after);
    expectIdsIncreasing(get(lines));
    if (close) return;
    // Later lines follow at once.
    second.message('later');
    drawFrame();
    expect(texts(get(lines))).toEqual(later ?? [...after, 'later']);
  });
});
