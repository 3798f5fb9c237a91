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
    // Persian and emoji names need the joiners, and direction marks stay.
    ['می\u200Cخواهم.jar', 'می\u200Cخواهم.jar'],
    ['👨\u200D💻 \u200Eltr\u200F.png', '👨\u200D💻 \u200Eltr\u200F.png']
  ])('%j reads %j', (name, shown) => {
    expect(shownName(name)).toBe(shown);
  });
});
