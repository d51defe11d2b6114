// The focus trap of an open sheet or dialog.
import type { RefObject } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

const focusableSelector = 'button, a[href], input, select, textarea, [tabindex]';

export function focusables(container: Element): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(focusableSelector)).filter((el) => {
    if (el.getAttribute('tabindex') === '-1') return false;
    if ((el as HTMLButtonElement).disabled) return false;
    return el.getClientRects().length > 0;
  });
}

// Focus moves in at the next frame (autofocus target, else the first
// focusable, else the container); Escape closes when there is a close
// action; Tab cycles; on closing focus goes back to where it was.
// The close action is read when Escape comes, so that a view passing a new
// one each render does not pull the focus back to its start.
export function autofocusTarget(container: HTMLElement): HTMLElement {
  return container.querySelector<HTMLElement>('[data-autofocus]') ?? focusables(container)[0] ?? container;
}

// `focusKey`: when it changes after opening (a dialog's next phase), the
// focus moves to the new autofocus target.
export function useFocusTrap(ref: RefObject<HTMLElement>, onClose?: () => void, focusKey?: unknown): void {
  const close = useRef(onClose);
  close.current = onClose;
  const shownKey = useRef(focusKey);
  useEffect(() => {
    const container = ref.current;
    if (!container || Object.is(shownKey.current, focusKey)) return;
    shownKey.current = focusKey;
    autofocusTarget(container).focus({ preventScroll: true });
  }, [ref, focusKey]);
  useEffect(() => {
    const container = ref.current;
    if (!container) return;
    const before = document.activeElement as HTMLElement | null;
    // Focusable itself, so that a click on its text keeps the focus (and
    // Escape) inside rather than dropping it on the page.
    if (!container.hasAttribute('tabindex')) container.setAttribute('tabindex', '-1');
    const frame = requestAnimationFrame(() => autofocusTarget(container).focus({ preventScroll: true }));
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        const onEscape = close.current;
        if (onEscape) {
          e.preventDefault();
          e.stopPropagation();
          onEscape();
        }
        return;
      }
      if (e.key !== 'Tab') return;
      const list = focusables(container);
      if (list.length === 0) {
        e.preventDefault();
        return;
      }
      const first = list[0];
      const last = list[list.length - 1];
      const at = list.indexOf(document.activeElement as HTMLElement);
      if (e.shiftKey && at <= 0) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && at === list.length - 1) {
        e.preventDefault();
        first.focus();
      }
    };
    container.addEventListener('keydown', key);
    return () => {
      cancelAnimationFrame(frame);
      container.removeEventListener('keydown', key);
      // A frame that leaves after another one took the focus leaves it there.
      const now = document.activeElement;
      const lost = !now || now === document.body || container.contains(now);
      if (lost && before && before.isConnected) before.focus({ preventScroll: true });
    };
  }, [ref]);
}
