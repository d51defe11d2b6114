// The line under a setting the daemon puts in effect: in effect, in effect
// once isolation is set up, or saved and not in effect, with the reason.
import { InlineReason } from '../../components/indicators';
import { useText } from '../../hooks';
import type { AppliedNote } from '../../settings';

export function AppliedLine({ note }: { note: AppliedNote }) {
  const t = useText();
  if (note.key === 'settings.not_applied') return <InlineReason text={t(note.key, { reason: t(note.reason) })} />;
  return (
    <p class="settings-saved type-caption" role="status">
      {t(note.key)}
    </p>
  );
}
