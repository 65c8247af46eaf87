// The shapes of the server's answers, as the dashboard reads them.

export interface AuthStatus {
  authenticated: boolean;
  password_set: boolean;
  setup_code_required?: boolean;
}

export interface TokenAnswer {
  token: string;
}

// "state" and "last_exit" come from servers that supervise crashes;
// "fallback" says why the core runs with the last working configuration.
export interface CoreStatus {
  running: boolean;
  state?: 'running' | 'stopped' | 'restarting' | 'failed' | string;
  last_exit?: string;
  fallback?: string;
  // "lost": something else kept removing the firewall rules or policy routes,
  // and the server left them so; a start, restart or settings save tries again.
  routing?: 'off' | 'installed' | 'lost' | string;
  // While the core runs: the memory it holds, in bytes.
  memory_bytes?: number;
  // While the core runs with a memory limit that no cgroup holds: why.
  memory_cgroup_error?: string;
}

export interface DashboardInfo {
  port: string;
  secret: string;
  dashboards: string[] | null;
}

export interface Message {
  message: string;
}

export interface RoutingSettings {
  TCP: string;
  UDP: string;
  TunDevice: string;
  // Remove the routing when the core dies, so the LAN goes out directly.
  FailOpen: boolean;
  // Traffic of VPNs and containers that never enters the proxy; absent from
  // servers that do not keep such lists.
  BypassInterfaces?: string[];
  BypassCIDRs?: string[];
}

export interface MihomoSettings {
  CorePath: string;
  ConfigPath: string;
  WorkingDir: string;
  AutoRestart: boolean;
  AutoStart: boolean;
  // Have the core test a configuration before it is applied.
  TestBeforeApply: boolean;
  // The core's memory limit in MiB, 0 for none; applies from the next start.
  MemoryLimit: number;
  LogFile: string;
  APIURL: string;
  APISecret: string;
  Routing: RoutingSettings;
}

// The echo service that tells the router its public addresses.
export interface PublicAddressSettings {
  ipv4_url: string;
  ipv6_url: string;
  timeout: number; // seconds, 1 to 120
}

// What an upload or a restore may store, in MiB (1 to 4096 each).
export interface FilesSettings {
  upload_limit_mb: number; // one provider or configuration upload
  restore_limit_mb: number; // all a backup restore writes
}

export interface AppSettings {
  logging: { level: string };
  mihomo: MihomoSettings;
  public_address: PublicAddressSettings;
  files: FilesSettings;
}

export interface GeoIP {
  ip: string;
  country: string;
  country_code: string;
  organization: string;
  isp: string;
  city: string;
}

export interface Proxy {
  name: string;
  type: string;
  server: string;
  port: number;
  uuid?: string;
  password?: string;
  cipher?: string;
  udp?: boolean;
  tls?: boolean;
  sni?: string;
  alpn?: string[];
  network?: string;
  'ws-path'?: string;
  'ws-headers'?: Record<string, string>;
  'grpc-service-name'?: string;
  'splithttp-path'?: string;
  'xhttp-path'?: string;
  'httpupgrade-path'?: string;
  flow?: string;
  alterId?: number;
  plugin?: string;
  'plugin-opts'?: Record<string, unknown>;
  'skip-cert-verify'?: boolean;
}

export interface ParseAnswer {
  success: boolean;
  proxies?: Proxy[];
  count: number;
  error?: string;
}

export interface LookupAnswer {
  success: boolean;
  domain: string;
  ipv4: string[] | null;
  ipv6: string[] | null;
  error?: string;
}

// Frames of the statistics streams (the core's own JSON).
export interface TrafficFrame {
  up: number;
  down: number;
}
export interface MemoryFrame {
  inuse: number;
}
export interface ConnectionsFrame {
  connections: unknown[] | null;
  uploadTotal: number;
  downloadTotal: number;
}

// A subscription as it is edited.
export interface SubscriptionEntry {
  name: string;
  url: string;
  provider_file: string;
  interval: number;
  enabled: boolean;
}

// A subscription with its state; times are Unix seconds, 0 for never.
export interface Subscription extends SubscriptionEntry {
  last_attempt: number;
  last_success: number;
  succeeded: boolean;
  outcome: string;
  proxy_count: number;
  content_hash: string;
  next_refresh: number | null;
}

// One answer of the server's diagnostics.
export type CheckStatus = 'ok' | 'warn' | 'fail';

export interface DiagnosticCheck {
  name: string;
  status: CheckStatus;
  detail: string;
  hint: string;
}
