// The account pages in a real browser against the real host, with the cloud
// account service replayed by a fake on loopback; and local-only mode on a
// host without cloud settings.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startFakeAuth } from './fake-auth.mjs';
import { hostLog, launchBrowser, screenshot, startHost, usingRealHost, withPage } from './harness.mjs';

const STEP = 30_000;
const skip = usingRealHost ? false : 'the account pages need the real host';

let auth;
let cloudHost;
let localHost;
let browser;

before(async () => {
  if (skip) return;
  auth = await startFakeAuth();
  auth.addAccount('steve@example.com', 'correct horse', 'Steve');
  cloudHost = await startHost({ env: { SUPABASE_URL: auth.url, SUPABASE_ANON_KEY: auth.anonKey } });
  localHost = await startHost();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await cloudHost?.close();
  await localHost?.close();
  await auth?.close();
});

const onPage = (name, body) =>
  withPage(browser, name, body, { timeout: STEP, report: () => hostLog(cloudHost) });

test('sign in, a refused password, sign out and register', { skip, timeout: 6 * STEP }, () =>
  onPage('account', async (page) => {
    await page.goto(cloudHost.url);
    await page.waitForURL(/\/login$/);
    await page.getByText('Signing in registers this machine so your other devices can find it automatically.').waitFor();

    await page.getByLabel('Email').fill('steve@example.com');
    await page.getByLabel('Password', { exact: true }).fill('wrong password');
    await page.getByRole('button', { name: 'Sign in', exact: true }).last().click();
    await page.getByRole('alert').getByText('Invalid login credentials').waitFor();

    await page.getByLabel('Password', { exact: true }).fill('correct horse');
    await page.getByRole('button', { name: 'Sign in', exact: true }).last().click();
    await page.waitForURL(`${cloudHost.url}/`);
    await page.locator('.account').getByText('Steve', { exact: true }).waitFor();
    await screenshot(page, 'account-signed-in');

    // The host registered itself with the account's own token.
    await waitFor(() => auth.requests().some((r) => r.path === '/rest/v1/hosts' && r.method === 'POST'));
    const registration = auth.requests().find((r) => r.path === '/rest/v1/hosts');
    assert.match(registration.headers.authorization, /^Bearer token-/);
    assert.equal(registration.headers.apikey, auth.anonKey);
    assert.equal(JSON.parse(registration.body).mdns_hostname, 'hollowquill.local');

    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.waitForURL(/\/login$/);

    await page.getByRole('tab', { name: 'Register' }).click();
    await page.getByLabel('Username').fill('Alex');
    await page.getByLabel('Email').fill('alex@example.com');
    await page.getByLabel('Password', { exact: true }).fill('another secret');
    await page.getByLabel('Confirm password').fill('another secret');
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.waitForURL(`${cloudHost.url}/`);
    await page.locator('.account').getByText('Alex', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.waitForURL(/\/login$/);
  })
);

test('an expired sign-in link leads back to the sign-in page with its reason', { skip, timeout: 2 * STEP }, () =>
  onPage('expired-link', async (page) => {
    // No session left from another test.
    await page.goto(`${cloudHost.url}/login`);
    await page.evaluate(() => localStorage.clear());
    await page.goto(
      `${cloudHost.url}/auth/callback#error=access_denied&error_code=otp_expired&error_description=Email+link+is+invalid+or+has+expired`
    );
    await page.waitForURL(/\/login\?/);
    await page.getByRole('alert').getByText('Email link is invalid or has expired').waitFor();
    await screenshot(page, 'account-expired-link');
  })
);

test('without cloud settings the sign-in page leads to the dashboard', { skip, timeout: 2 * STEP }, () =>
  onPage('local-only', async (page) => {
    await page.goto(`${localHost.url}/login`);
    await page.waitForURL(`${localHost.url}/`);
    await page.locator('.account').getByText('Local-only mode').waitFor();
  })
);

async function waitFor(condition, limit = 10_000) {
  const deadline = Date.now() + limit;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 100));
  }
}
