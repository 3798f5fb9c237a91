// The global settings page in a real browser against a host: the device
// link's QR code, the create-server defaults, and the on-device model's
// download from a fake model hub that hands the file over step by step.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import QRCode from 'qrcode';
import { hostLog, launchBrowser, screenshot, startHost, usingRealHost, withPage } from './harness.mjs';

const STEP = 30_000;
const MODEL_PATH = '/Qwen/Qwen2.5-0.5B-Instruct-GGUF/resolve/main/qwen2.5-0.5b-instruct-q4_k_m.gguf';
const CDN_PATH = '/cdn/qwen2.5-0.5b-instruct-q4_k_m.gguf';
const MODEL_SIZE = 2 * 1024 * 1024; // above the size from which a model counts as present

/** A gate the test opens to let the fake go on. */
function gate() {
  let open;
  const opened = new Promise((done) => (open = done));
  return { opened, open };
}

/**
 * The hub answers as the real one does for a large file (a 302 to its content
 * network, announcing the size and SHA-256); the content network sends half of
 * the file, then the rest. Each step waits for the test to open its gate.
 */
async function startSlowHub() {
  const file = Buffer.alloc(MODEL_SIZE, 'GGUF');
  const sha256 = createHash('sha256').update(file).digest('hex');
  const redirect = gate();
  const rest = gate();
  const requests = [];
  let base = '';
  const http = createServer(async (req, res) => {
    requests.push(`${req.method} ${req.url}`);
    if (req.url === MODEL_PATH) {
      await redirect.opened;
      const body = 'Found. Redirecting to the content network';
      res.writeHead(302, {
        'Content-Type': 'text/plain; charset=utf-8',
        'Content-Length': Buffer.byteLength(body),
        Location: `${base}${CDN_PATH}`,
        'X-Repo-Commit': '9217f5db79a29953eb74d5343926648285ec7e67',
        'X-Linked-Etag': `"${sha256}"`,
        'X-Linked-Size': String(MODEL_SIZE)
      });
      return res.end(body);
    }
    if (req.url === CDN_PATH) {
      res.writeHead(200, { 'Content-Type': 'binary/octet-stream', 'Content-Length': MODEL_SIZE });
      res.write(file.subarray(0, MODEL_SIZE / 2));
      await rest.opened;
      return res.end(file.subarray(MODEL_SIZE / 2));
    }
    res.writeHead(404, { 'Content-Type': 'text/plain', 'X-Error-Code': 'EntryNotFound' });
    res.end('Entry not found');
  });
  await new Promise((ready) => http.listen(0, '127.0.0.1', ready));
  base = `http://127.0.0.1:${http.address().port}`;
  return {
    base,
    requests,
    redirect,
    rest,
    close: async () => {
      redirect.open();
      rest.open();
      http.closeAllConnections();
      await new Promise((done) => http.close(() => done()));
    }
  };
}

let hub;
let host;
let browser;

before(async () => {
  hub = await startSlowHub();
  host = await startHost({ env: { HOLLOWQUILL_MODEL_HUB_URL: hub.base } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.close();
  await hub?.close();
});

const onPage = (name, body) =>
  withPage(browser, name, body, {
    timeout: STEP,
    report: () => `${hostLog(host)}\n--- hub requests ---\n${hub.requests.join('\n')}`
  });

/** The dark modules of the QR image, read at the centre of every module. */
async function renderedModules(page, size, margin) {
  return page.locator('img.qr').evaluate(
    async (image, { size, margin }) => {
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.naturalWidth;
      canvas.height = image.naturalHeight;
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      const scale = image.naturalWidth / (size + 2 * margin);
      const rows = [];
      for (let row = 0; row < size; row++) {
        let line = '';
        for (let column = 0; column < size; column++) {
          const x = Math.floor((column + margin + 0.5) * scale);
          const y = Math.floor((row + margin + 0.5) * scale);
          line += context.getImageData(x, y, 1, 1).data[0] < 128 ? '#' : '.';
        }
        rows.push(line);
      }
      return { width: image.naturalWidth, height: image.naturalHeight, rows };
    },
    { size, margin }
  );
}

function encodedModules(text) {
  const { modules } = QRCode.create(text, { errorCorrectionLevel: 'M' });
  const rows = [];
  for (let row = 0; row < modules.size; row++) {
    let line = '';
    for (let column = 0; column < modules.size; column++) line += modules.get(row, column) ? '#' : '.';
    rows.push(line);
  }
  return { size: modules.size, rows };
}

test('the device link and its QR code', { timeout: 4 * STEP }, () =>
  onPage('settings-device-link', async (page) => {
    await page.goto(`${host.url}/settings`);
    await page.getByRole('heading', { name: 'Global Settings' }).waitFor();
    await page.getByText('Same Wi-Fi only — scan the code or copy the address.').waitFor();

    const shown = await page.getByTitle('Click to copy').locator('.mono').textContent();
    if (usingRealHost) {
      const answer = await fetch(`${host.url}/api/system/device-link`);
      assert.equal(shown, (await answer.json()).url);
      assert.match(shown, /^http:\/\/[0-9.]+:\d+\/\?key=\S+$/);
    }
    assert.equal(await page.locator('img.qr').getAttribute('alt'), `QR code for ${shown}`);

    const expected = encodedModules(shown);
    const rendered = await renderedModules(page, expected.size, 1);
    assert.equal(rendered.width, 176);
    assert.equal(rendered.height, 176);
    assert.deepEqual(rendered.rows, expected.rows);
    await screenshot(page, 'settings-device-link');
  })
);

test('the create-server defaults are kept in the browser', { timeout: 4 * STEP }, () =>
  onPage('settings-defaults', async (page) => {
    await page.goto(`${host.url}/settings`);
    const badge = page.locator('.badge.ram');
    await badge.waitFor();
    assert.equal(await badge.textContent(), '4.0 GB');

    await page.getByRole('slider', { name: 'Default RAM allocation' }).fill('32768');
    await page.getByText('32.0 GB').waitFor();
    const snapshots = page.getByRole('switch', { name: 'Show snapshots' });
    await snapshots.click();
    assert.equal(await snapshots.getAttribute('aria-checked'), 'true');
    const stored = await page.evaluate(() => [
      localStorage.getItem('hollowquill.default-ram-mb'),
      localStorage.getItem('hollowquill.show-snapshots')
    ]);
    assert.deepEqual(stored, ['32768', 'true']);

    await page.reload();
    await page.getByText('32.0 GB').waitFor();
    await snapshots.click();
    assert.equal(await page.evaluate(() => localStorage.getItem('hollowquill.show-snapshots')), 'false');
  })
);

const modelTest = { timeout: 4 * STEP, skip: !usingRealHost && 'needs the real host' };

test('the model download shows its progress until the model is installed', modelTest, () =>
  onPage('settings-model', async (page) => {
    await page.goto(`${host.url}/settings`);
    const card = page.getByRole('region', { name: 'Local AI crash diagnostics' });
    await card.getByRole('button', { name: 'Download local AI model' }).click();

    // The hub has not answered yet: no size is known.
    await card.getByText('Starting download…').waitFor();
    assert.equal(await card.locator('.sizes').count(), 0);
    assert.equal(await card.getByRole('button', { name: 'Download local AI model' }).count(), 0);

    // Half of the file has arrived.
    hub.redirect.open();
    await card.getByText('1 MB / 2 MB (50%)').waitFor();
    await card.getByText('Downloading…').waitFor();
    assert.equal(await card.locator('.fill').evaluate((bar) => bar.style.width), '50%');
    await screenshot(page, 'settings-downloading');

    hub.rest.open();
    await card.getByText('Downloaded and ready.').waitFor();
    await card.getByText('Installed', { exact: true }).waitFor();
    assert.equal(await card.locator('.error-text').count(), 0);

    // A fresh page finds the model in place.
    await page.reload();
    await card.getByText('Downloaded and ready.').waitFor();
    await screenshot(page, 'settings');
  })
);
