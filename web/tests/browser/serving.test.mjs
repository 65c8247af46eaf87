// The dashboard as the built server serves it: page, files, fallback.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { gunzipSync } from 'node:zlib';
import { setPassword, startServer } from './harness.mjs';

const NO_CACHING = ['last-modified', 'etag', 'cache-control', 'expires'];

describe('serving the embedded dashboard', () => {
  let server;
  let scriptPath;
  before(async () => {
    server = await startServer();
  });
  after(() => server?.stop());

  test('the page shell at / names its script under /assets/', async () => {
    const answer = await fetch(`${server.base}/`);
    assert.equal(answer.status, 200);
    assert.equal(answer.headers.get('content-type'), 'text/html; charset=utf-8');
    const html = await answer.text();
    assert.match(html, /<html lang="en">/);
    assert.match(html, /<title>Quillmarsh Dashboard<\/title>/);
    assert.match(html, /<link rel="icon" type="image\/svg\+xml" href="\/favicon.svg"/);
    assert.match(html, /<div id="root"><\/div>/);
    scriptPath = /<script type="module"[^>]* src="(\/assets\/[^"]+\.js)"/.exec(html)?.[1];
    assert.ok(scriptPath, 'one module script from /assets/');
    for (const header of NO_CACHING) assert.equal(answer.headers.get(header), null, header);
  });

  test('client-side paths and other methods get the page; /api/ paths a JSON 404', async () => {
    const page = await (await fetch(`${server.base}/`)).text();
    for (const [method, path] of [['GET', '/manager'], ['GET', '/logs/anything'], ['POST', '/anything'], ['GET', '/api'], ['GET', '/docs/index.html']]) {
      const answer = await fetch(server.base + path, { method });
      assert.equal(answer.status, 200, `${method} ${path}`);
      assert.equal(await answer.text(), page, `${method} ${path}`);
    }
    // Signed in, so that the sign-in check lets the request through.
    const token = await setPassword(server);
    for (const path of ['/api/', '/api/v1/nothing']) {
      const answer = await fetch(server.base + path, { headers: { Authorization: `Bearer ${token}` } });
      assert.equal(answer.status, 404, path);
      assert.equal(answer.headers.get('content-type'), 'application/json; charset=utf-8');
      assert.equal(await answer.text(), '{"error":"Not found"}');
    }
  });

  test('the bundle has the script type, no caching headers, ranges and a gzip copy', async () => {
    const plain = await fetch(server.base + scriptPath, { headers: { 'Accept-Encoding': 'identity' } });
    assert.equal(plain.status, 200);
    assert.equal(plain.headers.get('content-type'), 'text/javascript; charset=utf-8');
    for (const header of NO_CACHING) assert.equal(plain.headers.get(header), null, header);
    const body = Buffer.from(await plain.arrayBuffer());

    const ranged = await fetch(server.base + scriptPath, { headers: { Range: 'bytes=0-9', 'Accept-Encoding': 'identity' } });
    assert.equal(ranged.status, 206);
    assert.equal(ranged.headers.get('content-range'), `bytes 0-9/${body.length}`);
    assert.deepEqual(Buffer.from(await ranged.arrayBuffer()), body.subarray(0, 10));

    const outside = await fetch(server.base + scriptPath, { headers: { Range: `bytes=${body.length}-` } });
    assert.equal(outside.status, 416);

    // fetch() would unpack the copy itself; ask with a raw request instead.
    const { request } = await import('node:http');
    const zipped = await new Promise((resolve, reject) => {
      request(server.base + scriptPath, { headers: { 'Accept-Encoding': 'gzip' } }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ headers: res.headers, body: Buffer.concat(chunks) }));
      })
        .on('error', reject)
        .end();
    });
    assert.equal(zipped.headers['content-encoding'], 'gzip');
    assert.ok(zipped.body.length < body.length);
    assert.deepEqual(gunzipSync(zipped.body), body);
  });

  test('the icons, the folder listing and missing files', async () => {
    for (const path of ['/favicon.svg', '/vite.svg']) {
      const answer = await fetch(server.base + path);
      assert.equal(answer.status, 200, path);
      assert.equal(answer.headers.get('content-type'), 'image/svg+xml');
      assert.match(await answer.text(), /^<svg/);
    }
    const listing = await fetch(`${server.base}/assets/`);
    assert.equal(listing.status, 200);
    assert.equal(listing.headers.get('content-type'), 'text/html; charset=utf-8');
    const name = scriptPath.slice('/assets/'.length);
    assert.ok((await listing.text()).includes(`<a href="${name}">${name}</a>`));

    const missing = await fetch(`${server.base}/assets/missing.js`);
    assert.equal(missing.status, 404);
    assert.equal(await missing.text(), '404 page not found');
  });
});
