// Pure formatting helpers for figures shown on the pages.

const UNITS = ['B', 'kB', 'MB', 'GB'];

// Bytes with two decimals in B, kB, MB or GB (base 1024).
export function formatBytes(bytes: number): string {
  let value = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(2)} ${UNITS[unit]}`;
}

export function formatSpeed(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond)}/s`;
}

// Memory in use as whole MB; "0 MB" when unknown.
export function formatMemory(bytes: number | undefined): string {
  if (bytes === undefined || !Number.isFinite(bytes) || bytes <= 0) return '0 MB';
  return `${Math.round(bytes / 1024 / 1024)} MB`;
}

// "Country, Organisation (address)" of a geolocation, or "N/A".
export function formatGeo(geo: { country?: string; organization?: string; ip?: string } | null): string {
  if (!geo || !geo.ip) return 'N/A';
  const place = [geo.country, geo.organization].filter((p) => p).join(', ');
  return place ? `${place} (${geo.ip})` : `(${geo.ip})`;
}

export function capitalize(text: string): string {
  return text ? text[0].toUpperCase() + text.slice(1) : text;
}

// A file name for a new or renamed core file: ".yaml" is added unless it
// already ends in ".yaml" or ".yml".
export function yamlFileName(name: string): string {
  const trimmed = name.trim();
  return /\.(ya?ml)$/.test(trimmed) ? trimmed : `${trimmed}.yaml`;
}

// The last element of a path ("/a/b/c.yaml" gives "c.yaml").
export function baseName(path: string): string {
  const parts = path.split('/').filter((p) => p);
  return parts.length ? parts[parts.length - 1] : path;
}

// A Unix time in seconds as local date and time; 0 is "Never".
export function formatUnixTime(seconds: number): string {
  if (!seconds) return 'Never';
  return new Date(seconds * 1000).toLocaleString();
}

// The last outcome of a subscription, as its list shows it.
export function subscriptionOutcome(s: { last_attempt: number; succeeded: boolean; outcome: string }): string {
  if (!s.last_attempt) return 'Not fetched yet';
  return s.succeeded ? capitalize(s.outcome) : `Failed: ${s.outcome}`;
}
