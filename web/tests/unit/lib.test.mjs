// The pure helpers of the pages: figures, log lines, converter requests and
// the YAML rendering of proxy records.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import { loadModule } from './load.mjs';

let format;
let logs;
let yaml;
before(async () => {
  format = await loadModule('lib/format.ts');
  logs = await loadModule('lib/logparse.ts');
  yaml = await loadModule('lib/proxyYaml.ts');
});

describe('figures', () => {
  test('sizes in B, kB, MB and GB with two decimals, base 1024', () => {
    const cases = [
      [0, '0.00 B'],
      [1023, '1023.00 B'],
      [1024, '1.00 kB'],
      [1536, '1.50 kB'],
      [5 * 1024 * 1024, '5.00 MB'],
      [3 * 1024 ** 3, '3.00 GB'],
      [2048 * 1024 ** 3, '2048.00 GB'],
      [-5, '0.00 B'],
      [NaN, '0.00 B'],
    ];
    for (const [bytes, text] of cases) assert.equal(format.formatBytes(bytes), text, String(bytes));
    assert.equal(format.formatSpeed(2048), '2.00 kB/s');
  });

  test('memory in whole MB, "0 MB" when unknown', () => {
    assert.equal(format.formatMemory(undefined), '0 MB');
    assert.equal(format.formatMemory(0), '0 MB');
    assert.equal(format.formatMemory(52_428_800), '50 MB');
    assert.equal(format.formatMemory(1_572_864), '2 MB');
  });

  test('geolocation lines and file names', () => {
    assert.equal(format.formatGeo(null), 'N/A');
    assert.equal(format.formatGeo({ ip: '1.2.3.4', country: 'Iceland', organization: 'Example' }), 'Iceland, Example (1.2.3.4)');
    for (const [typed, sent] of [['a', 'a.yaml'], ['a.yml', 'a.yml'], ['a.yaml', 'a.yaml'], ['a.json', 'a.json.yaml'], [' b ', 'b.yaml']])
      assert.equal(format.yamlFileName(typed), sent, typed);
    assert.equal(format.baseName('/etc/mihomo/configs/config.yaml'), 'config.yaml');
    assert.equal(format.capitalize('metacubexd'), 'Metacubexd');
  });
});

describe('log lines', () => {
  test('the three forms and the rest', () => {
    const core = logs.parseLogLine('time="2026-01-02T03:04:05Z" level=warning msg="dial \\"x\\" failed"');
    assert.deepEqual([core.time, core.level, core.message], ['2026-01-02T03:04:05Z', 'WARNING', 'dial "x" failed']);
    const iso = logs.parseLogLine('2026-01-02T03:04:05.123+01:00 error something broke');
    assert.deepEqual([iso.time, iso.level, iso.message], ['2026-01-02T03:04:05.123+01:00', 'ERROR', 'something broke']);
    const app = logs.parseLogLine('2026/01/02 03:04:05 [WARN] Disk almost full');
    assert.deepEqual([app.time, app.level, app.message], ['2026/01/02 03:04:05', 'INFO', '[WARN] Disk almost full']);
    const other = logs.parseLogLine('plain text', () => new Date(0));
    assert.equal(other.message, 'plain text');
    assert.equal(other.time, new Date(0).toLocaleTimeString());
  });

  test('keeps the newest 500 and skips repeats of the last 20', () => {
    let kept = logs.appendLines([], '2026/01/02 03:04:05 a\n2026/01/02 03:04:05 a\n\n2026/01/02 03:04:06 a\n');
    assert.deepEqual(kept.map((l) => l.message), ['a', 'a']);
    const many = Array.from({ length: 600 }, (_, i) => `2026/01/02 03:04:05 line ${i}`).join('\n');
    kept = logs.appendLines(kept, many);
    assert.equal(kept.length, 500);
    assert.equal(kept.at(-1).message, 'line 599');
    // Older than the last 20: a repeat is kept.
    kept = logs.appendLines(kept, '2026/01/02 03:04:05 line 100');
    assert.equal(kept.at(-1).message, 'line 100');
  });
});

describe('converter', () => {
  test('the request body for what was pasted', () => {
    const links = 'vmess://abc\n\ntrojan://p@h:1\n';
    assert.deepEqual(yaml.converterRequest(links), { content: Buffer.from('vmess://abc\ntrojan://p@h:1').toString('base64') });
    assert.deepEqual(yaml.converterRequest('https://example.com/sub'), { url: 'https://example.com/sub' });
    assert.deepEqual(yaml.converterRequest('ss://single'), { url: 'ss://single' });
    assert.deepEqual(yaml.converterRequest('dm1lc3M6Ly9hYmM='), { content: 'dm1lc3M6Ly9hYmM=' });
    // Mixed lines are not a link list.
    assert.deepEqual(yaml.converterRequest('vmess://a\nnot a link'), { url: 'vmess://a\nnot a link' });
    assert.equal(yaml.base64Utf8('ü'), Buffer.from('ü').toString('base64'));
  });

  test('a vmess record over httpupgrade with TLS', () => {
    const text = yaml.proxyToYaml({
      name: 'HK 01', type: 'vmess', server: 'h.example', port: 443, uuid: 'u-1', cipher: 'auto', tls: true,
      sni: 'sni.example', udp: true, alpn: ['h2'], network: 'httpupgrade', 'ws-headers': {},
    });
    assert.equal(text, [
      '- name: "HK 01"', '  type: vmess', '  server: h.example', '  port: 443', '  uuid: u-1', '  alterId: 0',
      '  cipher: auto', '  tls: true', '  servername: sni.example', '  udp: true', '  client-fingerprint: chrome',
      '  alpn:', '    - h2', '  network: ws', '  ws-opts:', '    path: /vmess-httpupgrade', '    headers:',
      '      Host: sni.example', '    v2ray-http-upgrade: true', '    v2ray-http-upgrade-fast-open: false',
    ].join('\n'));
  });

  test('trojan over grpc, shadowsocks with a plugin, vless over plain tcp', () => {
    const trojan = yaml.proxyToYaml({ name: 't', type: 'trojan', server: 's', port: 1, password: 'p', sni: 'x', network: 'grpc', 'grpc-service-name': 'svc' });
    assert.match(trojan, /  sni: x\n/);
    assert.match(trojan, /  network: grpc\n  grpc-opts:\n    grpc-service-name: svc$/);
    const ss = yaml.proxyToYaml({ name: 's', type: 'ss', server: 's', port: 1, cipher: 'aes-128-gcm', password: 'p', plugin: 'obfs', 'plugin-opts': { mode: 'tls' } });
    assert.match(ss, /  plugin: obfs\n  plugin-opts:\n    mode: tls$/);
    assert.doesNotMatch(ss, /alterId/);
    const vless = yaml.proxyToYaml({ name: 'v', type: 'vless', server: 's', port: 1, uuid: 'u', network: 'tcp' });
    assert.doesNotMatch(vless, /network/);
    const all = yaml.proxiesToYaml([{ name: 'a', type: 'ss', server: 's', port: 1 }]);
    assert.match(all, /^proxies:\n  - name: "a"\n    type: ss\n/);
  });
});

describe('subscriptions', () => {
  test('the outcome line says whether the last fetch worked', () => {
    const cases = [
      [{ last_attempt: 0, succeeded: false, outcome: '' }, 'Not fetched yet'],
      [{ last_attempt: 5, succeeded: true, outcome: 'updated' }, 'Updated'],
      [{ last_attempt: 5, succeeded: true, outcome: 'unchanged' }, 'Unchanged'],
      [{ last_attempt: 5, succeeded: false, outcome: 'subscription returned status 500' }, 'Failed: subscription returned status 500'],
    ];
    for (const [sub, text] of cases) assert.equal(format.subscriptionOutcome(sub), text);
    assert.equal(format.formatUnixTime(0), 'Never');
    assert.equal(format.formatUnixTime(1_797_422_400), new Date(1_797_422_400_000).toLocaleString());
  });
});
