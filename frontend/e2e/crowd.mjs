// A public server's crowd for the players tab, shared by its browser test and
// its benchmark: an avatar service on loopback, known players written into
// the registry while the host is stopped, online players joined on the
// stand-in, and the page-side measurements (a click to the first frame that
// shows something, the page's long tasks, the rows drawn).

import { readFile, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { join } from 'node:path';

/**
 * The player-avatar service, answering each request as `mode` says: 'missing'
 * answers 404 at once, 'silent' never answers.
 */
export async function startAvatarService() {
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
export const knownName = (i) => (i < ODD_NAMES.length ? ODD_NAMES[i] : `Known_${i}`);

/** Polls `check` every 200 ms until it gives a truthy value; fails after `deadline`. */
export async function until(what, check, deadline) {
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

/**
 * Gives each server of `known` (id → number of players) that many known
 * players seen over months, written while the host is stopped.
 */
export async function seedKnownPlayers(host, known) {
  const registry = join(host.serversDir, 'registry.json');
  await host.restart(async () => {
    const records = JSON.parse(await readFile(registry, 'utf8'));
    const now = Date.now();
    for (const [id, count] of Object.entries(known)) {
      records[id].known_players = Array.from({ length: count }, (_, i) => ({
        name: knownName(i),
        last_seen: new Date(now - i * 97_000).toISOString()
      }));
    }
    await writeFile(registry, JSON.stringify(records));
  });
}

/** Starts the stand-in server `id` and joins `online` players to it, until the host lists them all. */
export async function fillServer(api, id, { known, online, deadline }) {
  await api('POST', `/servers/${id}/start`);
  const joins = Array.from({ length: online }, (_, i) => `standin join Online_${i}`);
  for (let i = 0; i < joins.length; i += 25) {
    await Promise.all(joins.slice(i, i + 25).map((command) => api('POST', `/servers/${id}/command`, { command })));
  }
  await until(
    `${online} players online`,
    async () => {
      const players = await api('GET', `/servers/${id}/players`);
      return players.online.length === online && players.offline.length === known;
    },
    deadline
  );
}

/** Before the page's first script: records every task longer than 50 ms the page runs. */
export const recordLongTasks = (page) =>
  page.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longTasks.push({ start: entry.startTime, duration: entry.duration });
    }).observe({ type: 'longtask', buffered: true });
  });

/** The longest task the page ran from `from` (its performance.now()), in ms; 0 when none was long. */
export const longestTaskSince = (page, from) =>
  page.evaluate(
    (from) => Math.max(0, ...window.__longTasks.filter((task) => task.start >= from).map((task) => task.duration)),
    from
  );

/**
 * Clicks `button` and gives the milliseconds from the click's event to the
 * first frame in which `selector` matches an element with a box, measured in
 * the page; fails after `limit` ms.
 */
export async function clickAndTime(page, button, selector, limit = 20_000) {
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

/** The player rows in the page now. */
export const rowsDrawn = (page) => page.locator('.players .row').count();

export const ONLINE_ROW = 'section[aria-label="Online players"] .row .name';
export const OFFLINE_ROW = 'section[aria-label="Offline players"] .row .name';
export const CONSOLE = '[role="log"]';
