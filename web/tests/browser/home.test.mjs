// Home: the core's status, start, stop and restart with their notices, the
// figures of the statistics streams, and the settings dialog.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { hasEndpoint, signedInSuite, toastTexts } from './harness.mjs';

describe('home', () => {
  const s = signedInSuite('/');

  const status = () => s.page.getByTestId('service-status');
  const button = (name) => s.page.getByRole('button', { name, exact: true });

  test('shows a stopped core with only Start enabled', async () => {
    await s.page.getByText('Service Control').waitFor();
    await s.page.getByText('Manage Mihomo service operations').waitFor();
    await status().filter({ hasText: 'Stopped' }).waitFor();
    assert.equal(await button('Start').isEnabled(), true);
    assert.equal(await button('Stop').isEnabled(), false);
    assert.equal(await button('Restart').isEnabled(), false);
    assert.equal(await s.page.getByTestId('memory').innerText(), '0 MB');
    assert.equal(await s.page.getByTestId('resident-memory').count(), 0);
    for (const label of ['Network Statistics', 'Network Speed', 'Connections', 'Memory Usage', 'IPv4:', 'IPv6:'])
      await s.page.getByText(label, { exact: true }).first().waitFor();
  });

  test('starts the core, then shows traffic, memory and connections from the streams', async () => {
    await button('Start').click();
    await s.page.locator('.toast', { hasText: 'Service Started' }).waitFor();
    assert.ok((await toastTexts(s.page)).some((t) => t.includes('Mihomo service started')));
    await status().filter({ hasText: 'Running' }).waitFor();
    assert.equal(await button('Start').isEnabled(), false);
    // The streams reopen 3 s after the "not running" answer they got at load.
    await s.page.getByTestId('connections').filter({ hasText: /^1$/ }).waitFor({ timeout: 15_000 });
    await s.page.getByTestId('download-total').filter({ hasText: '2.00 kB' }).waitFor();
    await s.page.getByTestId('upload-total').filter({ hasText: '1.00 kB' }).waitFor();
    await s.page.getByTestId('dl-speed').filter({ hasText: /B\/s$/ }).waitFor();
    assert.notEqual(await s.page.getByTestId('dl-speed').innerText(), '0.00 B/s');
    // The double reports about 4 kB in use: whole MB rounds to 0.
    await s.page.getByTestId('memory').filter({ hasText: 'MB' }).waitFor();
    // The status reads the core's resident memory: a few MB for the double.
    await s.page.getByTestId('resident-memory').filter({ hasText: /^Resident: [1-9]\d* MB$/ }).waitFor();
    assert.ok((await s.page.locator('.chart canvas').count()) > 0);
  });

  test('restarts and stops the core with their notices', async () => {
    await button('Restart').click();
    await s.page.locator('.toast', { hasText: 'Service Restarted' }).waitFor();
    await status().filter({ hasText: 'Running' }).waitFor();
    await button('Stop').click();
    await s.page.locator('.toast', { hasText: 'Service Stopped' }).waitFor();
    await status().filter({ hasText: 'Stopped' }).waitFor();
    assert.equal(await button('Restart').isEnabled(), false);
  });

  test('a failed action names it with the error text', async () => {
    // Stop is disabled while stopped; a start with a missing core fails.
    await s.page.route('**/api/v1/mihomo/start', (route) =>
      route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"failed to start mihomo: boom"}' }),
    );
    await button('Start').click();
    await s.page.locator('.toast.error', { hasText: 'Failed to start service' }).filter({ hasText: 'boom' }).waitFor();
    await s.page.unroute('**/api/v1/mihomo/start');
  });

  test('says when the routing was lost to another program', async () => {
    const lost = { running: true, state: 'running', last_exit: '', routing: 'lost' };
    await s.page.route('**/api/v1/mihomo/status', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ success: true, data: lost }) }),
    );
    const note = s.page.getByTestId('routing-lost');
    await note.waitFor({ timeout: 15_000 });
    assert.match(await note.innerText(), /Routing lost: something else keeps removing/);
    await s.page.unroute('**/api/v1/mihomo/status');
    await note.waitFor({ state: 'detached', timeout: 15_000 });
  });

  test('notices disappear after 5 seconds', async () => {
    const count = () => s.page.locator('.toast').count();
    await s.page.locator('.toast').first().waitFor({ state: 'detached', timeout: 8_000 }).catch(() => {});
    assert.equal(await count(), 0);
  });

  test('the App Config dialog shows the settings and saves them', async (t) => {
    if (!(await hasEndpoint(s.server, s.token, 'GET', '/api/v1/app/config')))
      return t.skip('GET /api/v1/app/config is not on main yet');
    await button('App Config').click();
    const dialog = s.page.getByRole('dialog', { name: 'App Configuration' });
    await dialog.getByText('Mihomo Settings').waitFor();
    await dialog.getByText('Application Logging').waitFor();
    await dialog.getByText('Note: Restart application to apply logging level changes').waitFor();
    await dialog.getByTestId('core-version').filter({ hasText: /test-double|Unknown/ }).waitFor();
    await dialog.getByLabel('Log Level').selectOption('debug');
    await dialog.getByLabel('TCP').selectOption('disable');
    // The keys the server added beside the core's section are there to change.
    const testFirst = dialog.getByLabel('Test configurations before applying them');
    assert.equal(await testFirst.isChecked(), true);
    await testFirst.uncheck();
    const failOpen = dialog.getByLabel(/When the core dies/);
    assert.equal(await failOpen.isChecked(), true);
    await failOpen.uncheck();
    const interfaces = dialog.getByLabel(/Never proxy traffic of these interfaces/);
    assert.equal(await interfaces.inputValue(), 'tailscale*\nzt*\nwg*\ndocker*');
    await interfaces.fill('wg*\nlxcbr0, docker*\n');
    await dialog.getByLabel(/Never proxy traffic to these networks/).fill('10.8.0.0/24\nfd7a:115c:a1e0::/48');
    await dialog.getByLabel('IPv4 URL').fill('https://echo4.example');
    await dialog.getByLabel('Timeout (seconds)').fill('30');
    await dialog.getByLabel('Upload limit (MiB)').fill('16');
    const memoryLimit = dialog.getByLabel('Core memory limit (MiB, 0 = none)');
    assert.equal(await memoryLimit.inputValue(), '0');
    await dialog.getByText('Takes effect at the next start of the core.', { exact: false }).waitFor();
    await memoryLimit.fill('256');
    await dialog.getByRole('button', { name: 'Save Configuration' }).click();
    await s.page.locator('.toast', { hasText: 'Configuration' }).first().waitFor();
    await dialog.waitFor({ state: 'detached' });
    const current = async () =>
      (await fetch(`${s.server.base}/api/v1/app/config`, { headers: { Authorization: `Bearer ${s.token}` } })).json();
    const saved = await current();
    assert.equal(saved.logging.level, 'debug');
    assert.equal(saved.mihomo.TestBeforeApply, false);
    assert.equal(saved.mihomo.Routing.FailOpen, false);
    assert.deepEqual(saved.mihomo.Routing.BypassInterfaces, ['wg*', 'lxcbr0', 'docker*']);
    assert.deepEqual(saved.mihomo.Routing.BypassCIDRs, ['10.8.0.0/24', 'fd7a:115c:a1e0::/48']);
    assert.equal(saved.public_address.ipv4_url, 'https://echo4.example');
    assert.equal(saved.public_address.timeout, 30);
    assert.equal(saved.files.upload_limit_mb, 16);
    assert.equal(saved.files.restore_limit_mb, 512);
    assert.equal(saved.mihomo.MemoryLimit, 256);

    // Saving again as it stands keeps them as they are.
    await button('App Config').click();
    await dialog.getByText('Mihomo Settings').waitFor();
    assert.equal(await dialog.getByLabel('Test configurations before applying them').isChecked(), false);
    await dialog.getByRole('button', { name: 'Save Configuration' }).click();
    await dialog.waitFor({ state: 'detached' });
    const again = await current();
    assert.equal(again.mihomo.TestBeforeApply, false);
    assert.equal(again.mihomo.Routing.FailOpen, false);
    assert.deepEqual(again.mihomo.Routing.BypassInterfaces, ['wg*', 'lxcbr0', 'docker*']);
    assert.equal(again.mihomo.MemoryLimit, 256);
  });

  test('a bypass entry the server refuses is named in the dialog', async () => {
    await button('App Config').click();
    const dialog = s.page.getByRole('dialog', { name: 'App Configuration' });
    await dialog.getByText('Mihomo Settings').waitFor();
    await dialog.getByLabel(/Never proxy traffic to these networks/).fill('10.8.0.0/33');
    await dialog.getByRole('button', { name: 'Save Configuration' }).click();
    await s.page.locator('.toast.error').filter({ hasText: '"10.8.0.0/33": not a prefix length' }).waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
  });
});
