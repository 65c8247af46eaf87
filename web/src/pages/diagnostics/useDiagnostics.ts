import { useCallback, useEffect, useState } from 'preact/hooks';
import { api } from '../../api/client';
import type { DiagnosticCheck } from '../../api/types';
import { errorText } from '../../lib/toast';

// The checks, asked for once on mount and again on demand.
export function useDiagnostics() {
  const [checks, setChecks] = useState<DiagnosticCheck[] | null>(null);
  const [error, setError] = useState('');
  const [running, setRunning] = useState(false);

  const run = useCallback(() => {
    setRunning(true);
    api.diagnostics
      .checks()
      .then((list) => {
        setChecks(list);
        setError('');
      })
      .catch((e) => setError(errorText(e)))
      .finally(() => setRunning(false));
  }, []);

  useEffect(run, [run]);
  return { checks, error, running, run };
}
