import { useRef, useState } from 'preact/hooks';
import { api } from '../../api/client';
import type { FileFolder } from '../../routes';
import { ConfirmDialog } from '../../components/Dialog';
import { toast } from '../../lib/toast';
import { FileEditor } from './FileEditor';
import { NewFileDialog, RenameDialog } from './FileDialogs';
import { useFiles } from './useFiles';

export const PROXY_SAMPLE = `proxies:
  - name: "example"
    type: ss
    server: example.com
    port: 8388
    cipher: aes-128-gcm
    password: "change-me"
`;

interface Props {
  folder: FileFolder;
  // "Config", "Proxy" or "Rule", after the words New and Upload.
  noun: string;
}

type Pending = { kind: 'new' } | { kind: 'rename'; name: string } | { kind: 'delete'; name: string } | null;

export function FileManager({ folder, noun }: Props) {
  const { files, active, error, refresh, act } = useFiles(folder);
  const [selected, setSelected] = useState<string | null>(null);
  const [pending, setPending] = useState<Pending>(null);
  const picker = useRef<HTMLInputElement>(null);

  const upload = (file: File | undefined) => {
    if (!file) return;
    if (!/\.(ya?ml)$/i.test(file.name)) return toast.error('Failed to upload file', 'Choose a .yaml or .yml file');
    act('Failed to upload file', () => api.files.upload(folder, file), 'File Uploaded');
  };

  return (
    <div class="manager">
      <section class="card file-list">
        <div class="row toolbar">
          <button onClick={refresh}>Refresh</button>
          <button class="primary" onClick={() => setPending({ kind: 'new' })}>New {noun}</button>
          <button onClick={() => picker.current?.click()}>Upload {noun}</button>
          <input ref={picker} type="file" accept=".yaml,.yml" hidden data-testid={`upload-${folder}`}
            onChange={(e) => { upload(e.currentTarget.files?.[0]); e.currentTarget.value = ''; }} />
        </div>
        {error && <p class="form-error" role="alert">{error}</p>}
        {!error && files.length === 0 && <p class="muted">No files</p>}
        <ul>
          {files.map((name) => (
            <li key={name} class={name === selected ? 'file selected' : 'file'}>
              <button class="file-name" onClick={() => setSelected(name)}>{name}</button>
              {folder === 'configs' && name === active && <span class="badge ok">Active</span>}
              <span class="file-actions">
                {folder === 'configs' && name !== active && (
                  <button class="small" onClick={() => act('Failed to set active config', () => api.mihomo.setActiveConfig(name), 'Active Config Set')}>
                    Set as active config
                  </button>
                )}
                <button class="small" onClick={() => setPending({ kind: 'rename', name })}>Rename</button>
                <button class="small danger" onClick={() => setPending({ kind: 'delete', name })}>Delete</button>
              </span>
            </li>
          ))}
        </ul>
      </section>
      <FileEditor folder={folder} name={selected} />
      {pending?.kind === 'new' && (
        <NewFileDialog title={`New ${noun}`} sample={folder === 'proxy-providers' ? PROXY_SAMPLE : ''} onClose={() => setPending(null)}
          onCreate={(name, content) => act('Failed to create file', () => api.files.create(folder, name, content), 'File Created')} />
      )}
      {pending?.kind === 'rename' && (
        <RenameDialog name={pending.name} onClose={() => setPending(null)}
          onRename={async (newName) => {
            const ok = await act('Failed to rename file', () => api.files.rename(folder, pending.name, newName), 'File Renamed');
            if (ok && selected === pending.name) setSelected(newName);
            return ok;
          }} />
      )}
      {pending?.kind === 'delete' && (
        <ConfirmDialog title="Confirm Delete" text="This action cannot be undone." confirmLabel="Delete" danger
          onCancel={() => setPending(null)}
          onConfirm={() => {
            const name = pending.name;
            setPending(null);
            act('Failed to delete file', () => api.files.remove(folder, name), 'File Deleted').then((ok) => ok && selected === name && setSelected(null));
          }} />
      )}
    </div>
  );
}
