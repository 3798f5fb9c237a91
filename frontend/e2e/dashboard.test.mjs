// The dashboard in a real browser against a host: the whole life of one
// server, from the empty list to its deletion, and a creation whose world
// import fails and is retried on the server it made.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { zipOf } from './fake-modrinth.mjs';
import { hostLog, launchBrowser, screenshot, startHost, usingRealHost, withPage } from './harness.mjs';

const STEP = 60_000; // a real start may unpack a server and a Java runtime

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

/** Records every status the page's badge shows, so the test can check the order. */
async function watchBadge(page) {
  await page.evaluate(() => {
    window.__statuses = [];
    const note = () => {
      const badge = document.querySelector('.identity [data-status]');
      const status = badge?.getAttribute('data-status');
      if (status && window.__statuses.at(-1) !== status) window.__statuses.push(status);
    };
    note();
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true });
  });
}

/** Runs `body` on a fresh page; a failure keeps a screenshot and tells what the host saw. */
const onPage = (name, body) =>
  withPage(browser, name, body, {
    timeout: STEP,
    report: () => `${hostLog(host)}\n--- outside requests ---\n${host.requests().join('\n')}`
  });

test('a server from creation to deletion', { timeout: 6 * STEP }, () =>
  onPage('lifecycle', async (page) => {
    const badge = page.locator('.identity [data-status]');

    await page.goto(host.url);
    await page.getByText('No servers yet').waitFor();
    await page.getByText('0 servers on this host').waitFor();
    assert.equal(await page.getByPlaceholder('Search servers…').count(), 0);
    await screenshot(page, 'list-empty');

    // Create through the dialog.
    await page.getByRole('button', { name: 'Create server' }).first().click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Create a server').waitFor();
    await dialog.getByPlaceholder('My Survival World').fill('E2E World');
    const vanilla = dialog.getByRole('button', { name: 'Vanilla', exact: true });
    await vanilla.click();
    assert.equal(await vanilla.getAttribute('aria-pressed'), 'true');
    await dialog.getByText(/^Port \d+ Available$/).waitFor();
    await screenshot(page, 'create-dialog');
    await dialog.getByRole('button', { name: 'Create server' }).click();
    await dialog.waitFor({ state: 'detached' });
    const card = page.locator('.server-card', { hasText: 'E2E World' });
    await card.waitFor();
    await page.getByText('1 server on this host').waitFor();
    await card.getByText('Offline').waitFor();
    const [created] = await (await fetch(`${host.url}/api/servers`)).json();
    assert.equal(created.config.loader, 'vanilla');
    await screenshot(page, 'list');

    // Its page, then start it and watch the console.
    await card.getByText('E2E World').click();
    await page.waitForURL(/\/servers\/[0-9a-f-]{36}$/);
    await page.getByRole('heading', { name: 'E2E World' }).waitFor();
    await page.getByText('server is offline — start it to see logs').waitFor();
    await watchBadge(page);
    await page.getByRole('button', { name: 'Start', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('.identity [data-status]')?.getAttribute('data-status') === 'online');
    const log = page.getByRole('log');
    const command = page.getByPlaceholder('op Steve, say hello, tp Steve Alex…');
    // A console socket opened while the server was offline follows it within
    // 2 s of its start and drops commands until then, and the host replays no
    // earlier lines: the game server may be done before that, so the start-up
    // lines may never show and "list" is asked until it is answered.
    const answer = log.getByText('There are 0 of a max of 20 players online').first();
    for (let tries = 1; ; tries++) {
      await command.fill('list');
      await command.press('Enter');
      if (await answer.waitFor({ timeout: 1000 }).then(() => true, () => false)) break;
      assert.ok(tries < 20, 'the console never answered "list"');
    }

    const marker = `e2e-${Date.now()}`;
    await command.fill(`say ${marker}`);
    await command.press('Enter');
    assert.equal(await command.inputValue(), '');
    await log.getByText(marker).waitFor();
    await command.press('ArrowUp');
    assert.equal(await command.inputValue(), `say ${marker}`);
    await screenshot(page, 'server-page');

    // Stop it.
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('.identity [data-status]')?.getAttribute('data-status') === 'offline');
    // The real host may pass a transient status between two status pushes,
    // so only the mock must show every one; none may come out of order.
    const statuses = await page.evaluate(() => window.__statuses);
    const lifecycle = ['offline', 'starting', 'online', 'stopping', 'offline'];
    const shown = `badge went ${statuses.join(' → ')}`;
    let next = 0;
    for (const status of statuses) {
      next = lifecycle.indexOf(status, next);
      assert.notEqual(next, -1, shown);
    }
    assert.deepEqual(statuses.filter((s) => s === 'online' || s === 'offline'), ['offline', 'online', 'offline'], shown);
    if (!usingRealHost) assert.deepEqual(statuses, lifecycle, shown);
    assert.equal(await badge.textContent().then((t) => t.trim()), 'Offline');

    // Delete it, cancelling once first.
    await page.getByRole('button', { name: 'Delete server' }).click();
    const confirm = page.getByRole('alertdialog');
    await confirm.getByText('Delete "\u2066E2E World\u2069"? This removes its world and backups.').waitFor();
    await confirm.getByRole('button', { name: 'Cancel' }).click();
    await confirm.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Delete server' }).click();
    await confirm.getByRole('button', { name: 'Delete', exact: true }).click();
    await page.waitForURL(host.url + '/');
    await page.getByText('No servers yet').waitFor();

    assert.deepEqual(browser.errors, []);
  }));

test('a failed world import keeps the dialog on the server it created, and a second press imports into it', { timeout: 2 * STEP }, async () => {
  // A host of its own, so that its list starts empty.
  const own = await startHost();
  try {
    await withPage(
      browser,
      'world-import-retry',
      async (page) => {
        await page.goto(own.url);
        await page.getByText('No servers yet').waitFor();
        await page.getByRole('button', { name: 'Create server' }).first().click();
        const dialog = page.getByRole('dialog');
        await dialog.getByPlaceholder('My Survival World').fill('Imported');
        await dialog.getByRole('button', { name: 'Vanilla', exact: true }).click();
        await dialog.getByText(/^Port \d+ Available$/).waitFor();
        await dialog.getByRole('switch', { name: 'Use an existing world' }).click();
        await dialog.getByRole('button', { name: 'Create server' }).click();
        await dialog.getByText('Choose the .zip of your world, or turn off "Use an existing world".').waitFor();

        // An archive without a world: the server is made, the import fails.
        const noWorld = zipOf([['notes.txt', 'not a world']]);
        await dialog.getByLabel('World archive').setInputFiles({ name: 'world.zip', mimeType: 'application/zip', buffer: noWorld });
        await dialog.getByRole('button', { name: 'Create server' }).click();
        const reason =
          'the archive holds no world: it needs level.dat at its top, in one folder, or in world/ as Download World makes it';
        await dialog
          .getByText(
            `Server created, but importing your world failed: ${reason}. The server was created without it; choose the archive again and press Create server to retry on this server.`
          )
          .waitFor();
        const made = await (await fetch(`${own.url}/api/servers`)).json();
        assert.deepEqual(made.map((s) => s.config.name), ['Imported']);
        await screenshot(page, 'create-dialog-import-failed');

        // The same button again, with a world: it lands in that server.
        const world = zipOf([['world/level.dat', 'the imported world']]);
        await dialog.getByLabel('World archive').setInputFiles({ name: 'world.zip', mimeType: 'application/zip', buffer: world });
        await dialog.getByRole('button', { name: 'Create server' }).click();
        await dialog.waitFor({ state: 'detached' });
        await page.getByText('1 server on this host').waitFor();
        const servers = await (await fetch(`${own.url}/api/servers`)).json();
        assert.deepEqual(servers.map((s) => s.id), [made[0].id]);
        if (usingRealHost) {
          assert.equal(await readFile(join(own.serversDir, made[0].id, 'world', 'level.dat'), 'utf8'), 'the imported world');
        }
        assert.deepEqual(browser.errors, []);
      },
      { timeout: STEP, report: () => hostLog(own) }
    );
  } finally {
    await own.close();
  }
});

test('a device the host does not know is told how to open the dashboard', { timeout: STEP }, async () => {
  // The real host trusts a loopback peer only when it names a loopback host,
  // so another loopback address stands in for a device on the network.
  const locked = usingRealHost
    ? { url: host.url.replace('//127.0.0.1:', '//127.0.0.2:'), close: async () => {} }
    : await startHost({ mockOnly: true, locked: true });
  const page = await browser.context.newPage();
  try {
    await page.goto(locked.url);
    await page.getByRole('heading', { name: 'Open Hollowquill from the host computer' }).waitFor();
    await page.getByText('Use the link or scan the QR code there').waitFor();
    await screenshot(page, 'pairing-notice');
  } finally {
    await page.close();
    await locked.close();
  }
});

test('an unknown path shows the not-found page', { timeout: STEP }, async () => {
  const page = await browser.context.newPage();
  await page.goto(`${host.url}/no/such/page`);
  await page.getByRole('heading', { name: '404' }).waitFor();
  await page.getByText('Not found: /no/such/page').waitFor();
  await page.close();
});
