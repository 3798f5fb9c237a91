// Names others chose (files on disk or dropped in the dashboard, Modrinth
// titles) as the dashboard shows them. The host refuses names holding
// control, invisible or direction-changing characters, but such names can
// still lie on disk or come from Modrinth; shown as they are they would hide
// themselves, pass for another name or turn the text around. They are written
// out as the host writes them in its own sentences, and the dashboard escapes
// more than those sentences do: the word joiners and direction marks the
// host's name rule allows, wherever they join or direct nothing.

// Escaped wherever they stand: U+200B, U+202A to U+202E, U+2060 to U+2064,
// U+2066 to U+2069 and U+FEFF; and the soft hyphen U+00AD, U+206A to U+206F
// and U+FFF9 to U+FFFB, which no name needs and a browser does not draw.
const INVISIBLE = new Set([
  0x00ad, 0x200b, 0x202a, 0x202b, 0x202c, 0x202d, 0x202e, 0x2060, 0x2061, 0x2062, 0x2063, 0x2064, 0x2066, 0x2067,
  0x2068, 0x2069, 0x206a, 0x206b, 0x206c, 0x206d, 0x206e, 0x206f, 0xfff9, 0xfffa, 0xfffb, 0xfeff
]);

// Right-to-left text needs these marks beside its own letters; between ASCII
// characters they only hide: U+200E, U+200F and U+061C.
const MARKS = new Set([0x200e, 0x200f, 0x061c]);

// Persian and Indic words and emoji sequences need these between the
// characters they join: U+200C and U+200D.
const JOINERS = new Set([0x200c, 0x200d]);

const isControl = (code: number) => code < 0x20 || (code >= 0x7f && code <= 0x9f);

const hex = (code: number, digits: number) => code.toString(16).toUpperCase().padStart(digits, '0');

/** Which characters of the name are written out, by position. */
function escapedPositions(codes: number[]): boolean[] {
  const escaped = codes.map((code) => isControl(code) || INVISIBLE.has(code));
  // Beyond the name's ends, an ASCII character, and a character written out
  // (which reads as ASCII) all leave a mark or joiner nothing to act on.
  const plain = (at: number) => at < 0 || at >= codes.length || codes[at] < 0x80 || escaped[at];
  // A run of marks acts as one: each looks past the others to the nearest
  // character that is not a mark.
  const before: number[] = [];
  const after: number[] = [];
  for (let at = 0, last = -1; at < codes.length; at++) {
    before[at] = last;
    if (!MARKS.has(codes[at])) last = at;
  }
  for (let at = codes.length - 1, last = codes.length; at >= 0; at--) {
    after[at] = last;
    if (!MARKS.has(codes[at])) last = at;
  }
  const joinsNothing = (at: number) => plain(at) || JOINERS.has(codes[at]);
  // Each character written out can leave a neighbour with nothing to act
  // on, so look again until nothing changes.
  for (let changed = true; changed; ) {
    changed = false;
    codes.forEach((code, at) => {
      if (escaped[at]) return;
      const hides = MARKS.has(code)
        ? plain(before[at]) && plain(after[at])
        : JOINERS.has(code) && (joinsNothing(at - 1) || joinsNothing(at + 1));
      if (hides) escaped[at] = changed = true;
    });
  }
  return escaped;
}

/**
 * The name as the dashboard shows it: each control character (U+0000 to
 * U+001F, U+007F to U+009F) as "\xNN", each invisible or direction-changing
 * character as "\uNNNN"; U+200E, U+200F and U+061C only where both
 * neighbours are ASCII, written out or the name's end (a run of them counts
 * as one), and U+200C and U+200D only where they join nothing (at an end of
 * the name, or next to ASCII, to U+200C or U+200D, or to a character written
 * out); the rest as it is.
 */
export function shownName(name: string): string {
  const characters = Array.from(name);
  const codes = characters.map((character) => character.codePointAt(0) ?? 0);
  const escaped = escapedPositions(codes);
  return characters
    .map((character, at) => {
      if (!escaped[at]) return character;
      return isControl(codes[at]) ? `\\x${hex(codes[at], 2)}` : `\\u${hex(codes[at], 4)}`;
    })
    .join('');
}
