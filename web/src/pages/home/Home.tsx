import { useState } from 'preact/hooks';
import { Lazy } from '../../components/Lazy';
import { DashboardMenu } from './DashboardMenu';
import { DiagnosticsSummary } from './DiagnosticsSummary';
import { NetworkStats } from './NetworkStats';
import { ServiceControl } from './ServiceControl';
import { SpeedChart } from './SpeedChart';
import { StatusCards } from './StatusCards';
import { useCoreStatus } from './useCoreStatus';
import { useLiveStats } from './useLiveStats';

const loadSettings = () => import('./AppConfigDialog').then((m) => m.AppConfigDialog);

export function Home() {
  const { status, refresh } = useCoreStatus();
  const stats = useLiveStats();
  const [settingsOpen, setSettingsOpen] = useState(false);
  const running = !!status?.running;
  return (
    <div class="page">
      <header class="page-head">
        <div>
          <h1>Quillmarsh</h1>
          <p class="muted">Freedom-focused high-performance tunneling.</p>
        </div>
        <div class="row">
          <DashboardMenu running={running} />
          <button onClick={() => setSettingsOpen(true)}>App Config</button>
        </div>
      </header>
      <StatusCards status={status} connections={stats.connections} memory={stats.memory} />
      <ServiceControl running={running} onChanged={refresh} />
      <DiagnosticsSummary />
      <NetworkStats stats={stats} />
      <SpeedChart down={stats.history.down} up={stats.history.up} />
      {settingsOpen && <Lazy load={loadSettings} props={{ onClose: () => setSettingsOpen(false) }} />}
    </div>
  );
}
