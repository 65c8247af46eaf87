// The core's memory limit: GOMEMLIMIT, and a cgroup where the router allows one.
export function MemoryLimitField({ value, onChange }: { value: number; onChange: (limit: number) => void }) {
  return (
    <>
      <label>
        Core memory limit (MiB, 0 = none)
        <input type="number" min={0} step={1} value={value} onInput={(e) => onChange(Number(e.currentTarget.value))} />
      </label>
      <p class="muted">Takes effect at the next start of the core. Otherwise 32 to 1048576 MiB.</p>
    </>
  );
}
