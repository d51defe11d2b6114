// The frame every sheet sits in: a modal dialog labelled by its title, with
// a close button, a scrolling body and an optional footer.
import type { ComponentChildren } from 'preact';
import { useRef } from 'preact/hooks';
import { useFocusTrap } from '../focusTrap';
import { useText } from '../hooks';

export interface SheetFrameProps {
  title: string;
  // Forms the title's id ("<testId>-title") and the sheet's test id.
  testId: string;
  onClose: () => void;
  footer?: ComponentChildren;
  children?: ComponentChildren;
}

export function SheetFrame({ title, testId, onClose, footer, children }: SheetFrameProps) {
  const t = useText();
  const ref = useRef<HTMLDivElement>(null);
  useFocusTrap(ref, onClose);
  const titleId = `${testId}-title`;
  return (
    <div class="sheet-root">
      <div class="scrim" onClick={onClose} />
      <div class="sheet" role="dialog" aria-modal="true" aria-labelledby={titleId} data-testid={testId} ref={ref}>
        <div class="drag-strip" data-drag-region />
        <header class="sheet-header" data-drag-region>
          <h2 id={titleId} tabIndex={-1} data-autofocus>
            {title}
          </h2>
          <button type="button" class="sheet-close" aria-label={t('common.close')} onClick={onClose}>
            ×
          </button>
        </header>
        <div class="sheet-body">{children}</div>
        {footer && <footer class="sheet-footer">{footer}</footer>}
      </div>
    </div>
  );
}
