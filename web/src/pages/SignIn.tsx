import { useState } from 'preact/hooks';
import { api } from '../api/client';
import { Logo } from '../components/Logo';
import { errorText } from '../lib/toast';

export const MIN_PASSWORD_LENGTH = 8;

interface Props {
  // True when no password is set yet: the first-run form.
  firstRun: boolean;
  setupCodeRequired: boolean;
  onToken: (token: string) => void;
}

export function SignIn({ firstRun, setupCodeRequired, onToken }: Props) {
  const [password, setPassword] = useState('');
  const [repeat, setRepeat] = useState('');
  const [code, setCode] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const submit = async (e: Event) => {
    e.preventDefault();
    setError('');
    if (firstRun) {
      if ([...password].length < MIN_PASSWORD_LENGTH) return setError(`Use at least ${MIN_PASSWORD_LENGTH} characters.`);
      if (password !== repeat) return setError('The two passwords differ.');
      if (setupCodeRequired && !code.trim()) return setError('Enter the setup code.');
    }
    setBusy(true);
    try {
      onToken(firstRun ? await api.auth.setup(password, setupCodeRequired ? code.trim() : undefined) : await api.auth.login(password));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <main class="signin">
      <form class="card signin-card" onSubmit={submit}>
        <div class="signin-head">
          <Logo />
          <h1>Quillmarsh</h1>
        </div>
        <h2>{firstRun ? 'Set the administrator password' : 'Sign in'}</h2>
        {firstRun && <p class="muted">No password is set yet. Choose one to protect this router's proxy management.</p>}
        <label>
          Password
          <input type="password" autocomplete={firstRun ? 'new-password' : 'current-password'} value={password}
            onInput={(e) => setPassword(e.currentTarget.value)} autofocus required />
        </label>
        {firstRun && (
          <label>
            Repeat password
            <input type="password" autocomplete="new-password" value={repeat} onInput={(e) => setRepeat(e.currentTarget.value)} required />
          </label>
        )}
        {firstRun && setupCodeRequired && (
          <label>
            Setup code
            <input type="text" autocomplete="one-time-code" value={code} onInput={(e) => setCode(e.currentTarget.value)} />
            <small class="muted">
              The server wrote a one-time code to the file setup-code beside its configuration file (by default
              /etc/quillmarsh/setup-code). Read it on the router, or set the password from the router itself.
            </small>
          </label>
        )}
        {error && <p class="form-error" role="alert">{error}</p>}
        <button class="primary" type="submit" disabled={busy}>
          {firstRun ? 'Set password' : 'Sign in'}
        </button>
      </form>
    </main>
  );
}
