// The file-open dialog for one file: its path, or null when cancelled (or
// when the dialog could not be shown).
import { shellBridge } from './ipc';

export async function openFile(): Promise<string | null> {
  const ipc = shellBridge();
  if (!ipc) return null;
  try {
    const chosen = await ipc.facilities.openFile({ multiple: false, directory: false });
    return typeof chosen === 'string' && chosen !== '' ? chosen : null;
  } catch {
    return null;
  }
}
