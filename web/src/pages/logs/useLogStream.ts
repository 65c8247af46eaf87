import { useEffect, useRef, useState } from 'preact/hooks';
import type { LiveStream, StreamHandlers } from '../../lib/stream';
import { appendLines, type LogLine } from '../../lib/logparse';

export type LogState = 'connecting' | 'open' | 'paused';

// The kept lines of one log stream, with pause, resume and reconnect.
export function useLogStream(open: (h: StreamHandlers) => LiveStream) {
  const [lines, setLines] = useState<LogLine[]>([]);
  const [state, setState] = useState<LogState>('connecting');
  const [error, setError] = useState('');
  const [paused, setPaused] = useState(false);
  const stream = useRef<LiveStream | null>(null);

  useEffect(() => {
    if (paused) {
      setState('paused');
      return;
    }
    setState('connecting');
    stream.current = open({
      onOpen: () => {
        setState('open');
        setError('');
      },
      onClose: () => setState('connecting'),
      onError: setError,
      onMessage: (text) => setLines((kept) => appendLines(kept, text)),
    });
    return () => {
      stream.current?.close();
      stream.current = null;
    };
  }, [open, paused]);

  return {
    lines,
    state,
    error,
    paused,
    setPaused,
    clear: () => setLines([]),
    reconnect: () => {
      if (paused) setPaused(false);
      else {
        setState('connecting');
        stream.current?.reconnect();
      }
    },
  };
}
