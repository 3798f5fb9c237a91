// @vitest-environment jsdom
import DOMPurify from 'dompurify';
import { describe, expect, it, vi } from 'vitest';

const addHook = vi.spyOn(DOMPurify, 'addHook');
const { renderMarkdown } = await import('./markdown');

function rendered(markdown: string): HTMLElement {
  const holder = document.createElement('div');
  holder.innerHTML = renderMarkdown(markdown);
  return holder;
}

describe('project descriptions', () => {
  it.each([
    ['a script element', 'Hi <script>window.owned = 1</script>', 'script'],
    ['an event attribute', '<img src="x.png" onerror="window.owned = 1">', '[onerror]'],
    ['an event attribute on a link', '<a href="https://x.test" onclick="window.owned = 1">x</a>', '[onclick]'],
    ['a style attribute', '<p style="position:fixed;inset:0">cover</p>', '[style]'],
    ['a style element', '<style>body { display: none }</style>text', 'style'],
    ['an inline frame', '<iframe src="https://x.test"></iframe>', 'iframe']
  ])('drops %s', (_, markdown, selector) => {
    expect(rendered(markdown).querySelector(selector)).toBeNull();
  });

  it.each([
    ['a Markdown link', '[run](javascript:alert(1))'],
    ['an HTML link', '<a href="javascript:alert(1)">run</a>'],
    ['an HTML link with entities', '<a href="jav&#x09;ascript:alert(1)">run</a>']
  ])('drops the address of %s to javascript:', (_, markdown) => {
    for (const link of rendered(markdown).querySelectorAll('a')) {
      expect(link.getAttribute('href') ?? '').not.toMatch(/script:/i);
    }
  });

  it('keeps details with their summary', () => {
    const body = rendered('<details><summary>Changelog</summary>\n\nFixed things.\n\n</details>');
    expect(body.querySelector('details > summary')?.textContent).toBe('Changelog');
    expect(body.querySelector('details')?.textContent).toContain('Fixed things.');
  });

  it('opens every link in a new tab without a referrer', () => {
    const body = rendered('[site](https://example.org) and <a href="https://example.net" target="_self" rel="opener">b</a>');
    const links = [...body.querySelectorAll('a')];
    expect(links).toHaveLength(2);
    for (const link of links) {
      expect(link.getAttribute('target')).toBe('_blank');
      expect(link.getAttribute('rel')).toBe('noopener noreferrer');
    }
  });

  it('renders GitHub tables and single line breaks, and loads images lazily', () => {
    const body = rendered('| a | b |\n|---|---|\n| 1 | 2 |\n\nline one\nline two\n\n![shot](https://cdn.test/a.png)');
    expect(body.querySelectorAll('td')).toHaveLength(2);
    expect(body.querySelector('p br')).not.toBeNull();
    expect(body.querySelector('img')?.getAttribute('loading')).toBe('lazy');
  });

  it('registers its link rule once, however often it renders', () => {
    for (let i = 0; i < 50; i++) renderMarkdown(`[${i}](https://example.org/${i})`);
    expect(addHook).toHaveBeenCalledTimes(1);
    // The one hook is the whole rule: without it links keep what they said.
    DOMPurify.removeHook('afterSanitizeAttributes');
    expect(rendered('[a](https://example.org)').querySelector('a')?.hasAttribute('target')).toBe(false);
  });
});
