// Avatar images of the players tab. An image is asked for only while it is on
// screen, and only so many requests are open at once: a long list neither
// floods the avatar service nor keeps the browser busy with rows nobody sees.
// An image that leaves the screen before it came gives its request up (its
// `src` is removed, which ends the request) and asks again when it is back.

/** The most avatar requests open at once. */
export const AVATAR_REQUESTS = 32;

interface Turn {
  image: HTMLImageElement;
  name: string;
  url: string;
  onfail: () => void;
}

type ObserverFactory = (callback: IntersectionObserverCallback) => Pick<IntersectionObserver, 'observe' | 'unobserve' | 'disconnect'>;

const onScreen: ObserverFactory = (callback) => new IntersectionObserver(callback);

export class AvatarLoader {
  readonly #limit: number;
  readonly #observer: ReturnType<ObserverFactory>;
  readonly #turns = new Map<Element, Turn>();
  // Both in the order the images came on screen.
  readonly #open = new Set<Turn>();
  readonly #waiting = new Set<Turn>();
  // Names whose image failed; they are not asked for again.
  readonly #failed = new Set<string>();

  constructor(limit = AVATAR_REQUESTS, observe: ObserverFactory = onScreen) {
    this.#limit = limit;
    this.#observer = observe((entries) => {
      for (const entry of entries) {
        const turn = this.#turns.get(entry.target);
        if (!turn) continue;
        if (entry.isIntersecting) {
          if (!this.#open.has(turn)) this.#waiting.add(turn);
        } else {
          this.#giveUp(turn);
        }
      }
      this.#pump();
    });
  }

  /** Whether the image of `name` failed while this loader lived. */
  failed(name: string): boolean {
    return this.#failed.has(name);
  }

  /**
   * An attachment for the `<img>` of `name` (without `src`): the loader sets
   * its `src` to `url` when its turn comes and calls `onfail` when the image
   * cannot be loaded.
   */
  image(name: string, url: string, onfail: () => void) {
    return (image: HTMLImageElement) => {
      const turn: Turn = { image, name, url, onfail };
      image.onload = () => this.#settle(turn);
      image.onerror = () => {
        if (!this.#open.has(turn)) return;
        this.#failed.add(name);
        this.#settle(turn);
        onfail();
      };
      this.#turns.set(image, turn);
      this.#observer.observe(image);
      return () => {
        if (this.#open.has(turn)) image.removeAttribute('src');
        this.#forget(turn);
        this.#pump();
      };
    };
  }

  /** Gives up every request; the loader asks for nothing more. */
  close() {
    this.#observer.disconnect();
    for (const turn of this.#open) turn.image.removeAttribute('src');
    this.#open.clear();
    this.#waiting.clear();
    this.#turns.clear();
  }

  #pump() {
    for (const turn of this.#waiting) {
      if (this.#open.size >= this.#limit) return;
      this.#waiting.delete(turn);
      this.#open.add(turn);
      turn.image.src = turn.url;
    }
  }

  #giveUp(turn: Turn) {
    this.#waiting.delete(turn);
    if (this.#open.delete(turn)) turn.image.removeAttribute('src');
  }

  /** The image came or failed: it keeps what it shows and is not watched any more. */
  #settle(turn: Turn) {
    if (!this.#open.has(turn)) return;
    this.#forget(turn);
    this.#pump();
  }

  #forget(turn: Turn) {
    this.#observer.unobserve(turn.image);
    this.#turns.delete(turn.image);
    this.#open.delete(turn);
    this.#waiting.delete(turn);
  }
}
