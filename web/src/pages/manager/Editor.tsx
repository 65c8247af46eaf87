import { Lazy } from '../../components/Lazy';
import type { YamlEditorProps } from './YamlEditor';

const loadEditor = () => import('./YamlEditor').then((m) => m.default);

// The YAML editor, fetched with its own chunk the first time it is shown.
export function Editor(props: YamlEditorProps) {
  return <Lazy load={loadEditor} props={props} />;
}
