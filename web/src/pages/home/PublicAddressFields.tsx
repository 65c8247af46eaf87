import type { PublicAddressSettings } from '../../api/types';

// The echo service the Home page asks for the router's public addresses.
export function PublicAddressFields({
  value,
  onChange,
}: {
  value: PublicAddressSettings;
  onChange: (change: Partial<PublicAddressSettings>) => void;
}) {
  return (
    <>
      <h3>Public Address Service</h3>
      <div class="grid2">
        <label>
          IPv4 URL
          <input type="url" value={value.ipv4_url} onInput={(e) => onChange({ ipv4_url: e.currentTarget.value })} />
        </label>
        <label>
          IPv6 URL
          <input type="url" value={value.ipv6_url} onInput={(e) => onChange({ ipv6_url: e.currentTarget.value })} />
        </label>
      </div>
      <label>
        Timeout (seconds)
        <input
          type="number"
          min={1}
          max={120}
          value={value.timeout}
          onInput={(e) => onChange({ timeout: Number(e.currentTarget.value) })}
        />
      </label>
    </>
  );
}
