import { useCallback, useEffect, useState } from 'preact/hooks';
import { api } from '../../api/client';
import type { CoreStatus } from '../../api/types';

export const STATUS_POLL_MS = 5000;

// The core's status: read on load and every 5 seconds.
export function useCoreStatus() {
  const [status, setStatus] = useState<CoreStatus | null>(null);
  const refresh = useCallback(() => {
    api.mihomo
      .status()
      .then(setStatus)
      .catch(() => setStatus(null));
  }, []);
  useEffect(() => {
    refresh();
    const timer = setInterval(refresh, STATUS_POLL_MS);
    return () => clearInterval(timer);
  }, [refresh]);
  return { status, refresh };
}
