import { useEffect, useState } from 'preact/hooks';
import { api } from '../../api/client';
import type { FileFolder } from '../../routes';
import { errorText, toast } from '../../lib/toast';
import { Editor } from './Editor';

interface Props {
  folder: FileFolder;
  name: string | null;
}

// The selected file in the editor: read-only until Edit; Save or Ctrl+S.
export function FileEditor({ folder, name }: Props) {
  const [content, setContent] = useState('');
  const [draft, setDraft] = useState('');
  const [editing, setEditing] = useState(false);
  const [fullscreen, setFullscreen] = useState(false);
  const [loaded, setLoaded] = useState(false);

  useEffect(() => {
    setEditing(false);
    setLoaded(false);
    if (!name) return;
    api.files
      .read(folder, name)
      .then((text) => {
        setContent(text);
        setDraft(text);
        setLoaded(true);
      })
      .catch((e) => toast.error(`Failed to load ${name}`, errorText(e)));
  }, [folder, name]);

  const save = async () => {
    if (!name || !editing) return;
    try {
      const answer = await api.files.update(folder, name, draft);
      setContent(draft);
      setEditing(false);
      toast.success('File Saved', answer.message);
    } catch (e) {
      toast.error(`Failed to save ${name}`, errorText(e));
    }
  };

  useEffect(() => {
    if (!editing) return;
    const onKey = (e: KeyboardEvent) => {
      // The editor handles the keys itself when it has the focus.
      if (!e.defaultPrevented && (e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 's') {
        e.preventDefault();
        save();
      }
    };
    addEventListener('keydown', onKey);
    return () => removeEventListener('keydown', onKey);
  });

  if (!name) return <section class="card editor-panel empty"><p class="muted">Select a file to edit</p></section>;
  const download = () => api.files.download(folder, name).catch((e) => toast.error(`Failed to download ${name}`, errorText(e)));
  return (
    <section class={fullscreen ? 'card editor-panel fullscreen' : 'card editor-panel'}>
      <div class="row toolbar">
        <strong class="file-title">{name}</strong>
        {editing ? (
          <>
            <button class="primary" onClick={save}>Save (Ctrl+S)</button>
            <button onClick={() => { setDraft(content); setEditing(false); }}>Cancel</button>
          </>
        ) : (
          <button class="primary" disabled={!loaded} onClick={() => setEditing(true)}>Edit</button>
        )}
        <button onClick={() => setFullscreen(!fullscreen)}>{fullscreen ? 'Exit Fullscreen' : 'Fullscreen'}</button>
        <button onClick={download}>Download</button>
      </div>
      <div class="editor-box">
        {loaded && <Editor value={editing ? draft : content} readOnly={!editing} onChange={setDraft} onSave={save} label={name} />}
      </div>
    </section>
  );
}
