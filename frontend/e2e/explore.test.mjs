// The explore page and the Modrinth project dialog in a real browser against
// the real host, whose Modrinth is the fake one: the searches the page sends,
// the dialog in place of the list with the browser's Back closing it, the
// dialog's versions and dependencies, a search answer that lists a project
// twice, a project that lists a creator and a file name twice, and a project whose description tries to run code or reach
// another host. Screenshots of the page and the dialog.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { hostLog, launchBrowser, screenshot, startHost, usingRealHost, VIEWPORTS, withPage } from './harness.mjs';

const STEP = 30_000;
const realOnly = { timeout: 4 * STEP, skip: usingRealHost ? false : 'needs the real host with the fake Modrinth' };
const [WIDE, NARROW] = VIEWPORTS;
const EXTRA_PROJECTS = 24;

const HOSTILE_BODY = [
  '# Totally normal mod',
  '<script>window.__owned = "script"</script>',
  '<img src="/no-such-image.png" alt="broken" onerror="window.__owned = \'onerror\'; alert(1)">',
  '<a href="javascript:window.__owned=\'link\';alert(2)">Click me</a>',
  '[Foreign site](https://foreign.example/steal)',
  '<svg><script>window.__owned = "svg"</script></svg>',
  '<iframe src="https://foreign.example/frame"></iframe>',
  '<p style="position:fixed;inset:0;background:red" onmouseover="window.__owned = \'hover\'">cover</p>',
  '<details><summary>More</summary>Hidden text</details>'
].join('\n\n');

let host;
let browser;

before(async () => {
  host = await startHost();
  browser = await launchBrowser();
  if (!host.modrinth) return;
  // Enough results that the list scrolls; fewer downloads than the recorded
  // projects, so these come after them.
  for (let i = 1; i <= EXTRA_PROJECTS; i++) {
    host.modrinth.addProject({
      id: `Xplr${String(i).padStart(4, '0')}`,
      slug: `explorer-${i}`,
      title: `Explorer ${i}`,
      description: `Project number ${i} of the explore list`,
      downloads: 1000 - i,
      gallery: []
    });
  }
  host.modrinth.addProject({
    id: 'Hstl0001',
    slug: 'hostile',
    title: 'Hostile Body',
    description: 'A description that tries its luck',
    body: HOSTILE_BODY,
    downloads: 1
  });
  const [creator] = JSON.parse(await readFile(new URL('./fixtures/modrinth/project_members.assembled.json', import.meta.url), 'utf8'));
  host.modrinth.addProject(
    { id: 'Twce0001', slug: 'twice', title: 'Listed Twice', description: 'Everything in it comes twice', downloads: 2, categories: ['utility', 'utility'] },
    {
      members: [creator, { ...creator, role: 'Owner' }],
      versions: [{ id: 'Twce0V01', version_number: '2.0.0', files: [{ filename: 'twice.jar' }, { filename: 'twice.jar', primary: false }] }]
    }
  );
});

after(async () => {
  await browser?.close();
  await host?.close();
});

const onPage = (name, body) =>
  withPage(browser, name, body, { viewport: WIDE, timeout: STEP, report: () => hostLog(host) });

/** The query texts of the page's own searches, recorded from now on. */
function recordSearches(page) {
  const searches = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname === '/api/modrinth/search') searches.push(url.search);
  });
  return searches;
}

const mainScroll = (page) => page.locator('main').evaluate((main) => main.scrollTop);
const card = (page, title) => page.locator('button.hit', { hasText: title });

async function bothWidths(page, name) {
  await screenshot(page, `${name}-wide`);
  await page.setViewportSize(NARROW);
  // The sidebar slides out of the narrow window.
  await page.waitForFunction(() => document.querySelector('aside').getBoundingClientRect().right <= 0);
  await screenshot(page, `${name}-narrow`);
  await page.setViewportSize(WIDE);
}

test('the first search asks for everything, and typing sends one search', realOnly, () =>
  onPage('explore-search', async (page) => {
    const searches = recordSearches(page);
    host.modrinth.clearRequests();
    await page.goto(`${host.url}/explore`);
    await page.getByRole('heading', { name: 'Explore Mods', level: 1 }).waitFor();
    await card(page, 'Fabric API').waitFor();
    assert.deepEqual(searches, ['?query=&limit=24']);
    const upstream = host.modrinth.requests().filter((entry) => entry.path === '/modrinth/v2/search');
    assert.equal(upstream.length, 1);
    assert.equal(upstream[0].params.query, '');
    assert.equal(upstream[0].params.limit, '24');
    assert.equal(await page.locator('button.hit').count(), 24);
    await card(page, 'Fabric API').getByText('68.1M').waitFor();
    await bothWidths(page, 'explore');

    await page.getByRole('searchbox', { name: 'Search Modrinth' }).pressSequentially('chunky');
    await page.locator('button.hit').first().getByText('Chunky').waitFor();
    await page.waitForFunction(() => document.querySelectorAll('button.hit').length === 1);
    assert.deepEqual(searches, ['?query=&limit=24', '?query=chunky&limit=24']);

    // A failed search leaves the results on screen.
    host.modrinth.fail(500, '/search');
    try {
      const failed = page.waitForResponse((answer) => answer.url().includes('query=chunkyx'));
      await page.getByRole('searchbox', { name: 'Search Modrinth' }).press('x');
      assert.equal((await failed).status(), 502);
      await card(page, 'Chunky').waitFor();
      assert.equal(await page.locator('button.hit').count(), 1);
    } finally {
      host.modrinth.fail(null);
    }
  })
);

test('a search answer that lists a project twice draws one card for it, and the page goes on', realOnly, () =>
  onPage('explore-twice', async (page) => {
    const stop = host.modrinth.listTwice('Twce0001');
    try {
      await page.goto(`${host.url}/explore`);
      await card(page, 'Fabric API').waitFor();
      const answered = page.waitForResponse((answer) => new URL(answer.url()).searchParams.get('query') === 'comes twice');
      await page.getByRole('searchbox', { name: 'Search Modrinth' }).fill('comes twice');
      const hits = (await (await answered).json()).hits.map((hit) => hit.project_id);
      assert.deepEqual(hits, ['Twce0001', 'Twce0001']);
      await page.waitForFunction(() => {
        const cards = [...document.querySelectorAll('button.hit')];
        return cards.length > 0 && cards.every((hit) => hit.textContent.includes('Listed Twice'));
      });
      assert.equal(await page.locator('button.hit').count(), 1);

      await page.getByRole('searchbox', { name: 'Search Modrinth' }).fill('chunky');
      await card(page, 'Chunky').waitFor();
      await page.getByRole('searchbox', { name: 'Search Modrinth' }).fill('comes twice');
      await card(page, 'Listed Twice').click();
      await page.getByRole('heading', { level: 2, name: 'Listed Twice' }).waitFor();
      assert.deepEqual(browser.errors, []);
    } finally {
      stop();
    }
  })
);

test('Back closes the details and brings the list back where it was', realOnly, () =>
  onPage('explore-back', async (page) => {
    await page.goto(`${host.url}/`);
    await page.getByRole('link', { name: 'Explore Mods' }).click();
    await page.waitForURL(`${host.url}/explore`);
    const target = card(page, 'Explorer 18');
    await target.scrollIntoViewIfNeeded();
    const scrolled = await mainScroll(page);
    assert.ok(scrolled > 200, `the list scrolls (${scrolled})`);
    const entries = await page.evaluate(() => history.length);

    await target.click();
    await page.getByRole('heading', { name: 'Explorer 18', level: 2 }).waitFor();
    assert.equal(await page.evaluate(() => history.length), entries + 1);

    await page.evaluate(() => history.back());
    await card(page, 'Explorer 18').waitFor();
    await page.waitForFunction((top) => document.querySelector('main').scrollTop === top, scrolled);
    assert.equal(page.url(), `${host.url}/explore`);

    // Leaving through the button takes its entry away: one more Back leaves the page.
    await card(page, 'Explorer 18').click();
    await page.getByRole('button', { name: 'Back to browse' }).click();
    await card(page, 'Explorer 18').waitFor();
    await page.waitForFunction((top) => document.querySelector('main').scrollTop === top, scrolled);
    await page.evaluate(() => history.back());
    await page.waitForURL(`${host.url}/`);
    await page.getByRole('heading', { name: 'My Servers' }).waitFor();
  })
);

test('a project read-only: its header, versions, files and dependencies', realOnly, () =>
  onPage('explore-dialog', async (page) => {
    await page.goto(`${host.url}/explore`);
    await card(page, 'Chunky').click();
    const header = page.locator('header.header');
    await header.getByRole('heading', { name: 'Chunky', level: 2 }).waitFor();
    await header.getByText('1.5M downloads').waitFor();
    await header.getByText('1.0K followers').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Install' }).count(), 0);
    await page.getByText('Licensed GNU General Public License v3.0 only').waitFor();

    await page.getByRole('tab', { name: 'Versions' }).click();
    await page.getByRole('button', { name: /Chunky 1\.4\.16/ }).click();
    const sha512 = createHash('sha512').update(host.modrinth.fileBytes('dPliWter', 'Chunky-1.4.16.jar')).digest('hex');
    const hash = page.getByTitle(sha512);
    await hash.waitFor();
    assert.equal(await hash.textContent(), `${sha512.slice(0, 12)}…${sha512.slice(-8)}`);
    const dependency = page.getByRole('link', { name: 'Fabric API' });
    await dependency.waitFor();
    assert.equal(await dependency.getAttribute('href'), 'https://modrinth.com/project/P7dR8mSH');
    assert.equal(await dependency.getAttribute('rel'), 'noopener noreferrer');
    assert.equal(await page.getByText('Show incompatible versions').count(), 0);
    assert.equal(await page.getByText('Required dependencies install automatically').count(), 0);
    await screenshot(page, 'explore-dialog-versions');

    // An image of a description opens large, and Escape closes it.
    await page.getByRole('button', { name: 'Back to browse' }).click();
    await card(page, 'DiscordSRV').click();
    await page.locator('.modrinth-body img').first().click();
    const lightbox = page.getByRole('dialog');
    await lightbox.getByRole('button', { name: 'Close' }).waitFor();
    await page.keyboard.press('Escape');
    await lightbox.waitFor({ state: 'detached' });

    await page.getByRole('button', { name: 'Back to browse' }).click();
    await card(page, 'Fabric API').click();
    await page.getByRole('heading', { name: 'Fabric API', level: 1 }).waitFor();
    await page.locator('aside .badge', { hasText: /^\+\d+ more$/ }).waitFor();
    await bothWidths(page, 'explore-dialog');
  })
);

test('a creator and a file name listed twice are each shown where they are listed', realOnly, () =>
  onPage('explore-twice', async (page) => {
    const errors = browser.errors.length;
    await page.goto(`${host.url}/explore`);
    await page.getByPlaceholder('Search mods, plugins, datapacks…').fill('Listed Twice');
    await card(page, 'Listed Twice').click();
    await page.getByRole('heading', { name: 'Listed Twice', level: 2 }).waitFor();
    const creators = page.locator('aside .member');
    await creators.nth(1).waitFor();
    assert.equal(await creators.count(), 2);

    await page.getByRole('tab', { name: 'Versions' }).click();
    await page.getByRole('button', { name: /Listed Twice 2\.0\.0/ }).click();
    const files = page.locator('.file', { hasText: 'twice.jar' });
    await files.nth(1).waitFor();
    assert.equal(await files.count(), 2);
    assert.deepEqual(browser.errors.slice(errors), []);
  })
);

test('a hostile description is rendered harmless', realOnly, () =>
  onPage('explore-hostile', async (page) => {
    const dialogs = [];
    const foreign = [];
    const allowed = [new URL(host.url).origin, new URL(host.modrinth.base()).origin];
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      void dialog.dismiss();
    });
    page.on('request', (request) => {
      const url = new URL(request.url());
      if (['http:', 'https:', 'ws:', 'wss:'].includes(url.protocol) && !allowed.includes(url.origin))
        foreign.push(request.url());
    });
    const popups = [];
    browser.context.on('page', (opened) => popups.push(opened));

    await page.goto(`${host.url}/explore`);
    await page.getByRole('searchbox', { name: 'Search Modrinth' }).fill('hostile');
    await card(page, 'Hostile Body').click();
    const body = page.locator('.modrinth-body');
    await body.getByRole('heading', { name: 'Totally normal mod', level: 1 }).waitFor();
    await body.locator('.missing-image').waitFor();

    assert.equal(await body.locator('script, iframe, [style], [onerror], [onmouseover]').count(), 0);
    const trap = body.getByText('Click me');
    assert.equal(await trap.getAttribute('href'), null);
    await trap.click();
    await body.getByText('cover').hover();
    const site = body.getByRole('link', { name: 'Foreign site' });
    assert.equal(await site.getAttribute('target'), '_blank');
    assert.equal(await site.getAttribute('rel'), 'noopener noreferrer');
    await body.getByText('More').click();
    await body.getByText('Hidden text').waitFor();

    assert.equal(await page.evaluate(() => window.__owned), undefined);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(foreign, []);
    assert.deepEqual(popups, []);
  })
);
