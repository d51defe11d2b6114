// The line between hero and controls: the last error event unless the hero
// already says the same, else the hint that Claude is not signed in.
import { Button } from '../../components/controls';
import { LevelGlyph } from '../../components/indicators';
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

export function NoticeLine({ state }: { state: State }) {
  const t = useText();
  const notice = useStore((d) => d.notice);
  const kind = noticeKind(state, notice);
  if (notice && kind === 'error') {
    const action = notice.action;
    return (
      <div class="notice type-caption notice-error" role="alert">
        <LevelGlyph level="warn" size={16} />
        <span class="notice-text">{notice.detail}</span>
        {action && (
          <Button variant="link" small onClick={() => void runAction(action.id)}>{action.label}</Button>
        )}
        <Button variant="ghost" small class="notice-dismiss" onClick={() => store.set({ notice: null })}>
          {t('notice.dismiss')}
        </Button>
      </div>
    );
  }
  if (kind === 'login') {
    return (
      <div class="notice type-caption notice-login">
        <LevelGlyph level="off" size={16} />
        <span class="notice-text">{t('notice.login')}</span>
        <Button variant="link" small onClick={() => store.openSheet('login')}>{t('notice.login_action')}</Button>
      </div>
    );
  }
  return null;
}
