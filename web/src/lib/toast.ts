// The one way notices reach the user: each shows for 5 seconds.

export const TOAST_MS = 5000;

export interface Toast {
  id: number;
  kind: 'success' | 'error' | 'info';
  title: string;
  text?: string;
}

type Listener = (toasts: Toast[]) => void;

let toasts: Toast[] = [];
let nextId = 1;
const listeners = new Set<Listener>();

function publish() {
  for (const l of listeners) l(toasts);
}

function show(kind: Toast['kind'], title: string, text?: string) {
  const id = nextId++;
  toasts = [...toasts, { id, kind, title, text }];
  publish();
  setTimeout(() => dismiss(id), TOAST_MS);
}

export function dismiss(id: number) {
  toasts = toasts.filter((t) => t.id !== id);
  publish();
}

export function subscribeToasts(listener: Listener): () => void {
  listeners.add(listener);
  listener(toasts);
  return () => listeners.delete(listener);
}

export const toast = {
  success: (title: string, text?: string) => show('success', title, text),
  error: (title: string, text?: string) => show('error', title, text),
  info: (title: string, text?: string) => show('info', title, text),
};

// The message of anything caught, for a notice.
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
