// The players tab with a public server's crowd, in a real browser against the
// real host and the stand-in game server: 10,000 players known and 500 online,
// once with an avatar service that answers 404 at once and once with one that
// never answers. The first rows show within 1 s of the click, no task holds
// the page's main thread longer than 200 ms across three refreshes and a
// scroll, the Console tab shows within 500 ms of its click, and at most 32
// avatar requests are open at any moment, all of them given up once the tab
// is left. A player who leaves or joins while the list is scrolled does not
// move the row in view.

import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { createStandinServer, hostApi, hostLog, launchBrowser, startHost, usingRealHost, withPage } from './harness.mjs';

const STEP = 60_000;
const realOnly = { timeout: 2 * STEP, skip: usingRealHost ? false : 'needs the real host and the stand-in server' };

const KNOWN = 10_000;
const ONLINE = 500;
const REFRESHES = 3;
// A tall window shows more rows than avatar requests may be open at once.
const VIEWPORT = { width: 1280, height: 2400 };

/**
 * The player-avatar service, answering each request as `mode` says: 'missing'
 * answers 404 at once, 'silent' never answers.
 */
async function startAvatarService() {
  const sockets = new Set();
  const service = { mode: 'missing' };
  const server = createServer((_request, response) => {
    if (service.mode === 'missing') {
      response.writeHead(404, { 'cache-control': 'no-store', 'content-length': 0 });
      response.end();
    }
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  service.base = `http://127.0.0.1:${server.address().port}/heads`;
  service.close = () => {
    for (const socket of sockets) socket.destroy();
    return new Promise((done) => server.close(done));
  };
  return service;
}

// Known players' names, a few of them far from the Java rules (the registry
// keeps Bedrock gamertags and whatever an older server printed).
const ODD_NAMES = ['Jörg der Große', '🙂 smile', 'a/b?c#d&e', '<b>bold</b>', '100%_sure'];
const knownName = (i) => (i < ODD_NAMES.length ? ODD_NAMES[i] : `Known_${i}`);

let avatars;
let host;
let browser;
let server;

const api = hostApi(() => host.url);

async function until(what, check, deadline = Date.now() + STEP) {
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

before(async () => {
  if (!usingRealHost) return;
  avatars = await startAvatarService();
  host = await startHost({ env: { HOLLOWQUILL_AVATAR_URL: avatars.base } });
  browser = await launchBrowser();
  server = await createStandinServer(api, 'Crowd Test');
  // The players seen over months, written while the program is stopped.
  const registry = join(host.serversDir, 'registry.json');
  await host.restart(async () => {
    const records = JSON.parse(await readFile(registry, 'utf8'));
    const now = Date.now();
    records[server.id].known_players = Array.from({ length: KNOWN }, (_, i) => ({
      name: knownName(i),
      last_seen: new Date(now - i * 97_000).toISOString()
    }));
    await writeFile(registry, JSON.stringify(records));
  });
  await api('POST', `/servers/${server.id}/start`);
  const joins = Array.from({ length: ONLINE }, (_, i) => `standin join Online_${i}`);
  for (let i = 0; i < joins.length; i += 25) {
    await Promise.all(joins.slice(i, i + 25).map((command) => api('POST', `/servers/${server.id}/command`, { command })));
  }
  await until(`${ONLINE} players online`, async () => {
    const players = await api('GET', `/servers/${server.id}/players`);
    return players.online.length === ONLINE && players.offline.length === KNOWN;
  });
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

/**
 * Clicks `button` and gives the milliseconds from the click's event to the
 * first frame in which `selector` matches an element with a box, measured in
 * the page; fails after `limit` ms.
 */
async function clickAndTime(page, button, selector, limit = 20_000) {
  await page.evaluate((wanted) => {
    window.__shown = new Promise((resolve) => {
      document.addEventListener(
        'click',
        (event) => {
          const clicked = event.timeStamp;
          const look = () => {
            const element = document.querySelector(wanted);
            if (element && element.getBoundingClientRect().height > 0) resolve(performance.now() - clicked);
            else requestAnimationFrame(look);
          };
          requestAnimationFrame(look);
        },
        { capture: true, once: true }
      );
    });
  }, selector);
  let timer;
  const late = new Promise((_, fail) => {
    timer = setTimeout(() => fail(new Error(`${selector} not shown within ${limit} ms of the click`)), limit);
  });
  try {
    return await Promise.race([button.click().then(() => page.evaluate(() => window.__shown)), late]);
  } finally {
    clearTimeout(timer);
  }
}

/** The name and the top of the row at the middle of the window. */
const rowInMiddle = (page) =>
  page.evaluate(() => {
    const row = document.elementFromPoint(innerWidth / 2, innerHeight / 2)?.closest('.row');
    return row && { name: row.querySelector('.name').textContent, top: Math.round(row.getBoundingClientRect().top) };
  });

const ONLINE_ROW = 'section[aria-label="Online players"] .row .name';
const OFFLINE_ROW = 'section[aria-label="Offline players"] .row .name';
const CONSOLE = '[role="log"]';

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
        // Every task longer than 50 ms the page runs, from its start.
        await page.addInitScript(() => {
          window.__longTasks = [];
          new PerformanceObserver((list) => {
            for (const entry of list.getEntries()) window.__longTasks.push({ start: entry.startTime, duration: entry.duration });
          }).observe({ type: 'longtask', buffered: true });
        });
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
        assert.ok(firstRows <= 1000, `the first rows showed ${firstRows.toFixed(0)} ms after the click`);
        await page.getByRole('heading', { name: `Online — ${ONLINE}` }).waitFor();
        await page.getByRole('heading', { name: `Offline — ${KNOWN}` }).waitFor();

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
        const longest = await page.evaluate(
          (from) => Math.max(0, ...window.__longTasks.filter((task) => task.start >= from).map((task) => task.duration)),
          since
        );
        console.log(`${mode}: the longest task ${longest.toFixed(0)} ms`);
        assert.ok(longest <= 200, `a task held the main thread for ${longest.toFixed(0)} ms`);

        const consoleShown = await clickAndTime(page, tabs.getByRole('button', { name: 'Console' }), CONSOLE);
        console.log(`${mode}: the Console tab ${consoleShown.toFixed(0)} ms after its click`);
        assert.ok(consoleShown <= 500, `the Console tab showed ${consoleShown.toFixed(0)} ms after its click`);

        const { most } = requests;
        const asked = requests.names.size;
        console.log(`${mode}: at most ${most} avatar requests open, ${asked} players' avatars asked for`);
        assert.ok(most <= 32, `${most} avatar requests were open at once`);
        // Only rows on screen ask: two screens of rows, not the whole list.
        assert.ok(asked > 0 && asked <= 200, `${asked} players' avatars were asked for`);
        // Leaving the tab gives up what is still waiting.
        await until('no avatar request open', () => requests.open.size === 0, Date.now() + 5000);
        assert.deepEqual(browser.errors, []);
      },
      { viewport: VIEWPORT, timeout: STEP, report: () => hostLog(host) }
    ));
}
