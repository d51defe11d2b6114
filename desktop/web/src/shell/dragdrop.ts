// The web view's drag and drop, reported as "over" (entering or moving),
// "leave" and "drop" with the dropped paths. The web view hands dropped files
// over as a file:// URI list; other items carry no path.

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

export function onDragDrop(handler: (e: DragDrop) => void, target: EventTarget = window): () => void {
  const over = (e: Event) => {
    e.preventDefault();
    handler({ type: 'over' });
  };
  const leave = (e: Event) => {
    // Moving between the page's own elements is no leaving.
    if ((e as DragEvent).relatedTarget) return;
    handler({ type: 'leave' });
  };
  const drop = (e: Event) => {
    e.preventDefault();
    const list = (e as DragEvent).dataTransfer?.getData('text/uri-list') ?? '';
    handler({ type: 'drop', paths: pathsOfUriList(list) });
  };
  target.addEventListener('dragenter', over);
  target.addEventListener('dragover', over);
  target.addEventListener('dragleave', leave);
  target.addEventListener('drop', drop);
  return () => {
    target.removeEventListener('dragenter', over);
    target.removeEventListener('dragover', over);
    target.removeEventListener('dragleave', leave);
    target.removeEventListener('drop', drop);
  };
}
