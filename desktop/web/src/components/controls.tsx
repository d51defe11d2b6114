// Pressable shared components: button, switch row, copy button, disclosure.
import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useText } from '../hooks';
import { loadClipboard } from '../shell';
import { ProgressRing } from './indicators';

export type ButtonVariant = 'primary' | 'secondary' | 'danger' | 'link' | 'ghost';

export interface ButtonProps extends JSX.ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  big?: boolean;
  pill?: boolean;
  full?: boolean;
  // Caption-sized text, for a button among small text.
  small?: boolean;
  busy?: boolean;
  // Marked unavailable for assistive technology, yet still pressable so
  // that the view can explain why.
  unavailable?: boolean;
  children?: ComponentChildren;
}

export function Button({ variant = 'primary', big, pill, full, small, busy, unavailable, children, class: extra, ...rest }: ButtonProps) {
  const type = big ? 'type-title' : small ? 'type-caption-strong' : 'type-body-strong';
  const classes = ['btn', type, `btn-${variant}`, big && 'btn-big', pill && 'btn-pill', full && 'btn-full', extra]
    .filter(Boolean)
    .join(' ');
  return (
    <button
      type="button"
      {...rest}
      class={classes}
      disabled={busy || rest.disabled}
      // A host that draws its own ring (with a percentage) marks the button
      // busy itself.
      aria-busy={busy || rest['aria-busy'] ? true : undefined}
      aria-disabled={busy || unavailable ? true : undefined}
    >
      {busy && <ProgressRing />}
      {children}
    </button>
  );
}

export interface SwitchRowProps {
  label: string;
  checked: boolean;
  hint?: string;
  unavailable?: boolean;
  onToggle(next: boolean): void;
  // Runs instead of toggling while unavailable.
  onExplain?(): void;
  // Shown in place of the switch graphic while its work runs.
  busy?: { percent?: number | null; text: string };
  // Shown under the label (a reason, for one).
  children?: ComponentChildren;
  class?: string;
}

export function SwitchRow({ label, checked, hint, unavailable, onToggle, onExplain, busy, children, class: extra }: SwitchRowProps) {
  const t = useText();
  const press = () => (unavailable ? onExplain?.() : onToggle(!checked));
  return (
    <div class={extra ? `switch-row ${extra}` : 'switch-row'}>
      <button
        type="button"
        role="switch"
        class={checked ? 'switch switch-on' : 'switch'}
        aria-checked={checked}
        aria-disabled={unavailable ? true : undefined}
        aria-busy={busy ? true : undefined}
        onClick={press}
      >
        <span class="switch-label">{label}</span>
        {busy ? (
          <span class="switch-busy type-caption">
            <ProgressRing percent={busy.percent} />
            {busy.text}
          </span>
        ) : (
          <>
            <span class="switch-word type-caption">{t(checked ? 'common.on' : 'common.off')}</span>
            <span class="switch-track" aria-hidden="true"><span class="switch-thumb" /></span>
          </>
        )}
      </button>
      {children}
      {hint && <p class="switch-hint type-caption">{hint}</p>}
    </div>
  );
}

export const COPIED_MS = 1_600;

const clipboardWrite = async (text: string) => (await loadClipboard()).writeText(text);

export function CopyButton({ text, label, write = clipboardWrite }: { text: string; label?: string; write?(text: string): Promise<boolean> }) {
  const t = useText();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const press = async () => {
    if (!(await write(text))) return;
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  return (
    <button type="button" class="btn type-body-strong btn-ghost copy" onClick={press}>
      <CopyGlyph copied={copied} />
      <span aria-live="polite">{copied ? t('common.copied') : (label ?? t('common.copy'))}</span>
    </button>
  );
}

// Two sheets, or a tick once copied: drawn, as no font need carry a glyph
// for either.
function CopyGlyph({ copied }: { copied: boolean }) {
  return (
    <svg class="copy-glyph" width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
      {copied ? (
        <path d="M2.5 7.5l3 3 6-7" fill="none" stroke="currentColor" stroke-width="1.5" />
      ) : (
        <>
          <rect x="4.5" y="4.5" width="7" height="7" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.3" />
          <path d="M9.5 2.5h-5a2 2 0 0 0-2 2v5" fill="none" stroke="currentColor" stroke-width="1.3" />
        </>
      )}
    </svg>
  );
}

// The chevron of whatever opens and closes; it turns over while open.
export function Chevron({ open }: { open: boolean }) {
  return (
    <svg class={open ? 'chevron chevron-open' : 'chevron'} width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
      <path d="M3 4.5l3 3 3-3" fill="none" stroke="currentColor" stroke-width="1.5" />
    </svg>
  );
}

export function Disclosure({ label, children, initiallyOpen = false }: { label: string; children?: ComponentChildren; initiallyOpen?: boolean }) {
  const [open, setOpen] = useState(initiallyOpen);
  return (
    <div class="disclosure">
      <button type="button" class="btn type-body-strong btn-link disclosure-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        {label}
        <Chevron open={open} />
      </button>
      {open && <div class="disclosure-body">{children}</div>}
    </div>
  );
}
