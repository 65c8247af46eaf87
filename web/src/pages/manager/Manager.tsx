import { useState } from 'preact/hooks';
import { Tabs } from '../../components/Tabs';
import { BackupPanel } from './BackupPanel';
import { FileManager } from './FileManager';
import { SubscriptionsPanel } from './SubscriptionsPanel';

const TABS = [
  { id: 'configs', label: 'Main Config' },
  { id: 'proxy-providers', label: 'Proxy Providers' },
  { id: 'rule-providers', label: 'Rule Providers' },
  { id: 'subscriptions', label: 'Subscriptions' },
  { id: 'backup', label: 'Backup' },
] as const;

type Tab = (typeof TABS)[number]['id'];

const NOUN = { configs: 'Config', 'proxy-providers': 'Proxy', 'rule-providers': 'Rule' } as const;

export function Manager() {
  const [tab, setTab] = useState<Tab>('configs');
  return (
    <div class="page">
      <h1>Manager</h1>
      <Tabs tabs={TABS} active={tab} onChange={setTab} />
      {tab === 'backup' ? (
        <BackupPanel />
      ) : tab === 'subscriptions' ? (
        <SubscriptionsPanel />
      ) : (
        <FileManager key={tab} folder={tab} noun={NOUN[tab]} />
      )}
    </div>
  );
}
