// Names others chose (files on disk or dropped in the dashboard, Modrinth
// titles, authors and members) as the dashboard shows them. The host refuses
// names holding control, invisible or direction-changing characters, but such
// names can still lie on disk or come from Modrinth; shown as they are they
// would hide themselves, pass for another name or turn the text around. They
// are written out as the host writes them in its own sentences, and the
// dashboard escapes more than those sentences do: every character a browser
// may draw as nothing, wherever it does no work, and every space a reader
// could not count. Names shown together are compared by how they look (their
// confusable skeletons, in the order they are drawn) and by their spaces, and
// those that read alike are told apart and marked, plain ASCII too (I and l,
// 0 and O, rn and m). Every step takes time linear in the name.

import confusables from './confusables.json';
import { drawnOrder, prototypesOf, skeletonOf } from './skeleton.js';

const PROTOTYPES = prototypesOf(confusables);

/** Unicode's confusable skeleton of a text (Technical Standard #39). */
export const skeleton = (text: string): string => skeletonOf(text, PROTOTYPES);

// Characters that may draw nothing: those Unicode leaves out of sight when it
// cannot render them (Default_Ignorable_Code_Point), the format characters
// (General_Category Cf) and the line and paragraph separators.
const HIDING = /^[\p{Default_Ignorable_Code_Point}\p{Cf}\u2028\u2029]$/u;
const IGNORABLE = /^\p{Default_Ignorable_Code_Point}$/u;

const isControl = (code: number) => code < 0x20 || (code >= 0x7f && code <= 0x9f);

// A byte of a file name that is not UTF-8 stands in its text as the lone
// surrogate U+DC80 to U+DCFF (lib/util/entry-id.ts); it is written out "\xNN"
// wherever it stands, as the host's sentences write that byte.
const isByte = (code: number) => code >= 0xdc80 && code <= 0xdcff;

// Spaces: U+0020, the separators that read as one (those Unicode's
// confusables take for it, such as U+00A0 and U+2009; not U+3000, as wide as
// an ideograph), and U+2800, braille's blank, which draws nothing and is the
// space between braille words. One alone between other characters reads as a
// space; at either end of a name, or beside another, a reader cannot count it.
const BRAILLE_BLANK = '\u2800';
const BRAILLE = /^[\u2801-\u28FF]$/u;
const SEPARATOR = /^[\p{Zs}\u2800]$/u;
const isSpace = (character: string) =>
  character === ' ' || character === BRAILLE_BLANK || (SEPARATOR.test(character) && skeleton(character) === ' ');

// The spaces Unicode makes narrower than a quarter of an em (six-per-em,
// thin, hair, narrow no-break, medium mathematical): one of them may read as
// no space at all, the word going on; in a title, where typography puts them
// beside punctuation and symbols, only one between two letters or digits.
const NARROW = /^[\u2006\u2009\u200A\u202F\u205F]$/u;
const IN_WORD = /^[\p{L}\p{M}\p{N}]$/u;

// The separators an identifier writes out: every space separator but U+0020,
// and U+3000 only where it does not stand alone between two characters of the
// scripts whose space it is.
const SPACE_SEPARATOR = /^\p{Zs}$/u;
const IDEOGRAPHIC_SPACE = '\u3000';
const CJK = /^[\p{scx=Hani}\p{scx=Hira}\p{scx=Kana}\p{scx=Hang}\p{scx=Bopo}]$/u;

/**
 * What kind of name is shown. A title (a Modrinth project's, an author's, a
 * server's) may be set with typography's spaces: a separator other than
 * U+0020 alone between two other characters is shown as it is. A file's or a
 * player's name is an identifier, whose spaces no typesetting chose: each
 * such separator is written out wherever it stands, but U+3000 alone between
 * two CJK characters.
 */
export type NameKind = 'title' | 'identifier';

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

// The scripts of Unicode 13 written right to left.
const RIGHT_TO_LEFT_SCRIPTS = (
  'Adlm Arab Armi Avst Chrs Cprt Elym Hatr Hebr Hung Khar Lydi Mand Mani Mend Merc Mero Narb Nbat Nkoo Orkh ' +
  'Palm Phli Phlp Phnx Prti Rohg Samr Sarb Sogd Sogo Syrc Thaa Yezi'
).split(' ');

// Two letters or combining marks (the characters on both sides of a joiner)
// that share one of the scripts that join letters; no ASCII letter does.
const JOINING_PAIR = new RegExp(
  `^(?=[\\p{L}\\p{M}][\\p{L}\\p{M}]$)(?:${SCRIPTS.filter((script) => !NEVER_JOIN.includes(script))
    .map((script) => `\\p{scx=${script}}\\p{scx=${script}}`)
    .join('|')})$`,
  'u'
);
// A letter or combining mark of a script written right to left.
const RIGHT_TO_LEFT = new RegExp(
  `^(?=[\\p{L}\\p{M}])[${RIGHT_TO_LEFT_SCRIPTS.map((script) => `\\p{scx=${script}}`).join('')}]$`,
  'u'
);
const PICTOGRAPH = /^\p{Extended_Pictographic}$/u;
const SKIN_TONE = /^\p{Emoji_Modifier}$/u;
const EMOJI = /^(?=\p{Emoji})[^\x00-\x7F]$/u;
const TEXT_EMOJI = /^(?=\p{Emoji})(?!\p{Emoji_Presentation})[^\x00-\x7F]$/u;
const KEYCAP_BASE = /^[0-9#*]$/;
const MONGOLIAN_LETTER = /^(?=\p{L})\p{sc=Mongolian}$/u;
const IDEOGRAPH = /^\p{Ideographic}$/u;
const MATH_SYMBOL = /^(?=\p{Sm})[^\x00-\x7F]$/u;
// Format characters that draw a sign of their own.
const SIGN = /^[\u0600-\u0605\u06DD\u070F\u0890\u0891\u08E2\u{110BD}\u{110CD}\u{13430}-\u{1343F}]$/u;

const ZWNJ = 0x200c;
const ZWJ = 0x200d;
const VS15 = 0xfe0e;
const VS16 = 0xfe0f;
const KEYCAP = '\u20E3';
const BLACK_FLAG = '\u{1F3F4}';
const CANCEL_TAG = 0xe007f;
const isDirectionMark = (code: number) => code === 0x200e || code === 0x200f || code === 0x061c;
const isTag = (code: number) => code >= 0xe0020 && code <= 0xe007f;

/**
 * Where a character that may draw nothing does its work, when its neighbours
 * are characters that never draw nothing: variation selectors after the
 * characters they select a form of, and format characters that draw a sign.
 */
function worksBeside(code: number, before: string, after: string): boolean {
  if (code === VS16) return TEXT_EMOJI.test(before) || (KEYCAP_BASE.test(before) && after === KEYCAP);
  if (code === VS15) return EMOJI.test(before);
  if (code >= 0x180b && code <= 0x180f) return MONGOLIAN_LETTER.test(before);
  if ((code >= 0xfe00 && code <= 0xfe0d) || (code >= 0xe0100 && code <= 0xe01ef))
    return IDEOGRAPH.test(before) || (code === 0xfe00 && MATH_SYMBOL.test(before));
  return SIGN.test(String.fromCodePoint(code));
}

/**
 * Settles the run of direction marks from `index`, which acts as one mark:
 * it works beside a letter written right to left and is written out
 * elsewhere. Gives the index after the run.
 */
function directionMarks(characters: readonly string[], codes: readonly number[], index: number, out: boolean[]): number {
  let end = index;
  while (end < codes.length && isDirectionMark(codes[end])) end += 1;
  const works = RIGHT_TO_LEFT.test(characters[index - 1] ?? '') || RIGHT_TO_LEFT.test(characters[end] ?? '');
  out.fill(!works, index, end);
  return end;
}

type Writing = 'hiding' | 'ignorable' | 'unusual';

/**
 * Which characters of the name are written out, by position: control
 * characters; characters that may draw nothing, except where they do their
 * work; spaces at either end and in runs of two or more, and braille's blank
 * anywhere but between braille; in an identifier every space separator
 * other than U+0020 (U+3000 alone between CJK characters excepted); with
 * 'ignorable' every Default_Ignorable_Code_Point too, and with 'unusual'
 * every character that is not ASCII. One pass over the name for each kind
 * of context, none looking further than a run it ends.
 */
function writtenOut(characters: readonly string[], writing: Writing, kind: NameKind): boolean[] {
  const count = characters.length;
  const codes = characters.map((character) => character.codePointAt(0) ?? 0);
  const at = (index: number) => characters[index] ?? '';
  const out = codes.map((code) => isControl(code) || isByte(code));
  const hiding = characters.map((character) => HIDING.test(character));
  const joiners: number[] = [];

  for (let index = 0; index < count; ) {
    if (!isSpace(characters[index])) {
      index += 1;
      continue;
    }
    let end = index;
    while (end < count && isSpace(characters[end])) end += 1;
    if (end - index > 1 || index === 0 || end === count) out.fill(true, index, end);
    else if (characters[index] === BRAILLE_BLANK) out[index] = !(BRAILLE.test(at(index - 1)) && BRAILLE.test(at(end)));
    index = end;
  }
  if (kind === 'identifier') {
    characters.forEach((character, index) => {
      if (character === ' ' || !SPACE_SEPARATOR.test(character)) return;
      out[index] ||= !(character === IDEOGRAPHIC_SPACE && CJK.test(at(index - 1)) && CJK.test(at(index + 1)));
    });
  }

  for (let index = 0; index < count; ) {
    const code = codes[index];
    if (!hiding[index]) {
      index += 1;
    } else if (isDirectionMark(code)) {
      index = directionMarks(characters, codes, index, out);
    } else if (isTag(code)) {
      // The tags of a subdivision flag: U+1F3F4, tags, the U+E007F that ends them.
      let end = index;
      while (end < count && isTag(codes[end])) end += 1;
      let cancel = index;
      while (cancel < end && codes[cancel] !== CANCEL_TAG) cancel += 1;
      const flag = at(index - 1) === BLACK_FLAG && cancel > index && cancel < end;
      out.fill(true, index, end);
      if (flag) out.fill(false, index, cancel + 1);
      index = end;
    } else {
      if (code === ZWNJ || code === ZWJ) joiners.push(index);
      else out[index] = !worksBeside(code, at(index - 1), at(index + 1));
      index += 1;
    }
  }

  // Joiners, once their neighbours are settled: between letters or marks of
  // one script that joins its letters, and U+200D between the pictographs of
  // an emoji sequence, the first with its skin tone or presentation selector.
  const shown = (index: number) => index >= 0 && index < count && !out[index];
  for (const index of joiners) {
    const joinsLetters = shown(index - 1) && shown(index + 1) && JOINING_PAIR.test(at(index - 1) + at(index + 1));
    let base = index - 1;
    if (codes[index] === ZWJ && PICTOGRAPH.test(at(index + 1))) {
      while (base >= 0 && (SKIN_TONE.test(at(base)) || (codes[base] === VS16 && shown(base)))) base -= 1;
    }
    const joinsEmoji = codes[index] === ZWJ && PICTOGRAPH.test(at(index + 1)) && PICTOGRAPH.test(at(base));
    out[index] = !(joinsLetters || joinsEmoji);
  }

  if (writing === 'ignorable') characters.forEach((character, index) => (out[index] ||= IGNORABLE.test(character)));
  if (writing === 'unusual') codes.forEach((code, index) => (out[index] ||= code > 0x7f));
  return out;
}

const hex = (code: number, digits: number) => code.toString(16).toUpperCase().padStart(digits, '0');

const written = (code: number) =>
  isControl(code)
    ? `\\x${hex(code, 2)}`
    : isByte(code)
      ? `\\x${hex(code - 0xdc00, 2)}`
      : code > 0xffff
        ? `\\u{${hex(code, 1)}}`
        : `\\u${hex(code, 4)}`;

function writeOut(characters: readonly string[], writing: Writing, kind: NameKind): string {
  const out = writtenOut(characters, writing, kind);
  return characters.map((character, index) => (out[index] ? written(character.codePointAt(0) ?? 0) : character)).join('');
}

const DIRECTIONS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/u;
const isDirectionControl = (code: number) => (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);

/**
 * A line of text others wrote (a server's console, a player's chat) with the
 * characters that turn text around written out as names write them: every
 * embedding, override and isolate, and each direction mark that stands
 * beside no letter written right to left. The rest stays as it is.
 */
export function shownLine(line: string): string {
  if (!DIRECTIONS.test(line)) return line;
  const characters = Array.from(line);
  const codes = characters.map((character) => character.codePointAt(0) ?? 0);
  const out = codes.map(isDirectionControl);
  for (let index = 0; index < codes.length; ) {
    if (isDirectionMark(codes[index])) index = directionMarks(characters, codes, index, out);
    else index += 1;
  }
  return characters.map((character, index) => (out[index] ? written(codes[index]) : character)).join('');
}

/** Characters of a name shown before it is cut short with "…". */
export const NAME_LIMIT = 256;

/** A name as the dashboard shows it. */
export interface ShownName {
  /** As it is drawn: written out, and cut after NAME_LIMIT characters with "…". */
  text: string;
  /** The whole name written out: the tooltip of a name cut short. */
  full: string;
  /** It was cut short. */
  cut: boolean;
  /** It reads like another name shown with it. */
  lookalike: boolean;
}

/**
 * The name shown by `writing`, marked or not. Only its first NAME_LIMIT
 * characters are looked at until the whole of a longer name is asked for
 * (its tooltip).
 */
function show(characters: readonly string[], kind: NameKind, writing: Writing = 'hiding', lookalike = false): ShownName {
  if (characters.length <= NAME_LIMIT) {
    const text = writeOut(characters, writing, kind);
    return { text, full: text, cut: false, lookalike };
  }
  let full: string | undefined;
  return {
    text: `${writeOut(characters.slice(0, NAME_LIMIT), writing, kind)}…`,
    get full() {
      return (full ??= writeOut(characters, writing, kind));
    },
    cut: true,
    lookalike
  };
}

/**
 * The name as the dashboard shows it alone: each control character (U+0000
 * to U+001F, U+007F to U+009F) and each byte that is not UTF-8 (its stand-in,
 * U+DC80 to U+DCFF) as "\xNN", and each character that may draw
 * nothing (Default_Ignorable_Code_Point, Cf, U+2028, U+2029) as "\uNNNN", or
 * "\u{NNNNN}" above U+FFFF, except where it does its work: joiners between
 * letters of a script that joins them and in emoji sequences, variation
 * selectors after the characters they select a form of, the tags of a
 * subdivision flag, format characters that draw a sign, and direction marks
 * beside letters of a script written right to left; spaces a reader could
 * not count (and in an identifier every space but U+0020) the same way; the
 * rest as it is. A name of more than NAME_LIMIT characters is cut short with
 * "…".
 */
export const shownName = (name: string, kind: NameKind = 'title'): string => show(Array.from(name), kind).text;

/** A name shown alone, where no other name is beside it. */
export const soleName = (name: string, kind: NameKind = 'title'): ShownName => show(Array.from(name), kind);

// Words of printable ASCII with one space between them, up to NAME_LIMIT
// characters: nothing of such a name is written out or cut.
const WORDS = new RegExp(`^(?=.{1,${NAME_LIMIT}}$)[!-~]+(?: [!-~]+)*$`);
const asItIs = (name: string): ShownName => ({ text: name, full: name, cut: false, lookalike: false });

// Names from the Files tab's listing that must not pass for the server's own
// files.
export const SERVER_FILES = [
  'server.properties',
  'eula.txt',
  'ops.json',
  'whitelist.json',
  'banned-players.json',
  'banned-ips.json',
  'level.dat',
  'server.jar'
];

/** The indexes of the names whose keys are equal, in groups that hold two different names or more. */
function grouped(names: readonly string[], among: readonly number[], key: (index: number) => string): number[][] {
  const groups = new Map<string, number[]>();
  for (const index of among) {
    const each = key(index);
    const group = groups.get(each);
    if (group) group.push(index);
    else groups.set(each, [index]);
  }
  return [...groups.values()].filter((group) => group.some((index) => names[index] !== names[group[0]]));
}

/** The names whose shown texts have one skeleton, in the order their characters are drawn. */
const alike = (names: readonly string[], forms: readonly ShownName[], among: readonly number[]) =>
  grouped(names, among, (index) => skeleton(drawnOrder(forms[index].text)));

/** A narrow space that may read as no space at all: in a title alone between two letters or digits, in an identifier anywhere. */
const readsAsNothing = (characters: readonly string[], index: number, kind: NameKind) =>
  NARROW.test(characters[index]) &&
  (kind === 'identifier' || (IN_WORD.test(characters[index - 1] ?? '') && IN_WORD.test(characters[index + 1] ?? '')));

/**
 * A name as a reader takes in its spaces: every run of spaces made one
 * U+0020, a narrow space made nothing where it may read as no space (alone
 * between two letters or digits; in an identifier anywhere), and no space
 * separator (U+3000 too) or braille blank at either end.
 */
function spacing(name: string, kind: NameKind): string {
  const characters = Array.from(name);
  let start = 0;
  let end = characters.length;
  while (start < end && SEPARATOR.test(characters[start])) start += 1;
  while (end > start && SEPARATOR.test(characters[end - 1])) end -= 1;
  let key = '';
  let gap = false;
  for (let index = start; index < end; index += 1) {
    const character = characters[index];
    if (!isSpace(character)) {
      key += character;
      gap = false;
    } else if (!gap && !readsAsNothing(characters, index, kind)) {
      key += ' ';
      gap = true;
    }
  }
  return key;
}

const SPACED = /[\p{Zs}\u2800]/u;

/**
 * Names shown together (a folder's rows, a list of projects or of their
 * authors, the players of a server), each as shownName shows it, except
 * where two of them read alike (their shown texts, in the order they are
 * drawn, have one confusable skeleton) while they differ: each of those is
 * marked as a lookalike and shown with every Default_Ignorable_Code_Point
 * written out, and, where they still read alike, with every character that
 * is not ASCII written out. Names that differ only in how many spaces they
 * hold, or where, are marked too (their spaces are already written out
 * where they could not be counted), and so are names that differ by a
 * narrow space where it may read as none. `like` are names that are not
 * shown but that none of the names may pass for (the server's own files).
 */
export function shownNames(names: readonly string[], like: readonly string[] = [], kind: NameKind = 'title'): ShownName[] {
  const all = [...names, ...like];
  const characters: string[][] = [];
  const charactersOf = (index: number) => (characters[index] ??= Array.from(all[index]));
  const forms = all.map((name, index) => (WORDS.test(name) ? asItIs(name) : show(charactersOf(index), kind)));
  const everyone = all.map((_, index) => index);
  for (const group of alike(all, forms, everyone)) {
    for (const index of group) forms[index] = show(charactersOf(index), kind, 'ignorable', true);
    for (const still of alike(all, forms, group)) {
      for (const index of still) forms[index] = show(charactersOf(index), kind, 'unusual', true);
    }
  }
  // A name without a space separator is its own spacing.
  if (all.some((name) => SPACED.test(name))) {
    const spacings = all.map((name) => (SPACED.test(name) ? spacing(name, kind) : name));
    for (const group of grouped(all, everyone, (index) => spacings[index])) {
      for (const index of group) if (!forms[index].lookalike) forms[index] = show(charactersOf(index), kind, 'hiding', true);
    }
  }
  return forms.slice(0, names.length);
}

/** The mark of a name that reads like another name shown with it. */
export const LOOKALIKE = 'looks like another name here';

// Around a name inside a sentence, a tooltip or an accessible name, so that
// it lays out left to right on its own and turns nothing around it.
const ISOLATE = '\u2066';
const END_ISOLATE = '\u2069';

/** A text in a left-to-right isolate. */
export const isolated = (text: string) => `${ISOLATE}${text}${END_ISOLATE}`;

// A name's isolate inside a sentence. Names never hold an isolate of their
// own: shownName writes those characters out.
const ISOLATES = /\u2066[^\u2066-\u2069]*\u2069/gu;

/** A sentence cut into its names (each with its isolate) and the text between them, in order. */
export function sentenceParts(sentence: string): { text: string; name: boolean }[] {
  const parts: { text: string; name: boolean }[] = [];
  let from = 0;
  for (const found of sentence.matchAll(ISOLATES)) {
    if (found.index > from) parts.push({ text: sentence.slice(from, found.index), name: false });
    parts.push({ text: found[0], name: true });
    from = found.index + found[0].length;
  }
  if (from < sentence.length) parts.push({ text: sentence.slice(from), name: false });
  return parts;
}

const marked = (name: ShownName) => (name.lookalike ? ` (${LOOKALIKE})` : '');

/** A name inside a sentence: isolated, with its mark when it reads like another. */
export const nameInText = (name: ShownName) => `${isolated(name.text)}${marked(name)}`;

/** A name in double quotes inside a sentence, as nameInText. */
export const quotedName = (name: ShownName) => `"${isolated(name.text)}"${marked(name)}`;
