// Every page in light and dark mode, at desktop width and at a phone's
// 375 px, kept as test artefacts; nothing may be wider than the screen.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { apiCall, launchBrowser, screenshot, setPassword, signedInPage, startServer } from './harness.mjs';

const PAGES = [
  { name: 'home', path: '/', ready: 'Service Control' },
  { name: 'logs', path: '/logs', ready: 'Mihomo Core Logs' },
  { name: 'manager', path: '/manager', ready: 'Main Config' },
  { name: 'tools', path: '/tools', ready: 'Subscription Converter' },
];
const VIEWPORTS = [
  { name: 'desktop', viewport: { width: 1280, height: 900 } },
  { name: 'phone', viewport: { width: 375, height: 740 }, isMobile: true, hasTouch: true },
];

describe('screenshots', () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    const token = await setPassword(server);
    await apiCall(server, token, 'POST', '/api/v1/mihomo/start');
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  for (const view of VIEWPORTS) {
    for (const theme of ['light', 'dark']) {
      test(`${view.name} ${theme}`, async () => {
        const { name, ...options } = view;
        const page = await signedInPage(browser, server, { ...options, colorScheme: theme });
        assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
        for (const p of PAGES) {
          await page.getByRole('link', { name: p.name[0].toUpperCase() + p.name.slice(1) }).click();
          await page.getByText(p.ready, { exact: true }).first().waitFor();
          if (p.name === 'home') await page.getByTestId('connections').filter({ hasText: /^1$/ }).waitFor({ timeout: 15_000 });
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
          assert.ok(overflow <= 0, `${p.name} is ${overflow}px wider than the ${name} screen`);
          await screenshot(page, `${p.name}-${theme}-${name}`);
        }
        if (name === 'desktop') {
          await page.getByRole('link', { name: 'Home' }).click();
          await page.getByRole('button', { name: 'App Config' }).click();
          await page.getByRole('dialog', { name: 'App Configuration' }).waitFor();
          await screenshot(page, `app-config-${theme}-${name}`);
        }
        await page.context().close();
      });
    }
  }

  test('the colour mode toggle switches and is remembered', async () => {
    const page = await signedInPage(browser, server, { colorScheme: 'light' });
    await page.getByRole('button', { name: 'Switch to dark mode' }).click();
    // The theme is applied after the click's render: wait for it, up to the test's deadline.
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await page.reload();
    await page.getByRole('button', { name: 'Switch to light mode' }).waitFor();
    await page.context().close();
  });
});
