// Diagnostics: the summary on Home, the page with every check and the bundle.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';
import { describe, test } from 'node:test';
import { apiCall, screenshot, signedInPage, signedInSuite } from './harness.mjs';

// The names of the regular files in an uncompressed tar stream.
function tarNames(tar) {
  const names = [];
  for (let at = 0; at + 512 <= tar.length; ) {
    const header = tar.subarray(at, at + 512);
    const name = header.subarray(0, 100).toString('utf8').replace(/\0.*$/s, '');
    if (!name) break;
    const size = parseInt(header.subarray(124, 136).toString('utf8').replace(/\0.*$/s, '').trim() || '0', 8);
    if (String.fromCharCode(header[156]) === '0' || header[156] === 0) names.push(name);
    at += 512 + Math.ceil(size / 512) * 512;
  }
  return names;
}

describe('diagnostics', () => {
  const s = signedInSuite('/');

  test('Home sums the checks up and links to the page', async () => {
    const counts = s.page.getByTestId('diagnostics-counts');
    await counts.waitFor({ timeout: 20_000 });
    const answer = await (await apiCall(s.server, s.token, 'GET', '/api/v1/diagnostics')).json();
    const fails = answer.data.filter((c) => c.status === 'fail').length;
    assert.match(await counts.innerText(), new RegExp(`${fails} fail`));
    await s.page.getByRole('link', { name: 'Open Diagnostics' }).click();
    await s.page.getByRole('heading', { name: 'Diagnostics', level: 1 }).waitFor();
    assert.equal(new URL(s.page.url()).pathname, '/diagnostics');
  });

  test('the page lists every check with its status and detail', async () => {
    await s.page.goto(`${s.server.base}/diagnostics`);
    await s.page.getByTestId('check-core_version').waitFor({ timeout: 20_000 });
    const version = s.page.getByTestId('check-core_version');
    assert.match(await version.innerText(), /Core version/);
    assert.match(await version.innerText(), /test-double/);
    assert.equal(await s.page.locator('.diag-check').count(), 14);
    // The core is stopped: its controller cannot answer, and the page says what to do.
    const controller = s.page.getByTestId('check-controller');
    assert.match(await controller.innerText(), /warn/);
    assert.match(await controller.innerText(), /start the core/);
  });

  test('the bundle downloads as a tar.gz of the checks, logs and configurations', async () => {
    await s.page.goto(`${s.server.base}/diagnostics`);
    await s.page.getByTestId('check-clock').waitFor({ timeout: 20_000 });
    const download = s.page.waitForEvent('download');
    await s.page.getByRole('button', { name: 'Download Bundle' }).click();
    const file = await download;
    assert.match(file.suggestedFilename(), /^quillmarsh-diagnostics-\d{8}-\d{6}\.tar\.gz$/);
    const bytes = gunzipSync(readFileSync(await file.path()));
    const names = tarNames(bytes);
    for (const name of ['diagnostics.json', 'config/app.yaml', 'config/core.yaml', 'kernel/nftables.txt'])
      assert.ok(names.includes(name), `${name} in ${names.join(', ')}`);
    assert.ok(!bytes.includes(Buffer.from('browser-secret')), 'the core secret is masked');
  });

  test('the page fits a 375 px screen', async () => {
    const page = await signedInPage(s.browser, s.server, { viewport: { width: 375, height: 740 }, isMobile: true, hasTouch: true });
    await page.goto(`${s.server.base}/diagnostics`);
    await page.getByTestId('check-clock').waitFor({ timeout: 20_000 });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, `the page is ${overflow}px wider than the screen`);
    await screenshot(page, 'diagnostics-phone');
    await page.context().close();
  });
});
