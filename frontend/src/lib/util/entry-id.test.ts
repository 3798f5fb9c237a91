import { describe, expect, it } from 'vitest';
import { idOf } from '../../test/ids';
import { nameOfId, namesOfId } from './entry-id';
import { shownNames, soleName } from './names';

// File names are shown as identifiers.
const shown = (id: string) => soleName(nameOfId(id), 'identifier').text;

describe('names read from ids', () => {
  // Each byte that is no part of well-formed UTF-8 is written out as the
  // host's sentences write it; the rest of the name as the names' rules do.
  it.each([
    ['normal.yml', 'normal.yml'],
    ['plugins/M%FCller.yml', 'M\\xFCller.yml'],
    ['plugins/M%fcller.yml', 'M\\xFCller.yml'],
    ['M%C3%BCller.yml', 'Müller.yml'],
    ['%F0%9F%98%80.txt', '😀.txt'],
    ['a%20%25%23%3F%26%2B%7E.txt', 'a %#?&+~.txt'],
    ['overlong%C0%AF', 'overlong\\xC0\\xAF'],
    ['surrogate%ED%A0%80', 'surrogate\\xED\\xA0\\x80'],
    ['cut%E2%82A', 'cut\\xE2\\x82A'],
    ['cut-at-the-end%F0%9F%98', 'cut-at-the-end\\xF0\\x9F\\x98'],
    ['too-high%F4%90%80%80', 'too-high\\xF4\\x90\\x80\\x80'],
    ['no-lead%F5%80', 'no-lead\\xF5\\x80'],
    ['continuation%80', 'continuation\\x80'],
    ['c1%C2%9B', 'c1\\x9B'],
    ['line%0Abreak', 'line\\x0Abreak'],
    ['%FF%E2%80%AEgpj.exe', '\\xFF\\u202Egpj.exe']
  ])('%s reads %s', (id, text) => {
    expect(shown(id)).toBe(text);
  });

  it('reads each name of a path, and none for the server folder', () => {
    expect(namesOfId('')).toEqual([]);
    expect(namesOfId('D%E9p%F4t/a%ffb/c').map((name) => soleName(name, 'identifier').text)).toEqual(['D\\xE9p\\xF4t', 'a\\xFFb', 'c']);
    expect(nameOfId('D%E9p%F4t')).toBe(nameOfId('x/D%E9p%F4t'));
  });

  it('gives back the bytes the id was made of', () => {
    for (let byte = 0; byte < 256; byte += 1) {
      if (byte === 0x2f) continue; // "/" stands between names
      const name = nameOfId(idOf([0x61, byte, 0x62]));
      const bytes = Array.from(name, (character) => {
        const code = character.codePointAt(0) ?? 0;
        return code >= 0xdc80 && code <= 0xdcff ? [code - 0xdc00] : [...new TextEncoder().encode(character)];
      }).flat();
      expect(bytes).toEqual([0x61, byte, 0x62]);
    }
  });
});

describe('names that are not UTF-8 beside others', () => {
  it.each([
    ['a Latin-1 pair beside a plain name', ['M%FCller.yml', 'M%E4ller.yml', 'normal.yml'], ['M\\xFCller.yml', 'M\\xE4ller.yml', 'normal.yml'], [false, false, false]],
    ['a byte beside the character its text would repair it to', ['b%FF.txt', 'b%EF%BF%BD.txt'], ['b\\xFF.txt', 'b\uFFFD.txt'], [false, false]],
    ['a byte beside a name that spells it out', ['M%FCller.yml', 'M%5CxFCller.yml'], ['M\\xFCller.yml', 'M\\xFCller.yml'], [true, true]],
    ['a byte beside the control character of its value', ['x%9B', 'x%C2%9B'], ['x\\x9B', 'x\\x9B'], [true, true]]
  ])('%s read apart or are marked', (_, ids, texts, marked) => {
    const names = shownNames(ids.map(nameOfId), [], 'identifier');
    expect(names.map((name) => name.text)).toEqual(texts);
    expect(names.map((name) => name.lookalike)).toEqual(marked);
  });
});
