import { useState } from 'preact/hooks';
import type { SubscriptionEntry } from '../../api/types';
import { Dialog } from '../../components/Dialog';
import { yamlFileName } from '../../lib/format';

export const MIN_INTERVAL = 15;
export const DEFAULT_INTERVAL = 720;

const EMPTY: SubscriptionEntry = { name: '', url: '', provider_file: '', interval: DEFAULT_INTERVAL, enabled: true };

// Adds a subscription, or edits one when `initial` is given.
export function SubscriptionDialog({ initial, onSave, onClose }: {
  initial?: SubscriptionEntry;
  onSave: (entry: SubscriptionEntry) => Promise<boolean>;
  onClose: () => void;
}) {
  const [entry, setEntry] = useState<SubscriptionEntry>(initial ?? EMPTY);
  const set = <K extends keyof SubscriptionEntry>(key: K, value: SubscriptionEntry[K]) =>
    setEntry((e) => ({ ...e, [key]: value }));
  const file = entry.provider_file.trim() || entry.name.trim();
  const ready = entry.name.trim() && /^https?:\/\//.test(entry.url.trim()) && file && entry.interval >= MIN_INTERVAL;
  const save = async () => {
    if (!ready) return;
    const saved = await onSave({ ...entry, name: entry.name.trim(), url: entry.url.trim(), provider_file: yamlFileName(file) });
    if (saved) onClose();
  };
  return (
    <Dialog
      title={initial ? `Edit ${initial.name}` : 'New Subscription'}
      onClose={onClose}
      footer={
        <>
          <button onClick={onClose}>Cancel</button>
          <button class="primary" disabled={!ready} onClick={save}>
            Save
          </button>
        </>
      }
    >
      <label>
        Name
        <input type="text" value={entry.name} placeholder="my-provider" onInput={(e) => set('name', e.currentTarget.value)} autofocus />
      </label>
      <label>
        Subscription URL
        <input type="url" value={entry.url} placeholder="https://" onInput={(e) => set('url', e.currentTarget.value)} />
      </label>
      <label>
        Provider file
        <input type="text" value={entry.provider_file} placeholder={entry.name ? yamlFileName(entry.name) : 'provider.yaml'}
          onInput={(e) => set('provider_file', e.currentTarget.value)} />
      </label>
      <label>
        Refresh every (minutes, at least {MIN_INTERVAL})
        <input type="number" min={MIN_INTERVAL} value={entry.interval}
          onInput={(e) => set('interval', Number(e.currentTarget.value))} />
      </label>
      <label class="check">
        <input type="checkbox" checked={entry.enabled} onChange={(e) => set('enabled', e.currentTarget.checked)} />
        Refresh on schedule
      </label>
    </Dialog>
  );
}
