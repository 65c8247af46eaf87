import { useRef, useState } from 'preact/hooks';
import { api } from '../../api/client';
import { ConfirmDialog } from '../../components/Dialog';
import { errorText, toast } from '../../lib/toast';

export function BackupPanel() {
  const picker = useRef<HTMLInputElement>(null);
  const [chosen, setChosen] = useState<File | null>(null);
  const [busy, setBusy] = useState(false);

  const download = async () => {
    setBusy(true);
    try {
      await api.backup.create();
      toast.success('Backup Created');
    } catch (e) {
      toast.error('Failed to create backup', errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const choose = (file: File | undefined) => {
    if (!file) return;
    if (!file.name.endsWith('.tar.gz')) return toast.error('Failed to restore backup', 'Choose a .tar.gz backup file');
    setChosen(file);
  };

  const restore = async () => {
    const file = chosen!;
    setChosen(null);
    setBusy(true);
    try {
      await api.backup.restore(file);
      toast.success('Backup restored successfully. Please restart Mihomo service.');
    } catch (e) {
      toast.error('Failed to restore backup', errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="card">
      <h2>Backup</h2>
      <p class="muted">Download the core's whole working directory as one archive, or restore one.</p>
      <div class="row">
        <button class="primary" disabled={busy} onClick={download}>Download Backup</button>
        <button disabled={busy} onClick={() => picker.current?.click()}>Choose Backup File</button>
        <input ref={picker} type="file" accept=".tar.gz,.gz" hidden data-testid="backup-file"
          onChange={(e) => { choose(e.currentTarget.files?.[0]); e.currentTarget.value = ''; }} />
      </div>
      {chosen && (
        <ConfirmDialog title="Restore Backup" confirmLabel="Restore" danger
          text="Are you sure you want to restore this backup? This will overwrite all files in the working directory."
          onConfirm={restore} onCancel={() => setChosen(null)} />
      )}
    </section>
  );
}
