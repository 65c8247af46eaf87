// One live stream over WebSocket: reopened 3 seconds after it closes, until
// the owner closes it. Frames that begin with "ERROR:" go to onError.

export const RECONNECT_DELAY_MS = 3000;

export interface StreamHandlers {
  onMessage: (text: string) => void;
  onError?: (text: string) => void;
  onOpen?: () => void;
  onClose?: () => void;
}

export interface LiveStream {
  close(): void;
  reconnect(): void;
}

export function openLiveStream(path: string, protocols: () => string[], handlers: StreamHandlers): LiveStream {
  let socket: WebSocket | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let closed = false;

  const url = () => {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    return `${scheme}//${location.host}${path}`;
  };

  const connect = () => {
    clearTimeout(timer);
    const ws = new WebSocket(url(), protocols());
    socket = ws;
    ws.onopen = () => handlers.onOpen?.();
    ws.onmessage = (event) => {
      const text = typeof event.data === 'string' ? event.data : '';
      if (text.startsWith('ERROR:')) handlers.onError?.(text.slice('ERROR:'.length).trim());
      else handlers.onMessage(text);
    };
    ws.onclose = () => {
      if (socket !== ws) return;
      socket = null;
      handlers.onClose?.();
      if (!closed) timer = setTimeout(connect, RECONNECT_DELAY_MS);
    };
  };

  const drop = () => {
    clearTimeout(timer);
    const ws = socket;
    socket = null;
    if (ws) {
      ws.onclose = null;
      ws.onmessage = null;
      ws.close();
    }
  };

  connect();
  return {
    close() {
      closed = true;
      drop();
    },
    reconnect() {
      drop();
      closed = false;
      connect();
    },
  };
}
