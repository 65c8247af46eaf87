// First-run password, sign-in, a refused token and sign-out, in Chromium.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { PASSWORD, apiCall, launchBrowser, screenshot, startServer } from './harness.mjs';

describe('sign-in', () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  // A visit from another machine must carry the setup code. The server asks
  // for none from loopback, so the status says so through an interception,
  // and the setup call is answered as the server answers a wrong code.
  test('the first-run screen asks for the setup code when the status requires it', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.route('**/api/v1/auth/status', (route) =>
      route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({ success: true, data: { authenticated: false, password_set: false, setup_code_required: true } }),
      }),
    );
    let sent;
    await page.route('**/api/v1/auth/setup', (route) => {
      sent = route.request().postDataJSON();
      return route.fulfill({ status: 403, contentType: 'application/json', body: '{"error":"invalid setup code"}' });
    });
    await page.goto(server.base);
    await page.getByRole('heading', { name: 'Set the administrator password' }).waitFor();
    await page.getByText('/etc/quillmarsh/setup-code').waitFor();
    await page.getByLabel('Password', { exact: true }).fill(PASSWORD);
    await page.getByLabel('Repeat password').fill(PASSWORD);
    await page.getByRole('button', { name: 'Set password' }).click();
    await page.getByText('Enter the setup code.').waitFor();
    assert.equal(sent, undefined);

    await page.getByLabel('Setup code').fill('  123456 ');
    await page.getByRole('button', { name: 'Set password' }).click();
    await page.getByText('invalid setup code').waitFor();
    assert.deepEqual(sent, { password: PASSWORD, setup_code: '123456' });
    await context.close();
  });

  test('the first visit sets the password, then the dashboard opens', async () => {
    const page = await browser.newPage();
    await page.goto(server.base);
    await page.getByRole('heading', { name: 'Set the administrator password' }).waitFor();
    // From loopback no setup code is asked for.
    assert.equal(await page.getByLabel('Setup code').count(), 0);
    await screenshot(page, 'first-run');

    await page.getByLabel('Password', { exact: true }).fill('short');
    await page.getByLabel('Repeat password').fill('short');
    await page.getByRole('button', { name: 'Set password' }).click();
    await page.getByText('Use at least 8 characters.').waitFor();

    await page.getByLabel('Password', { exact: true }).fill(PASSWORD);
    await page.getByLabel('Repeat password').fill(PASSWORD);
    await page.getByRole('button', { name: 'Set password' }).click();
    await page.getByRole('heading', { name: 'Quillmarsh', level: 1 }).waitFor();
    await page.getByText('Freedom-focused high-performance tunneling.').waitFor();
    await page.close();
  });

  test('a wrong password is refused and the right one signs in; the token stays with the tab', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(server.base + '/logs');
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    await screenshot(page, 'sign-in');
    await page.getByLabel('Password', { exact: true }).fill('not-the-password');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('alert').filter({ hasText: 'invalid password' }).waitFor();

    await page.getByLabel('Password', { exact: true }).fill(PASSWORD);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('heading', { name: 'Logs' }).waitFor();
    const token = await page.evaluate(() => sessionStorage.getItem('quillmarsh.token'));
    assert.ok(token);

    // A reload keeps the tab signed in; a new tab has to sign in.
    await page.reload();
    await page.getByRole('heading', { name: 'Logs' }).waitFor();
    const other = await context.newPage();
    await other.goto(server.base);
    await other.getByRole('heading', { name: 'Sign in' }).waitFor();
    await other.close();

    // A token the server no longer knows sends the page back to sign-in.
    assert.equal((await apiCall(server, token, 'POST', '/api/v1/auth/logout')).status, 200);
    await page.getByRole('link', { name: 'Home' }).click();
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    await context.close();
  });

  test('sign out forgets the token', async () => {
    const page = await browser.newPage();
    await page.goto(server.base);
    await page.getByLabel('Password', { exact: true }).fill(PASSWORD);
    await page.getByRole('button', { name: 'Sign in' }).click();
    const token = await page.evaluate(async () => {
      for (let i = 0; i < 100 && !sessionStorage.getItem('quillmarsh.token'); i++) await new Promise((r) => setTimeout(r, 50));
      return sessionStorage.getItem('quillmarsh.token');
    });
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('quillmarsh.token')), null);
    assert.equal((await apiCall(server, token, 'GET', '/api/v1/mihomo/status')).status, 401);
    await page.close();
  });
});
