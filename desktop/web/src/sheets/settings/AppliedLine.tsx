// The line under a setting the daemon puts in effect: in effect, when it
// will be, or why it is not (saved and refused, or not saved).
import { InlineReason } from '../../components/indicators';
import { useText } from '../../hooks';
import type { AppliedNote } from '../../settings';

export function AppliedLine({ note }: { note: AppliedNote }) {
  const t = useText();
  if ('reason' in note) return <InlineReason text={t(note.key, { reason: t(note.reason) })} />;
  return (
    <p class="settings-saved type-caption" role="status">
      {t(note.key)}
    </p>
  );
}
