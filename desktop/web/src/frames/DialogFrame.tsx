// The frame every confirmation sits in: an alert dialog labelled by its
// title and described by the given element, with a row of actions.
import type { ComponentChildren } from 'preact';
import { useRef } from 'preact/hooks';
import { useFocusTrap } from '../focusTrap';

export interface DialogFrameProps {
  title: string;
  // The id of the element that describes the dialog.
  describedBy: string;
  actions: ComponentChildren;
  // Absent while the dialog cannot be closed.
  onClose?: () => void;
  children?: ComponentChildren;
}

export function DialogFrame({ title, describedBy, actions, onClose, children }: DialogFrameProps) {
  const ref = useRef<HTMLDivElement>(null);
  useFocusTrap(ref, onClose);
  const titleId = `${describedBy}-title`;
  return (
    <div class="dialog-root">
      <div class="scrim" onClick={onClose} />
      <div class="dialog-center" onClick={(e) => e.target === e.currentTarget && onClose?.()}>
        <div class="dialog" role="alertdialog" aria-modal="true" aria-labelledby={titleId} aria-describedby={describedBy} ref={ref}>
          <h2 id={titleId}>{title}</h2>
          <div class="dialog-body">{children}</div>
          <div class="dialog-actions">{actions}</div>
        </div>
      </div>
    </div>
  );
}
