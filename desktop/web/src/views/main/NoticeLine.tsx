// The line between hero and controls: the last error event unless the hero
// already says the same, else the hint that Claude is not signed in.
import { Button } from '../../components/controls';
import { LevelGlyph, LiveText } from '../../components/indicators';
import { useStore, useText } from '../../hooks';
import { store } from '../../store';
import type { Notice, State } from '../../types';
import { runAction } from './actions';

// Which line shows: the error, the sign-in hint, or none.
export function noticeKind(state: State, notice: Notice | null): 'error' | 'login' | null {
  if (notice && notice.detail !== state.detail) return 'error';
  if (state.claude?.logged_in === false && (state.claude.entries?.length ?? 0) > 0) return 'login';
  return null;
}

// The focus of a dismissed notice goes on to the control after it, the
// protection switch, rather than back to the top of the page.
function dismiss(): void {
  document.querySelector<HTMLElement>('.main-view .controls button')?.focus();
  store.set({ notice: null });
}

export function NoticeLine({ state }: { state: State }) {
  const t = useText();
  const notice = useStore((d) => d.notice);
  const kind = noticeKind(state, notice);
  let line = null;
  if (notice && kind === 'error') {
    const action = notice.action;
    line = (
      <div class="notice type-caption notice-error">
        <LevelGlyph level="warn" size={16} />
        <span class="notice-text" aria-hidden="true">{notice.detail}</span>
        {action && (
          <Button variant="link" small onClick={() => void runAction(action.id)}>{action.label}</Button>
        )}
        <Button variant="ghost" small class="notice-dismiss" onClick={dismiss}>
          {t('notice.dismiss')}
        </Button>
      </div>
    );
  } else if (kind === 'login') {
    line = (
      <div class="notice type-caption notice-login">
        <LevelGlyph level="off" size={16} />
        <span class="notice-text">{t('notice.login')}</span>
        <Button variant="link" small onClick={() => store.openSheet('login')}>{t('notice.login_action')}</Button>
      </div>
    );
  }
  // The error is said by a live region that is always there; the line shows it.
  return (
    <>
      <LiveText alert text={notice && kind === 'error' ? notice.detail : ''} />
      {line}
    </>
  );
}
