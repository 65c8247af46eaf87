// Tools: the link converter and the domain lookup.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { hasEndpoint, signedInSuite } from './harness.mjs';

const LINK = 'trojan://secret@example.com:443?security=tls&sni=example.com#Example%20Trojan';

describe('tools', () => {
  const s = signedInSuite('/tools');

  test('the converter turns a pasted link into a proxy entry', async (t) => {
    if (!(await hasEndpoint(s.server, s.token, 'POST', '/api/v1/converter/parse', { content: '' })))
      return t.skip('POST /api/v1/converter/parse is not on main yet');
    await s.page.getByRole('tab', { name: 'Converter' }).click();
    await s.page.getByText('Subscription Converter').waitFor();
    await s.page.getByLabel('Links or subscription').fill(LINK);
    await s.page.getByRole('button', { name: 'Parse' }).click();
    const entry = s.page.locator('.proxy').first();
    await entry.getByText('Example Trojan').first().waitFor();
    const yaml = await entry.locator('pre').innerText();
    assert.match(yaml, /- name: "Example Trojan"\n\s+type: trojan\n\s+server: example.com\n\s+port: 443/);
    assert.match(yaml, /sni: example.com/);
    assert.match(yaml, /client-fingerprint: chrome/);
    const download = s.page.waitForEvent('download');
    await s.page.getByRole('button', { name: 'Download YAML' }).click();
    assert.equal((await download).suggestedFilename(), 'proxies.yaml');
  });

  test('the lookup lists the addresses of localhost', async (t) => {
    if (!(await hasEndpoint(s.server, s.token, 'POST', '/api/v1/dns/lookup', { domain: 'localhost' })))
      return t.skip('POST /api/v1/dns/lookup is not on main yet');
    await s.page.getByRole('tab', { name: 'Domain to IP' }).click();
    await s.page.getByText('Domain to IP Lookup').waitFor();
    await s.page.getByLabel('Domain').fill('localhost');
    await s.page.getByLabel('Domain').press('Enter');
    await s.page.getByText('IPv4 Addresses').waitFor();
    await s.page.getByText('127.0.0.1').waitFor();
  });
});
