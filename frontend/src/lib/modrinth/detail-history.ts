// The browser's Back button closes a project's details: opening them adds a
// history entry at the same address, and a Back that pops it closes them. The
// list behind the details comes back at the place it was scrolled to.

export interface DetailHistory {
  /** Adds the details' history entry. */
  enter(): void;
  /** Removes the entry again when the details close by other means. */
  leave(): void;
  /** Stops listening for Back. */
  destroy(): void;
}

/** The part of `window` the detail history uses. */
export type HistoryWindow = Pick<Window, 'addEventListener' | 'removeEventListener'> & {
  history: Pick<History, 'state' | 'pushState' | 'back'>;
  location: Pick<Location, 'href'>;
};

const isDetailEntry = (state: unknown) =>
  typeof state === 'object' && state !== null && (state as { scDetail?: unknown }).scDetail === true;

/** Calls `close` on every Back that pops the details' entry, except the one `leave` causes. */
export function createDetailHistory(close: () => void, win: HistoryWindow = window): DetailHistory {
  let ownBack = false;
  const onPop = () => {
    if (ownBack) {
      ownBack = false;
      return;
    }
    close();
  };
  win.addEventListener('popstate', onPop);
  return {
    enter() {
      // The router's own keys stay in the state, so that it takes the entry
      // for the page it is already showing and does not navigate on Back.
      const state = typeof win.history.state === 'object' && win.history.state !== null ? win.history.state : {};
      win.history.pushState({ ...state, scDetail: true }, '', win.location.href);
    },
    leave() {
      if (!isDetailEntry(win.history.state)) return;
      ownBack = true;
      win.history.back();
    },
    destroy() {
      win.removeEventListener('popstate', onPop);
    }
  };
}

// Scroll positions by key, for as long as the dashboard stays loaded.
const scrollPositions = new Map<string, number>();

export function saveScroll(key: string, position: number): void {
  scrollPositions.set(key, position);
}

export function getScroll(key: string): number {
  return scrollPositions.get(key) ?? 0;
}
