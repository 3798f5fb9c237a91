// Console benchmark: how the dashboard's console keeps up with its socket, in
// headless Chromium against the real host and the stand-in game server.
//
//   1. A burst of 20,000 lines: how long after the last line reached a raw
//      console socket (a plain client beside the page) that line is on the
//      page's screen. Goal: within 2 s.
//   2. A tab click while a 5,000-line burst is being drawn: from the click's
//      input event to the frame that shows the chosen tab. Goal: within 200 ms.
//
// Run with `npm run bench:console` after building the program
// (scripts/build release); HQ_E2E_BINARY and HQ_STANDIN_JAR choose another
// program and stand-in, as for the browser tests. Everything stays on loopback.

import { randomBytes } from 'node:crypto';
import { connect } from 'node:net';

import { builtHost } from './built-host.mjs';

const { createStandinServer, hostApi, launchBrowser, startHost } = await builtHost('console');

const BIG_BURST = 20_000;
const CLICK_BURST = 5_000;
const RUNS = 3;
const LIMIT_MS = Number(process.env.HQ_BENCH_LIMIT_MS ?? 120_000);

/** A plain console socket client: records when each line arrives, sends commands. */
function rawConsole(baseUrl, serverId) {
  const url = new URL(baseUrl);
  return new Promise((done, fail) => {
    const socket = connect(Number(url.port), url.hostname);
    const key = randomBytes(16).toString('base64');
    let buffer = Buffer.alloc(0);
    let upgraded = false;
    const waiters = [];
    const client = {
      lines: 0,
      closed: false,
      /** Resolves with the arrival time (ms since the epoch) of the first line ending with `text`. */
      arrival(text) {
        return new Promise((r) => waiters.push({ text, r }));
      },
      send(text) {
        socket.write(frame(0x1, Buffer.from(text, 'utf8')));
      },
      close() {
        socket.destroy();
      }
    };
    socket.once('error', fail);
    socket.on('close', () => (client.closed = true));
    socket.on('connect', () =>
      socket.write(
        `GET /ws/console/${serverId} HTTP/1.1\r\nHost: ${url.host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
          `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`
      )
    );
    socket.on('data', (chunk) => {
      const now = Date.now();
      buffer = Buffer.concat([buffer, chunk]);
      if (!upgraded) {
        const end = buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buffer.subarray(0, end).toString('latin1');
        if (!head.startsWith('HTTP/1.1 101')) return fail(new Error(`console socket refused: ${head.split('\r\n')[0]}`));
        upgraded = true;
        buffer = buffer.subarray(end + 4);
        done(client);
      }
      for (;;) {
        if (buffer.length < 2) return;
        const opcode = buffer[0] & 0x0f;
        let length = buffer[1] & 0x7f;
        let offset = 2;
        if (length === 126) {
          if (buffer.length < 4) return;
          length = buffer.readUInt16BE(2);
          offset = 4;
        } else if (length === 127) {
          if (buffer.length < 10) return;
          length = Number(buffer.readBigUInt64BE(2));
          offset = 10;
        }
        if (buffer.length < offset + length) return;
        const payload = buffer.subarray(offset, offset + length);
        buffer = buffer.subarray(offset + length);
        if (opcode === 0x1) {
          client.lines++;
          const text = payload.toString('utf8');
          for (let i = waiters.length - 1; i >= 0; i--) {
            if (text.endsWith(waiters[i].text)) waiters.splice(i, 1)[0].r(now);
          }
        } else if (opcode === 0x9) {
          socket.write(frame(0xa, Buffer.from(payload)));
        }
      }
    });
  });
}

/** A client frame (always masked). */
function frame(opcode, payload) {
  const length = payload.length;
  const head = Buffer.alloc(length < 126 ? 6 : 8);
  head[0] = 0x80 | opcode;
  if (length < 126) head[1] = 0x80 | length;
  else {
    head[1] = 0x80 | 126;
    head.writeUInt16BE(length, 2);
  }
  const mask = randomBytes(4);
  mask.copy(head, head.length - 4);
  const masked = Buffer.from(payload);
  for (let i = 0; i < masked.length; i++) masked[i] ^= mask[i % 4];
  return Buffer.concat([head, masked]);
}

const withinLimit = (promise, what) =>
  Promise.race([
    promise,
    new Promise((_, fail) => setTimeout(() => fail(new Error(`${what}: not within ${LIMIT_MS / 1000} s`)), LIMIT_MS))
  ]);

/** In the page: resolves with the time (ms since the epoch) of the first frame whose log ends with `text` in view. */
function lastLineShown(page, text) {
  return page.evaluate(
    ([text, limit]) =>
      new Promise((done, fail) => {
        const started = Date.now();
        const check = () => {
          const log = document.querySelector('[role="log"]');
          const last = log?.querySelector('p:last-of-type');
          if (last && last.textContent.endsWith(text)) {
            const box = log.getBoundingClientRect();
            const line = last.getBoundingClientRect();
            if (line.top >= box.top && line.bottom <= box.bottom + 1) return done(Date.now());
          }
          if (Date.now() - started > limit) return fail(new Error(`"${text}" never shown`));
          requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }),
    [text, LIMIT_MS]
  );
}

/** In the page: from now on, the delay from a click's input event to the frame that shows `label` as the current tab. */
function armClickTimer(page, label) {
  return page.evaluate((label) => {
    window.__clickAnswer = new Promise((done) => {
      document.addEventListener(
        'click',
        (event) => {
          const clicked = event.timeStamp;
          const check = () => {
            const tab = [...document.querySelectorAll('nav.tabs button')].find((b) => b.textContent.trim() === label);
            if (tab?.getAttribute('aria-current') === 'page') return done(performance.now() - clicked);
            requestAnimationFrame(check);
          };
          requestAnimationFrame(check);
        },
        { capture: true, once: true }
      );
    });
  }, label);
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => `${Math.round(value)} ms`;

const host = await startHost();
const browser = await launchBrowser();
let failed = false;
try {
  const api = hostApi(() => host.url);
  const server = await createStandinServer(api, 'Console Bench');
  await api('POST', `/servers/${server.id}/start`);
  const page = await browser.context.newPage();
  // When a watched line reaches the page's own console socket.
  await page.addInitScript(() => {
    const Native = window.WebSocket;
    window.__arrivals = {};
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener('message', (event) => {
          const watched = window.__watched;
          if (watched && typeof event.data === 'string' && event.data.endsWith(watched)) window.__arrivals[watched] = Date.now();
        });
      }
    };
  });
  await page.setViewportSize({ width: 1280, height: 800 });
  page.setDefaultTimeout(LIMIT_MS);
  await page.goto(`${host.url}/servers/${server.id}`);
  await page.getByRole('log').getByText('For help, type').first().waitFor();
  const raw = await rawConsole(host.url, server.id);
  const tab = (name) => page.locator('nav.tabs').getByRole('button', { name, exact: true });

  // Waits until the page has drawn `text` and is idle again.
  async function settle(text) {
    const marker = `bench settled ${text}`;
    raw.send(`say ${marker}`);
    await page.getByRole('log').getByText(marker).waitFor();
  }
  await settle('start');

  const drawn = [];
  const received = [];
  for (let run = 1; run <= RUNS; run++) {
    const last = `flood line ${BIG_BURST} of ${BIG_BURST}`;
    const first = raw.arrival(`flood line 1 of ${BIG_BURST}`);
    const reached = raw.arrival(last);
    await page.evaluate((text) => (window.__watched = text), last);
    const shown = lastLineShown(page, last);
    shown.catch(() => {}); // reported where it is awaited
    raw.send(`standin flood ${BIG_BURST}`);
    try {
      const [start, end] = await withinLimit(Promise.all([first, reached]), `run ${run}: the raw socket`);
      received.push(end - start);
      const onScreen = await withinLimit(shown, `run ${run}: the last line on screen`);
      drawn.push(onScreen - end);
      const inPage = await page.evaluate((text) => window.__arrivals[text], last);
      console.log(
        `  run ${run}: ${BIG_BURST} lines reached the raw socket in ${ms(end - start)}; the last on screen ${ms(onScreen - end)} later ` +
          `(it reached the page's socket ${ms(inPage - end)} after the raw one)`
      );
    } catch (error) {
      failed = true;
      const got = received.length === run ? ` (the raw socket got the burst in ${ms(received[run - 1])})` : '';
      console.log(`  run ${run}: ${error.message.split("\n")[0]}${got}; the raw socket had ${raw.lines} lines${raw.closed ? ' and was closed' : ''}`);
      // A fresh page for the next measurement.
      await page.reload();
      await page.getByRole('log').waitFor();
      break;
    }
    await settle(`big ${run}`);
  }

  const clicks = [];
  const driven = [];
  for (let run = 1; run <= RUNS; run++) {
    await tab('Console').click();
    await page.getByRole('log').waitFor();
    await settle(`click ${run}`);
    const target = tab('Backups');
    const box = await target.boundingBox();
    await armClickTimer(page, 'Backups');
    // Clicked once the burst's first lines reach the page, while it is still arriving.
    const first = raw.arrival(`flood line 100 of ${CLICK_BURST}`);
    const end = raw.arrival(`flood line ${CLICK_BURST} of ${CLICK_BURST}`);
    raw.send(`standin flood ${CLICK_BURST}`);
    await withinLimit(first, `click run ${run}`);
    const sent = Date.now();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    const answered = await withinLimit(page.evaluate(() => window.__clickAnswer), `click run ${run}`);
    const seen = Date.now() - sent;
    await end;
    clicks.push(answered);
    driven.push(seen);
    console.log(
      `  run ${run}: the tab click during a ${CLICK_BURST}-line burst was answered in ${ms(answered)} ` +
        `(${ms(seen)} from sending the click to seeing the answer)`
    );
  }

  console.log('console bench (headless Chromium, real host, stand-in server)');
  if (drawn.length === RUNS) {
    console.log(
      `last of ${BIG_BURST} lines on screen after reaching the socket: median ${ms(median(drawn))}, worst ${ms(Math.max(...drawn))} ` +
        `(raw socket got the burst in ${ms(median(received))}; goal 2000 ms)`
    );
  }
  if (clicks.length === RUNS) {
    console.log(
      `tab click during a ${CLICK_BURST}-line burst, from its input event to the frame showing the tab: ` +
        `median ${ms(median(clicks))}, worst ${ms(Math.max(...clicks))} (goal 200 ms); ` +
        `from sending the click to seeing the answer: median ${ms(median(driven))}, worst ${ms(Math.max(...driven))}`
    );
  }
  raw.close();
  await api('POST', `/servers/${server.id}/stop`);
} catch (error) {
  failed = true;
  console.error(`console bench: ${error.message}\n--- host log ---\n${host.log()}`);
} finally {
  await browser.close();
  await host.close();
}
process.exit(failed ? 1 : 0);
