import { describe, expect, it } from 'vitest';
import type { ModrinthVersion } from '../types';
import { compatibilityChips, numberText, projectLinks, shortHash, shownVersions, webLink } from './project';

describe('number text', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1.0K'],
    [1500, '1.5K'],
    [999_999, '1000.0K'],
    [1_000_000, '1.0M'],
    [2_345_678, '2.3M']
  ])('%d reads %s', (value, text) => expect(numberText(value)).toBe(text));
});

describe('short hash', () => {
  it.each([
    ['7e862f4db563bbb5cfa8bc0c260c9a97b7662f28d0f8405355c33d7b4100ce05', '7e862f4db563…4100ce05'],
    [null, 'not provided'],
    ['', 'not provided']
  ])('%s reads %s', (hash, text) => expect(shortHash(hash)).toBe(text));
});

const version = (id: string, game_versions: string[], loaders: string[]): ModrinthVersion => ({
  id,
  project_id: 'p',
  name: id,
  version_number: id,
  game_versions,
  loaders,
  dependencies: [],
  files: []
});

describe('versions a server can use', () => {
  const versions = [
    version('fabric-quilt', ['1.20.1'], ['fabric', 'quilt']),
    version('forge', ['1.20.1'], ['forge']),
    version('older', ['1.19.4'], ['fabric'])
  ];
  const ids = (list: ModrinthVersion[]) => list.map((entry) => entry.id);

  it.each([
    ['1.20.1 with fabric', '1.20.1', 'fabric', false, ['fabric-quilt']],
    ['1.20.1 with any loader', '1.20.1', undefined, false, ['fabric-quilt', 'forge']],
    ['incompatible ones shown too', '1.20.1', 'fabric', true, ['fabric-quilt', 'forge', 'older']],
    ['no server', undefined, undefined, false, ['fabric-quilt', 'forge', 'older']],
    ['a version nothing is made for', '1.8.9', 'fabric', false, []]
  ])('%s', (_, gameVersion, loader, incompatible, expected) => {
    expect(ids(shownVersions(versions, gameVersion, loader, incompatible))).toEqual(expected);
  });
});

describe('compatibility chips', () => {
  it('shows the newest eight first and counts the others', () => {
    const twelve = Array.from({ length: 12 }, (_, i) => `1.${i + 10}`);
    expect(compatibilityChips(twelve)).toEqual({
      chips: ['1.21', '1.20', '1.19', '1.18', '1.17', '1.16', '1.15', '1.14'],
      more: 4
    });
  });

  it('leaves no count when eight or fewer', () => {
    expect(compatibilityChips(['1.20', '1.21'])).toEqual({ chips: ['1.21', '1.20'], more: 0 });
  });
});

describe('project links', () => {
  it('renders only web addresses as links', () => {
    const links = projectLinks({
      issues_url: 'javascript:alert(document.cookie)',
      source_url: 'data:text/html,<script>alert(1)</script>',
      wiki_url: 'https://example.org/wiki',
      discord_url: null
    });
    expect(links).toEqual([{ label: 'Visit wiki', url: 'https://example.org/wiki' }]);
  });

  it.each([
    ['https://example.org/LICENSE', 'https://example.org/LICENSE'],
    ['http://example.org/', 'http://example.org/'],
    ['HTTPS://example.org/', 'HTTPS://example.org/'],
    ['javascript:alert(1)', null],
    [' JavaScript:alert(1)', null],
    ['java\tscript:alert(1)', null],
    ['data:text/html,<b>x</b>', null],
    ['vbscript:msgbox', null],
    ['file:///etc/passwd', null],
    ['//example.org/x', null],
    ['/relative', null],
    ['', null],
    [null, null]
  ])('%j is rendered as the link %j', (address, link) => {
    expect(webLink(address)).toBe(link);
  });
});
