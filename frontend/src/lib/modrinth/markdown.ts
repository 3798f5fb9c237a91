// Project descriptions from Modrinth are Markdown written by strangers: they
// are rendered to HTML with GitHub's flavour and line breaks, then sanitised
// with DOMPurify's default allow-list widened only by `details`, `summary` and
// the attribute `target`, and narrowed by styles (an element or attribute
// could restyle or cover the whole dashboard). Every link opens outside the dashboard without
// handing it a reference or the dashboard's address; every image loads lazily.

import DOMPurify from 'dompurify';
import { Marked } from 'marked';

const renderer = new Marked({ gfm: true, breaks: true, async: false });

const SANITISER = {
  ADD_TAGS: ['details', 'summary'],
  ADD_ATTR: ['target'],
  FORBID_TAGS: ['style'],
  FORBID_ATTR: ['style']
};

// Registered once for the whole page: a hook added per dialog would run once
// more for every dialog ever opened.
DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A') {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  } else if (node.tagName === 'IMG') {
    node.setAttribute('loading', 'lazy');
  }
});

/** The sanitised HTML of a Markdown text. */
export function renderMarkdown(markdown: string): string {
  const html = renderer.parse(markdown, { async: false });
  return DOMPurify.sanitize(html, SANITISER);
}
