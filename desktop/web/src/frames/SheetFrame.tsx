// The frame every sheet sits in: a modal dialog labelled by its title, with
// a close button, a scrolling body and an optional footer, over a scrim.
// It enters with its platform's motion; the sheet layer plays the exit.
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { DragHeader, DragStrip } from '../components/dragRegion';
import { useFocusTrap } from '../focusTrap';
import { useText } from '../hooks';
import { animateIn } from '../motion';

export interface SheetFrameProps {
  title: string;
  // Forms the title's id ("<testId>-title") and the sheet's test id.
  testId: string;
  onClose: () => void;
  footer?: ComponentChildren;
  children?: ComponentChildren;
  // False when the body marks its own first focus instead of the title.
  focusTitle?: boolean;
  // A change moves the focus to the autofocus target again.
  focusKey?: unknown;
}

export function SheetFrame({ title, testId, onClose, footer, children, focusTitle = true, focusKey }: SheetFrameProps) {
  const t = useText();
  const ref = useRef<HTMLDivElement>(null);
  const scrim = useRef<HTMLDivElement>(null);
  useFocusTrap(ref, onClose, focusKey);
  useLayoutEffect(() => {
    animateIn(scrim.current, 'scrim');
    animateIn(ref.current, 'sheet');
  }, []);
  const titleId = `${testId}-title`;
  return (
    <div class="sheet-root">
      <div class="scrim" data-motion="scrim" ref={scrim} onClick={onClose} />
      <div class="sheet" role="dialog" aria-modal="true" aria-labelledby={titleId} data-testid={testId} data-motion="sheet" ref={ref}>
        <DragStrip />
        <DragHeader class="sheet-header">
          <h2 id={titleId} class="type-title" tabIndex={-1} data-autofocus={focusTitle ? true : undefined}>
            {title}
          </h2>
          <button type="button" class="sheet-close" aria-label={t('common.close')} onClick={onClose}>
            ×
          </button>
        </DragHeader>
        <div class="sheet-body">{children}</div>
        {footer && <footer class="sheet-footer">{footer}</footer>}
      </div>
    </div>
  );
}
