// The connection test: one exit.test per press, its outcome in a line under
// the button. An answer after the sheet closed is dropped.
import { useState } from 'preact/hooks';
import { call } from '../../command';
import { Button } from '../../components/controls';
import { Icon } from '../../components/icons';
import { LevelGlyph } from '../../components/indicators';
import { errorText } from '../../errors';
import type { RequestGuard } from '../../guard';
import { useStore, useText } from '../../hooks';
import { testAnswer, testFailure, type TestStatus } from './rules';

export function ConnectionTest({ guard }: { guard: RequestGuard }) {
  const t = useText();
  const lang = useStore((d) => d.lang);
  const [status, setStatus] = useState<TestStatus>({ kind: 'idle' });
  const busy = status.kind === 'busy';
  const run = () => {
    if (busy) return;
    setStatus({ kind: 'busy' });
    const ticket = guard.begin('test');
    call('exit.test').then(
      (answer) => guard.current(ticket) && setStatus(testAnswer(answer)),
      (failure) => guard.current(ticket) && setStatus(testFailure(failure)),
    );
  };
  let line = null;
  if (status.kind === 'busy') line = t('exit.test.testing');
  if (status.kind === 'ok') {
    const millis = t('exit.test.ok', { millis: status.latency ?? '—' });
    line = status.ip ? `${millis} · ${status.ip}` : millis;
  }
  if (status.kind === 'fail') {
    const reason = status.notInstalled ? t('exit.test.not_installed') : errorText(lang, status.code);
    line = t('exit.test.fail', { reason });
  }
  return (
    <div class="exit-test">
      <Button variant="secondary" busy={busy} onClick={run}>
        {!busy && <Icon name="arrow" />}
        {t('exit.test.button')}
      </Button>
      <p class={`exit-test-result type-caption ${status.kind}`} aria-live="polite" data-status={status.kind}>
        {status.kind === 'ok' && <LevelGlyph level="ok" />}
        {status.kind === 'fail' && <LevelGlyph level="error" />}
        {line}
      </p>
    </div>
  );
}
