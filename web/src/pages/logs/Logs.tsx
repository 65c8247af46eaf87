import { useState } from 'preact/hooks';
import { api, streams } from '../../api/client';
import { Tabs } from '../../components/Tabs';
import { LogView } from './LogView';

const TABS = [
  { id: 'mihomo', label: 'Mihomo Core Logs' },
  { id: 'app', label: 'Application Logs' },
] as const;

export function Logs() {
  const [tab, setTab] = useState<'mihomo' | 'app'>('mihomo');
  return (
    <div class="page">
      <h1>Logs</h1>
      <Tabs tabs={TABS} active={tab} onChange={setTab} />
      {tab === 'mihomo' ? (
        <LogView key="mihomo" open={streams.mihomoLogs} clearLogs={api.mihomo.clearLogs} />
      ) : (
        <LogView key="app" open={streams.appLogs} clearLogs={api.app.clearLogs} />
      )}
    </div>
  );
}
