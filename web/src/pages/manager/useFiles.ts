import { useCallback, useEffect, useState } from 'preact/hooks';
import { api } from '../../api/client';
import type { FileFolder } from '../../routes';
import { baseName } from '../../lib/format';
import { errorText, toast } from '../../lib/toast';

// The files of one folder and, for the configurations, the active one.
export function useFiles(folder: FileFolder) {
  const [files, setFiles] = useState<string[]>([]);
  const [active, setActive] = useState('');
  const [error, setError] = useState('');

  const refresh = useCallback(() => {
    api.files
      .list(folder)
      .then((list) => {
        setFiles(list);
        setError('');
      })
      .catch((e) => setError(errorText(e)));
    if (folder === 'configs') {
      api.mihomo
        .activeConfig()
        .then((path) => setActive(baseName(path)))
        .catch(() => setActive(''));
    }
  }, [folder]);

  useEffect(refresh, [refresh]);

  // Runs an action, shows its notice and reads the list again.
  const act = async (failure: string, action: () => Promise<{ message: string }>, success: string): Promise<boolean> => {
    try {
      const answer = await action();
      toast.success(success, answer.message);
      refresh();
      return true;
    } catch (e) {
      toast.error(failure, errorText(e));
      return false;
    }
  };

  return { files, active, error, refresh, act };
}
