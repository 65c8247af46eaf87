// Names, order and counts of the server's diagnostic checks.
import type { CheckStatus, DiagnosticCheck } from '../api/types';

const LABELS: Record<string, string> = {
  kernel_features: 'Kernel features',
  forwarding: 'IP forwarding',
  rp_filter: 'Reverse path filter',
  src_valid_mark: 'WireGuard source marks',
  fw4: 'fw4 firewall',
  routing_tables: 'Our routing',
  foreign_diversion: 'Other proxies',
  dns_port: 'DNS port 53',
  core_version: 'Core version',
  config_test: 'Configuration test',
  memory: 'Memory',
  disk_space: 'Disk space',
  clock: 'Clock',
  controller: 'Core controller',
};

// A check's name for people; an unknown name is shown as the server spells it.
export function checkLabel(name: string): string {
  return LABELS[name] ?? name;
}

export type StatusCounts = Record<CheckStatus, number>;

export function countStatuses(checks: readonly DiagnosticCheck[]): StatusCounts {
  const counts: StatusCounts = { ok: 0, warn: 0, fail: 0 };
  for (const c of checks) if (c.status in counts) counts[c.status] += 1;
  return counts;
}

const RANK: Record<CheckStatus, number> = { fail: 0, warn: 1, ok: 2 };

// Failures first, then warnings, each group in the server's order.
export function worstFirst(checks: readonly DiagnosticCheck[]): DiagnosticCheck[] {
  return checks
    .map((c, i) => ({ c, i }))
    .sort((a, b) => (RANK[a.c.status] ?? 3) - (RANK[b.c.status] ?? 3) || a.i - b.i)
    .map(({ c }) => c);
}

// One line for Home: "2 failed, 1 warning" or "All 14 checks passed".
export function summaryText(counts: StatusCounts): string {
  const parts: string[] = [];
  if (counts.fail) parts.push(`${counts.fail} failed`);
  if (counts.warn) parts.push(`${counts.warn} ${counts.warn === 1 ? 'warning' : 'warnings'}`);
  if (parts.length) return parts.join(', ');
  return `All ${counts.ok} checks passed`;
}
