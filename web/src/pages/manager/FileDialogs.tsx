import { useState } from 'preact/hooks';
import { Dialog } from '../../components/Dialog';
import { yamlFileName } from '../../lib/format';
import { Editor } from './Editor';

export function NewFileDialog({ title, sample, onCreate, onClose }: {
  title: string;
  sample: string;
  onCreate: (name: string, content: string) => Promise<boolean>;
  onClose: () => void;
}) {
  const [name, setName] = useState('');
  const [content, setContent] = useState(sample);
  const create = async () => {
    if (name.trim() && (await onCreate(yamlFileName(name), content))) onClose();
  };
  return (
    <Dialog
      title={title}
      onClose={onClose}
      wide
      footer={
        <>
          <button onClick={onClose}>Cancel</button>
          <button class="primary" disabled={!name.trim()} onClick={create}>
            Create
          </button>
        </>
      }
    >
      <label>
        File name
        <input type="text" value={name} placeholder="config.yaml" onInput={(e) => setName(e.currentTarget.value)} autofocus />
      </label>
      <div class="editor-box small">
        <Editor value={content} onChange={setContent} label="New file content" />
      </div>
    </Dialog>
  );
}

export function RenameDialog({ name, onRename, onClose }: {
  name: string;
  onRename: (newName: string) => Promise<boolean>;
  onClose: () => void;
}) {
  const [newName, setNewName] = useState(name);
  const rename = async () => {
    if (newName.trim() && (await onRename(yamlFileName(newName)))) onClose();
  };
  return (
    <Dialog
      title={`Rename ${name}`}
      onClose={onClose}
      footer={
        <>
          <button onClick={onClose}>Cancel</button>
          <button class="primary" disabled={!newName.trim()} onClick={rename}>
            Rename
          </button>
        </>
      }
    >
      <label>
        New file name
        <input type="text" value={newName} onInput={(e) => setNewName(e.currentTarget.value)} onKeyDown={(e) => e.key === 'Enter' && rename()} autofocus />
      </label>
    </Dialog>
  );
}
