// Onboarding: get Claude, choose a channel, start isolation, sign in. A new
// step or path is a new body: the old one leaves to the left before the new
// one comes in from the right; the first body shows without motion.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Button } from '../components/controls';
import { DragStrip } from '../components/dragRegion';
import { useStore, useText } from '../hooks';
import { animateIn, animateOut } from '../motion';
import { trapOpen } from '../focusTrap';
import { ChannelPanel, type ChannelMode } from '../panels/ChannelPanel';
import { forgetKeptAddress } from '../panels/channel/OwnAddressCard';
import { SignInPanel } from '../panels/SignInPanel';
import { store, type Onboarding as OnboardingRecord, type OnboardingPath } from '../store';
import { ClaudeStep } from './onboarding/ClaudeStep';
import { IsolationStep } from './onboarding/IsolationStep';
import { afterChannel } from './onboarding/flow';

const finish = () => store.set({ onboarding: null });

// "Later": the main view can take a moment to draw on a slow machine, so the
// press shows at once and the view changes after that frame.
function LaterLink() {
  const t = useText();
  const [leaving, setLeaving] = useState(false);
  const leave = () => {
    if (leaving) return;
    setLeaving(true);
    requestAnimationFrame(() => setTimeout(finish, 0));
  };
  return (
    <Button variant="link" small busy={leaving} onClick={leave}>
      {t('login.later')}
    </Button>
  );
}

// With `onBack` the done dot before the current one goes back to it.
function StepDots({ step, onBack }: { step: number; onBack?: () => void }) {
  const t = useText();
  return (
    <div class="ob-dots" role={onBack ? 'group' : 'img'} aria-label={t('ob.step', { n: step })}>
      {[1, 2, 3].map((n) => {
        const kind = n < step ? 'done' : n === step ? 'current' : 'todo';
        if (onBack && n === step - 1) {
          return (
            <button type="button" class={`ob-dot ob-dot-${kind} ob-dot-back`} aria-label={t('ob.step', { n })} onClick={onBack} />
          );
        }
        return <span class={`ob-dot ob-dot-${kind}`} aria-hidden="true" />;
      })}
    </div>
  );
}

// Step 2 goes back to the channel step with the channel as given (an own
// address is kept by its card), so a refused password can be corrected.
const backToChannel = (path: OnboardingPath | null) => store.set({ onboarding: { step: 1, path } });

function Body({ step, path, onBusy }: OnboardingRecord & { onBusy: (busy: boolean) => void }) {
  switch (step) {
    case 0:
      return <ClaudeStep />;
    case 1:
      return (
        <ChannelPanel
          keepAddress
          mode={path === 'proxy' ? 'proxy' : 'key'}
          onMode={(mode: ChannelMode) => store.set({ onboarding: { step: 1, path: mode === 'proxy' ? 'proxy' : null } })}
          onDone={(done: OnboardingPath) => store.set({ onboarding: afterChannel(store.get().state, done) })}
        />
      );
    case 2:
      return <IsolationStep path={path} onBusy={onBusy} onBack={() => backToChannel(path)} />;
    default:
      return <SignInPanel onFinish={finish} extra={<LaterLink />} />;
  }
}

export function Onboarding({ inert = false }: { inert?: boolean }) {
  const t = useText();
  const step = useStore((d) => d.onboarding?.step ?? 0);
  const path = useStore((d) => d.onboarding?.path ?? null);
  const key = `${step}:${path}`;
  const [shown, setShown] = useState({ key, step, path });
  const body = useRef<HTMLDivElement>(null);
  const title = useRef<HTMLHeadingElement>(null);
  const entering = useRef(false);
  // Protect-on running at step 2: no way back meanwhile.
  const [starting, setStarting] = useState(false);
  const canGoBack = shown.step === 2 && step === 2 && !starting && !inert;
  // The address kept for a way back is not needed past onboarding.
  useEffect(() => forgetKeptAddress, []);

  // Bound in the render that offers the way back, so that an Escape pressed
  // as soon as a failed start shows already counts.
  useLayoutEffect(() => {
    if (!canGoBack) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented || trapOpen()) return;
      e.preventDefault();
      backToChannel(shown.path);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [canGoBack, shown.path]);

  useLayoutEffect(() => {
    if (key === shown.key) return;
    let live = true;
    void animateOut(body.current, 'step').then(() => {
      if (!live) return;
      entering.current = true;
      setShown({ key, step, path });
    });
    return () => {
      live = false;
    };
  }, [key]);

  useLayoutEffect(() => {
    if (entering.current) {
      entering.current = false;
      animateIn(body.current, 'step');
    }
    title.current?.focus({ preventScroll: true });
  }, [shown.key]);

  return (
    <main class="app onboarding" data-view="onboarding" data-step={step} aria-label={t('ob.region')} inert={inert}>
      <DragStrip />
      <header class="ob-header">
        {shown.step > 0 && (
          <StepDots step={shown.step} onBack={canGoBack ? () => backToChannel(shown.path) : undefined} />
        )}
        <h1 class="ob-title type-heading" tabIndex={-1} ref={title}>
          {t(`ob.${shown.step}.title`)}
        </h1>
      </header>
      <div class="ob-body" key={shown.key} ref={body} data-step={shown.step}>
        <Body step={shown.step} path={shown.path} onBusy={setStarting} />
      </div>
    </main>
  );
}
