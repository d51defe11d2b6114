// The frame every confirmation sits in: an alert dialog labelled by its
// title and described by the given element, with a row of actions, over a
// scrim and a centring layer. It enters growing from 96 %; the dialog layer
// plays the exit.
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { useFocusTrap } from '../focusTrap';
import { animateIn } from '../motion';

export interface DialogFrameProps {
  title: string;
  // The id of the element that describes the dialog.
  describedBy: string;
  actions: ComponentChildren;
  // Absent while the dialog cannot be closed.
  onClose?: () => void;
  children?: ComponentChildren;
  // A change moves the focus to the autofocus target again.
  focusKey?: unknown;
}

export function DialogFrame({ title, describedBy, actions, onClose, children, focusKey }: DialogFrameProps) {
  const ref = useRef<HTMLDivElement>(null);
  const scrim = useRef<HTMLDivElement>(null);
  useFocusTrap(ref, onClose, focusKey);
  useLayoutEffect(() => {
    animateIn(scrim.current, 'scrim');
    animateIn(ref.current, 'dialog');
  }, []);
  const titleId = `${describedBy}-title`;
  return (
    <div class="dialog-root">
      <div class="scrim" data-motion="scrim" ref={scrim} onClick={() => onClose?.()} />
      <div class="dialog-center" onClick={(e) => e.target === e.currentTarget && onClose?.()}>
        <div
          class="dialog"
          role="alertdialog"
          aria-modal="true"
          aria-labelledby={titleId}
          aria-describedby={describedBy}
          data-motion="dialog"
          ref={ref}
        >
          <h2 id={titleId} class="type-title">{title}</h2>
          <div class="dialog-body">{children}</div>
          <div class="dialog-actions">{actions}</div>
        </div>
      </div>
    </div>
  );
}
