// The players tab with a public server's crowd, in a real browser against the
// real host and the stand-in game server: 10,000 players known and 500 online,
// once with an avatar service that answers 404 at once and once with one that
// never answers. The first rows show after the click and the Console tab after
// its own, each within seconds; no task freezes the page across three
// refreshes and a scroll; only a few screens of rows are drawn at any time;
// at most 32 avatar requests are open at any moment, all of them given up
// once the tab is left. A player who leaves or joins while the list is
// scrolled does not move the row in view.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  CONSOLE,
  clickAndTime,
  fillServer,
  longestTaskSince,
  OFFLINE_ROW,
  ONLINE_ROW,
  recordLongTasks,
  rowsDrawn,
  seedKnownPlayers,
  startAvatarService,
  until as untilBy
} from './crowd.mjs';
import { createStandinServer, hostApi, hostLog, launchBrowser, startHost, usingRealHost, withPage } from './harness.mjs';

const STEP = 60_000;
const realOnly = { timeout: 2 * STEP, skip: usingRealHost ? false : 'needs the real host and the stand-in server' };

const KNOWN = 10_000;
const ONLINE = 500;
const REFRESHES = 3;
// A tall window shows more rows than avatar requests may be open at once.
const VIEWPORT = { width: 1280, height: 2400 };
// What a user calls a tab that does not answer or a page that froze, on a
// busy machine too; the speeds themselves are measured by
// bench/players-bench.mjs.
const SHOWN_MS = 5000;
const FROZEN_MS = 2000;
// The list is drawn in slices: a few screens of rows, never the whole crowd.
const MOST_ROWS = 400;

let avatars;
let host;
let browser;
let server;

const api = hostApi(() => host.url);
const until = (what, check, deadline = Date.now() + STEP) => untilBy(what, check, deadline);

before(async () => {
  if (!usingRealHost) return;
  avatars = await startAvatarService();
  host = await startHost({ env: { HOLLOWQUILL_AVATAR_URL: avatars.base } });
  browser = await launchBrowser();
  server = await createStandinServer(api, 'Crowd Test');
  // The players seen over months, written while the program is stopped.
  await seedKnownPlayers(host, { [server.id]: KNOWN });
  await fillServer(api, server.id, { known: KNOWN, online: ONLINE, deadline: Date.now() + STEP });
});

after(async () => {
  if (server) await api('POST', `/servers/${server.id}/stop`).catch(() => {});
  await browser?.close();
  await host?.close();
  await avatars?.close();
});

/** Counts the page's avatar requests open now and the most open at once. */
function watchAvatarRequests(page) {
  const open = new Set();
  const seen = { open, most: 0, names: new Set() };
  const isAvatar = (request) => request.url().startsWith(`${avatars.base}/avatar/`);
  page.on('request', (request) => {
    if (!isAvatar(request)) return;
    open.add(request);
    seen.most = Math.max(seen.most, open.size);
    seen.names.add(decodeURIComponent(request.url().slice(avatars.base.length).split('/')[2]));
  });
  const ended = (request) => open.delete(request);
  page.on('requestfinished', ended);
  page.on('requestfailed', ended);
  return seen;
}

/** The name and the top of the row at the middle of the window. */
const rowInMiddle = (page) =>
  page.evaluate(() => {
    const row = document.elementFromPoint(innerWidth / 2, innerHeight / 2)?.closest('.row');
    return row && { name: row.querySelector('.name').textContent, top: Math.round(row.getBoundingClientRect().top) };
  });

for (const [mode, service] of [
  ['missing', 'an avatar service that answers 404 at once'],
  ['silent', 'an avatar service that never answers']
]) {
  test(`${KNOWN} known and ${ONLINE} online players with ${service}: the tab stays quick`, realOnly, () =>
    withPage(
      browser,
      `players-crowd-${mode}`,
      async (page) => {
        avatars.mode = mode;
        await recordLongTasks(page);
        const requests = watchAvatarRequests(page);
        let answers = 0;
        page.on('response', (response) => {
          if (response.url().endsWith(`/api/servers/${server.id}/players`)) answers += 1;
        });

        await page.goto(`${host.url}/servers/${server.id}`);
        const tabs = page.getByRole('navigation', { name: 'Server sections' });
        await page.locator(CONSOLE).waitFor();
        const since = await page.evaluate(() => performance.now());

        const firstRows = await clickAndTime(page, tabs.getByRole('button', { name: 'Players' }), ONLINE_ROW);
        console.log(`${mode}: the first rows ${firstRows.toFixed(0)} ms after the click`);
        assert.ok(firstRows <= SHOWN_MS, `the first rows showed ${firstRows.toFixed(0)} ms after the click`);
        await page.getByRole('heading', { name: `Online — ${ONLINE}` }).waitFor();
        await page.getByRole('heading', { name: `Offline — ${KNOWN}` }).waitFor();
        const drawnAtTop = await rowsDrawn(page);
        assert.ok(drawnAtTop > 0 && drawnAtTop <= MOST_ROWS, `${drawnAtTop} rows drawn at the top of the list`);

        const firstOnline = page.locator('section[aria-label="Online players"] .row').first();
        // A head that failed shows the player's initials; one that never comes, nothing.
        if (mode === 'missing') await firstOnline.locator('.initials').waitFor();
        else await firstOnline.locator('img[src]').waitFor();

        // The first refresh at the top, the others with the list scrolled
        // into the known players, where a player who leaves (and is listed
        // first among them) keeps the row in view in its place.
        await until('the first refresh', () => answers >= 2);
        await page.locator('.players').evaluate((list) => list.scrollBy(0, list.scrollHeight / 2));
        await page.locator(OFFLINE_ROW).first().waitFor();
        const inView = await until('a row in the middle', () => rowInMiddle(page));
        await api('POST', `/servers/${server.id}/command`, { command: 'standin leave Online_0' });
        await page.getByRole('heading', { name: `Online — ${ONLINE - 1}` }).waitFor();
        assert.deepEqual(await rowInMiddle(page), inView, 'the row in view moved when a player left');
        await api('POST', `/servers/${server.id}/command`, { command: 'standin join Online_0' });
        await page.getByRole('heading', { name: `Online — ${ONLINE}` }).waitFor();
        assert.deepEqual(await rowInMiddle(page), inView, 'the row in view moved when a player joined');
        await until(`${REFRESHES} refreshes`, () => answers >= 1 + REFRESHES);
        // Lets the last answer be drawn and its task be reported.
        await page.waitForTimeout(500);
        const longest = await longestTaskSince(page, since);
        console.log(`${mode}: the longest task ${longest.toFixed(0)} ms`);
        assert.ok(longest <= FROZEN_MS, `a task held the main thread for ${longest.toFixed(0)} ms`);
        const drawnScrolled = await rowsDrawn(page);
        console.log(`${mode}: ${drawnAtTop} rows drawn at the top, ${drawnScrolled} scrolled`);
        assert.ok(drawnScrolled <= MOST_ROWS, `${drawnScrolled} rows drawn with the list scrolled`);

        const consoleShown = await clickAndTime(page, tabs.getByRole('button', { name: 'Console' }), CONSOLE);
        console.log(`${mode}: the Console tab ${consoleShown.toFixed(0)} ms after its click`);
        assert.ok(consoleShown <= SHOWN_MS, `the Console tab showed ${consoleShown.toFixed(0)} ms after its click`);

        const { most } = requests;
        const asked = requests.names.size;
        console.log(`${mode}: at most ${most} avatar requests open, ${asked} players' avatars asked for`);
        assert.ok(most <= 32, `${most} avatar requests were open at once`);
        // Only rows on screen ask: two screens of rows, not the whole list.
        assert.ok(asked > 0 && asked <= 200, `${asked} players' avatars were asked for`);
        // Leaving the tab gives up what is still waiting.
        await until('no avatar request open', () => requests.open.size === 0, Date.now() + 15_000);
        assert.deepEqual(browser.errors, []);
      },
      { viewport: VIEWPORT, timeout: STEP, report: () => hostLog(host) }
    ));
}
