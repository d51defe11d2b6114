// Moving the window from a drag strip.
import { shellBridge } from './ipc';

export function startDragging(): void {
  shellBridge()?.facilities.startDragging().catch(() => {});
}
