// The server page and its console in a real browser against the real host
// and stand-in game servers: following the path's server, a console that
// fills the window and follows its end, a start watched from its first line
// (the offline notice going with it), a reload that keeps the recent lines; a
// restart that keeps the previous run's lines; the create dialog's and the
// server card's answers to Escape and to a failed start, the create dialog's
// Java badge and its refused creations; a deletion the host refuses, from the
// page and from the card; and the crash dialog, with and without an emergency
// backup.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { promisify } from 'node:util';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { createStandinServer, hostApi, hostLog, launchBrowser, screenshot, screenshotAtEachSize, startHost, usingRealHost, VIEWPORTS, withPage } from './harness.mjs';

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

test('a start from the page shows the first start-up line in place of the offline notice, and a reload shows the recent lines', realOnly, () =>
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
    // The server runs: the notice is gone, what was said before it stays.
    assert.equal(await log.getByText('server is offline — start it to see logs').count(), 0);
    await log.getByText('[hollowquill] command not sent: server is not running').waitFor();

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

/**
 * Makes a server folder that nobody, root included, can move out of the way
 * until `undo()`: the immutable flag on the folder for root, a servers folder
 * without write permission for others. Null when this file system allows
 * neither.
 */
async function unmovable(folder) {
  const run = promisify(execFile);
  try {
    if (process.getuid?.() === 0) {
      await run('chattr', ['+i', folder]);
      return { undo: () => run('chattr', ['-i', folder]) };
    }
    const parent = dirname(folder);
    const mode = ((await stat(parent)).mode & 0o7777).toString(8);
    await run('chmod', ['0500', parent]);
    return { undo: () => run('chmod', [mode, parent]) };
  } catch {
    return null;
  }
}

test('a deletion the host refuses shows its sentence, on the page and on the card', realOnly, async (t) => {
  const server = await createServer('Kept Server');
  const lock = await unmovable(join(host.serversDir, server.id));
  if (!lock) return t.skip('no way to make a folder unmovable here');
  try {
    await onPage('delete-refused', async (page) => {
      const confirmDelete = async () => {
        const dialog = page.getByRole('alertdialog');
        await dialog.getByText('Delete "\u2066Kept Server\u2069"? This removes its world and backups.').waitFor();
        const answered = page.waitForResponse((r) => r.request().method() === 'DELETE');
        await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
        assert.equal((await answered).status(), 400);
      };
      const refusal = page.getByRole('alert').getByText('could not delete the server: its folder');

      await page.goto(`${host.url}/servers/${server.id}`);
      await page.getByRole('button', { name: 'Delete server' }).click();
      await confirmDelete();
      await refusal.waitFor();
      assert.equal(new URL(page.url()).pathname, `/servers/${server.id}`);
      await page.getByRole('heading', { name: 'Kept Server' }).waitFor();

      await page.getByRole('button', { name: 'Dismiss' }).click();
      await refusal.waitFor({ state: 'detached' });
      await page.goto(host.url);
      const card = page.locator('.server-card', { hasText: 'Kept Server' });
      await card.click({ button: 'right' });
      await page.getByRole('menu').getByRole('menuitem', { name: 'Delete' }).click();
      await confirmDelete();
      await refusal.waitFor();
      await card.waitFor();
    });
    assert.ok(await api('GET', `/servers/${server.id}`), 'the server is kept');
  } finally {
    await lock.undo();
  }
  await api('DELETE', `/servers/${server.id}`);
});

async function until(what, check, deadline = Date.now() + STEP) {
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

/** Starts a server, waits for it to run, then for `ready()`, and makes it crash with the code. */
async function crashServer(server, code, ready = async () => {}) {
  await api('POST', `/servers/${server.id}/start`);
  await until('the server to run', async () => (await api('GET', `/servers/${server.id}`)).status === 'online');
  await ready();
  await api('POST', `/servers/${server.id}/command`, { command: `standin crash ${code}` });
}

test('a crash with world data shows the dialog with its emergency backup, which restores', realOnly, () =>
  onPage('crash-dialog', async (page) => {
    const server = await createServer('Crashing World', { crash_diagnostics_enabled: true, backup_enabled: true });
    const level = join(host.serversDir, server.id, 'world', 'level.dat');
    await mkdir(join(level, '..'), { recursive: true });
    await writeFile(level, 'the world at the start');
    await page.goto(host.url);
    await page.locator('.server-card', { hasText: 'Crashing World' }).waitFor();
    // The start's backup first, so that the crash's archive is an emergency one.
    await crashServer(server, 3, async () => {
      await until('the start’s backup', async () => (await api('GET', `/servers/${server.id}/backups`)).length > 0);
      // Another length than the start's text: a backup tells a change by the
      // file's size and its modification time in whole seconds.
      await writeFile(level, 'the world as it stood at the crash');
    });

    const dialog = page.getByRole('alertdialog', { name: 'Server Crashed' });
    await dialog.waitFor();
    await dialog.getByText('Crashing World').waitFor();
    await dialog.getByText('Exit code: 3').waitFor();
    const saved = dialog.getByText('Emergency backup saved:');
    await saved.waitFor();
    const archive = (await saved.locator('.mono').innerText()).trim();
    assert.ok(archive.length > 0);
    assert.equal(await dialog.getByText('No emergency backup could be taken', { exact: false }).count(), 0);

    await dialog.getByRole('button', { name: 'View detailed log' }).click();
    await dialog.locator('pre').getByText('Simulated crash', { exact: false }).waitFor();
    await dialog.getByRole('button', { name: 'Hide detailed log' }).waitFor();
    await screenshotAtEachSize(page, 'crash-dialog');
    await page.setViewportSize(VIEWPORTS[0]);

    await writeFile(level, 'damaged after the crash');
    const restored = page.waitForResponse((r) => r.url().endsWith('/backups/restore-emergency'));
    await dialog.getByRole('button', { name: 'Restore Emergency Snapshot' }).click();
    const answer = await restored;
    assert.equal(answer.status(), 200, await answer.text());
    await page.getByRole('status').getByText('Emergency snapshot restored.').waitFor();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await readFile(level, 'utf8'), 'the world as it stood at the crash');
  }));

test('a crash without world data says no backup was taken, and Open Console goes to the server', realOnly, () =>
  onPage('crash-dialog-no-backup', async (page) => {
    const server = await createServer('Crashing Empty', { crash_diagnostics_enabled: true });
    await page.goto(host.url);
    await page.locator('.server-card', { hasText: 'Crashing Empty' }).waitFor();
    await crashServer(server, 1);

    const dialog = page.getByRole('alertdialog', { name: 'Server Crashed' });
    await dialog.getByText('Crashing Empty').waitFor();
    await dialog.getByText('No emergency backup could be taken (no world data found yet).').waitFor();
    await dialog.getByText('Exit code: 1').waitFor();
    assert.equal(await dialog.getByRole('button', { name: 'Restore Emergency Snapshot' }).count(), 0);
    await dialog.getByRole('button', { name: 'Auto-Restart' }).waitFor();
    await screenshotAtEachSize(page, 'crash-dialog-no-backup');
    await page.setViewportSize(VIEWPORTS[0]);

    await dialog.getByRole('button', { name: 'Open Console' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('heading', { name: 'Crashing Empty' }).waitFor();
    assert.equal(new URL(page.url()).pathname, `/servers/${server.id}`);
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

/** The create dialog, opened from the list, with a name and the version `version`. */
async function openCreateDialog(page, name, version) {
  await page.goto(host.url);
  await page.getByRole('button', { name: 'Create server' }).first().click();
  const dialog = page.getByRole('dialog');
  await dialog.getByPlaceholder('My Survival World').fill(name);
  const versions = dialog.getByRole('button', { name: 'Version' });
  await versions.filter({ hasText: /\d/ }).waitFor();
  if ((await versions.innerText()).trim() !== version) {
    await versions.click();
    await dialog.getByRole('listbox').getByRole('button', { name: version, exact: true }).click();
  }
  return dialog;
}

test('the create dialog’s Java badge names the Java the version needs', realOnly, () =>
  onPage('create-java-badge', async (page) => {
    // A server of 1.21.1 has been made, so its Java is there; no version of
    // Java 17 was ever needed on this host.
    await runningServer('Server A');
    const dialog = await openCreateDialog(page, 'Badge', '1.21.1');
    const badge = dialog.locator('.badge.java');
    await badge.getByText('Needs Java 21 — installed', { exact: true }).waitFor();
    assert.equal(await badge.evaluate((el) => el.classList.contains('ok')), true);
    await screenshot(page, 'create-dialog-java-badge');

    await dialog.getByRole('button', { name: 'Version' }).click();
    await dialog.getByRole('listbox').getByRole('button', { name: '1.20.4', exact: true }).click();
    await badge.getByText('Needs Java 17 — installed automatically on create', { exact: true }).waitFor();
    assert.equal(await badge.count(), 1);
  }));

/** True when the element is the one a person sees at its own place in the window. */
const inView = (locator) =>
  locator.evaluate((el) => {
    const box = el.getBoundingClientRect();
    const x = box.left + Math.min(box.width / 2, 20);
    const y = box.top + box.height / 2;
    const seen = document.elementFromPoint(x, y);
    return box.bottom <= window.innerHeight && box.top >= 0 && (seen === el || el.contains(seen));
  });

test('a refused creation shows the host’s sentence in view beside the button', realOnly, () =>
  onPage('create-refused', async (page) => {
    await page.setViewportSize({ width: 1280, height: 800 });
    // The GeyserMC service answers 404 with a JSON error of its own.
    let dialog = await openCreateDialog(page, 'Crossplay', '1.21.1');
    await dialog.getByRole('button', { name: 'Java + GeyserMC', exact: true }).click();
    await dialog.getByRole('button', { name: 'Fabric', exact: true }).click();
    await dialog.getByText(/^Port \d+ Available$/).waitFor();
    await dialog.getByRole('button', { name: 'Create server' }).click();
    const geyser = dialog
      .getByRole('alert')
      .getByText('the GeyserMC download service answered in a form Hollowquill does not know (missing field `versions`)', {
        exact: true
      });
    await geyser.waitFor({ timeout: 2 * STEP });
    assert.equal(await inView(geyser), true, 'the sentence is out of sight');
    await screenshot(page, 'create-dialog-geyser-refused');
    await dialog.getByRole('button', { name: 'Cancel' }).click();

    // Paper has no builds for the version: nothing claims it resolves on create.
    dialog = await openCreateDialog(page, 'Paper', '1.21.1');
    await dialog.getByRole('button', { name: 'Paper', exact: true }).click();
    const resolved = dialog.getByText('Compatible with 1.21.1 — resolved automatically on create.');
    await resolved.waitFor();
    await dialog.getByText(/^Port \d+ Available$/).waitFor();
    await dialog.getByRole('button', { name: 'Create server' }).click();
    const paper = dialog.getByRole('alert').getByText('paper has no builds for that version', { exact: true });
    await paper.waitFor({ timeout: 2 * STEP });
    assert.equal(await inView(paper), true, 'the sentence is out of sight');
    assert.equal(await resolved.count(), 0);
    // Another version may resolve again.
    await dialog.getByRole('button', { name: 'Version' }).click();
    await dialog.getByRole('listbox').getByRole('button', { name: '1.20.4', exact: true }).click();
    await dialog.getByText('Compatible with 1.20.4 — resolved automatically on create.').waitFor();
    assert.deepEqual(
      (await api('GET', '/servers')).map((s) => s.config.name).filter((n) => n === 'Crossplay' || n === 'Paper'),
      []
    );
  }));
