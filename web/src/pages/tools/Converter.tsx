import { useState } from 'preact/hooks';
import { api } from '../../api/client';
import type { Proxy } from '../../api/types';
import { converterRequest, proxiesToYaml, proxyToYaml } from '../../lib/proxyYaml';
import { errorText, toast } from '../../lib/toast';
import { copyText, saveText } from './copy';

function ProxyItem({ proxy }: { proxy: Proxy }) {
  const text = proxyToYaml(proxy);
  return (
    <li class="proxy">
      <div class="row">
        <span class="badge">{proxy.type}</span>
        <strong>{proxy.name}</strong>
        <span class="muted">
          {proxy.server}:{proxy.port}
        </span>
        {proxy.network && <span class="badge">{proxy.network}</span>}
        {proxy.tls && <span class="badge ok">TLS</span>}
        <button class="small" onClick={() => copyText(text, 'Proxy')}>Copy</button>
      </div>
      <pre class="yaml">{text}</pre>
    </li>
  );
}

export function Converter() {
  const [input, setInput] = useState('');
  const [proxies, setProxies] = useState<Proxy[]>([]);
  const [busy, setBusy] = useState(false);

  const parse = async () => {
    if (!input.trim()) return;
    setBusy(true);
    try {
      const answer = await api.converter.parse(converterRequest(input));
      if (!answer.success) throw new Error(answer.error ?? 'conversion failed');
      setProxies(answer.proxies ?? []);
      toast.success('Converted', `${answer.count} proxies found`);
    } catch (e) {
      toast.error('Failed to convert', errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const all = proxiesToYaml(proxies);
  return (
    <section class="card">
      <h2>Subscription Converter</h2>
      <p class="muted">Paste a subscription address, share links (vmess, vless, trojan, ss) or a subscription text.</p>
      <textarea rows={6} value={input} aria-label="Links or subscription" onInput={(e) => setInput(e.currentTarget.value)} />
      <div class="row">
        <button class="primary" disabled={busy || !input.trim()} onClick={parse}>Parse</button>
        {proxies.length > 0 && (
          <>
            <button onClick={() => copyText(all, 'Proxies')}>Copy All</button>
            <button onClick={() => saveText('proxies.yaml', all)}>Download YAML</button>
          </>
        )}
      </div>
      <ul class="proxies">
        {proxies.map((p, i) => (
          <ProxyItem key={i} proxy={p} />
        ))}
      </ul>
    </section>
  );
}
