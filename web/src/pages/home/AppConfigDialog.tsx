import { useEffect, useState } from 'preact/hooks';
import { api } from '../../api/client';
import type { AppSettings, FilesSettings, MihomoSettings, PublicAddressSettings } from '../../api/types';
import { Dialog } from '../../components/Dialog';
import { errorText, toast } from '../../lib/toast';
import { FilesLimitFields } from './FilesLimitFields';
import { ListField } from './ListField';
import { MemoryLimitField } from './MemoryLimitField';
import { PublicAddressFields } from './PublicAddressFields';

const TCP_MODES = [
  ['tproxy', 'TProxy'],
  ['tun', 'TUN'],
  ['redirect', 'Redirect'],
  ['disable', 'Disable'],
];
const UDP_MODES = [
  ['tproxy', 'TProxy'],
  ['tun', 'TUN'],
  ['disable', 'Disable'],
];
const LOG_LEVELS = [
  ['debug', 'Debug'],
  ['info', 'Info'],
  ['warn', 'Warning'],
  ['error', 'Error'],
];

type TextKey = 'CorePath' | 'ConfigPath' | 'WorkingDir' | 'LogFile';

function Select({ label, value, options, onChange }: { label: string; value: string; options: string[][]; onChange: (v: string) => void }) {
  return (
    <label>
      {label}
      <select value={value} onChange={(e) => onChange(e.currentTarget.value)}>
        {options.map(([v, text]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );
}

export function AppConfigDialog({ onClose }: { onClose: () => void }) {
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [version, setVersion] = useState('');
  const [files, setFiles] = useState<string[]>([]);
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    api.app.config().then(setSettings).catch((e) => setError(errorText(e)));
    api.mihomo.coreVersion().then(setVersion).catch(() => setVersion('Unknown'));
    api.files.list('configs').then(setFiles).catch(() => setFiles([]));
  }, []);

  const setMihomo = (change: Partial<MihomoSettings>) =>
    setSettings((s) => (s ? { ...s, mihomo: { ...s.mihomo, ...change } } : s));
  const setRouting = (change: Partial<MihomoSettings['Routing']>) =>
    setSettings((s) => (s ? { ...s, mihomo: { ...s.mihomo, Routing: { ...s.mihomo.Routing, ...change } } } : s));
  const setPublicAddress = (change: Partial<PublicAddressSettings>) =>
    setSettings((s) => (s ? { ...s, public_address: { ...s.public_address, ...change } } : s));
  const setFileLimits = (change: Partial<FilesSettings>) =>
    setSettings((s) => (s ? { ...s, files: { ...s.files, ...change } } : s));

  const save = async () => {
    if (!settings) return;
    setSaving(true);
    try {
      const answer = await api.app.saveConfig(settings);
      toast.success('Configuration Saved', answer.message);
      onClose();
    } catch (e) {
      toast.error('Failed to save configuration', errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const text = (key: TextKey, label: string) => (
    <label>
      {label}
      <input type="text" value={settings?.mihomo[key] ?? ''} onInput={(e) => setMihomo({ [key]: e.currentTarget.value })} />
    </label>
  );

  return (
    <Dialog
      title="App Configuration"
      onClose={onClose}
      wide
      footer={
        <>
          <button onClick={onClose}>Cancel</button>
          <button class="primary" disabled={!settings || saving} onClick={save}>
            Save Configuration
          </button>
        </>
      }
    >
      <p>
        <span class="muted">Core Version:</span> <code data-testid="core-version">{version || 'Unknown'}</code>
      </p>
      {error && <p class="form-error" role="alert">{error}</p>}
      {settings && (
        <div class="form">
          <h3>Mihomo Settings</h3>
          {text('CorePath', 'Core Path')}
          {text('ConfigPath', 'Config Path')}
          {files.length > 0 && (
            <Select
              label="Choose a config file"
              value=""
              options={[['', '—'], ...files.map((f) => [f, f])]}
              onChange={(f) => f && setMihomo({ ConfigPath: `${settings.mihomo.WorkingDir.replace(/\/+$/, '')}/configs/${f}` })}
            />
          )}
          {text('WorkingDir', 'Working Directory')}
          {text('LogFile', 'Log File')}
          <label class="check">
            <input type="checkbox" checked={settings.mihomo.AutoRestart} onChange={(e) => setMihomo({ AutoRestart: e.currentTarget.checked })} />
            Auto Restart
          </label>
          <label class="check">
            <input
              type="checkbox"
              checked={settings.mihomo.TestBeforeApply}
              onChange={(e) => setMihomo({ TestBeforeApply: e.currentTarget.checked })}
            />
            Test configurations before applying them
          </label>
          <MemoryLimitField value={settings.mihomo.MemoryLimit ?? 0} onChange={(MemoryLimit) => setMihomo({ MemoryLimit })} />
          <h4>Routing</h4>
          <div class="grid2">
            <Select label="TCP" value={settings.mihomo.Routing.TCP} options={TCP_MODES} onChange={(v) => setRouting({ TCP: v })} />
            <Select label="UDP" value={settings.mihomo.Routing.UDP} options={UDP_MODES} onChange={(v) => setRouting({ UDP: v })} />
          </div>
          <label class="check">
            <input
              type="checkbox"
              checked={settings.mihomo.Routing.FailOpen}
              onChange={(e) => setRouting({ FailOpen: e.currentTarget.checked })}
            />
            When the core dies, let traffic go out directly (off: block it until the core is back)
          </label>
          {settings.mihomo.Routing.BypassInterfaces && (
            <ListField
              label="Never proxy traffic of these interfaces (a trailing * matches any rest)"
              value={settings.mihomo.Routing.BypassInterfaces}
              placeholder="wg*"
              onChange={(list) => setRouting({ BypassInterfaces: list })}
            />
          )}
          {settings.mihomo.Routing.BypassCIDRs && (
            <ListField
              label="Never proxy traffic to these networks (IPv4 or IPv6 prefixes)"
              value={settings.mihomo.Routing.BypassCIDRs}
              placeholder="10.8.0.0/24"
              onChange={(list) => setRouting({ BypassCIDRs: list })}
            />
          )}
          <p class="muted">Changes to these two lists apply at once, without restarting the core.</p>
          <h3>Application Logging</h3>
          <Select
            label="Log Level"
            value={settings.logging.level}
            options={LOG_LEVELS}
            onChange={(level) => setSettings({ ...settings, logging: { level } })}
          />
          <p class="muted">Note: Restart application to apply logging level changes</p>
          <PublicAddressFields value={settings.public_address} onChange={setPublicAddress} />
          {settings.files && <FilesLimitFields value={settings.files} onChange={setFileLimits} />}
        </div>
      )}
    </Dialog>
  );
}
