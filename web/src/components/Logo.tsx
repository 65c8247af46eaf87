// The small animated badge beside the navigation.
export function Logo() {
  return (
    <svg class="logo" viewBox="0 0 32 32" width="32" height="32" aria-hidden="true">
      <defs>
        <linearGradient id="logo-g" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stop-color="#00d4ff" />
          <stop offset="1" stop-color="#0099cc" />
        </linearGradient>
      </defs>
      <circle cx="16" cy="16" r="15" fill="url(#logo-g)" />
      <g class="logo-spin">
        <polygon points="16,6 24.7,11 24.7,21 16,26 7.3,21 7.3,11" fill="none" stroke="#fff" stroke-width="1.6" />
        <g stroke="#fff" stroke-width="1.6" stroke-linecap="round">
          <line x1="16" y1="16" x2="16" y2="9.5" />
          <line x1="16" y1="16" x2="21.6" y2="19.2" />
          <line x1="16" y1="16" x2="10.4" y2="19.2" />
        </g>
      </g>
      <circle cx="16" cy="16" r="2.2" fill="#fff" />
    </svg>
  );
}
