import { useCallback, useEffect, useState } from 'preact/hooks';
import { api, session, setUnauthorizedHandler } from './api/client';
import type { AuthStatus } from './api/types';
import { Lazy } from './components/Lazy';
import { Nav } from './components/Nav';
import { Toasts } from './components/Toasts';
import { usePath } from './lib/router';
import { applyTheme, initialTheme, type Theme } from './lib/theme';
import { errorText } from './lib/toast';
import { PAGES } from './routes';
import { Home } from './pages/home/Home';
import { SignIn } from './pages/SignIn';

const loadLogs = () => import('./pages/logs/Logs').then((m) => m.Logs);
const loadManager = () => import('./pages/manager/Manager').then((m) => m.Manager);
const loadTools = () => import('./pages/tools/Tools').then((m) => m.Tools);
const loadDiagnostics = () => import('./pages/diagnostics/Diagnostics').then((m) => m.Diagnostics);

function Page({ path }: { path: string }) {
  switch (path) {
    case PAGES.logs:
      return <Lazy load={loadLogs} props={{}} />;
    case PAGES.manager:
      return <Lazy load={loadManager} props={{}} />;
    case PAGES.tools:
      return <Lazy load={loadTools} props={{}} />;
    case PAGES.diagnostics:
      return <Lazy load={loadDiagnostics} props={{}} />;
    default:
      return <Home />;
  }
}

export function App() {
  const path = usePath();
  const [theme, setTheme] = useState<Theme>(initialTheme);
  const [auth, setAuth] = useState<AuthStatus | null>(null);
  const [loadError, setLoadError] = useState('');

  useEffect(() => applyTheme(theme), [theme]);

  const refreshAuth = useCallback(() => {
    api.auth
      .status()
      .then((status) => {
        setLoadError('');
        setAuth(status);
      })
      .catch((e) => setLoadError(errorText(e)));
  }, []);

  useEffect(() => {
    setUnauthorizedHandler(() => setAuth((a) => (a ? { ...a, authenticated: false } : a)));
    refreshAuth();
  }, [refreshAuth]);

  const signOut = async () => {
    try {
      await api.auth.logout();
    } catch {
      // The token is dropped either way; the server forgets it when it can.
    }
    session.clear();
    refreshAuth();
  };

  if (!auth) return <main class="signin">{loadError ? <p class="form-error">{loadError}</p> : <p class="muted">Loading...</p>}</main>;
  if (!auth.authenticated) {
    return (
      <>
        <SignIn
          firstRun={!auth.password_set}
          setupCodeRequired={!!auth.setup_code_required}
          onToken={(token) => {
            session.set(token);
            refreshAuth();
          }}
        />
        <Toasts />
      </>
    );
  }
  return (
    <div class="shell">
      <Nav path={path} theme={theme} onToggleTheme={() => setTheme(theme === 'dark' ? 'light' : 'dark')} onSignOut={signOut} />
      <main class="content">
        <Page path={path} />
      </main>
      <footer class="footer">
        <strong>Quillmarsh</strong> · Advanced Proxy Management
      </footer>
      <Toasts />
    </div>
  );
}
