// Event listening: the handler gets the payload; the answer removes it again.
import { shellBridge } from './ipc';

export function listen<T>(event: string, handler: (payload: T) => void): () => void {
  const ipc = shellBridge();
  if (!ipc) return () => {};
  const id = ipc.listen(event, (e) => handler(e.payload as T));
  return () => ipc.unlisten(id);
}
