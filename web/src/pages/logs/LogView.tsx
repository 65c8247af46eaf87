import { useEffect, useRef, useState } from 'preact/hooks';
import type { Message } from '../../api/types';
import { Dialog } from '../../components/Dialog';
import type { LogLine } from '../../lib/logparse';
import type { LiveStream, StreamHandlers } from '../../lib/stream';
import { errorText, toast } from '../../lib/toast';
import { useLogStream } from './useLogStream';

interface Props {
  open: (h: StreamHandlers) => LiveStream;
  clearLogs: () => Promise<Message>;
}

const EMPTY_TEXT = { connecting: 'Connecting...', open: 'Waiting for logs...', paused: 'Logs paused' };

export function LogView({ open, clearLogs }: Props) {
  const log = useLogStream(open);
  const [autoScroll, setAutoScroll] = useState(true);
  const [detail, setDetail] = useState<LogLine | null>(null);
  const list = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (autoScroll && list.current) list.current.scrollTop = list.current.scrollHeight;
  }, [log.lines, autoScroll]);

  const clear = async () => {
    try {
      const answer = await clearLogs();
      log.clear();
      toast.success('Logs Cleared', answer.message);
    } catch (e) {
      toast.error('Failed to clear logs', errorText(e));
    }
  };

  return (
    <section class="card logs">
      <div class="row toolbar">
        <button onClick={() => log.setPaused(!log.paused)}>{log.paused ? 'Resume' : 'Pause'}</button>
        <button onClick={log.reconnect}>Reconnect</button>
        <button class="danger" onClick={clear}>
          Clear logs
        </button>
        <label class="check">
          <input type="checkbox" checked={autoScroll} onChange={(e) => setAutoScroll(e.currentTarget.checked)} />
          Auto-scroll
        </label>
        <span class="badge" data-testid="line-count">
          {log.lines.length} lines
        </span>
      </div>
      {log.error && <p class="stream-error" role="status">{log.error}</p>}
      <div class="log-list" ref={list} data-testid="log-list">
        {log.lines.length === 0 ? (
          <p class="muted empty">{EMPTY_TEXT[log.state]}</p>
        ) : (
          log.lines.map((l) => (
            <div key={l.id} class="log-line" onClick={() => setDetail(l)}>
              <span class="log-time">{l.time}</span>
              <span class={`log-level ${l.level.toLowerCase()}`}>{l.level}</span>
              <span class="log-msg">{l.message}</span>
            </div>
          ))
        )}
      </div>
      {detail && (
        <Dialog title="Log Detail" onClose={() => setDetail(null)}>
          <p class="muted">
            {detail.time} · {detail.level}
          </p>
          <pre class="log-detail">{detail.message}</pre>
        </Dialog>
      )}
    </section>
  );
}
