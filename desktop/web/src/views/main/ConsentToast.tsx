// The toast announcing a system prompt that is about to appear; the browser
// sign-in's own wait is shown by its sheet instead.
import { ProgressRing } from '../../components/indicators';
import { useStore } from '../../hooks';

export function ConsentToast() {
  const consent = useStore((d) => d.consent);
  if (!consent || consent.kind === 'login_wait') return null;
  return (
    <div class="toast consent-toast" role="status" data-testid="consent-toast">
      <ProgressRing />
      <span>{consent.text}</span>
    </div>
  );
}
