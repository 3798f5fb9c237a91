// The server page and its console in a real browser against the real host
// and stand-in game servers: following the path's server, a console that
// fills the window and follows its end, a start watched from its first line,
// a reload that keeps the recent lines, a restart that keeps the previous
// run's lines; and the create dialog's and the server card's answers to
// Escape and to a failed start.

import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { createStandinServer, hostApi, hostLog, launchBrowser, screenshot, startHost, usingRealHost, withPage } from './harness.mjs';

const STEP = 60_000;
const FIRST_START_LINE = '[ServerMain/INFO]: Environment: Environment[';
const realOnly = { timeout: 3 * STEP, skip: usingRealHost ? false : 'needs the real host and the stand-in server' };

let host;
let browser;

before(async () => {
  host = await startHost();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.close();
});

const onPage = (name, body, viewport) =>
  withPage(browser, name, body, { viewport, timeout: STEP, report: () => hostLog(host) });

const api = hostApi(() => host.url);
const createServer = (name, settings) => createStandinServer(api, name, settings);

const running = new Map();

/** A started server, shared by the tests that only need one that runs. */
async function runningServer(name) {
  if (!running.has(name)) {
    const server = await createServer(name);
    await api('POST', `/servers/${server.id}/start`);
    running.set(name, server);
  }
  return running.get(name);
}

/** Navigates inside the app, as a link on the page would (no reload). */
async function follow(page, path) {
  await page.evaluate((href) => {
    const link = document.createElement('a');
    link.href = href;
    link.textContent = 'in-app link';
    document.querySelector('main')?.appendChild(link);
    link.click();
    link.remove();
  }, path);
}

const commandField = (page) => page.getByPlaceholder('op Steve, say hello, tp Steve Alex…');

async function sendCommand(page, text) {
  await commandField(page).fill(text);
  await commandField(page).press('Enter');
}

test('moving from one server page to another follows the new server', realOnly, () =>
  onPage('page-follows-id', async (page) => {
    const a = await runningServer('Server A');
    const b = await runningServer('Server B');
    await page.goto(`${host.url}/servers/${a.id}`);
    await page.getByRole('heading', { name: 'Server A' }).waitFor();
    await page.getByRole('log').getByText('For help, type').first().waitFor();
    await page.evaluate(() => (window.__samePage = true));

    await follow(page, `/servers/${b.id}`);
    await page.getByRole('heading', { name: 'Server B' }).waitFor();
    assert.equal(await page.evaluate(() => window.__samePage), true, 'the page was loaded again');
    const marker = `to-b-${Date.now()}`;
    await page.getByRole('log').getByText('For help, type').first().waitFor();
    await sendCommand(page, `say ${marker}`);
    await page.getByRole('log').getByText(`[Server] ${marker}`).waitFor();

    // Server A never got it.
    await follow(page, `/servers/${a.id}`);
    await page.getByRole('heading', { name: 'Server A' }).waitFor();
    await page.getByRole('log').getByText('For help, type').first().waitFor();
    assert.equal(await page.getByRole('log').getByText(marker).count(), 0);
  }));

for (const viewport of [
  { width: 1280, height: 800 },
  { width: 1920, height: 1080 },
  { width: 390, height: 844 }
]) {
  test(`the console at ${viewport.width}×${viewport.height} keeps its command field in view and follows the end`, realOnly, () =>
    onPage(`console-${viewport.width}`, async (page) => {
      const server = await runningServer('Server A');
      await page.goto(`${host.url}/servers/${server.id}`);
      const ready = `ready-${viewport.width}`;
      await sendCommand(page, `say ${ready}`);
      await page.getByRole('log').getByText(`[Server] ${ready}`).waitFor();
      await sendCommand(page, 'standin flood 500');
      const last = page.getByRole('log').getByText('flood line 500 of 500').last();
      await last.waitFor();
      await page.waitForFunction(() => {
        const log = document.querySelector('[role="log"]');
        return log && log.scrollHeight - log.scrollTop - log.clientHeight < 40;
      });
      const log = await page.getByRole('log').evaluate((el) => ({
        scrolls: el.scrollHeight > el.clientHeight,
        box: el.getBoundingClientRect().toJSON()
      }));
      assert.ok(log.scrolls, 'the log scrolls inside itself');
      const field = await commandField(page).boundingBox();
      assert.ok(field && field.y >= 0 && field.y + field.height <= viewport.height, `command field at ${JSON.stringify(field)}`);
      const end = await last.boundingBox();
      assert.ok(end && end.y + end.height <= log.box.bottom + 1 && end.y >= log.box.top, 'the last line is in view');
      // The console takes the height the window has.
      assert.ok(log.box.bottom > viewport.height - 200, `log ends at ${log.box.bottom}`);
      await screenshot(page, `console-${viewport.width}x${viewport.height}`);
    }, viewport));
}

test('a start from the page shows the first start-up line, and a reload shows the recent lines', realOnly, () =>
  onPage('start-and-reload', async (page) => {
    const server = await createServer('Fresh Start');
    await page.goto(`${host.url}/servers/${server.id}`);
    const log = page.getByRole('log');
    await log.getByText('server is offline — start it to see logs').waitFor();
    // A command while the server is offline says that it was not sent.
    await sendCommand(page, 'list');
    await log.getByText('[hollowquill] command not sent: server is not running').waitFor();

    await page.getByRole('button', { name: 'Start', exact: true }).click();
    await log.getByText(FIRST_START_LINE).waitFor();
    await log.getByText('For help, type').first().waitFor();

    await page.reload();
    await log.getByText('For help, type').first().waitFor();
    assert.equal(await log.getByText(FIRST_START_LINE).count(), 1);
    assert.equal(await log.getByText('For help, type').count(), 1);
    await api('POST', `/servers/${server.id}/stop`);
  }));

test('a restart with the page open keeps the previous run’s last lines and adds the new run’s', realOnly, () =>
  onPage('restart-keeps-lines', async (page) => {
    const server = await createServer('Restarted');
    await api('POST', `/servers/${server.id}/start`);
    await page.goto(`${host.url}/servers/${server.id}`);
    const log = page.getByRole('log');
    await log.getByText('For help, type').first().waitFor();
    const marker = `before-restart-${Date.now()}`;
    await sendCommand(page, `say ${marker}`);
    await log.getByText(`[Server] ${marker}`).waitFor();

    await page.getByRole('button', { name: 'Restart', exact: true }).click();
    await log.getByText('For help, type').nth(1).waitFor();
    const after = `after-restart-${Date.now()}`;
    await sendCommand(page, `say ${after}`);
    await log.getByText(`[Server] ${after}`).waitFor();

    const shown = await log.locator('p').allTextContents();
    const where = (text) => shown.flatMap((line, at) => (line.includes(text) ? [at] : []));
    assert.equal(where(marker).length, 1, 'the previous run’s line once');
    const saved = where('All dimensions are saved');
    const started = where(FIRST_START_LINE);
    assert.equal(saved.length, 1, 'the previous run’s shutdown line once');
    assert.equal(started.length, 2, 'each run’s first start-up line once');
    assert.equal(where('For help, type').length, 2);
    assert.ok(started[0] < where(marker)[0] && where(marker)[0] < saved[0] && saved[0] < started[1], shown.join('\n'));
    assert.equal(where(after).length, 1);
    await api('POST', `/servers/${server.id}/stop`);
  }));

test('a failed start from a card shows the host’s sentence', realOnly, () =>
  onPage('card-start-fails', async (page) => {
    const server = await createServer('No Jar');
    await rm(join(host.serversDir, server.id, 'server.jar'));
    await page.goto(host.url);
    const card = page.locator('.server-card', { hasText: 'No Jar' });
    await card.getByRole('button', { name: 'Start', exact: true }).click();
    await page.getByRole('alert').getByText('server.jar is missing from the server folder').waitFor();
  }));

test('Escape on an open drop-down closes only the drop-down', { timeout: STEP }, () =>
  onPage('dropdown-escape', async (page) => {
    await page.goto(host.url);
    await page.getByRole('button', { name: 'Create server' }).first().click();
    const dialog = page.getByRole('dialog');
    await dialog.getByPlaceholder('My Survival World').fill('Kept');
    await dialog.locator('button[aria-haspopup="listbox"]').click();
    const list = dialog.getByRole('listbox');
    await list.waitFor();
    await page.keyboard.press('Escape');
    await list.waitFor({ state: 'detached' });
    assert.equal(await dialog.isVisible(), true);
    assert.equal(await dialog.getByPlaceholder('My Survival World').inputValue(), 'Kept');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  }));
