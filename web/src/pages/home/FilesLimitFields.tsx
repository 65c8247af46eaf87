import type { FilesSettings } from '../../api/types';

// How much an upload or a restore may store on the router.
export function FilesLimitFields({
  value,
  onChange,
}: {
  value: FilesSettings;
  onChange: (change: Partial<FilesSettings>) => void;
}) {
  return (
    <>
      <h3>Uploads and Restores</h3>
      <div class="grid2">
        <label>
          Upload limit (MiB)
          <input
            type="number"
            min={1}
            max={4096}
            value={value.upload_limit_mb}
            onInput={(e) => onChange({ upload_limit_mb: Number(e.currentTarget.value) })}
          />
        </label>
        <label>
          Restore limit (MiB)
          <input
            type="number"
            min={1}
            max={4096}
            value={value.restore_limit_mb}
            onInput={(e) => onChange({ restore_limit_mb: Number(e.currentTarget.value) })}
          />
        </label>
      </div>
    </>
  );
}
