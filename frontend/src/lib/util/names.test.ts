import { describe, expect, it } from 'vitest';
import { shownName } from './names';

describe('names inside sentences', () => {
  it.each([
    ['plain.jar', 'plain.jar'],
    ['café.jar', 'café.jar'],
    ['invoice\u202Egpj.exe', 'invoice\\u202Egpj.exe'],
    ['zero\u200Bwidth.jar', 'zero\\u200Bwidth.jar'],
    ['\uFEFFbom.txt', '\\uFEFFbom.txt'],
    ['\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069', '\\u202A\\u202B\\u202C\\u202D\\u2066\\u2067\\u2068\\u2069'],
    ['ev\nil\x1B[2J.jar', 'ev\\x0Ail\\x1B[2J.jar'],
    ['nul\0tab\t.jar', 'nul\\x00tab\\x09.jar'],
    ['del\x7F c1\u009B.jar', 'del\\x7F c1\\x9B.jar'],
    // Persian and emoji names need the joiners; direction marks between ASCII characters direct nothing.
    ['می\u200Cخواهم.jar', 'می\u200Cخواهم.jar'],
    ['👨\u200D💻 \u200Eltr\u200F.png', '👨\u200D💻 \\u200Eltr\\u200F.png']
  ])('%j reads %j', (name, shown) => {
    expect(shownName(name)).toBe(shown);
  });

  // Joiners and direction marks stay only where they join or direct something.
  it.each([
    ['server\u200D.properties', 'server\\u200D.properties'],
    ['server\u200E.properties', 'server\\u200E.properties'],
    ['eula\u2060.txt', 'eula\\u2060.txt'],
    ['a\u2061b\u2062c\u2063d\u2064e', 'a\\u2061b\\u2062c\\u2063d\\u2064e'],
    ['server\u00AD.properties', 'server\\u00AD.properties'],
    ['server\u206A.properties \u206F', 'server\\u206A.properties \\u206F'],
    ['server\uFFF9.properties\uFFFB', 'server\\uFFF9.properties\\uFFFB'],
    ['ops\u200F.json', 'ops\\u200F.json'],
    ['ops\u061C.json', 'ops\\u061C.json'],
    ['\u200Fops.json\u200E', '\\u200Fops.json\\u200E'],
    ['\u200Cops.json\u200D', '\\u200Cops.json\\u200D'],
    ['👨\u200D\u200D👩', '👨\\u200D\\u200D👩'],
    ['می\u200C\u2060خواهم', 'می\\u200C\\u2060خواهم'],
    // A run of marks between ASCII characters hides as one mark does.
    ['server\u200E\u200F.properties', 'server\\u200E\\u200F.properties'],
    ['server\u200E\u200D.properties', 'server\\u200E\\u200D.properties'],
    ['server\u200E\u2060.properties', 'server\\u200E\\u2060.properties'],
    // Names in other scripts keep what joins or directs their own letters.
    ['می\u200Cخواهم', 'می\u200Cخواهم'],
    ['क्\u200Dष.txt', 'क्\u200Dष.txt'],
    ['👨\u200D👩\u200D👧\u200D👦.png', '👨\u200D👩\u200D👧\u200D👦.png'],
    ['דוח\u200F.txt', 'דוח\u200F.txt'],
    ['דוח\u200F\u200F.txt', 'דוח\u200F\u200F.txt'],
    ['تقرير\u061C2024.txt', 'تقرير\u061C2024.txt']
  ])('%j reads %j', (name, shown) => {
    expect(shownName(name)).toBe(shown);
  });

  // Characters that may draw nothing are written out by what they are, and
  // stay only where they join, select or direct something.
  it.each([
    ['server\u034F.properties', 'server\\u034F.properties'],
    ['server\u17B4.properties', 'server\\u17B4.properties'],
    ['server\u180E.properties', 'server\\u180E.properties'],
    ['server\uFE0F.properties', 'server\\uFE0F.properties'],
    ['r.0\uFE0F.0.mca', 'r.0\\uFE0F.0.mca'],
    ['server\u{E0041}.properties', 'server\\u{E0041}.properties'],
    ['server\u115F.properties', 'server\\u115F.properties'],
    ['server\u3164.properties', 'server\\u3164.properties'],
    ['server\u2028.properties', 'server\\u2028.properties'],
    ['Fabric API\u{E0020}\u{E0041}', 'Fabric API\\u{E0020}\\u{E0041}'],
    ['кон\u200Dфиг.yml', 'кон\\u200Dфиг.yml'],
    ['кон\u200Cфиг.yml', 'кон\\u200Cфиг.yml'],
    // Joiners between letters of two scripts, and selectors that select nothing.
    ['می\u200Dक', 'می\\u200Dक'],
    ['👩\uFE0F\u200D💻', '👩\\uFE0F\\u200D💻'],
    ['1\uFE0F.txt', '1\\uFE0F.txt'],
    ['a\u180Bb', 'a\\u180Bb'],
    ['Fabric API\u{1F3F4}\u{E0041}', 'Fabric API\u{1F3F4}\\u{E0041}'],
    ['≩\uFE01', '≩\\uFE01'],
    ['a=\uFE00b', 'a=\\uFE00b'],
    ['漢\u{E0100}\u{E0100}', '漢\u{E0100}\\u{E0100}'],
    ['api\u{E0001}\u{1D173}', 'api\\u{E0001}\\u{1D173}'],
    ['ب\u200F\uFFA0.txt', 'ب\u200F\\uFFA0.txt'],
    // Names in every script stay code point for code point.
    ...[
      'می\u200Cخواهم',
      'क्\u200Dष',
      'ශ්\u200Dරී',
      '👨\u200D👩\u200D👧',
      '👩🏽\u200D💻',
      '❤\uFE0F\u200D🔥',
      '🏳\uFE0F\u200D🌈',
      '1\uFE0F\u20E3',
      '❤\uFE0F',
      '\u{1F3F4}\u{E0067}\u{E0062}\u{E0073}\u{E0063}\u{E0074}\u{E007F}',
      'ᠮᠣᠩᠭ\u180Bᠣᠯ',
      'ᠪᠠ\u180Eᠠ',
      'דוח\u200F.txt',
      '\u0600١٢٣.txt',
      '設定ファイル.yml',
      '葛\u{E0100}城',
      '≩\uFE00',
      '✌\uFE0E'
    ].map((name) => [name, name])
  ])('%j reads %j', (name, shown) => {
    expect(shownName(name)).toBe(shown);
  });
});
