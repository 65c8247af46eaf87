// Tools: the link converter and the domain lookup.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { hasEndpoint, launchBrowser, setPassword, signedInPage, startServer } from './harness.mjs';

const LINK = 'trojan://secret@example.com:443?security=tls&sni=example.com#Example%20Trojan';

describe('tools', () => {
  let server;
  let browser;
  let page;
  let token;
  before(async () => {
    server = await startServer();
    token = await setPassword(server);
    browser = await launchBrowser();
    page = await signedInPage(browser, server, { path: '/tools' });
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('the converter turns a pasted link into a proxy entry', async (t) => {
    if (!(await hasEndpoint(server, token, 'POST', '/api/v1/converter/parse', { content: '' })))
      return t.skip('POST /api/v1/converter/parse is not on main yet');
    await page.getByRole('tab', { name: 'Converter' }).click();
    await page.getByText('Subscription Converter').waitFor();
    await page.getByLabel('Links or subscription').fill(LINK);
    await page.getByRole('button', { name: 'Parse' }).click();
    const entry = page.locator('.proxy').first();
    await entry.getByText('Example Trojan').waitFor();
    const yaml = await entry.locator('pre').innerText();
    assert.match(yaml, /- name: "Example Trojan"\n\s+type: trojan\n\s+server: example.com\n\s+port: 443/);
    assert.match(yaml, /sni: example.com/);
    assert.match(yaml, /client-fingerprint: chrome/);
    const download = page.waitForEvent('download');
    await page.getByRole('button', { name: 'Download YAML' }).click();
    assert.equal((await download).suggestedFilename(), 'proxies.yaml');
  });

  test('the lookup lists the addresses of localhost', async (t) => {
    if (!(await hasEndpoint(server, token, 'POST', '/api/v1/dns/lookup', { domain: 'localhost' })))
      return t.skip('POST /api/v1/dns/lookup is not on main yet');
    await page.getByRole('tab', { name: 'Domain to IP' }).click();
    await page.getByText('Domain to IP Lookup').waitFor();
    await page.getByLabel('Domain').fill('localhost');
    await page.getByLabel('Domain').press('Enter');
    await page.getByText('IPv4 Addresses').waitFor();
    await page.getByText('127.0.0.1').waitFor();
  });
});
