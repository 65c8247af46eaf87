// Every call the dashboard makes to the server, and its live streams.
import { API, type FileFolder } from '../routes';
import { openLiveStream, type LiveStream, type StreamHandlers } from '../lib/stream';
import type {
  AppSettings,
  AuthStatus,
  CoreStatus,
  DashboardInfo,
  DiagnosticCheck,
  GeoIP,
  LookupAnswer,
  Message,
  ParseAnswer,
  Subscription,
  SubscriptionEntry,
  TokenAnswer,
} from './types';

const TOKEN_KEY = 'quillmarsh.token';

// A failed call, with the server's "error" text when it gave one.
export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

// The sign-in token is kept for the browser tab only.
export const session = {
  token: (): string => sessionStorage.getItem(TOKEN_KEY) ?? '',
  set: (token: string) => sessionStorage.setItem(TOKEN_KEY, token),
  clear: () => sessionStorage.removeItem(TOKEN_KEY),
};

let onUnauthorized: () => void = () => {};
// Called when a call is refused for want of a valid token.
export function setUnauthorizedHandler(handler: () => void) {
  onUnauthorized = handler;
}

function authHeaders(): Record<string, string> {
  const token = session.token();
  return token ? { Authorization: `Bearer ${token}` } : {};
}

async function send(method: string, path: string, body?: unknown | FormData): Promise<Response> {
  const headers: Record<string, string> = authHeaders();
  let payload: BodyInit | undefined;
  if (body instanceof FormData) payload = body;
  else if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    payload = JSON.stringify(body);
  }
  const response = await fetch(path, { method, headers, body: payload });
  if (response.status === 401 && !path.startsWith('/api/v1/auth/')) {
    session.clear();
    onUnauthorized();
  }
  if (!response.ok) {
    const text = await response.text();
    throw new ApiError(response.status, errorFromBody(text) ?? `${response.status} ${response.statusText}`.trim());
  }
  return response;
}

function errorFromBody(text: string): string | undefined {
  try {
    const value = JSON.parse(text) as { error?: unknown };
    return typeof value.error === 'string' ? value.error : undefined;
  } catch {
    return text.trim() || undefined;
  }
}

async function json<T>(method: string, path: string, body?: unknown): Promise<T> {
  const response = await send(method, path, body);
  return (await response.json()) as T;
}

// The "data" of a query answer.
async function query<T>(path: string): Promise<T> {
  const answer = await json<{ success: boolean; data: T; error?: string }>('GET', path);
  if (!answer.success) throw new ApiError(200, answer.error ?? 'request failed');
  return answer.data;
}

// Saves an answer's body under the name from its Content-Disposition header.
async function saveDownload(response: Response, fallbackName: string) {
  const disposition = response.headers.get('Content-Disposition') ?? '';
  const match = /filename\*?=(?:UTF-8'')?"?([^";]+)"?/i.exec(disposition);
  const name = match ? decodeURIComponent(match[1]) : fallbackName;
  const url = URL.createObjectURL(await response.blob());
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

function upload(path: string, field: string, file: File): Promise<Message> {
  const form = new FormData();
  form.append(field, file, file.name);
  return send('POST', path, form).then((r) => r.json() as Promise<Message>);
}

export const api = {
  auth: {
    status: () => query<AuthStatus>(API.auth.status),
    setup: (password: string, setupCode?: string) =>
      json<{ data: TokenAnswer }>('POST', API.auth.setup, setupCode ? { password, setup_code: setupCode } : { password }).then(
        (a) => a.data.token,
      ),
    login: (password: string) => json<{ data: TokenAnswer }>('POST', API.auth.login, { password }).then((a) => a.data.token),
    logout: () => json<Message>('POST', API.auth.logout),
  },
  mihomo: {
    status: () => query<CoreStatus>(API.mihomo.status),
    start: () => json<Message>('POST', API.mihomo.start),
    stop: () => json<Message>('POST', API.mihomo.stop),
    restart: () => json<Message>('POST', API.mihomo.restart),
    coreVersion: () => query<{ version: string }>(API.mihomo.coreVersion).then((d) => d.version),
    dashboardInfo: () => query<DashboardInfo>(API.mihomo.dashboardInfo),
    activeConfig: () => query<{ active_config: string }>(API.mihomo.activeConfig).then((d) => d.active_config),
    setActiveConfig: (filename: string) => json<Message>('PUT', API.mihomo.activeConfig, { filename }),
    clearLogs: () => json<Message>('DELETE', API.mihomo.logs),
  },
  files: {
    list: (folder: FileFolder) => json<string[] | null>('GET', API.files.folder(folder)).then((l) => l ?? []),
    read: (folder: FileFolder, name: string) =>
      json<{ content: string }>('GET', API.files.file(folder, name)).then((a) => a.content),
    create: (folder: FileFolder, filename: string, content: string) =>
      json<Message>('POST', API.files.folder(folder), { filename, content }),
    update: (folder: FileFolder, name: string, content: string) =>
      json<Message>('PUT', API.files.file(folder, name), { content }),
    rename: (folder: FileFolder, name: string, newName: string) =>
      json<Message>('PUT', API.files.rename(folder, name), { new_filename: newName }),
    remove: (folder: FileFolder, name: string) => json<Message>('DELETE', API.files.file(folder, name)),
    upload: (folder: FileFolder, file: File) => upload(API.files.upload(folder), 'file', file),
    download: (folder: FileFolder, name: string) =>
      send('GET', API.files.download(folder, name)).then((r) => saveDownload(r, name)),
  },
  diagnostics: {
    checks: () => json<{ data: DiagnosticCheck[] }>('GET', API.diagnostics.checks).then((a) => a.data),
    bundle: () => send('GET', API.diagnostics.bundle).then((r) => saveDownload(r, 'diagnostics.tar.gz')),
  },
  backup: {
    create: () => send('POST', API.backup.create).then((r) => saveDownload(r, 'backup.tar.gz')),
    restore: (file: File) => upload(API.backup.restore, 'backup', file),
  },
  converter: {
    parse: (body: { url: string } | { content: string }) => parseAnswer<ParseAnswer>('POST', API.converter.parse, body),
  },
  subscriptions: {
    list: () => query<Subscription[]>(API.subscriptions.list),
    create: (entry: SubscriptionEntry) => json<Message>('POST', API.subscriptions.list, entry),
    update: (name: string, entry: SubscriptionEntry) => json<Message>('PUT', API.subscriptions.item(name), entry),
    remove: (name: string) => json<Message>('DELETE', API.subscriptions.item(name)),
    refresh: (name: string) =>
      json<{ data: Subscription }>('POST', API.subscriptions.refresh(name)).then((a) => a.data),
  },
  dns: {
    lookup: (domain: string) => parseAnswer<LookupAnswer>('POST', API.dns.lookup, { domain }),
  },
  app: {
    config: () => json<AppSettings>('GET', API.app.config),
    saveConfig: (settings: AppSettings) => json<Message>('PUT', API.app.config, settings),
    clearLogs: () => json<Message>('DELETE', API.app.logs),
    geoIPv4: () => query<GeoIP>(API.app.geoIPv4),
    geoIPv6: () => query<GeoIP>(API.app.geoIPv6),
  },
};

// The converter and lookup answer failures as records with "error"; such a
// record is returned as it is, other failures throw.
async function parseAnswer<T extends { error?: string }>(method: string, path: string, body: unknown): Promise<T> {
  const response = await fetch(path, {
    method,
    headers: { ...authHeaders(), 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  if (response.status === 401) {
    session.clear();
    onUnauthorized();
  }
  const text = await response.text();
  try {
    return JSON.parse(text) as T;
  } catch {
    throw new ApiError(response.status, text.trim() || `${response.status}`);
  }
}

// The WebSocket streams; the token travels as the subprotocol "bearer".
function stream(path: string, handlers: StreamHandlers): LiveStream {
  return openLiveStream(path, () => (session.token() ? ['bearer', session.token()] : []), handlers);
}

export const streams = {
  traffic: (h: StreamHandlers) => stream(API.mihomo.traffic, h),
  memory: (h: StreamHandlers) => stream(API.mihomo.memory, h),
  connections: (h: StreamHandlers) => stream(API.mihomo.connections, h),
  mihomoLogs: (h: StreamHandlers) => stream(API.mihomo.logs, h),
  appLogs: (h: StreamHandlers) => stream(API.app.logs, h),
};
