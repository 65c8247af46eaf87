// Splits a log line into time, level and message.

export interface LogLine {
  id: number;
  time: string;
  level: string;
  message: string;
  raw: string;
}

export const MAX_LINES = 500;
const DUPLICATE_WINDOW = 20;

const CORE_FORM = /^time="([^"]*)"\s+level=(\w+)\s+msg="(.*)"\s*$/;
const ISO_FORM = /^(\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:?\d{2})?)\s+([A-Za-z]+)\s+(.*)$/;
const APP_FORM = /^(\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2})\s+(.*)$/;

let nextId = 1;

export function parseLogLine(raw: string, now: () => Date = () => new Date()): LogLine {
  const id = nextId++;
  let m = CORE_FORM.exec(raw);
  if (m) return { id, time: m[1], level: m[2].toUpperCase(), message: m[3].replace(/\\"/g, '"'), raw };
  m = ISO_FORM.exec(raw);
  if (m) return { id, time: m[1], level: m[2].toUpperCase(), message: m[3], raw };
  m = APP_FORM.exec(raw);
  if (m) return { id, time: m[1], level: 'INFO', message: m[2], raw };
  return { id, time: now().toLocaleTimeString(), level: 'INFO', message: raw, raw };
}

// Adds the lines of a frame to the kept ones: the newest 500, without a line
// whose time and message equal one of the last 20 kept.
export function appendLines(kept: LogLine[], frame: string): LogLine[] {
  const out = kept.slice();
  for (const raw of frame.split(/\r?\n/)) {
    if (!raw.trim()) continue;
    const line = parseLogLine(raw);
    const recent = out.slice(-DUPLICATE_WINDOW);
    if (recent.some((l) => l.time === line.time && l.message === line.message)) continue;
    out.push(line);
  }
  return out.length > MAX_LINES ? out.slice(out.length - MAX_LINES) : out;
}
