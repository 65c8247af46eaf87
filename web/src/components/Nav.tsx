import { NAV } from '../routes';
import { navigate } from '../lib/router';
import type { Theme } from '../lib/theme';
import { Logo } from './Logo';

interface Props {
  path: string;
  theme: Theme;
  onToggleTheme: () => void;
  onSignOut: () => void;
}

export function Nav({ path, theme, onToggleTheme, onSignOut }: Props) {
  return (
    <nav class="nav">
      <a
        class="brand"
        href="/"
        onClick={(e) => {
          e.preventDefault();
          navigate('/');
        }}
      >
        <Logo />
        <span>Quillmarsh</span>
      </a>
      <div class="nav-links">
        {NAV.map((item) => (
          <a
            key={item.path}
            href={item.path}
            class={item.path === path ? 'active' : undefined}
            aria-current={item.path === path ? 'page' : undefined}
            onClick={(e) => {
              e.preventDefault();
              navigate(item.path);
            }}
          >
            {item.label}
          </a>
        ))}
      </div>
      <div class="nav-tools">
        <button
          class="icon"
          aria-label={theme === 'dark' ? 'Switch to light mode' : 'Switch to dark mode'}
          title="Toggle colour mode"
          onClick={onToggleTheme}
        >
          {theme === 'dark' ? '☀' : '☾'}
        </button>
        <button class="ghost" onClick={onSignOut}>
          Sign out
        </button>
      </div>
    </nav>
  );
}
