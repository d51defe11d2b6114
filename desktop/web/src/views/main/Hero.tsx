// The hero: the light glyph, headline and detail as one status block, the
// action row that fits the state and the line with the last action's error.
import { Fragment } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Button } from '../../components/controls';
import { InlineReason, ScreenReaderText } from '../../components/indicators';
import { useStore, useText } from '../../hooks';
import { protectOn } from '../../protectOn';
import { call } from '../../command';
import { store } from '../../store';
import type { State } from '../../types';
import { actionIcon, runAction } from './actions';
import { HeroGlyph } from './HeroGlyph';
import { Icon } from '../../components/icons';
import { actionRow, headline, heroSentence, serviceSilent, type RowItem } from './rules';

export const CLOCK_MS = 1_000;

// Redraws every second while the light is "allowed_temp".
function useClock(running: boolean): void {
  const [, tick] = useState(0);
  // Started with the draw, not a frame later, so that no second is lost.
  useLayoutEffect(() => {
    if (!running) return;
    const timer = setInterval(() => tick((n) => n + 1), CLOCK_MS);
    return () => clearInterval(timer);
  }, [running]);
}

// The channel a state names, as far as the state tells one from another.
const channelOf = (state: State) => JSON.stringify([state.exit?.kind ?? 'none', state.exit?.name ?? null]);

export function Hero({ state }: { state: State }) {
  const t = useText();
  const lang = useStore((d) => d.lang);
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const latest = useRef(state);
  latest.current = state;
  // The error holds the light, detail and channel it came under: a change of
  // any of them ends it (a state that works, a channel replaced is no longer
  // the one that failed), for good, so that it never comes back when an
  // old state returns.
  const [failure, setFailure] = useState<{ text: string; light: string; detail: string; channel: string } | null>(null);
  const owned =
    failure !== null && failure.light === state.light && failure.detail === state.detail && failure.channel === channelOf(state);
  useLayoutEffect(() => {
    if (failure && !owned) setFailure(null);
  }, [failure, owned]);
  const error = owned ? failure.text : null;
  useClock(state.light === 'allowed_temp');

  // One press at a time: a second one while the first runs sends nothing.
  const guarded = (work: () => Promise<string | null | void>) => async () => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setFailure(null);
    try {
      const text = (await work()) ?? null;
      const now = latest.current;
      setFailure(text ? { text, light: now.light, detail: now.detail, channel: channelOf(now) } : null);
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  const now = Date.now();
  const items = actionRow(state);
  const primary = (label: string, icon: Parameters<typeof Icon>[0]['name'] | null, work: () => Promise<string | null | void>) => (
    <Button variant="primary" class="hero-action" busy={busy} onClick={guarded(work)}>
      {!busy && icon && <Icon name={icon} />}
      {busy ? t('common.busy') : label}
    </Button>
  );
  const item = (it: RowItem) => {
    switch (it.kind) {
      case 'action':
        return primary(it.action.label, actionIcon(it.action.id), () => runAction(it.action.id));
      case 'see_which':
        return <Button variant="link" onClick={() => store.openSheet('unfenced')}>{t('hero.see_which')}</Button>;
      case 'rollback':
        return <Button variant="link" onClick={() => void runAction('rollback_clean')}>{t('action.rollback_clean')}</Button>;
      case 'resume':
        return primary(t('action.resume'), 'shield', async () => {
          // The state event shows the change; the answer is not read.
          await call('protect.resume').catch(() => null);
        });
      case 'exit_add':
        return <Button variant="primary" class="hero-action" onClick={() => store.openSheet('exit', { change: true })}>{t('hero.exit_add')}</Button>;
      case 'start':
        return primary(t('ob.2.button'), null, () => protectOn());
    }
  };

  return (
    <section class={['hero', error && 'hero-with-error', serviceSilent(state) && 'hero-unknown'].filter(Boolean).join(' ')} role="region" aria-label={t('hero.region')}>
      <div class="hero-status" tabIndex={0} role="status" aria-atomic="true" data-testid="hero-status">
        <HeroGlyph light={serviceSilent(state) ? 'unknown' : state.light} />
        {/* The view's heading: screen readers read the one sentence instead of
            the visible headline and detail. */}
        <h1 class="hero-headline">
          <span aria-hidden="true">{headline(state, lang, now)}</span>
          <ScreenReaderText>{heroSentence(state, lang, now)}</ScreenReaderText>
        </h1>
        {state.detail && <p class="hero-detail" aria-hidden="true">{state.detail}</p>}
      </div>
      {items.length > 0 && <div class="hero-actions">{items.map((it) => <Fragment key={it.kind}>{item(it)}</Fragment>)}</div>}
      {error && <div class="hero-error"><InlineReason text={error} /></div>}
    </section>
  );
}
