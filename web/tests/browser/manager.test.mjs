// Manager: the file managers of the three folders and the backup.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { eventually, hasEndpoint, signedInSuite } from './harness.mjs';

const FOLDERS = [
  { tab: 'Main Config', noun: 'Config', dir: 'configs', route: 'configs' },
  { tab: 'Proxy Providers', noun: 'Proxy', dir: 'proxy_providers', route: 'proxy-providers' },
  { tab: 'Rule Providers', noun: 'Rule', dir: 'rule_providers', route: 'rule-providers' },
];

describe('manager', () => {
  const s = signedInSuite('/manager');

  for (const folder of FOLDERS) {
    test(`${folder.tab}: create, edit with Ctrl+S, rename, download and delete`, async (t) => {
      if (!(await hasEndpoint(s.server, s.token, 'GET', `/api/v1/mihomo/${folder.route}`)))
        return t.skip(`GET /api/v1/mihomo/${folder.route} is not on main yet`);
      const dir = join(s.server.core, folder.dir);
      await s.page.getByRole('tab', { name: folder.tab }).click();

      await s.page.getByRole('button', { name: `New ${folder.noun}` }).click();
      const create = s.page.getByRole('dialog', { name: `New ${folder.noun}` });
      await create.getByLabel('File name').fill('browser');
      const editor = create.locator('.cm-content');
      await editor.click();
      await s.page.keyboard.press('Control+A');
      await s.page.keyboard.type('created: 1\n');
      await create.getByRole('button', { name: 'Create' }).click();
      await s.page.locator('.toast', { hasText: 'File created successfully' }).waitFor();
      assert.equal(readFileSync(join(dir, 'browser.yaml'), 'utf8'), 'created: 1\n');

      await s.page.getByRole('button', { name: 'browser.yaml', exact: true }).click();
      await s.page.locator('.cm-content', { hasText: 'created: 1' }).waitFor();
      await s.page.getByRole('button', { name: 'Edit' }).click();
      await s.page.locator('.editor-panel .cm-content').click();
      await s.page.keyboard.press('Control+End');
      await s.page.keyboard.type('edited: 2\n');
      await s.page.keyboard.press('Control+S');
      await s.page.locator('.toast', { hasText: 'File updated' }).first().waitFor();
      assert.match(readFileSync(join(dir, 'browser.yaml'), 'utf8'), /edited: 2/);

      const download = s.page.waitForEvent('download');
      await s.page.getByRole('button', { name: 'Download', exact: true }).click();
      assert.equal((await download).suggestedFilename(), 'browser.yaml');

      const row = s.page.locator('li.file', { hasText: 'browser.yaml' });
      await row.getByRole('button', { name: 'Rename' }).click();
      const rename = s.page.getByRole('dialog', { name: 'Rename browser.yaml' });
      await rename.getByLabel('New file name').fill('renamed');
      await rename.getByRole('button', { name: 'Rename' }).click();
      await s.page.locator('.toast', { hasText: 'File renamed successfully' }).waitFor();
      assert.ok(existsSync(join(dir, 'renamed.yaml')));

      if (folder.dir === 'configs') {
        const renamed = s.page.locator('li.file', { hasText: 'renamed.yaml' });
        await renamed.getByRole('button', { name: 'Set as active config' }).click();
        await renamed.getByText('Active').waitFor();
        await s.page.locator('li.file', { hasText: 'config.yaml' }).getByRole('button', { name: 'Set as active config' }).click();
        await s.page.locator('li.file', { hasText: 'config.yaml' }).getByText('Active').waitFor();
      }

      await s.page.locator('li.file', { hasText: 'renamed.yaml' }).getByRole('button', { name: 'Delete' }).click();
      const confirm = s.page.getByRole('dialog', { name: 'Confirm Delete' });
      await confirm.getByText('This action cannot be undone.').waitFor();
      await confirm.getByRole('button', { name: 'Delete' }).click();
      await s.page.locator('.toast', { hasText: 'File deleted successfully' }).waitFor();
      assert.ok(!existsSync(join(dir, 'renamed.yaml')));
    });
  }

  test('Upload accepts a YAML file into the folder', async (t) => {
    if (!(await hasEndpoint(s.server, s.token, 'GET', '/api/v1/mihomo/rule-providers')))
      return t.skip('the rule provider routes are not on main yet');
    await s.page.getByRole('tab', { name: 'Rule Providers' }).click();
    const upload = join(s.server.dir, 'uploaded.yaml');
    writeFileSync(upload, 'payload: []\n');
    await s.page.getByTestId('upload-rule-providers').setInputFiles(upload);
    await s.page.locator('.toast', { hasText: 'File uploaded successfully' }).waitFor();
    assert.equal(readFileSync(join(s.server.core, 'rule_providers', 'uploaded.yaml'), 'utf8'), 'payload: []\n');
  });

  test('Subscriptions: add, refresh now, edit and delete', async (t) => {
    if (!(await hasEndpoint(s.server, s.token, 'GET', '/api/v1/subscriptions')))
      return t.skip('GET /api/v1/subscriptions is not on main yet');
    // The provider, on loopback.
    const provider = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end('proxies:\n  - {name: browser, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x}\n');
    });
    await new Promise((resolve) => provider.listen(0, '127.0.0.1', resolve));
    t.after(() => provider.close());
    const url = `http://127.0.0.1:${provider.address().port}/sub?token=abc`;

    await s.page.getByRole('tab', { name: 'Subscriptions' }).click();
    await s.page.getByRole('button', { name: 'New Subscription' }).click();
    const add = s.page.getByRole('dialog', { name: 'New Subscription' });
    await add.getByLabel('Name').fill('browser-sub');
    await add.getByLabel('Subscription URL').fill(url);
    await add.getByRole('button', { name: 'Save' }).click();
    await s.page.locator('.toast', { hasText: 'Subscription created' }).waitFor();
    const file = join(s.server.core, 'proxy_providers', 'browser-sub.yaml');

    const row = s.page.getByTestId('subscription-browser-sub');
    await row.getByRole('button', { name: 'Refresh now' }).click();
    await s.page.locator('.toast', { hasText: 'Subscription Refreshed' }).waitFor();
    await row.getByText('1 proxies').waitFor();
    await eventually(async () => existsSync(file), 'the provider file');
    assert.match(readFileSync(file, 'utf8'), /name: browser/);

    await row.getByRole('button', { name: 'Edit' }).click();
    const edit = s.page.getByRole('dialog', { name: 'Edit browser-sub' });
    await edit.getByLabel(/Refresh every/).fill('60');
    await edit.getByRole('button', { name: 'Save' }).click();
    await s.page.locator('.toast', { hasText: 'Subscription updated' }).waitFor();
    assert.match(readFileSync(join(s.server.dir, 'app.yaml'), 'utf8'), /interval: 60/);

    await row.getByRole('button', { name: 'Delete' }).click();
    await s.page.getByRole('dialog', { name: 'Confirm Delete' }).getByRole('button', { name: 'Delete' }).click();
    await s.page.locator('.toast', { hasText: 'Subscription deleted' }).waitFor();
    await row.waitFor({ state: 'detached' });
    assert.ok(existsSync(file), 'the provider file stays');
  });

  test('Backup downloads an archive and restores it', async (t) => {
    if (!(await hasEndpoint(s.server, s.token, 'POST', '/api/v1/backup/create')))
      return t.skip('POST /api/v1/backup/create is not on main yet');
    await s.page.getByRole('tab', { name: 'Backup' }).click();
    const download = s.page.waitForEvent('download');
    await s.page.getByRole('button', { name: 'Download Backup' }).click();
    const archive = await download;
    assert.match(archive.suggestedFilename(), /\.tar\.gz$/);
    const saved = join(s.server.dir, archive.suggestedFilename());
    await archive.saveAs(saved);

    writeFileSync(join(s.server.core, 'configs', 'config.yaml'), 'changed: true\n');
    await s.page.getByTestId('backup-file').setInputFiles(saved);
    const confirm = s.page.getByRole('dialog', { name: 'Restore Backup' });
    await confirm.getByText('Are you sure you want to restore this backup? This will overwrite all files in the working directory.').waitFor();
    await confirm.getByRole('button', { name: 'Restore' }).click();
    await s.page.locator('.toast', { hasText: 'Backup restored successfully. Please restart Mihomo service.' }).waitFor();
    assert.match(readFileSync(join(s.server.core, 'configs', 'config.yaml'), 'utf8'), /external-controller/);
  });
});
