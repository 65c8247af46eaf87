import { toast } from '../../lib/toast';

// Copies text to the clipboard, with a notice either way.
export async function copyText(text: string, what = 'Text') {
  try {
    await navigator.clipboard.writeText(text);
    toast.success('Copied', `${what} copied to the clipboard`);
  } catch {
    toast.error('Failed to copy', 'The browser refused the clipboard');
  }
}

export function saveText(name: string, text: string) {
  const url = URL.createObjectURL(new Blob([text], { type: 'application/yaml' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}
