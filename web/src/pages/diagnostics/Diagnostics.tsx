import { useState } from 'preact/hooks';
import { api } from '../../api/client';
import type { DiagnosticCheck } from '../../api/types';
import { checkLabel, countStatuses, summaryText, worstFirst } from '../../lib/diagnostics';
import { errorText, toast } from '../../lib/toast';
import { useDiagnostics } from './useDiagnostics';

function CheckRow({ check }: { check: DiagnosticCheck }) {
  const badge = check.status === 'fail' ? 'danger' : check.status;
  return (
    <li class={`diag-check ${check.status}`} data-testid={`check-${check.name}`}>
      <div class="row">
        <span class={`badge ${badge}`}>{check.status}</span>
        <strong>{checkLabel(check.name)}</strong>
      </div>
      <p class="diag-detail">{check.detail}</p>
      {check.hint && <p class="muted diag-hint">{check.hint}</p>}
    </li>
  );
}

export function Diagnostics() {
  const { checks, error, running, run } = useDiagnostics();
  const [downloading, setDownloading] = useState(false);

  const download = async () => {
    setDownloading(true);
    try {
      await api.diagnostics.bundle();
    } catch (e) {
      toast.error('Failed to download the diagnostics bundle', errorText(e));
    } finally {
      setDownloading(false);
    }
  };

  return (
    <div class="page">
      <header class="page-head">
        <div>
          <h1>Diagnostics</h1>
          <p class="muted">{checks ? summaryText(countStatuses(checks)) : 'Checks of the router, the firewall and the core.'}</p>
        </div>
        <div class="row">
          <button disabled={running} onClick={run}>{running ? 'Checking...' : 'Run Again'}</button>
          <button class="primary" disabled={downloading} onClick={download}>Download Bundle</button>
        </div>
      </header>
      <p class="muted">
        The bundle holds these checks, the end of both logs, our firewall tables and ip rules and both
        configurations with every secret masked: attach it to a question.
      </p>
      {error && <p class="form-error">{error}</p>}
      {checks && (
        <ul class="diag-list card">
          {worstFirst(checks).map((c) => (
            <CheckRow key={c.name} check={c} />
          ))}
        </ul>
      )}
    </div>
  );
}
