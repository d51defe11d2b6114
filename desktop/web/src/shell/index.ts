// The shell bindings the page uses after its start, each loaded only when
// first used. Command invocation and events are in the main bundle: the boot
// needs them at once, and a chunk fetched after the bundle ran delays it.
export const loadClipboard = () => import('./clipboard');
export const loadDialog = () => import('./dialog');
export const loadDragDrop = () => import('./dragdrop');
export const loadDragging = () => import('./dragging');
