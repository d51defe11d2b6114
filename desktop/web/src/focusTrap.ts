// The focus trap of an open sheet or dialog.
import type { RefObject } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';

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
  return container.querySelector<HTMLElement>('[data-autofocus]:not(:disabled)') ?? focusables(container)[0] ?? container;
}

interface Trap {
  container: HTMLElement;
  close: { current: (() => void) | undefined };
  // Where the focus goes back to when the frame closes.
  before: HTMLElement | null;
}

// The open traps, oldest first. The keys and the focus belong to the newest
// one; none while it is leaving (a closed frame stays inert during its exit
// and gives the focus back when it goes).
const traps: Trap[] = [];

function activeTrap(): Trap | null {
  const trap = traps[traps.length - 1];
  if (!trap || !trap.container.isConnected || trap.container.closest('[inert]')) return null;
  return trap;
}

// Whether a sheet or dialog holds the keys now (a view's own Escape then
// leaves them to it).
export function trapOpen(): boolean {
  return activeTrap() !== null;
}

function outside(trap: Trap, el: Element | null): boolean {
  return !el || !trap.container.contains(el);
}

// Keys are taken on the document, so that they still count when the focus
// fell out of the trap (the focused control went away, or the trap has not
// moved the focus in yet).
function onKey(e: KeyboardEvent): void {
  const trap = activeTrap();
  if (!trap) return;
  if (e.key === 'Escape') {
    const onEscape = trap.close.current;
    if (onEscape) {
      e.preventDefault();
      e.stopPropagation();
      onEscape();
    }
    return;
  }
  if (e.key !== 'Tab') return;
  const list = focusables(trap.container);
  if (list.length === 0) {
    e.preventDefault();
    trap.container.focus({ preventScroll: true });
    return;
  }
  const first = list[0];
  const last = list[list.length - 1];
  const at = list.indexOf(document.activeElement as HTMLElement);
  if (e.shiftKey && at <= 0) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (at === -1 || at === list.length - 1)) {
    e.preventDefault();
    first.focus();
  }
}

// The focus going to an element behind the trap comes back in.
function onFocusIn(e: FocusEvent): void {
  const trap = activeTrap();
  if (trap && outside(trap, e.target as Element | null)) autofocusTarget(trap.container).focus({ preventScroll: true });
}

// A focused control that goes away leaves the focus on the body without any
// event: the trap takes it back after each change of the page.
let observer: MutationObserver | null = null;

function reclaim(): void {
  const trap = activeTrap();
  const now = document.activeElement;
  if (trap && (!now || now === document.body)) autofocusTarget(trap.container).focus({ preventScroll: true });
}

function activate(trap: Trap): void {
  if (traps.length === 0) {
    document.addEventListener('keydown', onKey);
    document.addEventListener('focusin', onFocusIn);
    if (typeof MutationObserver !== 'undefined') {
      observer = new MutationObserver(reclaim);
      observer.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['disabled', 'hidden', 'inert', 'class'] });
    }
  }
  traps.push(trap);
}

function deactivate(trap: Trap): void {
  const at = traps.indexOf(trap);
  if (at >= 0) traps.splice(at, 1);
  if (traps.length > 0) return;
  document.removeEventListener('keydown', onKey);
  document.removeEventListener('focusin', onFocusIn);
  observer?.disconnect();
  observer = null;
}

// `focusKey`: when it changes after opening (a dialog's next phase), the
// focus moves to the new autofocus target.
export function useFocusTrap(ref: RefObject<HTMLElement>, onClose?: () => void, focusKey?: unknown): void {
  const close = useRef(onClose);
  close.current = onClose;
  const shownKey = useRef(focusKey);
  // In the render that shows the new phase, so that a key pressed as soon as
  // it shows reaches its autofocus target.
  useLayoutEffect(() => {
    const container = ref.current;
    if (!container || Object.is(shownKey.current, focusKey)) return;
    shownKey.current = focusKey;
    autofocusTarget(container).focus({ preventScroll: true });
  }, [ref, focusKey]);
  // Active from the frame's first render, so that a key pressed before the
  // focus moved in counts already.
  useLayoutEffect(() => {
    const container = ref.current;
    if (!container) return;
    // A frame that replaces a leaving one (a sheet opened from a sheet)
    // gives the focus back to where that one would have.
    const replaced = traps[traps.length - 1];
    // (A frame behind a dialog is inert too, but it stays: only a leaving
    // one hands its opener on.)
    const before = replaced?.container.closest('[data-leaving]') ? replaced.before : (document.activeElement as HTMLElement | null);
    // Focusable itself, so that a click on its text keeps the focus (and
    // Escape) inside rather than dropping it on the page.
    if (!container.hasAttribute('tabindex')) container.setAttribute('tabindex', '-1');
    const trap: Trap = { container, close, before };
    activate(trap);
    const frame = requestAnimationFrame(() => {
      if (outside(trap, document.activeElement) || document.activeElement === container) {
        autofocusTarget(container).focus({ preventScroll: true });
      }
    });
    return () => {
      cancelAnimationFrame(frame);
      deactivate(trap);
      // A frame that leaves after another one took the focus leaves it there.
      const now = document.activeElement;
      const lost = !now || now === document.body || container.contains(now);
      if (lost && before && before.isConnected) before.focus({ preventScroll: true });
    };
  }, [ref]);
}
