// The ids of a server folder's entries, as the host's file and content
// listings give them: the entry's path from the server folder's top, its
// names with "/" between them and each byte outside "A-Z a-z 0-9 - . _ ~"
// written "%XX". An id is plain ASCII whatever bytes the names hold, so it
// goes into a query or a JSON body as it is, and the host acts on exactly
// the bytes it names. The dashboard reads names from ids only to show them.

// A byte of a name that is no part of well-formed UTF-8 stands in the name's
// text as the lone surrogate of U+DC00 plus its value (U+DC80 to U+DCFF), as
// no text read from UTF-8 holds one; the names' rules write it out "\xNN".
const BYTE_STAND_IN = 0xdc00;

/** The bytes of one name of an id. */
function bytesOf(name: string): number[] {
  const bytes: number[] = [];
  for (let at = 0; at < name.length; at += 1) {
    const escaped = name[at] === '%' ? /^[0-9A-Fa-f]{2}$/.exec(name.slice(at + 1, at + 3)) : null;
    if (escaped) {
      bytes.push(Number.parseInt(escaped[0], 16));
      at += 2;
    } else {
      bytes.push(name.charCodeAt(at) & 0xff);
    }
  }
  return bytes;
}

/**
 * The length of the well-formed UTF-8 sequence that starts at `at`, or 0:
 * the ranges of Unicode's table of well-formed byte sequences, so no
 * overlong form, surrogate or code point above U+10FFFF.
 */
function sequenceAt(bytes: readonly number[], at: number): number {
  const lead = bytes[at];
  if (lead < 0x80) return 1;
  let need: number;
  let low = 0x80;
  let high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) need = 1;
  else if (lead >= 0xe0 && lead <= 0xef) {
    need = 2;
    if (lead === 0xe0) low = 0xa0;
    if (lead === 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 3;
    if (lead === 0xf0) low = 0x90;
    if (lead === 0xf4) high = 0x8f;
  } else return 0;
  for (let next = 1; next <= need; next += 1) {
    const byte = bytes[at + next];
    if (byte === undefined || byte < (next === 1 ? low : 0x80) || byte > (next === 1 ? high : 0xbf)) return 0;
  }
  return need + 1;
}

/**
 * One name of an id as text: its UTF-8 as it reads, and each byte that is no
 * part of a well-formed sequence (the host takes such bytes one at a time,
 * each the start of a sequence that fails) as its stand-in.
 */
export function nameOfSegment(segment: string): string {
  // Without an escape a name is plain ASCII, its own text (most names are).
  if (!segment.includes('%')) return segment;
  const bytes = bytesOf(segment);
  let text = '';
  for (let at = 0; at < bytes.length; ) {
    const length = sequenceAt(bytes, at);
    if (length === 0) {
      text += String.fromCharCode(BYTE_STAND_IN + bytes[at]);
      at += 1;
      continue;
    }
    let code = length === 1 ? bytes[at] : bytes[at] & (0xff >> (length + 1));
    for (let next = 1; next < length; next += 1) code = (code << 6) | (bytes[at + next] & 0x3f);
    text += String.fromCodePoint(code);
    at += length;
  }
  return text;
}

/** The names of the path an id names, from the top ("" names the server folder: none). */
export const namesOfId = (id: string): string[] => (id === '' ? [] : id.split('/').map(nameOfSegment));

/** The name of the entry an id names: the last of its names. */
export const nameOfId = (id: string): string => nameOfSegment(id.slice(id.lastIndexOf('/') + 1));
