import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { errorText, toast } from '../lib/toast';

// Renders a component that is loaded when it is first shown.
export function Lazy<P extends object>({ load, props }: { load: () => Promise<ComponentType<P>>; props: P }) {
  const [Component, setComponent] = useState<ComponentType<P> | null>(null);
  useEffect(() => {
    let live = true;
    load()
      .then((c) => live && setComponent(() => c))
      .catch((e) => toast.error('Failed to load page', errorText(e)));
    return () => {
      live = false;
    };
  }, [load]);
  return Component ? <Component {...props} /> : <p class="muted">Loading...</p>;
}
