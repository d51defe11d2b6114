// Window dragging from the drag strips and the sheet headers: a primary
// press on the region itself, not on a control inside it, moves the window.
import type { ComponentChildren } from 'preact';
import { loadDragging } from '../shell';

const controls = 'button, a, input, select, textarea, label, [role="button"]';

export function onDragRegionPress(e: MouseEvent): void {
  if (e.button !== 0) return;
  const target = e.target as Element | null;
  const region = e.currentTarget as Element | null;
  const control = target?.closest?.(controls);
  if (control && region?.contains(control)) return;
  void loadDragging().then((m) => m.startDragging());
}

// The window drag strip at the top of a view or sheet (28 px on macOS only).
export function DragStrip() {
  return <div class="drag-strip" data-drag-region onMouseDown={onDragRegionPress} />;
}

// A header that is a drag region too.
export function DragHeader({ class: className, children }: { class: string; children?: ComponentChildren }) {
  return (
    <header class={className} data-drag-region onMouseDown={onDragRegionPress}>
      {children}
    </header>
  );
}
