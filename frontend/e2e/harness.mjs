// End-to-end harness: a host to test against (the real Hollowquill binary
// when HQ_E2E_BINARY names it, else the development stand-in) and a headless
// Debian Chromium driven by playwright-core. Everything stays on loopback.

import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { endpointEnvironment, startFakeServices } from './fake-services.mjs';
import { startMockHost } from './mock-api.mjs';

export const FRONTEND = resolve(fileURLToPath(new URL('..', import.meta.url)));
export const ARTEFACTS = join(FRONTEND, 'test-results');
export const usingRealHost = Boolean(process.env.HQ_E2E_BINARY);

const CHROMIUM = process.env.HQ_E2E_CHROMIUM ?? '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync'
];

export function freePort() {
  return new Promise((done, fail) => {
    const probe = createServer();
    probe.once('error', fail);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => done(port));
    });
  });
}

async function waitForHost(url, child, deadline = Date.now() + 30_000) {
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`Hollowquill exited early with status ${child.exitCode}`);
    try {
      // Open to every caller, also on a host with a cloud account.
      const answer = await fetch(`${url}/api/config`);
      if (answer.ok) return;
    } catch {
      // Not listening yet.
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`Hollowquill did not answer on ${url} within 30 s`);
}

// Inherited settings that could send the host's traffic elsewhere: the cloud
// registry, proxies, and any HOLLOWQUILL_* the caller's shell happens to have.
const DROPPED = /^(HOLLOWQUILL_|SUPABASE_|(https?|all|no)_proxy$)/i;

function hostEnvironment(home, port, services, extra = {}) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([name]) => !DROPPED.test(name)));
  return {
    ...env,
    ...endpointEnvironment(services.base),
    ...extra,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    HOLLOWQUILL_PORT: String(port),
    FRONTEND_DIST: join(FRONTEND, 'build'),
    NO_PROXY: '127.0.0.1,localhost,::1',
    NO_COLOR: '1'
  };
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
  await ended;
  clearTimeout(timer);
}

/**
 * The real binary on a fresh loopback port with a temporary data folder, its
 * outside services replayed by the fakes (the stand-in game server jar comes
 * from HQ_STANDIN_JAR). `restart(between)` stops the program, awaits
 * `between()` (to change its files, say) and starts it again on the same
 * folder and port.
 */
async function startRealHost(options = {}) {
  const services = await startFakeServices({
    standinJar: process.env.HQ_STANDIN_JAR,
    java: process.env.HQ_E2E_JAVA ?? '/usr/bin/java'
  });
  const home = await mkdtemp(join(tmpdir(), 'hq-e2e-home-'));
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  let child = null;
  let log = '';
  const close = async () => {
    if (child) await stopChild(child);
    await services.close();
    await rm(home, { recursive: true, force: true });
  };
  const launch = async () => {
    child = spawn(process.env.HQ_E2E_BINARY, [], {
      env: hostEnvironment(home, port, services, options.env),
      stdio: ['ignore', 'pipe', 'pipe']
    });
    child.stdout.on('data', (c) => (log += c));
    child.stderr.on('data', (c) => (log += c));
    try {
      await waitForHost(url, child);
    } catch (error) {
      await close();
      throw new Error(`${error.message}\n${log}`);
    }
  };
  const restart = async (between = async () => {}) => {
    await stopChild(child);
    await between();
    await launch();
  };
  await launch();
  return {
    url,
    log: () => log,
    requests: services.requests,
    modrinth: services.modrinth,
    serversDir: join(home, 'data', 'hollowquill', 'servers'),
    restart,
    close
  };
}

export async function startHost(options = {}) {
  if (usingRealHost && !options.mockOnly) return startRealHost(options);
  const host = await startMockHost(options);
  return { ...host, log: () => '', requests: () => [], modrinth: null };
}

export async function launchBrowser() {
  const profile = await mkdtemp(join(tmpdir(), 'hq-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1280, height: 860 }
  });
  const errors = [];
  context.on('weberror', (e) => errors.push(String(e.error())));
  return {
    context,
    errors,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    }
  };
}

export async function screenshot(page, name) {
  await mkdir(ARTEFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTEFACTS, `${name}.png`), fullPage: true });
}

/** The window sizes pages are shown at: a desktop, then a phone. */
export const VIEWPORTS = [
  { width: 1280, height: 800 },
  { width: 390, height: 844 }
];

/**
 * Screenshots `<name>-<width>x<height>` at each of VIEWPORTS once the frame's
 * animations have settled (its sidebar slides away on a narrow window), after
 * `prepare(page)` at each size. The page is left at the last size.
 */
export async function screenshotAtEachSize(page, name, prepare) {
  for (const viewport of VIEWPORTS) {
    await page.setViewportSize(viewport);
    await prepare?.(page);
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
    await screenshot(page, `${name}-${viewport.width}x${viewport.height}`);
  }
}

/** The host's log, for a failing test's message. */
export const hostLog = (host) => `--- host log ---\n${host?.log()}`;

/**
 * Runs `body(page)` on a new page of `browser`, with `timeout` as the limit of
 * every wait. A failure leaves the screenshot `<name>-failure` and adds what
 * `report()` gives (the host's log, say) to the error's message.
 */
export async function withPage(browser, name, body, { viewport, timeout = 60_000, report = () => '' } = {}) {
  await rm(join(ARTEFACTS, `${name}-failure.png`), { force: true });
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  page.setDefaultTimeout(timeout);
  try {
    return await body(page);
  } catch (error) {
    await screenshot(page, `${name}-failure`).catch(() => {});
    error.message += `\n${report()}`;
    throw error;
  } finally {
    await page.close();
  }
}

/** The host's API for tests: `api(method, path, body)`, failing on any status outside 2xx. */
export function hostApi(baseUrl) {
  return async function api(method, path, body) {
    const answer = await fetch(`${baseUrl()}/api${path}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body)
    });
    const text = await answer.text();
    if (!answer.ok) throw new Error(`${method} ${path} answered ${answer.status}: ${text}`);
    return text === '' ? null : JSON.parse(text);
  };
}

/** A new vanilla server (the stand-in) on a free port, offline. */
export async function createStandinServer(api, name, settings = {}) {
  return api('POST', '/servers', {
    name,
    edition: 'java',
    loader: 'vanilla',
    version: '1.21.1',
    ram_mb: 1024,
    port: await freePort(),
    view_distance: 10,
    simulation_distance: 10,
    difficulty: 'normal',
    private_mode: false,
    cpu_limit_percent: null,
    backup_enabled: false,
    discord_webhook_url: null,
    crash_diagnostics_enabled: false,
    ...settings
  });
}
