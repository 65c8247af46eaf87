import { useEffect, useState } from 'preact/hooks';
import { api } from '../../api/client';
import type { DashboardInfo } from '../../api/types';
import { capitalize } from '../../lib/format';

// The address of one of the core's own web dashboards.
export function dashboardUrl(info: DashboardInfo, folder: string, host = location.hostname): string {
  const q = `?hostname=${encodeURIComponent(host)}&port=${encodeURIComponent(info.port)}&secret=${encodeURIComponent(info.secret)}`;
  return `http://${host}:${info.port}/ui/${folder}/${q}`;
}

// A menu of the core's dashboards, shown while the core runs.
export function DashboardMenu({ running }: { running: boolean }) {
  const [info, setInfo] = useState<DashboardInfo | null>(null);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    api.mihomo.dashboardInfo().then(setInfo).catch(() => setInfo(null));
  }, []);
  if (!running || !info?.dashboards?.length) return null;
  return (
    <div class="menu">
      <button onClick={() => setOpen(!open)} aria-expanded={open}>
        Dashboard ▾
      </button>
      {open && (
        <ul class="menu-list" role="menu">
          {info.dashboards.map((d) => (
            <li key={d} role="none">
              <a role="menuitem" href={dashboardUrl(info, d)} target="_blank" rel="noopener noreferrer" onClick={() => setOpen(false)}>
                {capitalize(d)}
              </a>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
