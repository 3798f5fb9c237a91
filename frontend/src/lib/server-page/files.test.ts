import { describe, expect, it } from 'vitest';
import { idOf } from '../../test/ids';
import {
  breadcrumbs,
  deleteMessage,
  dragEntered,
  dragLeft,
  fileSizeText,
  overlayText,
  rowNames,
  sentPercent,
  uploadFailureText
} from './files';

describe('files tab rules', () => {
  it.each([
    ['', []],
    ['world', [{ name: 'world', id: 'world' }]],
    [
      'world/region',
      [
        { name: 'world', id: 'world' },
        { name: 'region', id: 'world/region' }
      ]
    ],
    [
      'D%E9p%F4t/%C3%A9t%C3%A9/a%20%26%20b',
      [
        { name: 'D\uDCE9p\uDCF4t', id: 'D%E9p%F4t' },
        { name: 'été', id: 'D%E9p%F4t/%C3%A9t%C3%A9' },
        { name: 'a & b', id: 'D%E9p%F4t/%C3%A9t%C3%A9/a%20%26%20b' }
      ]
    ]
  ])('the breadcrumb of %j', (id, expected) => {
    expect(breadcrumbs(id)).toEqual(expected);
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1024 * 1024 - 1, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [20 * 1024 * 1024, '20.0 MB'],
    [1024 ** 3, '1.0 GB'],
    [5.5 * 1024 ** 3, '5.5 GB']
  ])('%i bytes read %s', (bytes, expected) => {
    expect(fileSizeText(bytes)).toBe(expected);
  });

  it.each([
    [{ name: 'world', is_dir: true, size: 0, id: 'world' }, 'Delete "\u2066world\u2069" and everything inside it? This can\'t be undone.'],
    [{ name: 'ops.json', is_dir: false, size: 2, id: 'ops.json' }, 'Delete "\u2066ops.json\u2069"? This can\'t be undone.'],
    [{ name: 'M\uFFFDller.yml', is_dir: false, size: 2, id: 'plugins/M%FCller.yml' }, 'Delete "\u2066M\\xFCller.yml\u2069"? This can\'t be undone.']
  ])('asks before deleting %j', (entry, expected) => {
    expect(deleteMessage(entry)).toBe(expected);
  });

  it('names the rows as files, beside the server\'s own files: every space but U+0020 written out, look-alikes marked', () => {
    const entry = (name: string) => ({ name, is_dir: false, size: 1, id: idOf(name) });
    const rows = rowNames(['server.pro\u200Aperties', 'euIa.txt', 'my\u00A0world.zip', 'notes.txt'].map(entry));
    expect(rows.map(({ text, lookalike }) => [text, lookalike])).toEqual([
      ['server.pro\\u200Aperties', true],
      ['euIa.txt', true],
      ['my\\u00A0world.zip', false],
      ['notes.txt', false]
    ]);
    expect(deleteMessage(entry('a\u2009b.txt'))).toBe('Delete "\u2066a\\u2009b.txt\u2069"? This can\'t be undone.');
  });

  it.each([
    [false, '', 'Drop files to upload'],
    [false, 'plugins', 'Drop files to upload to \u2066plugins\u2069'],
    [true, '', 'Uploading…'],
    [true, 'world/datapacks', 'Uploading… to \u2066world/datapacks\u2069'],
    [false, 'plugins/%E2%80%AEtxt.sgol', 'Drop files to upload to \u2066plugins/\\u202Etxt.sgol\u2069'],
    [true, 'zero%E2%80%8Bwidth', 'Uploading… to \u2066zero\\u200Bwidth\u2069'],
    [true, 'D%E9p%F4t/%C3%A9t%C3%A9', 'Uploading… to \u2066D\\xE9p\\xF4t/été\u2069']
  ])('the overlay while uploading=%s in %j', (uploading, id, expected) => {
    expect(overlayText(uploading, id)).toBe(expected);
  });

  type Step = ['enter', string[]] | ['leave'];
  it.each<[string, Step[], number]>([
    ['text shows no overlay', [['enter', ['text/plain']]], 0],
    ['files show it', [['enter', ['Files']]], 1],
    ['a child keeps it', [['enter', ['Files']], ['enter', ['Files']], ['leave']], 1],
    ['the last leave ends it', [['enter', ['Files']], ['enter', ['Files']], ['leave'], ['leave']], 0],
    ['a stray leave stays at none', [['leave'], ['enter', ['Files']]], 1],
    ['text over a child changes nothing', [['enter', ['Files']], ['enter', ['text/html']]], 1]
  ])('drag counter: %s', (_, steps, expected) => {
    const counter = steps.reduce((n, step) => (step[0] === 'enter' ? dragEntered(n, step[1]) : dragLeft(n)), 0);
    expect(counter).toBe(expected);
  });

  it.each([
    [0, 0, 0],
    [512, 1024, 50],
    [1023, 1024, 99],
    [2048, 1024, 100]
  ])('%i of %i bytes sent is %i %', (sent, total, expected) => {
    expect(sentPercent(sent, total)).toBe(expected);
  });

  it.each([
    [new Error('file name is not allowed'), '\u2066a.jar\u2069: file name is not allowed'],
    [new Error(''), '\u2066a.jar\u2069: Upload failed'],
    ['not an error', '\u2066a.jar\u2069: Upload failed']
  ])('a failed upload of a.jar with %j reads %s', (error, expected) => {
    expect(uploadFailureText('a.jar', error)).toBe(expected);
  });

  it('shows a refused name escaped, so that the sentence reads as it is', () => {
    const refused = new Error('invalid filename: file names may not hold invisible or direction-changing characters');
    const text = uploadFailureText('invoice\u202Egpj.exe', refused);
    expect(text.startsWith('\u2066invoice\\u202Egpj.exe\u2069: ')).toBe(true);
    expect(text).not.toContain('\u202E');
    expect(deleteMessage({ name: 'zero\u200Bwidth.jar', is_dir: false, size: 1, id: 'zero%E2%80%8Bwidth.jar' })).toBe(
      'Delete "\u2066zero\\u200Bwidth.jar\u2069"? This can\'t be undone.'
    );
  });
});
