import { useCallback, useEffect, useState } from 'preact/hooks';
import { api } from '../../api/client';
import type { Subscription, SubscriptionEntry } from '../../api/types';
import { ConfirmDialog } from '../../components/Dialog';
import { formatUnixTime, subscriptionOutcome } from '../../lib/format';
import { errorText, toast } from '../../lib/toast';
import { SubscriptionDialog } from './SubscriptionDialog';

type Pending = { kind: 'new' } | { kind: 'edit'; sub: Subscription } | { kind: 'delete'; name: string } | null;

// The subscriptions that keep proxy-provider files fresh.
export function SubscriptionsPanel() {
  const [subs, setSubs] = useState<Subscription[]>([]);
  const [error, setError] = useState('');
  const [pending, setPending] = useState<Pending>(null);
  const [busy, setBusy] = useState<string | null>(null);

  const refreshList = useCallback(() => {
    api.subscriptions
      .list()
      .then((list) => {
        setSubs(list);
        setError('');
      })
      .catch((e) => setError(errorText(e)));
  }, []);
  useEffect(refreshList, [refreshList]);

  const act = async (failure: string, action: () => Promise<{ message: string }>, success: string) => {
    try {
      toast.success(success, (await action()).message);
      refreshList();
      return true;
    } catch (e) {
      toast.error(failure, errorText(e));
      return false;
    }
  };

  const fetchNow = async (name: string) => {
    setBusy(name);
    try {
      const sub = await api.subscriptions.refresh(name);
      toast.success('Subscription Refreshed', `${subscriptionOutcome(sub)}: ${sub.proxy_count} proxies`);
    } catch (e) {
      toast.error('Failed to refresh subscription', errorText(e));
    } finally {
      setBusy(null);
      refreshList();
    }
  };

  const save = (entry: SubscriptionEntry) =>
    pending?.kind === 'edit'
      ? act('Failed to update subscription', () => api.subscriptions.update(pending.sub.name, entry), 'Subscription Updated')
      : act('Failed to add subscription', () => api.subscriptions.create(entry), 'Subscription Added');

  return (
    <section class="card subscriptions">
      <div class="row toolbar">
        <button onClick={refreshList}>Refresh</button>
        <button class="primary" onClick={() => setPending({ kind: 'new' })}>New Subscription</button>
      </div>
      {error && <p class="form-error" role="alert">{error}</p>}
      {!error && subs.length === 0 && <p class="muted">No subscriptions</p>}
      <ul>
        {subs.map((s) => (
          <li key={s.name} class="subscription" data-testid={`subscription-${s.name}`}>
            <div class="subscription-head">
              <strong>{s.name}</strong>
              <span class="muted">{s.provider_file}</span>
              {!s.enabled && <span class="badge">Paused</span>}
            </div>
            <div class="subscription-state">
              <span class={s.last_attempt && !s.succeeded ? 'badge danger' : 'badge ok'}>{subscriptionOutcome(s)}</span>
              <span>{s.proxy_count} proxies</span>
              <span>Last refresh: {formatUnixTime(s.last_success)}</span>
              {s.next_refresh !== null && <span>Next: {formatUnixTime(s.next_refresh)}</span>}
            </div>
            <span class="file-actions">
              <button class="small" disabled={busy !== null} onClick={() => fetchNow(s.name)}>
                {busy === s.name ? 'Refreshing…' : 'Refresh now'}
              </button>
              <button class="small" onClick={() => setPending({ kind: 'edit', sub: s })}>Edit</button>
              <button class="small danger" onClick={() => setPending({ kind: 'delete', name: s.name })}>Delete</button>
            </span>
          </li>
        ))}
      </ul>
      {(pending?.kind === 'new' || pending?.kind === 'edit') && (
        <SubscriptionDialog initial={pending.kind === 'edit' ? pending.sub : undefined} onSave={save}
          onClose={() => setPending(null)} />
      )}
      {pending?.kind === 'delete' && (
        <ConfirmDialog title="Confirm Delete" text="The subscription is removed; its provider file stays."
          confirmLabel="Delete" danger onCancel={() => setPending(null)}
          onConfirm={() => {
            const name = pending.name;
            setPending(null);
            act('Failed to delete subscription', () => api.subscriptions.remove(name), 'Subscription Deleted');
          }} />
      )}
    </section>
  );
}
