// Runs a call once input has been quiet for a while.

export interface Debounced {
  /** (Re)starts the wait; the call runs when it ends without another trigger. */
  trigger(): void;
  /** Drops a pending call. */
  cancel(): void;
}

export function debounce(call: () => void, waitMs: number): Debounced {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  return {
    trigger() {
      cancel();
      timer = setTimeout(() => {
        timer = null;
        call();
      }, waitMs);
    },
    cancel
  };
}
