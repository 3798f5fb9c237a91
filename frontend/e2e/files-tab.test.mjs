// The server page's files tab in a real browser against the real host: the
// breadcrumb walks into folders and back; a 20 MiB upload shows its progress,
// is listed, downloads byte for byte and is deleted, and no row offers to
// switch a file off; a cancelled upload leaves nothing behind; a file manager
// that cannot open anything is told as an error. A folder of 5,000 player
// files opens with the page drawing all along, and the keyboard walks through
// its rows. Names a plugin wrote in ISO-8859-1 (not UTF-8) read apart and
// each row deletes its own file; folders of such names are entered, uploaded
// into and walked back along the breadcrumb. Screenshots of the tab are kept.

import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { chmod, mkdir, mkdtemp, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { openFolder, recordFrames, writePlayerFiles } from './big-folder.mjs';
import { createStandinServer, hostApi, hostLog, launchBrowser, screenshot, screenshotAtEachSize, startHost, usingRealHost, VIEWPORTS, withPage } from './harness.mjs';

const STEP = 60_000;
const realOnly = { timeout: 4 * STEP, skip: usingRealHost ? false : 'needs the real host and the stand-in server' };
const MIB = 1024 * 1024;
// A world's playerdata on a server that 5,000 players have joined.
const PLAYERS = 5000;
// What a user calls a frozen page, on a busy machine too; how quickly the
// folder opens is measured by bench/files-bench.mjs.
const HELD_FRAME_MS = 1000;
// Only a few screens of rows are drawn at any time.
const MOST_ROWS = 200;

// Names as a plugin writes them in ISO-8859-1: M\xfcller.yml and M\xe4ller.yml
// beside normal.yml, and the folders D\xe9p\xf4t/Stra\xdfe/\xc9tage.
const latin1 = (text) => Buffer.from(text, 'latin1');
const LATIN_1_FILES = [latin1('M\xfcller.yml'), latin1('M\xe4ller.yml'), latin1('normal.yml')];
const DEPOT_FOLDERS = [latin1('D\xe9p\xf4t'), latin1('Stra\xdfe'), latin1('\xc9tage')];
// How the dashboard shows those names: each byte that is not UTF-8 written out.
const LATIN_1_SHOWN = ['M\\xFCller.yml', 'M\\xE4ller.yml', 'normal.yml'];
const DEPOT_SHOWN = ['D\\xE9p\\xF4t', 'Stra\\xDFe', '\\xC9tage'];

let host;
let browser;
let server;
let folder;
// The file manager's stand-in: it fails as xdg-open does on a machine with
// no program for folders.
let openerDir;

const api = hostApi(() => host.url);

before(async () => {
  openerDir = await mkdtemp(join(tmpdir(), 'hq-e2e-opener-'));
  const opener = join(openerDir, 'failing-opener');
  await writeFile(opener, `#!/bin/sh\necho "xdg-open: no method available for opening '$1'" >&2\nexit 3\n`);
  await chmod(opener, 0o755);
  // No session bus, so a file is shown by opening its folder with the opener.
  host = await startHost({ env: { HOLLOWQUILL_OPENER: opener, DBUS_SESSION_BUS_ADDRESS: '', XDG_RUNTIME_DIR: openerDir } });
  browser = await launchBrowser();
  if (!usingRealHost) return;
  server = await createStandinServer(api, 'Files Test');
  folder = join(host.serversDir, server.id);
  await mkdir(join(folder, 'world', 'region'), { recursive: true });
  await writeFile(join(folder, 'world', 'region', 'r.0.0.mca'), randomBytes(3000));
  await writePlayerFiles(join(folder, 'world', 'playerdata'), PLAYERS);
  await mkdir(bytesPath('latin-1'));
  for (const name of LATIN_1_FILES) await writeFile(bytesPath('latin-1', name), `the bytes of ${name.toString('hex')}`);
  await mkdir(bytesPath(...DEPOT_FOLDERS), { recursive: true });
});

after(async () => {
  await browser?.close();
  await host?.close();
  if (openerDir) await rm(openerDir, { recursive: true, force: true });
});

async function until(what, check, deadline = Date.now() + STEP) {
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** The files tab of the test server, with uploads slowed to `bytesPerSecond`. */
function onFilesTab(name, bytesPerSecond, body) {
  return withPage(
    browser,
    name,
    async (page) => {
      // Loopback is too fast to watch a bar move.
      const cdp = await browser.context.newCDPSession(page);
      await cdp.send('Network.enable');
      await cdp.send('Network.emulateNetworkConditions', {
        offline: false,
        latency: 0,
        downloadThroughput: -1,
        uploadThroughput: bytesPerSecond
      });
      await page.goto(`${host.url}/servers/${server.id}?tab=files`);
      await body(page, page.getByRole('region', { name: 'Files' }));
    },
    { viewport: VIEWPORTS[0], timeout: STEP, report: () => hostLog(host) }
  );
}

const row = (tab, name) => tab.getByRole('row').filter({ has: tab.page().getByRole('button', { name, exact: true }) });
const crumbs = (tab) => tab.getByRole('navigation', { name: 'Folder' }).getByRole('button').allInnerTexts();
const onDisk = async (...names) => readdir(join(folder, ...names));
/** The path in the server folder made of these names, as bytes. */
const bytesPath = (...names) => Buffer.concat([Buffer.from(folder), ...names.flatMap((name) => [Buffer.from('/'), Buffer.from(name)])]);
/** The names in a folder of the server folder, as bytes, sorted. */
const bytesOnDisk = async (...names) => (await readdir(bytesPath(...names), { encoding: 'buffer' })).sort(Buffer.compare);
const shownLabels = (tab) => tab.locator('.label-text').allInnerTexts();

/** Chooses a file through the Upload button's chooser. */
async function choose(page, name, buffer) {
  const chooser = page.waitForEvent('filechooser');
  await page.getByRole('button', { name: 'Upload' }).click();
  await (await chooser).setFiles({ name, mimeType: 'application/octet-stream', buffer });
}

/** Waits until the upload's bar stands strictly between empty and full. */
const seenMidway = (page, name) =>
  page.waitForFunction(
    (label) => {
      const bar = document.querySelector(`progress[aria-label="Upload of \u2066${label}\u2069"]`);
      return bar !== null && bar.value > 0 && bar.value < 100;
    },
    name,
    { polling: 50 }
  );

test('the breadcrumb walks into world/region and back', realOnly, () =>
  onFilesTab('files-tab-breadcrumb', -1, async (page, tab) => {
    await row(tab, 'world').click();
    await row(tab, 'region').getByRole('button', { name: 'region' }).click();
    await row(tab, 'r.0.0.mca').waitFor();
    assert.deepEqual(await crumbs(tab), ['Server root', 'world', 'region']);
    assert.equal(await row(tab, 'r.0.0.mca').getByRole('cell').nth(1).innerText(), '2.9 KB');

    await tab.getByRole('navigation', { name: 'Folder' }).getByRole('button', { name: 'world' }).click();
    await row(tab, 'region').waitFor();
    assert.deepEqual(await crumbs(tab), ['Server root', 'world']);
  }));

test('a 20 MiB upload shows its progress, downloads byte for byte and is deleted; no row offers to disable a file', realOnly, () =>
  onFilesTab('files-tab-upload', 8 * MIB, async (page, tab) => {
    const content = randomBytes(20 * MIB);
    const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
    await row(tab, 'world').waitFor();

    await choose(page, 'big.bin', content);
    await seenMidway(page, 'big.bin');
    await screenshot(page, 'files-tab-uploading-1280x800');
    await tab.getByText('Uploading…').waitFor();
    await tab.getByRole('listitem', { name: 'big.bin' }).waitFor({ state: 'detached' });
    const big = row(tab, 'big.bin');
    await big.waitFor();
    assert.equal(await big.getByRole('cell').nth(1).innerText(), '20.0 MB');

    await screenshotAtEachSize(page, 'files-tab');
    await page.setViewportSize(VIEWPORTS[0]);

    // Opening a file opens its download address in a new tab; what that
    // address serves is the upload, byte for byte.
    await page.evaluate(() => {
      window.open = (url, target) => {
        window.opened = { url: String(url), target };
        return null;
      };
    });
    await big.click();
    const opened = await (await page.waitForFunction(() => window.opened)).jsonValue();
    assert.equal(opened.target, '_blank');
    assert.equal(opened.url, `${host.url}/api/servers/${server.id}/files/download?id=big.bin`);
    const answer = await fetch(opened.url);
    assert.equal(answer.status, 200);
    assert.match(answer.headers.get('content-disposition') ?? '', /big\.bin/);
    assert.equal(sha(Buffer.from(await answer.arrayBuffer())), sha(content));

    // No row renames a file to switch it off: that is the content tab's switch.
    assert.equal(await tab.getByRole('button', { name: /^(Enable|Disable)$/ }).count(), 0);
    assert.ok((await tab.getByRole('row').count()) > 1, 'the root lists more than the upload');

    await big.getByRole('button', { name: 'Delete' }).click();
    const dialog = page.getByRole('alertdialog');
    await dialog.getByText('Delete file').waitFor();
    await dialog.getByText('Delete "\u2066big.bin\u2069"? This can\'t be undone.').waitFor();
    await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
    await big.waitFor({ state: 'detached' });
    assert.ok(!(await onDisk()).some((name) => name.startsWith('big.bin')));
  }));

test('a cancelled upload leaves no file', realOnly, () =>
  onFilesTab('files-tab-cancel', 2 * MIB, async (page, tab) => {
    await row(tab, 'world').click();
    await row(tab, 'region').waitFor();
    await choose(page, 'cancelled.bin', randomBytes(20 * MIB));
    await seenMidway(page, 'cancelled.bin');
    // The host is writing the part somewhere in the folder by now.
    await until('the partial file', async () => (await onDisk('world')).some((name) => name.startsWith('.hollowquill~upload~')));

    await tab.getByRole('listitem', { name: 'cancelled.bin' }).getByRole('button', { name: 'Cancel' }).click();
    await tab.getByRole('listitem', { name: 'cancelled.bin' }).waitFor({ state: 'detached' });
    await until('the partial file to go', async () => {
      const names = await onDisk('world');
      return !names.some((name) => name.startsWith('.hollowquill~upload~') || name.startsWith('cancelled.bin'));
    });
    assert.equal(await page.getByRole('alert').count(), 0, 'a cancel is no failure');
    await page.reload();
    await row(tab, 'world').click();
    await row(tab, 'region').waitFor();
    assert.equal(await row(tab, 'cancelled.bin').count(), 0);
  }));

test('a folder of 5,000 files shows its first rows with no frame held back, and Tab walks through its rows', realOnly, () =>
  withPage(
    browser,
    'files-tab-big-folder',
    async (page) => {
      await recordFrames(page);
      await page.goto(`${host.url}/servers/${server.id}?tab=files`);
      const tab = page.getByRole('region', { name: 'Files' });
      await row(tab, 'world').click();
      await row(tab, 'playerdata').waitFor();
      const listed = (await api('GET', `/servers/${server.id}/files?path=world%2Fplayerdata`)).map((entry) => entry.name);
      assert.equal(listed.length, PLAYERS);

      const opened = await openFolder(page, row(tab, 'playerdata').getByRole('button', { name: 'playerdata', exact: true }), listed[0]);
      assert.ok(opened.heldFrame < HELD_FRAME_MS, `a frame was held back ${Math.round(opened.heldFrame)} ms (${JSON.stringify(opened)})`);
      assert.ok(opened.rows < MOST_ROWS, `${opened.rows} rows are drawn`);
      await screenshot(page, 'files-tab-big-folder-1280x800');

      // Three stops a row (the name, Show file, Delete), row after row in the host's order.
      const focusedRow = () =>
        page.evaluate(() => {
          const focused = document.activeElement;
          return focused?.classList.contains('open') ? focused.querySelector('.label-text bdi')?.textContent : `not a row's name: ${focused?.outerHTML.slice(0, 80)}`;
        });
      await tab.getByRole('button', { name: listed[0], exact: true }).focus();
      for (let at = 0; at < 60; at++) {
        assert.equal(await focusedRow(), listed[at], `Tab ${3 * at} reaches row ${at}`);
        for (let stop = 0; stop < 3; stop++) await page.keyboard.press('Tab');
      }

      // At the end of the folder its last entry is the table's last row, and
      // the rows not drawn take the height the drawn ones would.
      const pitch = await tab.getByRole('row').first().evaluate((first) => first.getBoundingClientRect().height);
      await tab.locator('.listing').evaluate((listing) => listing.scrollTo({ top: listing.scrollHeight }));
      await row(tab, listed.at(-1)).waitFor();
      const end = await tab.locator('.listing table').evaluate((table) => {
        const rows = [...table.querySelectorAll('tr')];
        return {
          last: rows.at(-1)?.querySelector('.label-text bdi')?.textContent,
          place: [table.getAttribute('aria-rowcount'), rows.at(-1)?.getAttribute('aria-rowindex')],
          height: table.getBoundingClientRect().height,
          rows: rows.filter((tr) => !tr.hasAttribute('aria-hidden')).length
        };
      });
      assert.equal(end.last, listed.at(-1));
      assert.deepEqual(end.place, [String(PLAYERS), String(PLAYERS)]);
      assert.ok(Math.abs(end.height - PLAYERS * pitch) < pitch, `the table is ${end.height} px high for ${PLAYERS} rows of ${pitch} px`);
      assert.ok(end.rows < MOST_ROWS, `${end.rows} rows are drawn`);
      assert.deepEqual(browser.errors, []);
    },
    { viewport: VIEWPORTS[0], timeout: STEP, report: () => hostLog(host) }
  ));

test('names that are not UTF-8 read apart, and each row deletes its own file and only it', realOnly, () =>
  onFilesTab('files-tab-latin-1', -1, async (page, tab) => {
    await row(tab, 'latin-1').click();
    await row(tab, 'normal.yml').waitFor();
    assert.deepEqual((await shownLabels(tab)).sort(), [...LATIN_1_SHOWN].sort());
    assert.equal(await tab.getByText('looks like another name here').count(), 0);
    await screenshotAtEachSize(page, 'files-tab-latin-1');
    await page.setViewportSize(VIEWPORTS[0]);

    const dialog = page.getByRole('alertdialog');
    const left = [...LATIN_1_FILES];
    for (const [index, shown] of LATIN_1_SHOWN.entries()) {
      await row(tab, shown).getByRole('button', { name: 'Delete' }).click();
      await dialog.getByText(`Delete "\u2066${shown}\u2069"? This can't be undone.`).waitFor();
      await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
      await row(tab, shown).waitFor({ state: 'detached' });
      left.splice(left.indexOf(LATIN_1_FILES[index]), 1);
      assert.deepEqual(await bytesOnDisk('latin-1'), left.sort(Buffer.compare), `deleting ${shown}`);
    }
    await tab.getByText('This folder is empty.').waitFor();
    assert.deepEqual(browser.errors, []);
  }));

test('folders that are not UTF-8 are entered and uploaded into, three deep, and the breadcrumb leads back', realOnly, () =>
  onFilesTab('files-tab-latin-1-folders', -1, async (page, tab) => {
    const folderCrumbs = async () => (await crumbs(tab)).slice(1);
    await row(tab, DEPOT_SHOWN[0]).click();
    await row(tab, DEPOT_SHOWN[1]).waitFor();
    await choose(page, 'into-the-depot.txt', Buffer.from('first level'));
    await row(tab, 'into-the-depot.txt').waitFor();
    assert.deepEqual(await bytesOnDisk(DEPOT_FOLDERS[0]), [DEPOT_FOLDERS[1], Buffer.from('into-the-depot.txt')].sort(Buffer.compare));

    await row(tab, DEPOT_SHOWN[1]).click();
    await row(tab, DEPOT_SHOWN[2]).click();
    await tab.getByText('This folder is empty.').waitFor();
    assert.deepEqual(await folderCrumbs(), DEPOT_SHOWN);
    await choose(page, 'three deep.txt', Buffer.from('third level'));
    await row(tab, 'three deep.txt').waitFor();
    assert.deepEqual(await bytesOnDisk(...DEPOT_FOLDERS), [Buffer.from('three deep.txt')]);
    await screenshotAtEachSize(page, 'files-tab-latin-1-folders');
    await page.setViewportSize(VIEWPORTS[0]);

    await tab.getByRole('navigation', { name: 'Folder' }).getByRole('button', { name: DEPOT_SHOWN[0], exact: true }).click();
    await row(tab, 'into-the-depot.txt').waitFor();
    assert.deepEqual(await folderCrumbs(), DEPOT_SHOWN.slice(0, 1));
    assert.deepEqual(await shownLabels(tab), [DEPOT_SHOWN[1], 'into-the-depot.txt']);
    assert.deepEqual(browser.errors, []);
  }));

test('a file manager that cannot open the folder or show a file is told as an error', realOnly, () =>
  onFilesTab('files-tab-opener-fails', -1, async (page, tab) => {
    await row(tab, 'world').waitFor();
    await tab.getByRole('button', { name: 'Open folder' }).click();
    await page.getByRole('alert').getByText(`could not open the folder: xdg-open: no method available for opening '${folder}'`).waitFor();
    await row(tab, 'world').getByRole('button', { name: 'Show file' }).click();
    await page.getByRole('alert').getByText('could not show the file: xdg-open: no method available for opening').waitFor();
  }));
