// Clipboard text: reading answers "" when it fails, writing whether it wrote.
import { shellBridge } from './ipc';

export async function readText(): Promise<string> {
  const ipc = shellBridge();
  if (!ipc) return '';
  try {
    const text = await ipc.facilities.readText();
    return typeof text === 'string' ? text : '';
  } catch {
    return '';
  }
}

export async function writeText(text: string): Promise<boolean> {
  const ipc = shellBridge();
  if (!ipc) return false;
  try {
    await ipc.facilities.writeText(text);
    return true;
  } catch {
    return false;
  }
}
