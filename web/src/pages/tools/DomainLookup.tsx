import { useState } from 'preact/hooks';
import { api } from '../../api/client';
import type { LookupAnswer } from '../../api/types';
import { errorText, toast } from '../../lib/toast';
import { copyText } from './copy';

function AddressList({ title, list, none }: { title: string; list: string[] | null; none: string }) {
  return (
    <div class="addresses">
      <h3>{title}</h3>
      {list?.length ? (
        <ul>
          {list.map((a) => (
            <li key={a} class="row">
              <code>{a}</code>
              <button class="small" onClick={() => copyText(a, 'Address')}>Copy</button>
            </li>
          ))}
        </ul>
      ) : (
        <p class="muted">{none}</p>
      )}
    </div>
  );
}

export function DomainLookup() {
  const [domain, setDomain] = useState('');
  const [answer, setAnswer] = useState<LookupAnswer | null>(null);
  const [busy, setBusy] = useState(false);

  const lookup = async () => {
    const name = domain.trim();
    if (!name) return;
    setBusy(true);
    try {
      setAnswer(await api.dns.lookup(name));
    } catch (e) {
      toast.error('Failed to look up domain', errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const empty = answer && !answer.ipv4?.length && !answer.ipv6?.length;
  return (
    <section class="card">
      <h2>Domain to IP Lookup</h2>
      <div class="row">
        <input type="text" value={domain} placeholder="example.com" aria-label="Domain"
          onInput={(e) => setDomain(e.currentTarget.value)} onKeyDown={(e) => e.key === 'Enter' && lookup()} />
        <button class="primary" disabled={busy || !domain.trim()} onClick={lookup}>Lookup</button>
      </div>
      {answer && empty && <p class="muted">No records found for {answer.domain || domain}{answer.error ? `: ${answer.error}` : ''}</p>}
      {answer && !empty && (
        <div class="grid2">
          <AddressList title="IPv4 Addresses" list={answer.ipv4} none="No IPv4 addresses found" />
          <AddressList title="IPv6 Addresses" list={answer.ipv6} none="No IPv6 addresses found" />
        </div>
      )}
    </section>
  );
}
