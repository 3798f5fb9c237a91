// The server page's settings tab in a real browser against the real host and
// the stand-in game server: settings changed in the tab reach
// server.properties while a change made elsewhere in between is kept; a
// whitelist typed in the console shows in the tab; a refused webhook holds
// back no later change; a LAN switch the host refuses goes back; a change the
// host could not save shows the saved value again; the network check lists
// its methods;
// the world goes out as a ZIP and is deleted, and the tab offers no import;
// the players tab shows heads from the avatar service the host names.
// Screenshots of the tab are kept.

import assert from 'node:assert/strict';
import { mkdir, readFile, rm, stat, writeFile } from 'node:fs/promises';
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

const properties = async (server) =>
  Object.fromEntries(
    (await readFile(join(host.serversDir, server.id, 'server.properties'), 'utf8'))
      .split('\n')
      .filter((line) => line.includes('=') && !line.startsWith('#'))
      .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1).trim()])
  );

/** The bodies of the settings saves the page sends, in order. */
function watchSaves(page) {
  const bodies = [];
  page.on('request', (request) => {
    if (request.method() === 'PATCH' && request.url().endsWith('/settings')) bodies.push(JSON.parse(request.postData()));
  });
  return bodies;
}

const saved = (page) =>
  page.waitForResponse((r) => r.request().method() === 'PATCH' && r.url().endsWith('/settings') && r.ok());

test('settings changed in the tab reach server.properties, and a change made elsewhere is kept', realOnly, () =>
  onPage('settings-tab', async (page) => {
    const server = await createStandinServer(api, 'Settings Test');
    const saves = watchSaves(page);
    await page.goto(`${host.url}/servers/${server.id}?tab=settings`);
    const difficulty = page.getByRole('group', { name: 'Difficulty' });
    await difficulty.getByRole('button', { name: 'Normal' }).waitFor();

    let done = saved(page);
    await difficulty.getByRole('button', { name: 'Hard' }).click();
    await done;
    await page.getByRole('status').getByText('Saved ✓').waitFor();

    // Another browser changes the simulation distance meanwhile.
    await api('PATCH', `/servers/${server.id}/settings`, { simulation_distance: 7 });

    done = saved(page);
    await page.getByRole('slider', { name: 'View distance' }).fill('14');
    await done;
    assert.deepEqual(saves, [{ difficulty: 'hard' }, { view_distance: 14 }]);

    const written = await properties(server);
    assert.deepEqual(
      [written['difficulty'], written['view-distance'], written['simulation-distance']],
      ['hard', '14', '7']
    );
    const record = await api('GET', `/servers/${server.id}`);
    assert.deepEqual(
      [record.config.difficulty, record.config.view_distance, record.config.simulation_distance],
      ['hard', 14, 7]
    );

    await screenshotAtEachSize(page, 'settings-tab', (sized) =>
      sized.evaluate(() => document.querySelectorAll('main, .settings').forEach((e) => e.scrollTo(0, 0)))
    );
    // On the phone the window scrolls down to the tab's last card.
    const end = page.getByRole('region', { name: 'LAN broadcast' });
    await end.scrollIntoViewIfNeeded();
    const box = await end.boundingBox();
    assert.ok(box && box.y >= 0 && box.y + box.height <= VIEWPORTS[1].height, `the tab's end at ${JSON.stringify(box)}`);
    await screenshot(page, `settings-tab-${VIEWPORTS[1].width}x${VIEWPORTS[1].height}-end`);
    await page.setViewportSize(VIEWPORTS[0]);
  }));

test('a whitelist typed in the console shows in the tab, whose switch then turns it off', realOnly, () =>
  onPage('settings-tab-console', async (page) => {
    const server = await createStandinServer(api, 'Console Whitelist Test');
    await api('POST', `/servers/${server.id}/start`);
    const saves = watchSaves(page);
    await page.goto(`${host.url}/servers/${server.id}?tab=settings`);
    const privateSwitch = page.getByRole('switch', { name: 'Private server' });
    const sections = page.getByRole('navigation', { name: 'Server sections' });
    assert.equal(await privateSwitch.getAttribute('aria-checked'), 'false');

    await sections.getByRole('button', { name: 'Console' }).click();
    const command = page.getByRole('textbox', { name: 'Console command' });
    await command.fill('whitelist on');
    await command.press('Enter');
    await page.getByText('Whitelist is now turned on').waitFor();
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByRole('switch', { name: 'Private server', checked: true }).waitFor();

    const done = saved(page);
    await privateSwitch.click();
    await done;
    assert.deepEqual(saves, [{ private_mode: false }]);
    assert.equal((await api('GET', `/servers/${server.id}`)).config.private_mode, false);
    await api('POST', `/servers/${server.id}/stop`);
  }));

test('a refused webhook keeps its text and holds back no later setting', realOnly, () =>
  onPage('settings-tab-refused', async (page) => {
    const server = await createStandinServer(api, 'Refusal Test');
    const saves = watchSaves(page);
    const answered = () =>
      page.waitForResponse((r) => r.request().method() === 'PATCH' && r.url().endsWith('/settings'));
    await page.goto(`${host.url}/servers/${server.id}?tab=settings`);
    const webhook = page.getByRole('textbox', { name: 'Discord status webhook' });
    const refusal = page.getByRole('alert').getByText('the Discord webhook address must be an https://');

    let done = answered();
    await webhook.fill('https://example.com/hook');
    assert.equal((await done).status(), 400);
    await refusal.first().waitFor();

    done = saved(page);
    const privateSwitch = page.getByRole('switch', { name: 'Private server' });
    await privateSwitch.click();
    await done;
    assert.deepEqual(saves, [{ discord_webhook_url: 'https://example.com/hook' }, { private_mode: true }]);
    assert.equal((await properties(server))['white-list'], 'true');
    const record = await api('GET', `/servers/${server.id}`);
    assert.deepEqual([record.config.private_mode, record.config.discord_webhook_url], [true, null]);
    assert.equal(await privateSwitch.getAttribute('aria-checked'), 'true');
    assert.equal(await webhook.inputValue(), 'https://example.com/hook');

    // The refused field is tried again at its own next change, alone.
    done = answered();
    await webhook.fill('https://example.com/hook2');
    assert.equal((await done).status(), 400);
    assert.deepEqual(saves.at(-1), { discord_webhook_url: 'https://example.com/hook2' });
    assert.equal(saves.length, 3);
  }));

test('a LAN switch the host refuses goes back and says why', realOnly, () =>
  onPage('settings-tab-lan', async (page) => {
    const server = await createStandinServer(api, 'LAN Test');
    await page.route('**/settings', (route) =>
      route.request().postData()?.includes('lan_broadcast_enabled')
        ? route.fulfill({ status: 500, contentType: 'text/plain', body: 'could not start the LAN announcer' })
        : route.continue()
    );
    await page.goto(`${host.url}/servers/${server.id}?tab=settings`);
    const lan = page.getByRole('switch', { name: 'LAN broadcast' });
    assert.equal(await lan.getAttribute('aria-checked'), 'false');
    await lan.click();
    await page.getByRole('alert').getByText('could not start the LAN announcer').waitFor();
    assert.equal(await lan.getAttribute('aria-checked'), 'false');
    assert.ok(await lan.isEnabled());
    assert.equal((await api('GET', `/servers/${server.id}`)).config.lan_broadcast_enabled, false);
  }));

test('a difficulty the host could not save leaves the control showing the saved value', realOnly, () =>
  onPage('settings-tab-not-saved', async (page) => {
    const server = await createStandinServer(api, 'Not Saved Test');
    // A folder where server.properties belongs: the host cannot rewrite it.
    const file = join(host.serversDir, server.id, 'server.properties');
    await rm(file, { force: true });
    await mkdir(join(file, 'inside'), { recursive: true });
    await page.goto(`${host.url}/servers/${server.id}?tab=settings`);
    const difficulty = page.getByRole('group', { name: 'Difficulty' });
    await difficulty.getByRole('button', { name: 'Normal', pressed: true }).waitFor();

    const answered = page.waitForResponse((r) => r.request().method() === 'PATCH' && r.url().endsWith('/settings'));
    await difficulty.getByRole('button', { name: 'Hard' }).click();
    assert.equal((await answered).status(), 400);
    await page
      .getByRole('alert')
      .getByText('the change was not saved: server.properties could not be written (Is a directory)')
      .first()
      .waitFor();
    await difficulty.getByRole('button', { name: 'Normal', pressed: true }).waitFor();
    assert.equal(await difficulty.getByRole('button', { name: 'Hard' }).getAttribute('aria-pressed'), 'false');
    assert.equal((await api('GET', `/servers/${server.id}`)).config.difficulty, 'normal');
  }));

test('the network check lists its methods; the world goes out as a ZIP and is deleted, and none comes in here', realOnly, () =>
  onPage('settings-tab-world', async (page) => {
    const server = await createStandinServer(api, 'World Test');
    const world = join(host.serversDir, server.id, 'world');
    await mkdir(world, { recursive: true });
    await writeFile(join(world, 'level.dat'), 'the world');
    await page.goto(`${host.url}/servers/${server.id}?tab=settings`);

    await page.getByRole('button', { name: 'Check Network' }).click();
    const methods = page.getByRole('list', { name: 'Connection methods' });
    await methods.getByText('Direct Connect (IPv4)').waitFor();
    await methods.getByText('Tessary Relay').waitFor();

    const downloading = page.waitForEvent('download');
    await page.getByRole('button', { name: 'Download World' }).click();
    const download = await downloading;
    assert.equal(download.suggestedFilename(), 'World_Test-world.zip');
    const archive = await readFile(await download.path());
    assert.equal(archive.subarray(0, 4).toString('latin1'), 'PK\x03\x04');

    // A world comes in only when a server is created, not from this tab.
    assert.equal(await page.getByRole('button', { name: /import/i }).count(), 0);
    assert.equal(await page.locator('input[type="file"][accept=".zip"]').count(), 0);

    const dialog = page.getByRole('alertdialog');
    await page.getByRole('button', { name: 'Delete World' }).click();
    await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
    await page.getByRole('status').getByText('World deleted.').waitFor();
    await assert.rejects(stat(world), { code: 'ENOENT' });
  }));

test('with an avatar service set on the host, the players tab shows its heads', realOnly, async () => {
  const avatars = 'http://127.0.0.1:9/heads';
  const other = await startHost({ env: { HOLLOWQUILL_AVATAR_URL: avatars } });
  const page = await browser.context.newPage();
  page.setDefaultTimeout(STEP);
  try {
    const otherApi = hostApi(() => other.url);
    const server = await createStandinServer(otherApi, 'Avatar Test');
    await otherApi('POST', `/servers/${server.id}/start`);
    await otherApi('POST', `/servers/${server.id}/command`, { command: 'standin join Steve' });
    // The service is answered here; nothing leaves the machine.
    const asked = [];
    const pixel = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mP8/x8AAwMCAO+ip1sAAAAASUVORK5CYII=', 'base64');
    await page.route(`${avatars}/**`, (route) => {
      asked.push(route.request().url());
      return route.fulfill({ status: 200, contentType: 'image/png', body: pixel });
    });
    await page.goto(`${other.url}/servers/${server.id}?tab=players`);
    await page.locator(`.players img[src="${avatars}/avatar/Steve/64"]`).waitFor();
    assert.deepEqual([...new Set(asked)], [`${avatars}/avatar/Steve/64`]);
    await otherApi('POST', `/servers/${server.id}/stop`);
  } catch (error) {
    error.message += `\n--- host log ---\n${other.log()}`;
    throw error;
  } finally {
    await page.close();
    await other.close();
  }
});
