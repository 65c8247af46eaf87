import { useEffect, useState } from 'preact/hooks';
import { streams } from '../../api/client';
import type { ConnectionsFrame, MemoryFrame, TrafficFrame } from '../../api/types';

export const SPEED_SAMPLES = 60;

export interface LiveStats {
  up: number;
  down: number;
  memory?: number;
  connections: number;
  uploadTotal: number;
  downloadTotal: number;
  // The last traffic samples, oldest first.
  history: { up: number[]; down: number[] };
  error: string;
}

const initial: LiveStats = {
  up: 0,
  down: 0,
  connections: 0,
  uploadTotal: 0,
  downloadTotal: 0,
  history: { up: [], down: [] },
  error: '',
};

function parse<T>(text: string): T | null {
  try {
    return JSON.parse(text) as T;
  } catch {
    return null;
  }
}

const keepLast = (list: number[], value: number) => [...list, value].slice(-SPEED_SAMPLES);

// Traffic, memory and connection figures from the three statistics streams.
export function useLiveStats(): LiveStats {
  const [stats, setStats] = useState<LiveStats>(initial);
  useEffect(() => {
    const onError = (error: string) => setStats((s) => ({ ...s, error }));
    const opened = [
      streams.traffic({
        onError,
        onMessage: (text) => {
          const f = parse<TrafficFrame>(text);
          if (!f) return;
          setStats((s) => ({
            ...s,
            error: '',
            up: f.up,
            down: f.down,
            history: { up: keepLast(s.history.up, f.up), down: keepLast(s.history.down, f.down) },
          }));
        },
      }),
      streams.memory({
        onError,
        onMessage: (text) => {
          const f = parse<MemoryFrame>(text);
          if (f) setStats((s) => ({ ...s, memory: f.inuse }));
        },
      }),
      streams.connections({
        onError,
        onMessage: (text) => {
          const f = parse<ConnectionsFrame>(text);
          if (!f) return;
          setStats((s) => ({
            ...s,
            connections: f.connections?.length ?? 0,
            uploadTotal: f.uploadTotal ?? 0,
            downloadTotal: f.downloadTotal ?? 0,
          }));
        },
      }),
    ];
    return () => opened.forEach((s) => s.close());
  }, []);
  return stats;
}
