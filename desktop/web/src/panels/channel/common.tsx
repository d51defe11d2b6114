// What the key-file panel and the own-address card share: their status, the
// lines that show it and the file icon.
import type { ComponentChildren } from 'preact';
import { LevelGlyph } from '../../components/indicators';
import { Icon } from '../../components/icons';

export type PanelStatus =
  | { kind: 'idle' }
  | { kind: 'busy' }
  | { kind: 'ok'; text: string }
  | { kind: 'error'; code: string; text: string };

export const IDLE: PanelStatus = { kind: 'idle' };

export function OkLine({ text }: { text: string }) {
  return (
    <p class="status-line status-ok" role="status">
      <LevelGlyph level="ok" />
      <span>{text}</span>
    </p>
  );
}

export function ErrorLine({ text, children }: { text: string; children?: ComponentChildren }) {
  return (
    <div class="status-error">
      <p class="status-line" role="alert">
        <LevelGlyph level="error" />
        <span>{text}</span>
      </p>
      {children}
    </div>
  );
}

export function FileIcon() {
  return (
    <span class="file-icon">
      <Icon name="file" size={24} />
    </span>
  );
}
