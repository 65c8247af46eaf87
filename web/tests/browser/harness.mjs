// Runs the built server with the core test double on a free loopback port,
// and Debian's Chromium through playwright-core, for the browser tests.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

export const BUILD_DIR = process.env.QM_BUILD_DIR ?? join(import.meta.dirname ?? new URL('.', import.meta.url).pathname, '../../../build');
export const ARTIFACTS = process.env.QM_ARTIFACTS ?? join(BUILD_DIR, 'browser-artifacts');
export const CHROMIUM = process.env.QM_CHROMIUM ?? '/usr/bin/chromium';
export const PASSWORD = 'browser-test-password';
const DEADLINE_MS = 15_000;

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Polls until check() returns a truthy value or the deadline passes.
export async function eventually(check, what, limitMs = DEADLINE_MS) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A server in a folder of its own: configuration, core folder and logs.
export async function startServer() {
  const dir = mkdtempSync(join(tmpdir(), 'qm-browser-'));
  const port = await freePort();
  const controller = await freePort();
  const core = join(dir, 'core');
  mkdirSync(join(core, 'configs'), { recursive: true });
  for (const folder of ['proxy_providers', 'rule_providers']) mkdirSync(join(core, folder));
  writeFileSync(
    join(core, 'configs', 'config.yaml'),
    `mixed-port: 7890\nexternal-controller: 127.0.0.1:${controller}\nsecret: "browser-secret"\n` +
      `tun:\n  enable: false\n  stack: system\nproxies: []\nrules:\n  - MATCH,DIRECT\n`,
  );
  const config = join(dir, 'app.yaml');
  writeFileSync(
    config,
    `server:\n  port: "${port}"\n  host: 127.0.0.1\n  mode: release\n` +
      `mihomo:\n  core_path: ${join(BUILD_DIR, 'mihomo_double')}\n  config_path: ${join(core, 'configs', 'config.yaml')}\n` +
      `  working_dir: ${core}\n  auto_restart: true\n  auto_start: false\n  log_file: ${join(core, 'mihomo.log')}\n` +
      `  routing:\n    tcp: disable\n    udp: disable\n` +
      `logging:\n  level: info\n  file: ${join(dir, 'quillmarsh.log')}\n` +
      `api:\n  enable_swagger: false\n  password_hash: ""\n`,
  );
  const env = { ...process.env, QM_DOUBLE_INTERVAL_MS: '200' };
  for (const name of ['PORT', 'HOST', 'SERVER_MODE', 'LOG_LEVEL']) delete env[name];
  const child = spawn(join(BUILD_DIR, 'quillmarsh'), ['-c', config], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const base = `http://127.0.0.1:${port}`;
  await eventually(async () => {
    if (child.exitCode !== null) throw new Error(`server exited: ${output}`);
    return (await fetch(`${base}/api/v1/auth/status`)).ok;
  }, 'the server to listen');
  return {
    base,
    dir,
    core,
    port,
    output: () => output,
    appLog: () => (existsSync(join(dir, 'quillmarsh.log')) ? readFileSync(join(dir, 'quillmarsh.log'), 'utf8') : ''),
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await eventually(async () => child.exitCode !== null, 'the server to exit').catch(() => child.kill('SIGKILL'));
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Sets the password through the API and returns a token.
export async function setPassword(server) {
  const answer = await fetch(`${server.base}/api/v1/auth/setup`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ password: PASSWORD }),
  });
  if (!answer.ok) throw new Error(`setup failed: ${answer.status} ${await answer.text()}`);
  return (await answer.json()).data.token;
}

export async function apiCall(server, token, method, path, body) {
  return fetch(`${server.base}${path}`, {
    method,
    headers: { Authorization: `Bearer ${token}`, ...(body ? { 'Content-Type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
}

// Whether the server has the route: an unknown one answers 404 "Not found".
export async function hasEndpoint(server, token, method, path, body) {
  const answer = await apiCall(server, token, method, path, body);
  if (answer.status !== 404) return true;
  const text = await answer.text();
  return text !== '{"error":"Not found"}';
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A page signed in to the server (the password must be set).
export async function signedInPage(browser, server, options = {}) {
  const context = await browser.newContext({ acceptDownloads: true, ...options });
  const page = await context.newPage();
  await page.goto(server.base + (options.path ?? '/'));
  await page.getByLabel('Password', { exact: true }).fill(PASSWORD);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('link', { name: 'Home' }).waitFor();
  return page;
}

export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: true });
}

// The notices shown right now, as text.
export function toastTexts(page) {
  return page.locator('.toast').allInnerTexts();
}

// Registers the hooks of a suite that works in one signed-in page: a server
// with the password set, `prepare(suite)` (for example to start the core),
// Chromium, and the page opened at `path`. The returned object fills in
// before the first test.
export function signedInSuite(path = '/', prepare = async () => {}) {
  const suite = {};
  before(async () => {
    suite.server = await startServer();
    suite.token = await setPassword(suite.server);
    await prepare(suite);
    suite.browser = await launchBrowser();
    suite.page = await signedInPage(suite.browser, suite.server, { path });
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.stop();
  });
  return suite;
}
