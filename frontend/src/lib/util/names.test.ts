import { describe, expect, it } from 'vitest';
import { nameInText, quotedName, sentenceParts, SERVER_FILES, shownLine, shownName, shownNames, skeleton, soleName, type NameKind } from './names';
import { drawnOrder } from './skeleton.js';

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

describe('direction marks', () => {
  // They stay only beside letters of a script written right to left; a run
  // of them acts as one.
  it.each([
    ['é\u200F1 2.txt', 'é\\u200F1 2.txt'],
    ['café\u200F.txt', 'café\\u200F.txt'],
    ['worldedité\u200F7.3 7.2.jar', 'worldedité\\u200F7.3 7.2.jar'],
    ['кон\u200E\u200Fфиг.yml', 'кон\\u200E\\u200Fфиг.yml'],
    ['漢\u061C字', '漢\\u061C字'],
    ['١\u200F٢', '١\\u200F٢'],
    ['שלום\u200F.txt', 'שלום\u200F.txt'],
    ['report \u200Fשלום', 'report \u200Fשלום'],
    ['ߒߞߏ\u200F.txt', 'ߒߞߏ\u200F.txt'],
    ['ܫܠܡܐ\u200E\u200F.txt', 'ܫܠܡܐ\u200E\u200F.txt']
  ])('%j reads %j', (name, shown) => {
    expect(shownName(name)).toBe(shown);
  });
});

const texts = (names: string[], like?: string[]) => shownNames(names, like).map(({ text, lookalike }) => [text, lookalike]);

describe('names shown together', () => {
  // Each case: the names, and each as it is shown with whether it is marked.
  it.each<[string, string[], [string, boolean][]]>([
    [
      'joiners where they draw nothing',
      ['مرحبا.txt', 'مرحب\u200Dا.txt', 'مر\u200Cحبا.txt'],
      [
        ['مرحبا.txt', true],
        ['مرحب\\u200Dا.txt', true],
        ['مر\\u200Cحبا.txt', true]
      ]
    ],
    [
      'a direction mark after Hebrew',
      ['שלום.txt', 'שלום\u200F.txt'],
      [
        ['שלום.txt', true],
        ['שלום\\u200F.txt', true]
      ]
    ],
    [
      'Cyrillic letters that look Latin',
      ['server.properties', 'ѕеrvеr.properties'],
      [
        ['server.properties', true],
        ['\\u0455\\u0435rv\\u0435r.properties', true]
      ]
    ],
    [
      'a Persian name with and without its joiner',
      ['می\u200Cخواهم.txt', 'میخواهم.txt'],
      [
        ['می\\u200Cخواهم.txt', true],
        ['میخواهم.txt', true]
      ]
    ],
    [
      'one name composed and decomposed',
      ['café.txt', 'cafe\u0301.txt', 'cafe.txt'],
      [
        ['caf\\u00E9.txt', true],
        ['cafe\\u0301.txt', true],
        ['cafe.txt', false]
      ]
    ],
    [
      'a written-out character beside the same text typed out',
      ['server\u034F.properties', 'server\\u034F.properties', 'server.properties'],
      [
        ['server\\u034F.properties', true],
        ['server\\u034F.properties', true],
        ['server.properties', false]
      ]
    ],
    [
      'the same name twice',
      ['Содиум', 'Содиум'],
      [
        ['Содиум', false],
        ['Содиум', false]
      ]
    ],
    [
      'a mark beside an accent, under the name it imitates',
      ['é2 1.txt', 'é\u200F1 2.txt'],
      [
        ['é2 1.txt', false],
        ['é\\u200F1 2.txt', false]
      ]
    ]
  ])('%s', (_, names, shown) => {
    expect(texts(names)).toEqual(shown);
  });

  it.each([
    ['modem.jar', 'modern.jar'],
    ['log1', 'logl'],
    ['backup0', 'backupO'],
    ['World', 'WorId']
  ])('plain ASCII look-alikes %j and %j are shown as they are, marked', (one, other) => {
    expect(skeleton(one)).toBe(skeleton(other));
    expect(texts([one, other])).toEqual([
      [one, true],
      [other, true]
    ]);
  });

  it('leaves the names of every script as they are', () => {
    const names = [
      'می\u200Cخواهم.txt',
      'क्\u200Dष.txt',
      '👨\u200D👩\u200D👧\u200D👦.png',
      '\u{1F3F4}\u{E0067}\u{E0062}\u{E0073}\u{E0063}\u{E0074}\u{E007F}.png',
      '1\uFE0F\u20E3.txt',
      'דוח\u200F.txt',
      'конфиг.yml',
      '設定ファイル.yml',
      'server.properties'
    ];
    expect(texts(names, SERVER_FILES)).toEqual(names.map((name) => [name, false]));
  });

  it('marks a name that passes for one of the server files', () => {
    expect(texts(['ѕеrvеr.properties', 'еula.txt', 'ops.json', 'level.dat\u200B'], SERVER_FILES)).toEqual([
      ['\\u0455\\u0435rv\\u0435r.properties', true],
      ['\\u0435ula.txt', true],
      ['ops.json', false],
      ['level.dat\\u200B', false]
    ]);
  });
});

describe('names that differ by their spaces, their length or the order they are drawn in', () => {
  const long = (ending: string) => `long-${'a'.repeat(140)}-${ending}.jar`;

  // Each case: the names beside each other, and each as it is shown with
  // whether it is marked; no two of them may read the same unmarked.
  it.each<[string, string[], [string, boolean][]]>([
    [
      'a space at the end',
      ['server.properties ', 'server.properties'],
      [
        ['server.properties\\u0020', true],
        ['server.properties', true]
      ]
    ],
    [
      'a space at the start',
      [' eula.txt', 'eula.txt'],
      [
        ['\\u0020eula.txt', true],
        ['eula.txt', true]
      ]
    ],
    [
      'two spaces for one',
      ['my  world.zip', 'my world.zip'],
      [
        ['my\\u0020\\u0020world.zip', true],
        ['my world.zip', true]
      ]
    ],
    [
      'a title with a space at the end',
      ['Zzodium ', 'Zzodium'],
      [
        ['Zzodium\\u0020', true],
        ['Zzodium', true]
      ]
    ],
    [
      'U+00A0 for a space',
      ['my\u00A0world.zip', 'my world.zip'],
      [
        ['my\\u00A0world.zip', true],
        ['my world.zip', true]
      ]
    ],
    [
      'U+00A0 beside a space',
      ['my \u00A0world.zip', 'my world.zip'],
      [
        ['my\\u0020\\u00A0world.zip', true],
        ['my world.zip', true]
      ]
    ],
    [
      'U+2009 at the end',
      ['server.properties\u2009', 'server.properties'],
      [
        ['server.properties\\u2009', true],
        ['server.properties', true]
      ]
    ],
    [
      "braille's blank at the end",
      ['server.properties\u2800', 'server.properties'],
      [
        ['server.properties\\u2800', true],
        ['server.properties', true]
      ]
    ],
    [
      "braille's blank for a space",
      ['my\u2800world.zip', 'my world.zip'],
      [
        ['my\\u2800world.zip', true],
        ['my world.zip', true]
      ]
    ],
    [
      'U+3000 at the end, which is shown as it is',
      ['設定\u3000', '設定'],
      [
        ['設定\u3000', true],
        ['設定', true]
      ]
    ],
    [
      'a space written out beside the same text typed out',
      ['a ', 'a\\u0020'],
      [
        ['a\\u0020', true],
        ['a\\u0020', true]
      ]
    ],
    [
      'two long names that differ at their end',
      [long('GOOD'), long('EVIL')],
      [
        [long('GOOD'), false],
        [long('EVIL'), false]
      ]
    ],
    [
      'Arabic letters and digits drawn in the order of another name',
      ['1.2 ب.txt', 'ب 1.2.txt'],
      [
        ['1.2 \\u0628.txt', true],
        ['\\u0628 1.2.txt', true]
      ]
    ],
    [
      'Hebrew letters and digits drawn in the order of another name',
      ['א1 2.txt', '2 1א.txt'],
      [
        ['\\u05D01 2.txt', true],
        ['2 1\\u05D0.txt', true]
      ]
    ],
    [
      'a right-to-left letter above U+FFFF',
      ['𐤀1 2.txt', '2 1𐤀.txt'],
      [
        ['\\u{10900}1 2.txt', true],
        ['2 1\\u{10900}.txt', true]
      ]
    ]
  ])('%s', (_, names, shown) => {
    expect(texts(names)).toEqual(shown);
    const [one, other] = shownNames(names);
    expect(one.text !== other.text || (one.lookalike && other.lookalike)).toBe(true);
    expect(one.cut || other.cut).toBe(false);
  });

  it.each([
    ['server.properties', 'server.properties'],
    ['שלום.txt', 'םולש.txt'],
    ['ب 1.2.txt', '1.2 ب.txt'],
    // A right-to-left run mirrors its brackets.
    ['א(ב).txt', '(ב)א.txt'],
    ['𞤀𞤁 (1).txt', '(1) 𞤁𞤀.txt']
  ])('%j is drawn as %j', (name, drawn) => {
    expect(drawnOrder(name)).toBe(drawn);
  });

  it('marks a name that differs from a server file by its spaces only', () => {
    expect(texts(['server.properties ', ' eula.txt', 'ops.json'], SERVER_FILES)).toEqual([
      ['server.properties\\u0020', true],
      ['\\u0020eula.txt', true],
      ['ops.json', false]
    ]);
  });

  it('leaves the blank between braille words as it is', () => {
    expect(texts(['⠓⠑⠇⠇⠕\u2800⠺⠕⠗⠇⠙.txt', '⠓⠑⠇⠇⠕\u2800\u2800⠺⠕⠗⠇⠙.txt'])).toEqual([
      ['⠓⠑⠇⠇⠕\u2800⠺⠕⠗⠇⠙.txt', true],
      ['⠓⠑⠇⠇⠕\\u2800\\u2800⠺⠕⠗⠇⠙.txt', true]
    ]);
  });

  it('leaves a single space between words, and one of the same name twice, as they are', () => {
    expect(texts(['my world.zip', 'my world.zip', 'my worlds.zip'])).toEqual([
      ['my world.zip', false],
      ['my world.zip', false],
      ['my worlds.zip', false]
    ]);
  });

  // Names of every script, each as it is alone and beside its ASCII form
  // (what is left of it without the characters that are not ASCII).
  const asciiForm = (name: string) => name.normalize('NFD').replace(/[^\x00-\x7F]/gu, '').replace(/ +/g, ' ').trim();
  it.each([
    'Müller.txt',
    'Jörg der Große.txt',
    'می\u200Cخواهم.txt',
    'क्\u200Dष.txt',
    'ශ්\u200Dරී.txt',
    '👨\u200D👩\u200D👧\u200D👦.png',
    '👩🏽\u200D💻.png',
    '🏳\uFE0F\u200D🌈.png',
    '\u{1F3F4}\u{E0067}\u{E0062}\u{E0073}\u{E0063}\u{E0074}\u{E007F}.png',
    '1\uFE0F\u20E3.txt',
    '❤\uFE0F.txt',
    'ᠮᠣᠩᠭ\u180Bᠣᠯ.txt',
    'דוח\u200F.txt',
    'שלום עולם.txt',
    'تقرير 2024.txt',
    '\u0600١٢٣.txt',
    'конфиг.yml',
    '設定ファイル.yml',
    '設定\u3000ファイル.yml',
    'Question\u202F?.txt'
  ])('%j is shown as it is, alone and beside its ASCII form', (name) => {
    expect(shownName(name)).toBe(name);
    expect(texts([name, asciiForm(name)])).toEqual([
      [name, false],
      [asciiForm(name), false]
    ]);
  });

  it('tells an ideographic space from a plain one, and keeps both as they are', () => {
    expect(texts(['設定\u3000ファイル.yml', '設定 ファイル.yml'])).toEqual([
      ['設定\u3000ファイル.yml', false],
      ['設定 ファイル.yml', false]
    ]);
  });
});

describe('names that read alike by a letter or a narrow space', () => {
  const shown = (names: string[], like: string[], kind: NameKind) =>
    shownNames(names, like, kind).map(({ text, lookalike }) => [text, lookalike]);

  // Each case: the names, the names they may not pass for, their kind, and
  // each name as it is shown with whether it is marked.
  it.each<[string, string[], string[], NameKind, [string, boolean][]]>([
    ['capital I for small l', ['euIa.txt', 'eula.txt'], [], 'identifier', [['euIa.txt', true], ['eula.txt', true]]],
    [
      'a server file with a capital I',
      ['Ievel.dat', 'banned-pIayers.json', 'whiteIist.json'],
      SERVER_FILES,
      'identifier',
      [['Ievel.dat', true], ['banned-pIayers.json', true], ['whiteIist.json', true]]
    ],
    ['two players', ['lron_Golem', 'Iron_Golem'], [], 'identifier', [['lron_Golem', true], ['Iron_Golem', true]]],
    ['two jars', ['Iithium-0.13.jar', 'lithium-0.13.jar'], [], 'identifier', [['Iithium-0.13.jar', true], ['lithium-0.13.jar', true]]],
    ['two titles', ['lris Shaders', 'Iris Shaders'], [], 'title', [['lris Shaders', true], ['Iris Shaders', true]]],
    ['a hair space inside a server file', ['server.pro\u200Aperties'], SERVER_FILES, 'identifier', [['server.pro\\u200Aperties', true]]],
    [
      'narrow spaces before a server file\'s extension',
      ['eula\u200A.txt', 'whitelist\u2006.json'],
      SERVER_FILES,
      'identifier',
      [['eula\\u200A.txt', true], ['whitelist\\u2006.json', true]]
    ],
    ['a hair space inside a title', ['Sod\u200Aium', 'Sodium'], [], 'title', [['Sod\u200Aium', true], ['Sodium', true]]],
    ['a six-per-em space inside a title', ['Sod\u2006ium', 'Sodium'], [], 'title', [['Sod\u2006ium', true], ['Sodium', true]]],
    [
      'a thin space inside a player name',
      ['Iron\u2009Golem', 'IronGolem'],
      [],
      'identifier',
      [['Iron\\u2009Golem', true], ['IronGolem', true]]
    ],
    [
      'a wide space in a file name',
      ['my\u2003world.zip', 'my world.zip'],
      [],
      'identifier',
      [['my\\u2003world.zip', true], ['my world.zip', true]]
    ],
    ['an ideographic space at the end of a file name', ['設定\u3000', '設定'], [], 'identifier', [['設定\\u3000', true], ['設定', true]]],
    [
      'an ideographic space between CJK characters, and beside Latin',
      ['設定\u3000ファイル.yml', 'a\u3000b.yml'],
      [],
      'identifier',
      [['設定\u3000ファイル.yml', false], ['a\\u3000b.yml', false]]
    ],
    [
      'names that read apart',
      ['world', 'Notch', 'level.dat', 'r.0.-1.mca', 'r.-1.0.mca'],
      SERVER_FILES,
      'identifier',
      [['world', false], ['Notch', false], ['level.dat', false], ['r.0.-1.mca', false], ['r.-1.0.mca', false]]
    ],
    [
      'players who read apart',
      ['Steve', 'Alex', 'jeb_', 'Notch'],
      [],
      'identifier',
      [['Steve', false], ['Alex', false], ['jeb_', false], ['Notch', false]]
    ],
    [
      'a narrow space where typography puts it in a title',
      ['Question\u202F?', 'Question?', '10\u202F€'],
      [],
      'title',
      [['Question\u202F?', false], ['Question?', false], ['10\u202F€', false]]
    ]
  ])('%s', (_, names, like, kind, expected) => {
    expect(shown(names, like, kind)).toEqual(expected);
  });

  it('writes out every space but U+0020 in a name shown alone as an identifier, and keeps a title as it is', () => {
    for (const name of ['a\u00A0b', 'a\u2009b', 'a\u202F?', 'a\u1680b']) {
      expect(shownName(name)).toBe(name);
      expect(soleName(name, 'identifier').text).toBe(shownName(name, 'identifier'));
      expect(shownName(name, 'identifier')).toMatch(/^a\\u[0-9A-F]{4}[b?]$/);
    }
  });
});

describe('console lines', () => {
  it.each([
    ['<Steve> \u202Eolleh', '<Steve> \\u202Eolleh'],
    ['<Eve> \u2066op\u2069 \u202A\u202B\u202C\u202D \u2067\u2068', '<Eve> \\u2066op\\u2069 \\u202A\\u202B\\u202C\\u202D \\u2067\\u2068'],
    ['<Eve> say\u200F hi \u061C', '<Eve> say\\u200F hi \\u061C'],
    ['<Dana> שלום\u200F!', '<Dana> שלום\u200F!'],
    ['[12:00:00 INFO]: Done (3.2s)! For help, type "help"', '[12:00:00 INFO]: Done (3.2s)! For help, type "help"'],
    ['<Kim> 👨\u200D💻 zero\u200Bwidth', '<Kim> 👨\u200D💻 zero\u200Bwidth']
  ])('%j is shown as %j', (line, shown) => {
    expect(shownLine(line)).toBe(shown);
  });
});

describe('long names', () => {
  const long = (unit: string, count: number) => `a${unit.repeat(count)}a`;

  it('are cut after 256 characters, the whole in their tooltip', () => {
    const [shown] = shownNames([long('\u200F', 32_000)]);
    expect(shown.text).toBe(`a${'\\u200F'.repeat(255)}…`);
    expect(shown.full).toBe(long('\\u200F', 32_000));
    expect(shown.cut).toBe(true);
    expect(shownName('b'.repeat(256))).toBe('b'.repeat(256));
  });

  it('are judged by what is left of them: a joiner cut from its emoji is written out', () => {
    expect(shownName(`${'b'.repeat(255)}👨\u200D👩`)).toBe(`${'b'.repeat(255)}👨…`);
    expect(shownName(`${'b'.repeat(254)}👨\u200D👩`)).toBe(`${'b'.repeat(254)}👨\\u200D…`);
  });

  it('that read alike once cut are marked, also in plain ASCII', () => {
    const one = `${'c'.repeat(300)}1`;
    const other = `${'c'.repeat(300)}2`;
    expect(shownNames([one, other, 'c']).map(({ lookalike }) => lookalike)).toEqual([true, true, false]);
  });
});

describe('names inside sentences and labels', () => {
  it.each([
    [soleName('ops.json'), 'ops.json', '\u2066ops.json\u2069', '"\u2066ops.json\u2069"'],
    [soleName('שלום.txt'), 'שלום.txt', '\u2066שלום.txt\u2069', '"\u2066שלום.txt\u2069"'],
    [
      shownNames(['server.properties', 'ѕеrvеr.properties'])[1],
      '\\u0455\\u0435rv\\u0435r.properties',
      '\u2066\\u0455\\u0435rv\\u0435r.properties\u2069 (looks like another name here)',
      '"\u2066\\u0455\\u0435rv\\u0435r.properties\u2069" (looks like another name here)'
    ]
  ])('%j', (name, text, inText, quoted) => {
    expect(name.text).toBe(text);
    expect(nameInText(name)).toBe(inText);
    expect(quotedName(name)).toBe(quoted);
  });
});

describe('sentences that name names', () => {
  it.each([
    ['Delete "\u2066my\\u0020\\u0020world.zip\u2069"? This can\'t be undone.', ['Delete "', '\u2066my\\u0020\\u0020world.zip\u2069', '"? This can\'t be undone.']],
    ['\u2066a\u2069: \u2066b\u2069', ['\u2066a\u2069', ': ', '\u2066b\u2069']],
    ['Link copied', ['Link copied']]
  ])('%j is cut into its names and the text between them', (sentence, parts) => {
    const cut = sentenceParts(sentence);
    expect(cut.map(({ text }) => text)).toEqual(parts);
    expect(cut.map(({ name }) => name)).toEqual(parts.map((part) => part.startsWith('\u2066')));
  });
});
