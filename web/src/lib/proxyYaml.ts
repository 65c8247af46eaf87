// Renders converter records as entries of the core's "proxies:" list.
import type { Proxy } from '../api/types';

function scalar(value: string | number | boolean): string {
  if (typeof value !== 'string') return String(value);
  return /^[A-Za-z0-9._\-/@]+$/.test(value) && !/^(true|false|null|yes|no|~|[\d.]+)$/i.test(value)
    ? value
    : JSON.stringify(value);
}

export function proxyToYaml(p: Proxy): string {
  const lines: string[] = [`- name: ${JSON.stringify(p.name)}`];
  const add = (key: string, value: string | number | boolean, indent = 2) =>
    lines.push(`${' '.repeat(indent)}${key}: ${scalar(value)}`);
  add('type', p.type);
  add('server', p.server);
  add('port', p.port);
  if (p.uuid) add('uuid', p.uuid);
  if (p.password) add('password', p.password);
  if (p.type === 'vmess') add('alterId', p.alterId ?? 0);
  if (p.cipher) add('cipher', p.cipher);
  if (p.flow) add('flow', p.flow);
  if (p.tls) add('tls', true);
  if (p['skip-cert-verify']) add('skip-cert-verify', true);
  if (p.sni) add(p.type === 'trojan' ? 'sni' : p.type === 'vless' || p.type === 'vmess' ? 'servername' : 'sni', p.sni);
  if (p.udp) add('udp', true);
  add('client-fingerprint', 'chrome');
  if (p.alpn?.length) {
    lines.push('  alpn:');
    for (const a of p.alpn) lines.push(`    - ${scalar(a)}`);
  }
  transport(p, lines, add);
  if (p.plugin) add('plugin', p.plugin);
  const opts = p['plugin-opts'];
  if (opts && Object.keys(opts).length) {
    lines.push('  plugin-opts:');
    for (const [k, v] of Object.entries(opts)) add(k, typeof v === 'object' ? JSON.stringify(v) : (v as string), 4);
  }
  return lines.join('\n');
}

type Add = (key: string, value: string | number | boolean, indent?: number) => void;

function transport(p: Proxy, lines: string[], add: Add) {
  const headers = p['ws-headers'] ?? {};
  switch (p.network) {
    case 'ws':
      add('network', 'ws');
      lines.push('  ws-opts:');
      if (p['ws-path']) add('path', p['ws-path'], 4);
      if (Object.keys(headers).length) {
        lines.push('    headers:');
        for (const [k, v] of Object.entries(headers)) add(k, v, 6);
      }
      break;
    case 'httpupgrade': {
      add('network', 'ws');
      lines.push('  ws-opts:');
      add('path', p['httpupgrade-path'] || `/${p.type}-httpupgrade`, 4);
      const host = headers.Host ?? headers.host ?? p.sni ?? '';
      if (host) {
        lines.push('    headers:');
        add('Host', host, 6);
      }
      add('v2ray-http-upgrade', true, 4);
      add('v2ray-http-upgrade-fast-open', false, 4);
      break;
    }
    case 'grpc':
      add('network', 'grpc');
      lines.push('  grpc-opts:');
      add('grpc-service-name', p['grpc-service-name'] ?? '', 4);
      break;
    case 'splithttp':
    case 'xhttp': {
      add('network', p.network);
      lines.push(`  ${p.network}-opts:`);
      const path = p.network === 'splithttp' ? p['splithttp-path'] : p['xhttp-path'];
      add('path', path || `/${p.type}-${p.network}`, 4);
      break;
    }
    case 'tcp':
      if ((p.type === 'vless' || p.type === 'vmess') && p.tls) add('network', 'tcp');
      break;
  }
}

export function proxiesToYaml(proxies: Proxy[]): string {
  return `proxies:\n${proxies.map((p) => proxyToYaml(p).replace(/^/gm, '  ')).join('\n')}\n`;
}

// Base64 of a text's UTF-8 bytes.
export function base64Utf8(text: string): string {
  let binary = '';
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

const LINK_SCHEMES = ['vmess://', 'vless://', 'trojan://', 'ss://'];

// The body of a converter request for what the user pasted.
export function converterRequest(input: string): { url: string } | { content: string } {
  const lines = input.split(/\r?\n/).map((l) => l.trim()).filter((l) => l);
  if (lines.length > 1 && lines.every((l) => LINK_SCHEMES.some((s) => l.startsWith(s)))) {
    return { content: base64Utf8(lines.join('\n')) };
  }
  const text = input.trim();
  if (text.startsWith('http') || text.includes('://')) return { url: text };
  return { content: input };
}
