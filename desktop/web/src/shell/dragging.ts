// Moving the window from a drag strip.
import { glue } from './ipc';

export function startDragging(): void {
  glue()?.facilities.startDragging().catch(() => {});
}
