// The focus trap of an open sheet or dialog.
import type { RefObject } from 'preact';
import { useEffect } from 'preact/hooks';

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
export function useFocusTrap(ref: RefObject<HTMLElement>, onClose?: () => void): void {
  useEffect(() => {
    const container = ref.current;
    if (!container) return;
    const before = document.activeElement as HTMLElement | null;
    const frame = requestAnimationFrame(() => {
      const target =
        container.querySelector<HTMLElement>('[data-autofocus]') ?? focusables(container)[0] ?? container;
      if (target === container && !container.hasAttribute('tabindex')) container.setAttribute('tabindex', '-1');
      target.focus({ preventScroll: true });
    });
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        if (onClose) {
          e.preventDefault();
          e.stopPropagation();
          onClose();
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
      if (before && before.isConnected) before.focus({ preventScroll: true });
    };
  }, [ref, onClose]);
}
