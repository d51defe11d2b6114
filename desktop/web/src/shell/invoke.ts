// Command invocation: the call goes to the shell unchanged; a refusal is
// passed on as the shell gave it.
import { shellBridge } from './ipc';

export function invoke(cmd: string, args: object): Promise<unknown> {
  const ipc = shellBridge();
  if (!ipc) return Promise.reject('IPC unavailable');
  return ipc.invoke(cmd, args);
}
