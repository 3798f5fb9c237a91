// The server page's content tab in a real browser against the real host, a
// Fabric server (Fabric's meta service and Modrinth replayed by the fakes):
// browse and search, open a project and install it, see it listed with its
// title, disable and enable it, update it, open it from its row and close it
// with Back, and act on two rows chosen with their checkboxes; a search
// answer that lists a project twice draws one card for it; a row's menu
// shows its file through the file manager (a recording stand-in here) and
// copies its project's link. Mods whose names are not UTF-8 are listed apart
// and each row enables, disables, updates and removes its own file.
// Screenshots of the installed view, the browse view and the project details
// are kept.

import assert from 'node:assert/strict';
import { chmod, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { createStandinServer, hostApi, hostLog, launchBrowser, screenshotAtEachSize, startHost, usingRealHost, VIEWPORTS, withPage } from './harness.mjs';

const STEP = 60_000;

let host;
let browser;
let server;
// The file manager's stand-in: it writes what it is asked to open, one line each.
let openerDir;
const openerLog = () => join(openerDir, 'opened.txt');

const api = hostApi(() => host.url);

before(async () => {
  if (!usingRealHost) return;
  openerDir = await mkdtemp(join(tmpdir(), 'hq-e2e-opener-'));
  const opener = join(openerDir, 'record-opener');
  await writeFile(opener, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${openerLog()}'\n`);
  await chmod(opener, 0o755);
  // No session bus, so a file is shown by opening its folder with the opener.
  host = await startHost({ env: { HOLLOWQUILL_OPENER: opener, DBUS_SESSION_BUS_ADDRESS: '', XDG_RUNTIME_DIR: openerDir } });
  browser = await launchBrowser();
  server = await createStandinServer(api, 'Modded', { loader: 'fabric' });
});

after(async () => {
  await browser?.close();
  await host?.close();
  if (openerDir) await rm(openerDir, { recursive: true, force: true });
});

const modFiles = async () => (await readdir(join(host.serversDir, server.id, 'mods')).catch(() => [])).sort();

/** Publishes Chunky 1.4.17 (for Fabric on 1.21.1), a newer version than the recorded 1.4.16. */
const publishChunky1417 = () =>
  host.modrinth.addVersion('fALzjamp', {
    id: 'Ck1417Nw',
    version_number: '1.4.17',
    game_versions: ['1.21.1'],
    loaders: ['fabric'],
    files: [{ filename: 'Chunky-1.4.17.jar' }]
  });

async function shootBoth(page, name) {
  await screenshotAtEachSize(page, name);
  await page.setViewportSize(VIEWPORTS[0]);
}

test(
  'a Fabric server finds, installs, switches off and on, updates and bulk-disables its mods',
  { timeout: 6 * STEP, skip: usingRealHost ? false : 'needs the real host and the fakes' },
  () =>
    withPage(
      browser,
      'content-tab',
      async (page) => {
        const searches = [];
        page.on('request', (request) => {
          const url = new URL(request.url());
          if (url.pathname === '/api/modrinth/search') searches.push(Object.fromEntries(url.searchParams));
        });
        await page.goto(`${host.url}/servers/${server.id}?tab=content`);
        await page.getByText('No content installed').waitFor();

        // Browse: mods for this server's loader, run on the server side.
        await page.getByRole('button', { name: 'Browse content' }).click();
        const results = page.getByRole('list', { name: 'Results' });
        await results.getByText('Chunky').waitFor();
        assert.deepEqual(
          { ...searches[0] },
          {
            query: '',
            project_type: 'mod',
            game_version: '1.21.1',
            loader: 'fabric',
            categories: '',
            environment: 'server_side',
            sort: 'relevance',
            limit: '20',
            offset: '0'
          }
        );
        await shootBoth(page, 'content-tab-browse');

        // Typing waits for the last keystroke and sends one search.
        const before = searches.length;
        await page.getByRole('searchbox', { name: 'Search' }).pressSequentially('chunky', { delay: 30 });
        await page.waitForFunction(() => document.querySelectorAll('[aria-label="Results"] li').length === 1);
        assert.deepEqual(
          searches.slice(before).map((s) => s.query),
          ['chunky']
        );

        // The details, and an install from them (with its required dependency).
        await results.getByText('Chunky').click();
        await page.getByRole('heading', { level: 2, name: 'Chunky' }).waitFor();
        await shootBoth(page, 'content-tab-project');
        await page.getByRole('button', { name: 'Install', exact: true }).click();
        await page.getByText('Installed', { exact: true }).waitFor();
        await page.getByRole('button', { name: 'Back to browse' }).click();
        await page.getByRole('button', { name: 'Back to installed content' }).click();

        const rows = page.getByRole('list', { name: 'Installed content' });
        const row = (title) => rows.getByRole('listitem').filter({ hasText: title });
        await row('Chunky').waitFor();
        await row('Fabric API').waitFor();
        await page.getByText('2 installed').waitFor();
        assert.deepEqual(await modFiles(), ['Chunky-1.4.16.jar', 'fabric-api-0.102.0+1.21.1.jar']);

        // Off and on again.
        await row('Chunky').getByRole('switch', { name: 'Disable' }).click();
        await row('Chunky').getByText('Disabled').waitFor();
        assert.ok((await modFiles()).includes('Chunky-1.4.16.jar.disabled'));
        await row('Chunky').getByRole('switch', { name: 'Enable' }).click();
        await row('Chunky').getByRole('switch', { name: 'Disable' }).waitFor();
        assert.ok((await modFiles()).includes('Chunky-1.4.16.jar'));

        // A newer Chunky is published: the row offers the update.
        publishChunky1417();
        await page.reload();
        await row('Chunky').getByRole('button', { name: 'Update available — click to update', exact: true }).click();
        await page.getByText('Updated \u2066Chunky\u2069.').waitFor();
        await row('Chunky').getByText('1.4.17').waitFor();
        assert.deepEqual(await modFiles(), ['Chunky-1.4.17.jar', 'fabric-api-0.102.0+1.21.1.jar']);

        // Without a selection a row opens its project; the browser's Back closes it.
        await row('Fabric API').getByText('Fabric API').click();
        await page.getByRole('heading', { level: 2, name: 'Fabric API', exact: true }).waitFor();
        await page.goBack();
        await row('Fabric API').waitFor();
        assert.equal(new URL(page.url()).pathname, `/servers/${server.id}`);

        // Two rows chosen with their checkboxes, disabled together.
        await row('Chunky').getByRole('checkbox').click();
        await row('Fabric API').getByRole('checkbox').click();
        const bar = page.getByRole('toolbar', { name: 'Selected content' });
        await bar.getByText('2 selected').waitFor();
        await shootBoth(page, 'content-tab-installed');
        await bar.getByRole('button', { name: 'Disable' }).click();
        await bar.waitFor({ state: 'detached' });
        await row('Fabric API').getByText('Disabled').waitFor();
        await row('Chunky').getByText('Disabled').waitFor();
        assert.deepEqual(await modFiles(), ['Chunky-1.4.17.jar.disabled', 'fabric-api-0.102.0+1.21.1.jar.disabled']);
        assert.deepEqual(browser.errors, []);
      },
      { viewport: VIEWPORTS[0], timeout: STEP, report: () => hostLog(host) }
    )
);

test(
  'a search answer that lists a project twice draws one card for it, and the project installs',
  { timeout: 3 * STEP, skip: usingRealHost ? false : 'needs the real host and the fakes' },
  () =>
    withPage(
      browser,
      'content-tab-twice',
      async (page) => {
        const twiceServer = await createStandinServer(api, 'Twice Test', { loader: 'fabric' });
        const stop = host.modrinth.listTwice('fALzjamp');
        try {
          await page.goto(`${host.url}/servers/${twiceServer.id}?tab=content`);
          const answered = page.waitForResponse((answer) => answer.url().includes('/api/modrinth/search'));
          await page.getByRole('button', { name: 'Browse content' }).click();
          const hits = (await (await answered).json()).hits.map((hit) => hit.project_id);
          assert.equal(hits.filter((id) => id === 'fALzjamp').length, 2);
          const results = page.getByRole('list', { name: 'Results' });
          await results.getByText('Chunky').waitFor();
          assert.equal(await results.getByRole('listitem').count(), new Set(hits).size);
          assert.equal(await results.getByRole('listitem').filter({ hasText: 'Chunky' }).count(), 1);

          await results.getByRole('listitem').filter({ hasText: 'Chunky' }).getByRole('button', { name: 'Install', exact: true }).click();
          await results.getByRole('listitem').filter({ hasText: 'Chunky' }).getByText('Installed', { exact: true }).waitFor();
          const installed = await readdir(join(host.serversDir, twiceServer.id, 'mods'));
          assert.equal(installed.filter((file) => file.startsWith('Chunky-')).length, 1, JSON.stringify(installed));
          assert.deepEqual(browser.errors, []);
        } finally {
          stop();
        }
      },
      { viewport: VIEWPORTS[0], timeout: STEP, report: () => hostLog(host) }
    )
);

test(
  'a row’s menu shows its file in the file manager and copies its project’s link',
  { timeout: 3 * STEP, skip: usingRealHost ? false : 'needs the real host and the fakes' },
  () =>
    withPage(
      browser,
      'content-tab-menu',
      async (page) => {
        const menuServer = await createStandinServer(api, 'Menu Test', { loader: 'fabric' });
        const mods = join(host.serversDir, menuServer.id, 'mods');
        await api('POST', `/servers/${menuServer.id}/modrinth/install`, { project_type: 'mod', version_id: 'dPliWter' });
        await mkdir(mods, { recursive: true });
        await writeFile(join(mods, 'homemade.jar'), 'a jar nobody published');
        await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.url });

        const reveals = [];
        page.on('request', (request) => {
          if (request.url().endsWith(`/api/servers/${menuServer.id}/files/reveal`)) reveals.push(JSON.parse(request.postData()));
        });
        await page.goto(`${host.url}/servers/${menuServer.id}?tab=content`);
        const rows = page.getByRole('list', { name: 'Installed content' });
        const row = (title) => rows.getByRole('listitem').filter({ hasText: title });
        const menuItem = async (title, label) => {
          await row(title).getByRole('button', { name: 'More' }).click();
          await page.getByRole('menu').getByRole('menuitem', { name: label }).click();
          await page.getByRole('menu').waitFor({ state: 'detached' });
        };

        await menuItem('Chunky', 'Show file');
        const opened = async () => (await readFile(openerLog(), 'utf8').catch(() => '')).split('\n').filter(Boolean);
        for (let waited = 0; (await opened()).length === 0 && waited < STEP; waited += 200) await new Promise((r) => setTimeout(r, 200));
        assert.deepEqual(reveals, [{ id: 'mods/Chunky-1.4.16.jar' }]);
        assert.deepEqual(await opened(), [mods]);

        await menuItem('Chunky', 'Copy link');
        await page.getByRole('status').getByText('Link copied').waitFor();
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'https://modrinth.com/mod/chunky');

        await menuItem('homemade', 'Copy link');
        await page.getByRole('alert').getByText("This file wasn't identified against Modrinth — no link available").waitFor();
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'https://modrinth.com/mod/chunky');
        assert.deepEqual(browser.errors, []);
      },
      { viewport: VIEWPORTS[0], timeout: STEP, report: () => hostLog(host) }
    )
);

test(
  'mods whose names are not UTF-8 are listed apart, and each row acts on its own file',
  { timeout: 4 * STEP, skip: usingRealHost ? false : 'needs the real host and the fakes' },
  () =>
    withPage(
      browser,
      'content-tab-latin-1',
      async (page) => {
        const latin1 = (text) => Buffer.from(text, 'latin1');
        const bytesServer = await createStandinServer(api, 'Latin-1 Mods', { loader: 'fabric' });
        const mods = join(host.serversDir, bytesServer.id, 'mods');
        const inMods = (name) => Buffer.concat([Buffer.from(`${mods}/`), name]);
        const onDisk = async () => (await readdir(Buffer.from(mods), { encoding: 'buffer' })).sort(Buffer.compare);
        // Two jars nobody published, named in ISO-8859-1 as a hand upload through
        // a Windows tool names them, and Chunky 1.4.16 under such a name, with
        // 1.4.17 published.
        const [mueller, maeller, chunky] = [latin1('M\xfcller.jar'), latin1('M\xe4ller.jar'), latin1('Ch\xfcnky.jar')];
        await mkdir(mods, { recursive: true });
        await writeFile(inMods(mueller), 'a jar of M\xfcller');
        await writeFile(inMods(maeller), 'a jar of M\xe4ller');
        await writeFile(inMods(chunky), host.modrinth.fileBytes('dPliWter', 'Chunky-1.4.16.jar'));
        publishChunky1417();

        await page.goto(`${host.url}/servers/${bytesServer.id}?tab=content`);
        const rows = page.getByRole('list', { name: 'Installed content' });
        const row = (title) => rows.getByRole('listitem').filter({ hasText: title });
        await page.getByText('3 installed').waitFor();
        for (const control of ['Browse content', 'Update all']) assert.ok(await page.getByRole('button', { name: control }).isVisible(), control);
        assert.ok(await page.getByText('Upload files').isVisible());
        const titles = await rows.locator('.title').allInnerTexts();
        assert.deepEqual([...titles].sort(), ['Chunky', 'M\\xE4ller.jar', 'M\\xFCller.jar']);
        await shootBoth(page, 'content-tab-latin-1');

        await row('M\\xFCller.jar').getByRole('switch', { name: 'Disable' }).click();
        await row('M\\xFCller.jar').getByText('Disabled').waitFor();
        assert.deepEqual(await onDisk(), [chunky, latin1('M\xfcller.jar.disabled'), maeller].sort(Buffer.compare));
        await row('M\\xFCller.jar').getByRole('switch', { name: 'Enable' }).click();
        await row('M\\xFCller.jar').getByRole('switch', { name: 'Disable' }).waitFor();
        assert.deepEqual(await onDisk(), [chunky, mueller, maeller].sort(Buffer.compare));

        await row('Chunky').getByRole('button', { name: 'Update available — click to update', exact: true }).click();
        await page.getByText('Updated \u2066Chunky\u2069.').waitFor();
        await row('Chunky').getByText('1.4.17').waitFor();
        assert.deepEqual(await onDisk(), [Buffer.from('Chunky-1.4.17.jar'), mueller, maeller].sort(Buffer.compare));

        await row('M\\xE4ller.jar').getByRole('button', { name: 'Remove' }).click();
        const dialog = page.getByRole('alertdialog');
        await dialog.getByText('Remove "\u2066M\\xE4ller.jar\u2069"?').waitFor();
        await dialog.getByRole('button', { name: 'Remove', exact: true }).click();
        await row('M\\xE4ller.jar').waitFor({ state: 'detached' });
        assert.deepEqual(await onDisk(), [Buffer.from('Chunky-1.4.17.jar'), mueller].sort(Buffer.compare));
        assert.deepEqual(browser.errors, []);
      },
      { viewport: VIEWPORTS[0], timeout: STEP, report: () => hostLog(host) }
    )
);
