// The confusable skeleton of a text, as Unicode's Technical Standard #39
// defines it: two texts whose skeletons are equal can be taken for each other
// on screen. Plain JavaScript, so that the browser tests read names by the
// same rule as the dashboard; the table is `confusables.json`, made from ICU
// (see cmake/tools/confusables.cpp). Names that hold text written right to
// left are compared in the order their characters are drawn.

import bidiFactory from 'bidi-js';

const IGNORABLE = /\p{Default_Ignorable_Code_Point}/gu;
const PRINTABLE_ASCII = /^[\x20-\x7E]*$/;

/**
 * The table's prototypes by code point.
 * @param {{ prototypes: Record<string, string> }} table
 * @returns {Map<number, string>}
 */
export function prototypesOf(table) {
  return new Map(Object.entries(table.prototypes).map(([code, prototype]) => [Number.parseInt(code, 16), prototype]));
}

/**
 * NFD, every Default_Ignorable_Code_Point removed, each character replaced by
 * its prototype, NFD again.
 * @param {string} text
 * @param {Map<number, string>} prototypes
 * @returns {string}
 */
export function skeletonOf(text, prototypes) {
  // Printable ASCII is its own NFD and holds nothing ignorable: most such
  // names are their own skeleton.
  if (PRINTABLE_ASCII.test(text)) {
    let mapped = '';
    let from = 0;
    for (let index = 0; index < text.length; index++) {
      const prototype = prototypes.get(text.charCodeAt(index));
      if (prototype === undefined) continue;
      mapped += text.slice(from, index) + prototype;
      from = index + 1;
    }
    return from === 0 ? text : (mapped + text.slice(from)).normalize('NFD');
  }
  let mapped = '';
  for (const character of text.normalize('NFD').replace(IGNORABLE, '')) {
    mapped += prototypes.get(/** @type {number} */ (character.codePointAt(0))) ?? character;
  }
  return mapped.normalize('NFD');
}

const bidi = bidiFactory();

// Bidirectional classes that start a run drawn right to left (Unicode's
// Bidi_Class: Hebrew and the like, Arabic letters, Arabic digits). No
// character below U+0590 is of them.
const RIGHT_TO_LEFT = new Set(['R', 'AL', 'AN']);
const BELOW_HEBREW = /^[\0-\u058F]*$/;

// A character of the Basic Multilingual Plane of each bidirectional class,
// given to the algorithm in place of a character above U+FFFF, whose two
// halves it would type one by one.
/** @type {Record<string, string>} */
const STAND_IN = {
  L: 'a',
  R: '\u05D0',
  AL: '\u0627',
  EN: '0',
  ES: '+',
  ET: '#',
  AN: '\u0660',
  CS: ',',
  B: '\u2029',
  S: '\t',
  WS: ' ',
  ON: '!',
  BN: '\u00AD',
  NSM: '\u0300',
  LRO: '\u202D',
  RLO: '\u202E',
  LRE: '\u202A',
  RLE: '\u202B',
  PDF: '\u202C',
  LRI: '\u2066',
  RLI: '\u2067',
  FSI: '\u2068',
  PDI: '\u2069'
};

/**
 * A text in the order its characters are drawn on a line that runs left to
 * right (as in a left-to-right isolate), by Unicode's Bidirectional
 * Algorithm, character by character, with the characters a right-to-left run
 * mirrors mirrored. A text without a character that runs right to left is
 * drawn as it is stored and is given back as it is.
 * @param {string} text
 * @returns {string}
 */
export function drawnOrder(text) {
  if (BELOW_HEBREW.test(text)) return text;
  const characters = Array.from(text);
  const classes = characters.map((character) => bidi.getBidiCharTypeName(character));
  if (!classes.some((name) => RIGHT_TO_LEFT.has(name))) return text;
  const units = characters.map((character, index) => (character.length === 1 ? character : STAND_IN[classes[index]])).join('');
  const levels = bidi.getEmbeddingLevels(units, 'ltr');
  const mirrored = bidi.getMirroredCharactersMap(units, levels.levels);
  return bidi
    .getReorderedIndices(units, levels)
    .map((index) => mirrored.get(index) ?? characters[index])
    .join('');
}
