// Page paths and API paths: the only place that spells them.

export const PAGES = {
  home: '/',
  logs: '/logs',
  manager: '/manager',
  tools: '/tools',
  diagnostics: '/diagnostics',
} as const;

export type PagePath = (typeof PAGES)[keyof typeof PAGES];

export const NAV: ReadonlyArray<{ label: string; path: PagePath }> = [
  { label: 'Home', path: PAGES.home },
  { label: 'Logs', path: PAGES.logs },
  { label: 'Manager', path: PAGES.manager },
  { label: 'Tools', path: PAGES.tools },
];

const V1 = '/api/v1';

// The three folders of core files, by the segment of their routes.
export type FileFolder = 'configs' | 'proxy-providers' | 'rule-providers';

export const API = {
  auth: {
    status: `${V1}/auth/status`,
    setup: `${V1}/auth/setup`,
    login: `${V1}/auth/login`,
    logout: `${V1}/auth/logout`,
  },
  mihomo: {
    status: `${V1}/mihomo/status`,
    start: `${V1}/mihomo/start`,
    stop: `${V1}/mihomo/stop`,
    restart: `${V1}/mihomo/restart`,
    coreVersion: `${V1}/mihomo/core-version`,
    dashboardInfo: `${V1}/mihomo/dashboard-info`,
    activeConfig: `${V1}/mihomo/active-config`,
    logs: `${V1}/mihomo/logs`,
    traffic: `${V1}/mihomo/traffic`,
    memory: `${V1}/mihomo/memory`,
    connections: `${V1}/mihomo/connections`,
  },
  files: {
    folder: (folder: FileFolder) => `${V1}/mihomo/${folder}`,
    upload: (folder: FileFolder) => `${V1}/mihomo/${folder}/upload`,
    file: (folder: FileFolder, name: string) => `${V1}/mihomo/${folder}/${encodeURIComponent(name)}`,
    download: (folder: FileFolder, name: string) =>
      `${V1}/mihomo/${folder}/${encodeURIComponent(name)}/download`,
    rename: (folder: FileFolder, name: string) => `${V1}/mihomo/${folder}/${encodeURIComponent(name)}/rename`,
  },
  backup: {
    create: `${V1}/backup/create`,
    restore: `${V1}/backup/restore`,
  },
  converter: { parse: `${V1}/converter/parse` },
  subscriptions: {
    list: `${V1}/subscriptions`,
    item: (name: string) => `${V1}/subscriptions/${encodeURIComponent(name)}`,
    refresh: (name: string) => `${V1}/subscriptions/${encodeURIComponent(name)}/refresh`,
  },
  dns: { lookup: `${V1}/dns/lookup` },
  diagnostics: {
    checks: `${V1}/diagnostics`,
    bundle: `${V1}/diagnostics/bundle`,
  },
  app: {
    config: `${V1}/app/config`,
    logs: `${V1}/app/logs`,
    geoIPv4: `${V1}/app/geo/ipv4`,
    geoIPv6: `${V1}/app/geo/ipv6`,
  },
} as const;
