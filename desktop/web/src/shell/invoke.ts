// Command invocation: the call goes to the shell unchanged; a refusal is
// passed on as the shell gave it.
import { glue } from './ipc';

export function invoke(cmd: string, args: object): Promise<unknown> {
  const ipc = glue();
  if (!ipc) return Promise.reject('IPC unavailable');
  return ipc.invoke(cmd, args);
}
