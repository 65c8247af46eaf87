import { useState } from 'preact/hooks';
import { api } from '../../api/client';
import type { Message } from '../../api/types';
import { errorText, toast } from '../../lib/toast';

export const STATUS_RECHECK_MS = 1000;

const ACTIONS = [
  { id: 'start', label: 'Start', done: 'Service Started', call: api.mihomo.start },
  { id: 'stop', label: 'Stop', done: 'Service Stopped', call: api.mihomo.stop },
  { id: 'restart', label: 'Restart', done: 'Service Restarted', call: api.mihomo.restart },
] as const;

interface Props {
  running: boolean;
  onChanged: () => void;
}

export function ServiceControl({ running, onChanged }: Props) {
  const [busy, setBusy] = useState(false);

  const run = async (action: (typeof ACTIONS)[number]) => {
    setBusy(true);
    try {
      const answer: Message = await action.call();
      toast.success(action.done, answer.message);
    } catch (e) {
      toast.error(`Failed to ${action.id} service`, errorText(e));
    } finally {
      setBusy(false);
      setTimeout(onChanged, STATUS_RECHECK_MS);
    }
  };

  const disabled = (id: string) => busy || (id === 'start' ? running : !running);
  return (
    <section class="card">
      <h2>Service Control</h2>
      <p class="muted">Manage Mihomo service operations</p>
      <div class="row">
        {ACTIONS.map((a) => (
          <button key={a.id} class={a.id === 'stop' ? 'danger' : 'primary'} disabled={disabled(a.id)} onClick={() => run(a)}>
            {a.label}
          </button>
        ))}
      </div>
    </section>
  );
}
