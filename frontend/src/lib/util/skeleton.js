// The confusable skeleton of a text, as Unicode's Technical Standard #39
// defines it: two texts whose skeletons are equal can be taken for each other
// on screen. Plain JavaScript, so that the browser tests read names by the
// same rule as the dashboard; the table is `confusables.json`, made from ICU
// (see cmake/tools/confusables.cpp).

const IGNORABLE = /\p{Default_Ignorable_Code_Point}/gu;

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
  let mapped = '';
  for (const character of text.normalize('NFD').replace(IGNORABLE, '')) {
    mapped += prototypes.get(/** @type {number} */ (character.codePointAt(0))) ?? character;
  }
  return mapped.normalize('NFD');
}
