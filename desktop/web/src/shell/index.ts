// The shell bindings, each loaded only when first used.
export const loadInvoke = () => import('./invoke');
export const loadEvents = () => import('./events');
export const loadClipboard = () => import('./clipboard');
export const loadDialog = () => import('./dialog');
export const loadDragDrop = () => import('./dragdrop');
export const loadDragging = () => import('./dragging');
