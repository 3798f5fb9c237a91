// The server page's players and backups tabs in a real browser against the
// real host and the stand-in game server: players who join appear online and
// the tab's actions reach the server's console; a name the server's files
// list twice is shown once in each list; a world damaged on disk comes
// back from a backup restored in the tab; the backups a stop and a start
// take appear in the open tab. Screenshots of both tabs are kept.

import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { createStandinServer, hostApi, hostLog, launchBrowser, screenshot, screenshotAtEachSize, startHost, usingRealHost, VIEWPORTS, withPage } from './harness.mjs';

const STEP = 60_000;
const realOnly = { timeout: 4 * STEP, skip: usingRealHost ? false : 'needs the real host and the stand-in server' };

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

const onPage = (name, body) =>
  withPage(browser, name, body, { viewport: VIEWPORTS[0], timeout: STEP, report: () => hostLog(host) });

const api = hostApi(() => host.url);
const createServer = (name, settings) => createStandinServer(api, name, settings);

async function until(what, check, deadline = Date.now() + STEP) {
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const serverLog = (server) => readFile(join(host.serversDir, server.id, 'logs', 'latest.log'), 'utf8').catch(() => '');

/** Waits until the stand-in's log shows a line containing the text. */
const consoleShows = (server, text) => until(`"${text}" on the console`, async () => (await serverLog(server)).includes(text));

/** Screenshots at both sizes; on the phone also with the tab's end scrolled into view. */
async function shootBoth(page, name, end) {
  await screenshotAtEachSize(page, name);
  await end.scrollIntoViewIfNeeded();
  const box = await end.boundingBox();
  assert.ok(box && box.y >= 0 && box.y + box.height <= VIEWPORTS[1].height, `the tab's end at ${JSON.stringify(box)}`);
  await screenshot(page, `${name}-${VIEWPORTS[1].width}x${VIEWPORTS[1].height}-end`);
  await page.evaluate(() => document.querySelector('main')?.scrollTo(0, 0));
  await page.setViewportSize(VIEWPORTS[0]);
}

test('players who join appear online, and the tab’s actions reach the server', realOnly, () =>
  onPage('players-tab', async (page) => {
    const server = await createServer('Player Test', { private_mode: true });
    await api('POST', `/servers/${server.id}/start`);
    await api('POST', `/servers/${server.id}/command`, { command: 'standin join Steve' });
    await api('POST', `/servers/${server.id}/command`, { command: 'standin refuse Alex' });

    await page.goto(`${host.url}/servers/${server.id}?tab=players`);
    const online = page.getByRole('region', { name: 'Online players' });
    await online.getByRole('heading', { name: 'Online — 1' }).waitFor();
    const steve = online.locator('.row', { hasText: 'Steve' });
    await steve.waitFor();
    assert.equal(await page.locator('.players img').count(), 0, 'no avatar image without an avatar service');
    await shootBoth(page, 'players-tab', page.getByText('Nobody is banned.'));

    await steve.getByRole('button', { name: 'Grant OP' }).click();
    await consoleShows(server, 'Made Steve a server operator');

    await steve.getByRole('button', { name: 'Ban' }).click();
    await consoleShows(server, 'Banned Steve: Banned by an operator.');

    // A name the server would refuse is caught before sending and kept to fix.
    const field = page.getByPlaceholder('Player name');
    await field.fill('Steve;op Eve');
    await field.press('Enter');
    await page.getByRole('alert').getByText('a Java player name is 1 to 16 letters, digits or underscores').waitFor();
    assert.equal(await field.inputValue(), 'Steve;op Eve');

    await field.fill('  Steve  ');
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await consoleShows(server, 'Added Steve to the whitelist');
    assert.equal(await field.inputValue(), '');
    assert.ok(!(await serverLog(server)).includes('op Eve'), 'the refused name reached the server');

    // A join request is accepted onto the whitelist.
    const requests = page.getByRole('region', { name: 'Join requests' });
    await requests.getByRole('heading', { name: 'Join Requests — 1' }).waitFor();
    await requests.locator('.row', { hasText: 'Alex' }).getByRole('button', { name: 'Accept' }).click();
    await consoleShows(server, 'Added Alex to the whitelist');
    await requests.waitFor({ state: 'detached' });

    await api('POST', `/servers/${server.id}/stop`);
  }));

test('a name the server’s files list twice shows once in each list, and every list is right', realOnly, () =>
  onPage('players-tab-twice', async (page) => {
    const server = await createServer('Twice Test');
    await api('POST', `/servers/${server.id}/start`);
    await api('POST', `/servers/${server.id}/command`, { command: 'standin join Steve' });
    await api('POST', `/servers/${server.id}/command`, { command: 'standin leave Steve' });
    await until('Steve known', async () =>
      (await api('GET', `/servers/${server.id}/players`)).offline.some((p) => p.name === 'Steve')
    );
    // One name under two UUIDs, as a change of online mode leaves it.
    const entry = (uuid, name) => ({ uuid, name });
    const folder = join(host.serversDir, server.id);
    const steveOnline = entry('8667ba71-b85a-4004-af54-457a9734eed7', 'Steve');
    const steveOffline = entry('5627dd98-e6be-3c21-b8a8-e92344183641', 'Steve');
    await writeFile(join(folder, 'whitelist.json'), JSON.stringify([steveOnline, entry('6ab43178-89fd-4905-a6a5-9a0a3f6e0bd8', 'Alex'), steveOffline]));
    await writeFile(join(folder, 'ops.json'), JSON.stringify([{ ...steveOnline, level: 4 }, { ...steveOffline, level: 4 }]));
    const ban = (e) => ({ ...e, created: '2026-01-01 00:00:00 +0000', source: 'Server', expires: 'forever', reason: 'Banned' });
    await writeFile(join(folder, 'banned-players.json'), JSON.stringify([ban(entry('0b9e8f4c-1a53-4e0e-9d59-4f1c1c2b7a11', 'Griefer')), ban(entry('2f1d0a3e-8d4b-3c5a-a1b2-c3d4e5f60718', 'Griefer'))]));

    await page.goto(`${host.url}/servers/${server.id}?tab=players`);
    // The names a list shows: its rows' names or its chips' texts.
    const names = (region) =>
      page
        .getByRole('region', { name: region })
        .locator('.name, .chip')
        .evaluateAll((shown) => shown.map((element) => element.firstChild.textContent.trim()));
    await page.getByRole('region', { name: 'Offline players' }).getByRole('heading', { name: 'Offline — 1' }).waitFor();
    await page.getByRole('region', { name: 'Online players' }).getByText('No players connected right now.').waitFor();
    assert.deepEqual(await names('Offline players'), ['Steve']);
    assert.deepEqual(await names('Whitelist'), ['Steve', 'Alex']);
    assert.deepEqual(await names('Banned players'), ['Griefer']);
    assert.equal(await page.getByText('Whitelist is empty (or disabled).').count(), 0);
    assert.equal(await page.getByText('Nobody is banned.').count(), 0);
    // Steve is an operator once: one badge, one revoke.
    const steve = page.getByRole('region', { name: 'Offline players' }).locator('.row', { hasText: 'Steve' });
    assert.equal(await steve.getByRole('button', { name: 'Revoke OP' }).count(), 1);
    assert.deepEqual(browser.errors, []);

    await api('POST', `/servers/${server.id}/stop`);
  }));

test('a world damaged on disk comes back from a backup restored in the tab', realOnly, () =>
  onPage('backups-tab', async (page) => {
    const server = await createServer('Backup Test', { backup_enabled: true });
    const world = join(host.serversDir, server.id, 'world');
    await mkdir(world, { recursive: true });
    await writeFile(join(world, 'level.dat'), 'the world as it was');
    await api('POST', `/servers/${server.id}/start`);
    await until('a backup', async () => (await api('GET', `/servers/${server.id}/backups`)).length > 0);

    // While the server runs, a restore is refused without asking.
    await page.goto(`${host.url}/servers/${server.id}?tab=backups`);
    await page.getByRole('button', { name: 'Restore to here' }).first().click();
    await page.getByRole('alert').getByText('Stop the server before restoring a backup.').waitFor();
    assert.equal(await page.getByRole('alertdialog').count(), 0);

    await api('POST', `/servers/${server.id}/stop`);
    await writeFile(join(world, 'level.dat'), 'garbage');
    await writeFile(join(world, 'stray.dat'), 'not in any backup');

    await page.reload();
    await page.getByText('Incremental snapshots are taken automatically every 5 minute(s) while running').waitFor();
    const newest = page.getByRole('list', { name: 'Backups' }).getByRole('listitem').first();
    await newest.waitFor();
    await shootBoth(page, 'backups-tab', newest.getByRole('button', { name: 'Restore to here' }));

    await newest.getByRole('button', { name: 'Restore to here' }).click();
    const dialog = page.getByRole('alertdialog');
    await dialog.getByText('Restore backup').waitFor();
    await dialog.getByText('The current world is moved aside, not deleted.', { exact: false }).waitFor();
    await dialog.getByRole('button', { name: 'Restore', exact: true }).click();
    await page.getByRole('status').getByText('Restore complete.').waitFor();
    assert.equal(await readFile(join(world, 'level.dat'), 'utf8'), 'the world as it was');
    await assert.rejects(readFile(join(world, 'stray.dat')), { code: 'ENOENT' });
  }));

test('the backups a stop and a start take appear in the open tab', realOnly, () =>
  onPage('backups-tab-follows', async (page) => {
    const server = await createServer('Backups Follow', { backup_enabled: true });
    const level = join(host.serversDir, server.id, 'world', 'level.dat');
    await mkdir(join(level, '..'), { recursive: true });
    await writeFile(level, 'the first world');
    await api('POST', `/servers/${server.id}/start`);
    await until('the start’s backup', async () => (await api('GET', `/servers/${server.id}/backups`)).length === 1);

    await page.goto(`${host.url}/servers/${server.id}?tab=backups`);
    const points = page.getByRole('list', { name: 'Backups' }).getByRole('listitem');
    await points.first().waitFor();
    assert.equal(await points.count(), 1);
    await page.evaluate(() => (window.__samePage = true));

    // A backup tells a change by the size and the whole second of the
    // modification time: each change has a length of its own.
    await writeFile(level, 'the world before the stop');
    await api('POST', `/servers/${server.id}/stop`);
    await writeFile(level, 'the world changed while it was stopped');
    await api('POST', `/servers/${server.id}/start`);
    const listed = await until('the stop’s and the start’s backups', async () => {
      const backups = await api('GET', `/servers/${server.id}/backups`);
      return backups.length === 3 && backups;
    });

    // The tab shows them as the host lists them, newest first, without a reload.
    await page.waitForFunction((count) => document.querySelectorAll('[aria-label="Backups"] li').length === count, 3);
    assert.equal(await page.evaluate(() => window.__samePage), true, 'the page was loaded again');
    assert.deepEqual(
      await points.locator('.kind').allTextContents(),
      listed.toReversed().map((b) => ({ base: 'Base', delta: 'Delta', emergency: 'Emergency' })[b.kind])
    );
    await api('POST', `/servers/${server.id}/stop`);
  }));
