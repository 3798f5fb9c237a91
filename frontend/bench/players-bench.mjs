// Players tab benchmark: how quick the tab stays with a public server's
// crowd, in headless Chromium against the real host and the stand-in game
// server. One server has 10,000 players known and 500 online, the reference
// server 20 known and 20 online; the avatar service answers 404 at once.
// For each, in turns, on a fresh page:
//
//   1. from the Players tab's click to the first frame showing a row;
//   2. the longest task of the page's main thread from then on, across
//      three refreshes of the lists and a scroll half-way down;
//   3. from the Console tab's click to the first frame showing the console.
//
// Each figure is printed as the crowd's median against the reference's,
// measured in the same run. Run with `npm run bench:players` after building
// the program (scripts/build release); HQ_E2E_BINARY and HQ_STANDIN_JAR
// choose another program and stand-in, as for the browser tests. Everything
// stays on loopback.

import { builtHost } from './built-host.mjs';

const { createStandinServer, hostApi, launchBrowser, startHost } = await builtHost('players');
const crowd = await import('../e2e/crowd.mjs');

const PAGES = [
  { what: 'crowd', known: 10_000, online: 500 },
  { what: 'reference', known: 20, online: 20 }
];
const RUNS = Number(process.env.HQ_BENCH_RUNS ?? 3);
const REFRESHES = 3;
const REFRESH_MS = 5000;
const LIMIT_MS = Number(process.env.HQ_BENCH_LIMIT_MS ?? 120_000);
const VIEWPORT = { width: 1280, height: 2400 };

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => `${Math.round(value)} ms`;
const ratio = (value, reference) => (reference > 0 ? `${(value / reference).toFixed(2)}x` : 'n/a');

/** One visit of the server page of `server`: the three figures. */
async function visit(browser, host, api, server) {
  const page = await browser.context.newPage();
  try {
    await page.setViewportSize(VIEWPORT);
    page.setDefaultTimeout(LIMIT_MS);
    await crowd.recordLongTasks(page);
    let answers = 0;
    page.on('response', (response) => {
      if (response.url().endsWith(`/api/servers/${server.id}/players`)) answers += 1;
    });
    await page.goto(`${host.url}/servers/${server.id}`);
    const tabs = page.getByRole('navigation', { name: 'Server sections' });
    await page.locator(crowd.CONSOLE).waitFor();
    const since = await page.evaluate(() => performance.now());
    const firstRows = await crowd.clickAndTime(page, tabs.getByRole('button', { name: 'Players' }), crowd.ONLINE_ROW, LIMIT_MS);
    await page.getByRole('heading', { name: `Offline — ${server.known}` }).waitFor();
    await crowd.until('the first refresh', () => answers >= 2, Date.now() + LIMIT_MS);
    await page.locator('.players').evaluate((list) => list.scrollBy(0, list.scrollHeight / 2));
    await crowd.until(`${REFRESHES} refreshes`, () => answers >= 1 + REFRESHES, Date.now() + LIMIT_MS);
    // Lets the last answer be drawn and its task be reported.
    await page.waitForTimeout(500);
    const longest = await crowd.longestTaskSince(page, since);
    const rows = await crowd.rowsDrawn(page);
    const consoleShown = await crowd.clickAndTime(page, tabs.getByRole('button', { name: 'Console' }), crowd.CONSOLE, LIMIT_MS);
    return { firstRows, longest, consoleShown, rows };
  } finally {
    await page.close();
  }
}

const avatars = await crowd.startAvatarService();
const host = await startHost({ env: { HOLLOWQUILL_AVATAR_URL: avatars.base } });
const browser = await launchBrowser();
let failed = false;
try {
  const api = hostApi(() => host.url);
  const servers = [];
  for (const page of PAGES) servers.push({ ...page, ...(await createStandinServer(api, `Players Bench ${page.what}`)) });
  await crowd.seedKnownPlayers(host, Object.fromEntries(servers.map((s) => [s.id, s.known])));
  for (const server of servers) {
    await crowd.fillServer(api, server.id, { known: server.known, online: server.online, deadline: Date.now() + LIMIT_MS });
  }
  console.log(`players bench: ${RUNS} runs, each about ${((REFRESHES + 1) * REFRESH_MS) / 1000} s a page`);

  const figures = new Map(servers.map((s) => [s.what, { firstRows: [], longest: [], consoleShown: [] }]));
  for (let run = 1; run <= RUNS; run++) {
    for (const server of servers) {
      const got = await visit(browser, host, api, server);
      const kept = figures.get(server.what);
      for (const name of ['firstRows', 'longest', 'consoleShown']) kept[name].push(got[name]);
      console.log(
        `  run ${run}, ${server.known} known and ${server.online} online: the first rows ${ms(got.firstRows)} after the click, ` +
          `the longest task ${ms(got.longest)}, the Console tab ${ms(got.consoleShown)} after its click (${got.rows} rows drawn)`
      );
    }
  }

  const [big, small] = servers.map((s) => figures.get(s.what));
  console.log(
    `players bench (headless Chromium, real host, stand-in server): ${servers[0].known} known and ${servers[0].online} online ` +
      `against ${servers[1].known} known and ${servers[1].online} online, medians of ${RUNS}`
  );
  for (const [name, label] of [
    ['firstRows', 'the first rows after the Players click'],
    ['longest', "the longest main-thread task (0 when none passed 50 ms)"],
    ['consoleShown', 'the Console tab after its click']
  ]) {
    const value = median(big[name]);
    let reference = median(small[name]);
    let against = ms(reference);
    // No task of the reference passed 50 ms, the least a long task takes.
    if (name === 'longest' && reference < 50) [reference, against] = [50, 'under 50 ms'];
    console.log(`${label}: ${ms(value)} against ${against}: ${ratio(value, reference)} (worst ${ms(Math.max(...big[name]))})`);
  }
  for (const server of servers) await api('POST', `/servers/${server.id}/stop`).catch(() => {});
} catch (error) {
  failed = true;
  console.error(`players bench: ${error.message}\n--- host log ---\n${host.log()}`);
} finally {
  await browser.close();
  await host.close();
  await avatars.close();
}
process.exit(failed ? 1 : 0);
