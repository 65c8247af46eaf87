import type { CoreStatus } from '../../api/types';
import { formatMemory } from '../../lib/format';

// What the status says beyond running or stopped, when the server tells.
function stateNote(status: CoreStatus | null): string {
  if (status?.running && status.fallback) return `Running the last working configuration: ${status.fallback}`;
  if (!status?.state) return '';
  const exit = status.last_exit ? ` (last exit: ${status.last_exit})` : '';
  if (status.state === 'restarting') return `Restarting after the core exited${exit}`;
  if (status.state === 'failed') return `Failed: the core kept exiting and is not restarted${exit}`;
  return '';
}

export function StatusCards({ status, connections, memory }: { status: CoreStatus | null; connections: number; memory?: number }) {
  const running = !!status?.running;
  const note = stateNote(status);
  return (
    <div class="cards">
      <section class="card stat">
        <h3>Service Status</h3>
        <p class={running ? 'figure ok' : 'figure off'} data-testid="service-status">
          <span class="dot" />
          {running ? 'Running' : 'Stopped'}
        </p>
        {note && <p class="state-note" role="status">{note}</p>}
        {running && status?.routing === 'lost' && (
          <p class="state-note" role="alert" data-testid="routing-lost">
            Routing lost: something else keeps removing the proxy's firewall rules or routes, so the LAN
            is not proxied. Find what reloads the firewall; a restart or a settings save installs them again.
          </p>
        )}
      </section>
      <section class="card stat">
        <h3>Connections</h3>
        <p class="figure" data-testid="connections">{connections}</p>
      </section>
      <section class="card stat">
        <h3>Memory Usage</h3>
        <p class="figure" data-testid="memory">{formatMemory(memory)}</p>
        {status?.memory_bytes !== undefined && (
          <p class="muted" data-testid="resident-memory">Resident: {formatMemory(status.memory_bytes)}</p>
        )}
        {status?.memory_cgroup_error && (
          <p class="state-note" role="status">
            Memory limit by GOMEMLIMIT only: {status.memory_cgroup_error}
          </p>
        )}
      </section>
    </div>
  );
}
