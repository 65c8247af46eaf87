import { useEffect, useState } from 'preact/hooks';
import { api } from '../../api/client';
import type { GeoIP } from '../../api/types';
import { formatBytes, formatGeo, formatSpeed } from '../../lib/format';
import type { LiveStats } from './useLiveStats';

function useGeo(load: () => Promise<GeoIP>) {
  const [geo, setGeo] = useState<GeoIP | null>(null);
  useEffect(() => {
    load().then(setGeo).catch(() => setGeo(null));
  }, [load]);
  return geo;
}

export function NetworkStats({ stats }: { stats: LiveStats }) {
  const v4 = useGeo(api.app.geoIPv4);
  const v6 = useGeo(api.app.geoIPv6);
  const figures = [
    ['Download', formatBytes(stats.downloadTotal), 'download-total'],
    ['Upload', formatBytes(stats.uploadTotal), 'upload-total'],
    ['DL Speed', formatSpeed(stats.down), 'dl-speed'],
    ['UL Speed', formatSpeed(stats.up), 'ul-speed'],
  ];
  return (
    <section class="card">
      <h2>Network Statistics</h2>
      <div class="figures">
        {figures.map(([label, value, id]) => (
          <div key={label} class="figure-box">
            <span class="muted">{label}</span>
            <strong data-testid={id}>{value}</strong>
          </div>
        ))}
      </div>
      <p class="geo">
        <span>IPv4:</span> <span data-testid="geo-ipv4">{formatGeo(v4)}</span>
      </p>
      <p class="geo">
        <span>IPv6:</span> <span data-testid="geo-ipv6">{formatGeo(v6)}</span>
      </p>
      {stats.error && <p class="stream-error" role="status">{stats.error}</p>}
    </section>
  );
}
