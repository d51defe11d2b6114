// A row of the settings sheet that leads to another sheet.
import type { ComponentChildren } from 'preact';

// `autofocus`: the row takes the focus when the sheet opens (back from the
// sheet it leads to).
export function NavRow({ label, children, onOpen, autofocus = false }: {
  label: string; children?: ComponentChildren; onOpen: () => void; autofocus?: boolean;
}) {
  return (
    <button type="button" class="nav-row" onClick={onOpen} data-autofocus={autofocus ? true : undefined}>
      <span class="nav-row-label">{label}</span>
      {children}
      <svg class="chevron chevron-right" width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
        <path d="M4.5 3l3 3-3 3" fill="none" stroke="currentColor" stroke-width="1.5" />
      </svg>
    </button>
  );
}
