// Joining a new console socket's lines onto the lines already shown.
//
// The host starts every socket of a running server with the recent lines it
// keeps, so after a reconnect the first lines may repeat the end of what is
// shown. Frames carry no numbers; the rule is: the longest beginning of the
// incoming lines that equals the end of the shown lines is dropped, the rest
// is new. Where the replayed lines end is not marked either, so a line is
// held while a longer repeat is still possible and given out once it is not.

export class ReplayMerge {
  private readonly shown: readonly string[];
  /** Where in `shown` a repeat that is still possible begins, ascending. */
  private starts: number[];
  /** Incoming lines not yet known to be new. */
  private held: string[] = [];
  /** Length of the longest repeat found whole so far. */
  private repeated = 0;
  private decided: boolean;

  constructor(shown: readonly string[]) {
    this.shown = shown;
    this.starts = shown.map((_, at) => at);
    this.decided = shown.length === 0;
  }

  /** True once every later line is new. */
  get done(): boolean {
    return this.decided;
  }

  /** Takes the next incoming line; answers the lines now known to be new, in order. */
  push(text: string): string[] {
    if (this.decided) return [text];
    const offset = this.held.length;
    this.held.push(text);
    const end = this.shown.length;
    const open: number[] = [];
    for (const start of this.starts) {
      if (this.shown[start + offset] !== text) continue;
      if (start + offset + 1 === end) this.repeated = offset + 1;
      else open.push(start);
    }
    this.starts = open;
    // Every open start is a longer repeat than the one found whole.
    return open.length === 0 ? this.finish() : [];
  }

  /** The incoming lines ended (the socket closed): what is held beyond the longest repeat is new. */
  finish(): string[] {
    if (this.decided) return [];
    this.decided = true;
    this.starts = [];
    const fresh = this.held.slice(this.repeated);
    this.held = [];
    return fresh;
  }
}
