// Shows a file in the file manager; the answer is not read.
import { call } from '../command';

export function reveal(path: string): void {
  call('shell.reveal', { path }).catch(() => {});
}
