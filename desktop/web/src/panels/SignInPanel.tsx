// The sign-in panel: opens Claude's sign-in in the browser and takes the
// code from the clipboard. Used by onboarding and the sign-in sheet.
import type { ComponentChildren } from 'preact';
import { useRef, useState } from 'preact/hooks';
import { Button } from '../components/controls';
import { Icon } from '../components/icons';
import { InlineReason, ProgressRing } from '../components/indicators';
import { errorText } from '../errors';
import { useOnReturn, useShown, useStore, useText } from '../hooks';
import { loadClipboard } from '../shell';
import { useCommand } from '../useCommand';
import { clipboardCode } from './rules';

export const COPIED_URL_MS = 2_000;
export const FINISH_MS = 1_200;

export interface SignInPanelProps {
  onFinish: () => void;
  // The host's extra link, shown last.
  extra?: ComponentChildren;
}

interface SubmitResult {
  ok?: boolean;
  error_code?: string | null;
}

export function SignInPanel({ onFinish, extra }: SignInPanelProps) {
  const t = useText();
  const lang = useStore((d) => d.lang);
  const [waiting, setWaiting] = useState(false);
  const [code, setCode] = useState<string | null>(null);
  const [copiedUrl, setCopiedUrl] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState(false);
  const [reads, setReads] = useState(0);

  // Timers and late answers act only while the panel is shown.
  const { shown, later } = useShown();
  const latest = useRef(onFinish);
  latest.current = onFinish;
  // Each press opens the browser again; only the latest answer counts.
  const browser = useCommand('login.open_browser', { supersede: true });
  const getUrl = useCommand<{ url?: unknown }>('login.get_url');
  const submitter = useCommand<SubmitResult | null>('login.submit_code');

  const check = async () => {
    const text = await (await loadClipboard()).readText();
    if (!shown()) return;
    setReads((n) => n + 1);
    const found = clipboardCode(text);
    if (found) {
      setCode(found);
      setError(null);
    }
  };
  useOnReturn(() => void check(), waiting, true);

  const openBrowser = async () => {
    setError(null);
    setCode(null);
    // The browser not opening leaves the copy link to try.
    await browser.run();
    if (shown()) setWaiting(true);
  };

  const copyUrl = async () => {
    const answer = await getUrl.run();
    if (answer === undefined) {
      if (getUrl.code !== null) setError(errorText(lang, getUrl.code));
      return;
    }
    const url = answer?.url;
    if (typeof url !== 'string' || !(await (await loadClipboard()).writeText(url)) || !shown()) return;
    setCopiedUrl(true);
    setWaiting(true);
    later(() => setCopiedUrl(false), COPIED_URL_MS);
  };

  const submit = async () => {
    if (!code || submitter.busy) return;
    // A refusal leaves the code to send again.
    const result = await submitter.run({ code });
    if (result === undefined) return;
    if (result?.ok) {
      setSuccess(true);
      later(() => latest.current(), FINISH_MS);
      return;
    }
    setCode(null);
    const failed = result?.error_code ?? null;
    setError(failed === 'CODE_INVALID' ? t('login.failed') : errorText(lang, failed));
  };

  if (success) {
    return (
      <div class="signin-panel signin-success" data-testid="signin-panel">
        <span class="signin-tick">
          <Icon name="tick" size={48} />
        </span>
        <p role="status">{t('login.success')}</p>
      </div>
    );
  }

  return (
    <div class="signin-panel" data-testid="signin-panel">
      <p class="signin-lead">{t('login.lead')}</p>
      {code ? (
        <>
          <p class="status-line signin-detected" role="status">
            <span>{t('login.detected')}</span>
            <span class="signin-dots" role="img" aria-label={t('login.detected_aria')}>
              ••••••
            </span>
          </p>
          <Button variant="primary" big pill busy={submitter.busy} onClick={() => void submit()}>
            {submitter.busy ? t('common.busy') : t('login.done')}
          </Button>
        </>
      ) : (
        <Button variant="primary" big pill onClick={() => void openBrowser()}>
          <Icon name="browser" />
          {t('login.open')}
        </Button>
      )}
      {error && (
        <div class="signin-error">
          <InlineReason text={error} />
          <Button variant="link" onClick={() => void openBrowser()}>
            {t('login.refetch')}
          </Button>
        </div>
      )}
      <Button variant="link" small onClick={() => void copyUrl()}>
        <span aria-live="polite">{copiedUrl ? t('login.copied_url') : t('login.copy_url')}</span>
      </Button>
      {waiting && !code && (
        <>
          <p class="status-line signin-waiting" role="status">
            <ProgressRing />
            <span>{t('login.waiting')}</span>
          </p>
          {reads > 0 && (
            <Button variant="link" small onClick={() => void check()}>
              {t('login.reread')}
            </Button>
          )}
        </>
      )}
      {extra}
    </div>
  );
}
