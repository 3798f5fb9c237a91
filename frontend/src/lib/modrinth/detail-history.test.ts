import { describe, expect, it, vi } from 'vitest';
import { createDetailHistory, getScroll, saveScroll, type HistoryWindow } from './detail-history';

/** A browser history of entries at one address, whose Back pops asynchronously like a browser's. */
function fakeWindow() {
  const listeners = new Set<() => void>();
  const entries: unknown[] = [{ 'sveltekit:history': 3 }];
  let at = 0;
  const win: HistoryWindow = {
    addEventListener: (_: string, listener: () => void) => listeners.add(listener),
    removeEventListener: (_: string, listener: () => void) => listeners.delete(listener),
    location: { href: 'http://host/explore' },
    history: {
      get state() {
        return entries[at];
      },
      pushState(state: unknown) {
        entries.splice(at + 1, entries.length, state);
        at += 1;
      },
      back() {
        if (at === 0) return;
        at -= 1;
        queueMicrotask(() => listeners.forEach((listener) => listener()));
      }
    }
  } as unknown as HistoryWindow;
  return { win, entries: () => entries.slice(0, at + 1), back: () => win.history.back() };
}

const settle = () => new Promise((done) => setTimeout(done, 0));

describe('detail history', () => {
  it('closes the details on Back and keeps the router state of the page', async () => {
    const browser = fakeWindow();
    const close = vi.fn();
    const history = createDetailHistory(close, browser.win);
    history.enter();
    expect(browser.entries()).toEqual([{ 'sveltekit:history': 3 }, { 'sveltekit:history': 3, scDetail: true }]);
    browser.back();
    await settle();
    expect(close).toHaveBeenCalledTimes(1);
    history.destroy();
  });

  it('removes its entry when closed by other means, without closing twice', async () => {
    const browser = fakeWindow();
    const close = vi.fn();
    const history = createDetailHistory(close, browser.win);
    history.enter();
    history.leave();
    await settle();
    expect(close).not.toHaveBeenCalled();
    expect(browser.entries()).toEqual([{ 'sveltekit:history': 3 }]);
    // The next Back is the user's again.
    history.enter();
    browser.back();
    await settle();
    expect(close).toHaveBeenCalledTimes(1);
    history.destroy();
  });

  it('leaves nothing when its entry is already gone, and stops listening when destroyed', async () => {
    const browser = fakeWindow();
    const close = vi.fn();
    const history = createDetailHistory(close, browser.win);
    history.leave();
    expect(browser.entries()).toHaveLength(1);
    history.enter();
    history.destroy();
    browser.back();
    await settle();
    expect(close).not.toHaveBeenCalled();
  });
});

describe('scroll memory', () => {
  it('gives the saved position, or 0', () => {
    expect(getScroll('never-saved')).toBe(0);
    saveScroll('explore', 840);
    saveScroll('content', 12);
    expect(getScroll('explore')).toBe(840);
  });
});
