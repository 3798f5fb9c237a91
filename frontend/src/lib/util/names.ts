// Names others chose (files on disk or dropped in the dashboard, Modrinth
// titles and authors) as the dashboard shows them. The host refuses names
// holding control, invisible or direction-changing characters, but such names
// can still lie on disk or come from Modrinth; shown as they are they would
// hide themselves, pass for another name or turn the text around. They are
// written out as the host writes them in its own sentences, and the dashboard
// escapes more than those sentences do: every character a browser may draw as
// nothing, wherever it does no work.

// Characters that may draw nothing: those Unicode leaves out of sight when it
// cannot render them (Default_Ignorable_Code_Point), the format characters
// (General_Category Cf) and the line and paragraph separators.
const HIDING = /[\p{Default_Ignorable_Code_Point}\p{Cf}\u2028\u2029]/u;

const isControl = (code: number) => code < 0x20 || (code >= 0x7f && code <= 0x9f);

// The scripts of Unicode 13 (which every browser the dashboard runs in knows),
// by their short names; the word joiners stay between letters of the ones
// that join letters, and are written out between letters of the ones that
// never do. A letter of a later script shares no script with another here.
const SCRIPTS = (
  'Adlm Aghb Ahom Arab Armi Armn Avst Bali Bamu Bass Batk Beng Bhks Bopo Brah Brai Bugi Buhd Cakm Cans Cari ' +
  'Cham Cher Chrs Copt Cprt Cyrl Deva Diak Dogr Dsrt Dupl Egyp Elba Elym Ethi Geor Glag Gong Gonm Goth Gran ' +
  'Grek Gujr Guru Hang Hani Hano Hatr Hebr Hira Hluw Hmng Hmnp Hung Ital Java Kali Kana Khar Khmr Khoj Kits ' +
  'Knda Kthi Lana Laoo Latn Lepc Limb Lina Linb Lisu Lyci Lydi Mahj Maka Mand Mani Marc Medf Mend Merc Mero ' +
  'Mlym Modi Mong Mroo Mtei Mult Mymr Nand Narb Nbat Newa Nkoo Nshu Ogam Olck Orkh Orya Osge Osma Palm Pauc ' +
  'Perm Phag Phli Phlp Phnx Plrd Prti Rjng Rohg Runr Samr Sarb Saur Sgnw Shaw Shrd Sidd Sind Sinh Sogd Sogo ' +
  'Sora Soyo Sund Sylo Syrc Tagb Takr Tale Talu Taml Tang Tavt Telu Tfng Tglg Thaa Thai Tibt Tirh Ugar Vaii ' +
  'Wara Wcho Xpeo Xsux Yezi Yiii Zanb'
).split(' ');
const NEVER_JOIN = ['Latn', 'Grek', 'Cyrl', 'Armn', 'Geor', 'Hani', 'Hira', 'Kana', 'Hang'];

// U+200C or U+200D between two non-ASCII letters or combining marks that
// share one of the scripts that join letters.
const LETTER = '(?=[\\p{L}\\p{M}])[^\\x00-\\x7F]';
const JOINED = `(?<=${LETTER})(?=[\\u200C\\u200D]${LETTER})(?:${SCRIPTS.filter((script) => !NEVER_JOIN.includes(script))
  .map((script) => `(?<=\\p{scx=${script}})[\\u200C\\u200D](?=\\p{scx=${script}})`)
  .join('|')})`;

// A direction mark, and a character beside a run of them that is neither ASCII
// nor another mark.
const MARK = '[\\u200E\\u200F\\u061C]';
const DIRECTED = '[^\\x00-\\x7F\\u200E\\u200F\\u061C]';

/**
 * Where a character that may draw nothing does its work, and so stays: each
 * pattern matches such a character in its place (the text around it as
 * shown, every character written out reading as ASCII).
 */
const AT_WORK: readonly RegExp[] = [
  // U+200C and U+200D between letters or marks of one script that joins its
  // letters (Persian, the Indic scripts, N'Ko, Tibetan …).
  new RegExp(JOINED, 'uy'),
  // U+200D between the pictographs of an emoji sequence, the first with its
  // presentation selector or skin tone.
  /(?<=\p{Extended_Pictographic}[\uFE0F\p{Emoji_Modifier}]*)\u200D(?=\p{Extended_Pictographic})/uy,
  // U+FE0F after an emoji drawn as text by default; U+FE0E after any emoji;
  // U+FE0F in a keycap.
  /(?<=(?=\p{Emoji})(?!\p{Emoji_Presentation})[^\x00-\x7F])\uFE0F/uy,
  /(?<=(?=\p{Emoji})[^\x00-\x7F])\uFE0E/uy,
  /(?<=[0-9#*])\uFE0F(?=\u20E3)/uy,
  // The tags of an emoji tag sequence (a subdivision flag), up to the one that
  // ends it.
  /(?<=\u{1F3F4}[\u{E0020}-\u{E007E}]*)[\u{E0020}-\u{E007E}](?=[\u{E0020}-\u{E007E}]*\u{E007F})|(?<=\u{1F3F4}[\u{E0020}-\u{E007E}]+)\u{E007F}/uy,
  // Mongolian variation selectors and the vowel separator after a Mongolian
  // letter.
  /(?<=(?=\p{L})\p{sc=Mongolian})[\u180B-\u180F]/uy,
  // The variation selectors of ideographs, and U+FE00 of a mathematical
  // symbol.
  /(?<=\p{Ideographic})[\uFE00-\uFE0D\u{E0100}-\u{E01EF}]/uy,
  /(?<=(?=\p{Sm})[^\x00-\x7F])\uFE00/uy,
  // Format characters that draw a sign of their own.
  /[\u0600-\u0605\u06DD\u070F\u0890\u0891\u08E2\u{110BD}\u{110CD}\u{13430}-\u{1343F}]/uy,
  // Direction marks beside right-to-left text (a run of them acts as one).
  new RegExp(`(?<=${DIRECTED}${MARK}*)${MARK}|${MARK}(?=${MARK}*${DIRECTED})`, 'uy')
];

const hex = (code: number, digits: number) => code.toString(16).toUpperCase().padStart(digits, '0');

const written = (code: number) =>
  isControl(code) ? `\\x${hex(code, 2)}` : code > 0xffff ? `\\u{${hex(code, 1)}}` : `\\u${hex(code, 4)}`;

/** Which characters of the name are written out, by position. */
function escapedPositions(characters: string[]): boolean[] {
  const escaped = characters.map((character) => isControl(character.codePointAt(0) ?? 0));
  const hiding = characters.map((character) => HIDING.test(character));
  const offsets: number[] = [];
  characters.reduce((offset, character, at) => ((offsets[at] = offset), offset + character.length), 0);
  const atWork = (text: string, at: number) =>
    AT_WORK.some((pattern) => {
      pattern.lastIndex = offsets[at];
      return pattern.test(text);
    });
  // Each character written out can leave a neighbour with no work to do, so
  // look again until nothing changes.
  for (let changed = true; changed; ) {
    changed = false;
    const shown = characters.map((character, at) => (escaped[at] ? '\\'.repeat(character.length) : character)).join('');
    characters.forEach((_, at) => {
      if (hiding[at] && !escaped[at] && !atWork(shown, at)) escaped[at] = changed = true;
    });
  }
  return escaped;
}

/**
 * The name as the dashboard shows it: each control character (U+0000 to
 * U+001F, U+007F to U+009F) as "\xNN", and each character that may draw
 * nothing (Default_Ignorable_Code_Point, Cf, U+2028, U+2029) as "\uNNNN", or
 * "\u{NNNNN}" above U+FFFF, except where it does its work: joiners between
 * letters of a script that joins them and in emoji sequences, variation
 * selectors after the characters they select a form of, the tags of a
 * subdivision flag, format characters that draw a sign, and direction marks
 * beside a character that is not ASCII; the rest as it is.
 */
export function shownName(name: string): string {
  const characters = Array.from(name);
  const escaped = escapedPositions(characters);
  return characters.map((character, at) => (escaped[at] ? written(character.codePointAt(0) ?? 0) : character)).join('');
}
