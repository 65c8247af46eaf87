// The YAML code editor (CodeMirror), loaded only when a page shows it.
import { yaml } from '@codemirror/lang-yaml';
import { Compartment, EditorState } from '@codemirror/state';
import { EditorView, keymap, lineNumbers } from '@codemirror/view';
import { minimalSetup } from 'codemirror';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';

export interface YamlEditorProps {
  value: string;
  readOnly?: boolean;
  onChange?: (value: string) => void;
  onSave?: () => void;
  label?: string;
}

const theme = EditorView.theme({
  '&': { backgroundColor: 'var(--input-bg)', color: 'var(--text)', height: '100%' },
  '.cm-gutters': { backgroundColor: 'var(--panel)', color: 'var(--muted)', borderRight: '1px solid var(--line)' },
  '.cm-content': { caretColor: 'var(--text)' },
  '&.cm-focused .cm-cursor': { borderLeftColor: 'var(--text)' },
  '.cm-scroller': { fontFamily: 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace', fontSize: '13px' },
});

export default function YamlEditor({ value, readOnly, onChange, onSave, label }: YamlEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const editable = useRef(new Compartment());
  const handlers = useRef({ onChange, onSave });
  handlers.current = { onChange, onSave };

  useEffect(() => {
    view.current = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: value,
        extensions: [
          keymap.of([{ key: 'Mod-s', preventDefault: true, run: () => (handlers.current.onSave?.(), true) }]),
          minimalSetup,
          lineNumbers(),
          yaml(),
          theme,
          EditorView.lineWrapping,
          EditorView.contentAttributes.of({ 'aria-label': label ?? 'YAML editor' }),
          editable.current.of([EditorState.readOnly.of(!!readOnly), EditorView.editable.of(!readOnly)]),
          EditorView.updateListener.of((u) => u.docChanged && handlers.current.onChange?.(u.state.doc.toString())),
        ],
      }),
    });
    return () => view.current?.destroy();
  }, []);

  // A value from outside replaces the document. This runs in the task that
  // rendered the value: a deferred effect could meet a document the user has
  // typed into since, push the older value back, and the two values would
  // then echo between editor and parent forever (the page hangs).
  useLayoutEffect(() => {
    const v = view.current;
    if (v && v.state.doc.toString() !== value) v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: value } });
  }, [value]);

  useEffect(() => {
    view.current?.dispatch({
      effects: editable.current.reconfigure([EditorState.readOnly.of(!!readOnly), EditorView.editable.of(!readOnly)]),
    });
  }, [readOnly]);

  return <div class="editor" ref={host} data-testid="yaml-editor" />;
}
