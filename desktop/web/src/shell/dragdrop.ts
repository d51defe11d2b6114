// The web view's drag and drop, reported as "over" (entering or moving),
// "leave" and "drop" with the dropped paths. Inside the app the shell reports
// them (the web view keeps file paths from the page); the page only keeps
// the web view from acting on a drop. Outside the app the page reads the
// drop's file:// URI list itself; other items carry no path.
import { listen } from './events';
import { insideApp } from './ipc';

// The shell's event (its payload is a DragDrop).
export const DRAG_DROP_EVENT = 'shell:drag-drop';

export type DragDrop = { type: 'over' } | { type: 'leave' } | { type: 'drop'; paths: string[] };

export function pathsOfUriList(list: string): string[] {
  const paths: string[] = [];
  for (const raw of list.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) continue;
    try {
      const url = new URL(line);
      if (url.protocol === 'file:' && (url.host === '' || url.host === 'localhost')) {
        paths.push(decodeURIComponent(url.pathname));
      }
    } catch {
      // not a URI: no path
    }
  }
  return paths;
}

// The shell's payload as a DragDrop, or null when it is none.
export function dragDropOf(payload: unknown): DragDrop | null {
  const type = (payload as { type?: unknown } | null)?.type;
  if (type === 'over' || type === 'leave') return { type };
  if (type !== 'drop') return null;
  const paths = (payload as { paths?: unknown }).paths;
  return { type, paths: Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string' && p !== '') : [] };
}

export function onDragDrop(handler: (e: DragDrop) => void, target: EventTarget = window): () => void {
  const shell = insideApp();
  const stopShell = shell
    ? listen<unknown>(DRAG_DROP_EVENT, (payload) => {
        const e = dragDropOf(payload);
        if (e) handler(e);
      })
    : () => {};
  const over = (e: Event) => {
    e.preventDefault();
    if (!shell) handler({ type: 'over' });
  };
  const leave = (e: Event) => {
    // Moving between the page's own elements is no leaving.
    if (shell || (e as DragEvent).relatedTarget) return;
    handler({ type: 'leave' });
  };
  const drop = (e: Event) => {
    e.preventDefault();
    if (shell) return;
    const list = (e as DragEvent).dataTransfer?.getData('text/uri-list') ?? '';
    handler({ type: 'drop', paths: pathsOfUriList(list) });
  };
  target.addEventListener('dragenter', over);
  target.addEventListener('dragover', over);
  target.addEventListener('dragleave', leave);
  target.addEventListener('drop', drop);
  return () => {
    stopShell();
    target.removeEventListener('dragenter', over);
    target.removeEventListener('dragover', over);
    target.removeEventListener('dragleave', leave);
    target.removeEventListener('drop', drop);
  };
}
