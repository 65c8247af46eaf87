// Logs: both streams show lines as they arrive; Clear empties file and view.
import assert from 'node:assert/strict';
import { appendFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { apiCall, eventually, signedInSuite } from './harness.mjs';

describe('logs', () => {
  const s = signedInSuite('/logs', async ({ server, token }) => {
    assert.equal((await apiCall(server, token, 'POST', '/api/v1/mihomo/start')).status, 200);
  });

  const lines = () => s.page.locator('.log-line');

  test('the core log shows lines split into time, level and message', async () => {
    await s.page.getByRole('tab', { name: 'Mihomo Core Logs' }).waitFor();
    // The double logs a connection line every 200 ms.
    await lines().filter({ hasText: 'example.com:443 match Match using DIRECT' }).first().waitFor();
    const first = lines().first();
    assert.equal(await first.locator('.log-level').innerText(), 'INFO');
    // The double writes a line every 200 ms: the count grows.
    const count = async () => Number((await s.page.getByTestId('line-count').innerText()).split(' ')[0]);
    const before = await count();
    await eventually(async () => (await count()) > before, 'more lines');
  });

  test('a line opens its detail', async () => {
    await lines().filter({ hasText: 'using DIRECT' }).first().click();
    const dialog = s.page.getByRole('dialog', { name: 'Log Detail' });
    await dialog.getByText('[TCP] 127.0.0.1:40000 --> example.com:443 match Match using DIRECT').waitFor();
    await dialog.getByRole('button', { name: 'Close' }).click();
  });

  test('pause stops the stream and resume reopens it', async () => {
    await s.page.getByRole('button', { name: 'Pause' }).click();
    await s.page.getByRole('button', { name: 'Resume' }).waitFor();
    await s.page.getByRole('button', { name: 'Resume' }).click();
    await s.page.getByRole('button', { name: 'Pause' }).waitFor();
  });

  test('clear empties the core log and the view', async () => {
    const oldest = await lines().first().locator('.log-time').innerText();
    await s.page.getByRole('button', { name: 'Clear logs' }).click();
    await s.page.locator('.toast', { hasText: 'Mihomo logs cleared successfully' }).waitFor();
    const log = join(s.server.core, 'mihomo.log');
    // New lines land at the start of the emptied file.
    assert.ok(!readFileSync(log, 'utf8').includes('Initial configuration complete'));
    const oldestShown = async () => (await lines().locator('.log-time').allInnerTexts()).includes(oldest);
    await eventually(async () => !(await oldestShown()), 'an emptied view');
  });

  test('the application log shows its own lines, with a line appended to it', async () => {
    await s.page.getByRole('tab', { name: 'Application Logs' }).click();
    const marker = `browser test marker ${Date.now()}`;
    await lines().first().waitFor();
    appendFileSync(join(s.server.dir, 'quillmarsh.log'), `2026/01/02 03:04:05 [INFO] ${marker}\n`);
    const line = lines().filter({ hasText: marker });
    await line.waitFor();
    assert.equal(await line.locator('.log-time').innerText(), '2026/01/02 03:04:05');
    await s.page.getByRole('button', { name: 'Clear logs' }).click();
    await s.page.locator('.toast', { hasText: 'Application logs cleared successfully' }).waitFor();
    await eventually(async () => (await line.count()) === 0, 'the marker to go');
  });
});
