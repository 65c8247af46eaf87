import { countStatuses, summaryText } from '../../lib/diagnostics';
import { navigate } from '../../lib/router';
import { PAGES } from '../../routes';
import { useDiagnostics } from '../diagnostics/useDiagnostics';

// The checks in one line, with the way to the page that lists them.
export function DiagnosticsSummary() {
  const { checks, error } = useDiagnostics();
  const counts = checks ? countStatuses(checks) : null;
  return (
    <section class="card diag-summary" aria-label="Diagnostics summary">
      <div class="row">
        <h3>Diagnostics</h3>
        {counts && (
          <span class="row" data-testid="diagnostics-counts">
            <span class="badge ok">{counts.ok} ok</span>
            <span class="badge warn">{counts.warn} warn</span>
            <span class="badge danger">{counts.fail} fail</span>
          </span>
        )}
      </div>
      <p class={error ? 'form-error' : 'muted'}>
        {error || (counts ? summaryText(counts) : 'Running the checks...')}
      </p>
      <a
        href={PAGES.diagnostics}
        onClick={(e) => {
          e.preventDefault();
          navigate(PAGES.diagnostics);
        }}
      >
        Open Diagnostics
      </a>
    </section>
  );
}
