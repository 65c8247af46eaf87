import { useState } from 'preact/hooks';
import { Tabs } from '../../components/Tabs';
import { Converter } from './Converter';
import { DomainLookup } from './DomainLookup';

const TABS = [
  { id: 'converter', label: 'Converter' },
  { id: 'dns', label: 'Domain to IP' },
] as const;

export function Tools() {
  const [tab, setTab] = useState<'converter' | 'dns'>('converter');
  return (
    <div class="page">
      <h1>Tools</h1>
      <Tabs tabs={TABS} active={tab} onChange={setTab} />
      {tab === 'converter' ? <Converter /> : <DomainLookup />}
    </div>
  );
}
