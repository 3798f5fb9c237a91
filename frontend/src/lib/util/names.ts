// File names inside sentences. The host refuses names holding control,
// invisible or direction-changing characters, but such files can still be
// dropped in the dashboard or lie on disk; inside a sentence they would hide
// themselves or turn the text around. They are written out as the host
// writes them in its own sentences.

// U+200B, U+202A to U+202E, U+2066 to U+2069 and U+FEFF.
const INVISIBLE = new Set([0x200b, 0x202a, 0x202b, 0x202c, 0x202d, 0x202e, 0x2066, 0x2067, 0x2068, 0x2069, 0xfeff]);

const hex = (code: number, digits: number) => code.toString(16).toUpperCase().padStart(digits, '0');

/**
 * The name as a sentence shows it: each control character (U+0000 to U+001F,
 * U+007F to U+009F) as "\xNN", each invisible or direction-changing character
 * as "\uNNNN", the rest as it is.
 */
export function shownName(name: string): string {
  let shown = '';
  for (const character of name) {
    const code = character.codePointAt(0) ?? 0;
    if (code < 0x20 || (code >= 0x7f && code <= 0x9f)) shown += `\\x${hex(code, 2)}`;
    else if (INVISIBLE.has(code)) shown += `\\u${hex(code, 4)}`;
    else shown += character;
  }
  return shown;
}
