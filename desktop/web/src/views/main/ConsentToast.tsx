// The toast announcing a system prompt that is about to appear; the browser
// sign-in's own wait is shown by its sheet instead.
import { LiveText, ProgressRing } from '../../components/indicators';
import { useStore } from '../../hooks';

export function ConsentToast() {
  const consent = useStore((d) => d.consent);
  // Onboarding's step 2 says the consent in its own busy text: said once.
  const onboarding = useStore((d) => d.onboarding !== null);
  const shown = consent && consent.kind !== 'login_wait' ? consent : null;
  return (
    <>
      <LiveText text={shown && !onboarding ? shown.text : ''} />
      {shown && (
        <div class="toast consent-toast" data-testid="consent-toast" aria-hidden="true">
          <ProgressRing />
          <span>{shown.text}</span>
        </div>
      )}
    </>
  );
}
