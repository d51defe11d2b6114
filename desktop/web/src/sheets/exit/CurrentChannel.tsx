// The exit sheet's current-channel block: name, signal and kind.
import type { ComponentChildren } from 'preact';
import { Icon } from '../../components/icons';
import { SignalBars } from '../../components/indicators';
import { shownExitText, signalKey, signalLevel } from '../../display';
import { useText } from '../../hooks';
import type { Exit } from '../../types';

export function CurrentChannel({ exit, children }: { exit: Exit; children?: ComponentChildren }) {
  const t = useText();
  const kind = t(exit.kind === 'proxy' ? 'exit.kind_proxy' : 'exit.kind_key');
  return (
    <section class="exit-current" data-testid="exit-current">
      <p class="caption">{t('exit.current')}</p>
      <div class="exit-current-name">
        <Icon name="pin" />
        <span class="exit-name type-heading">{shownExitText(exit.name, t)}</span>
        <SignalBars level={signalLevel(exit.latency_ms)} />
        <span class="sr-only">{t(signalKey(exit.latency_ms))}</span>
      </div>
      <p class="caption exit-kind">
        {exit.expires ? `${kind} · ${t('exit.expires', { expires: exit.expires })}` : kind}
      </p>
      {children}
    </section>
  );
}
