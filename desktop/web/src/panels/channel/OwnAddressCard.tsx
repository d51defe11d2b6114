// The own-address card: a share link or a proxy address pasted in one
// field, or a proxy entered part by part in the split fields.
import { useRef, useState } from 'preact/hooks';
import { Button } from '../../components/controls';
import { InlineReason, ProgressBar } from '../../components/indicators';
import { errorText, refusalText } from '../../errors';
import { useShown, useStore, useText } from '../../hooks';
import { useCommand } from '../../useCommand';
import {
  addressSummary, connectRequest, maskedAddress, readAddress, rebuildAddress, splitFields, type SplitFields,
} from '../rules';
import { ErrorLine, IDLE, OkLine, type PanelStatus } from './common';

// The pause between the accepted address and the card being done; a share
// link saved untried gets longer, for its longer line to be read.
export const ADDRESS_DONE_MS = 700;
export const ADDRESS_SAVED_MS = 1600;

interface SetProxyAnswer {
  ok?: boolean;
  error_code?: string | null;
  // The reader's own code for a refused address or file, which has its own text.
  detail?: string | null;
  // False when the address was only saved (a share link before the
  // install or while isolation is off): nothing has contacted it yet.
  tried?: boolean;
}

// The address last sent by a card that keeps it (onboarding's), so that a
// failed start can come back to it for a correction. Page memory only.
let kept = '';
export const forgetKeptAddress = () => {
  kept = '';
};

let ids = 0;

export function OwnAddressCard({ onDone, keep = false }: { onDone: () => void; keep?: boolean }) {
  const t = useText();
  const lang = useStore((d) => d.lang);
  const progress = useStore((d) => d.progress['exit.set_proxy']);
  const { later } = useShown();
  // A kept address with a password opens split, so the password stays masked.
  const initial = keep ? kept : '';
  const [text, setText] = useState(initial);
  const [split, setSplit] = useState(() => splitFields(initial).pass !== '');
  const [fields, setFields] = useState<SplitFields>(() => splitFields(initial));
  const field = useRef<HTMLInputElement>(null);
  const [passVisible, setPassVisible] = useState(false);
  const [status, setStatus] = useState<PanelStatus>(IDLE);
  const [localError, setLocalError] = useState<string | null>(null);
  const id = useRef(`addr-${++ids}`).current;
  const done = useRef(onDone);
  done.current = onDone;
  const setProxy = useCommand<SetProxyAnswer | null>('exit.set_proxy');
  // A sent or accepted address takes no second press.
  const accepted = useRef(false);

  const read = readAddress(text);
  const invalid = read.kind === 'invalid';
  const summary = addressSummary(read, t);

  // A new text makes an earlier answer about another text stale.
  const edit = (next: string) => {
    setText(next);
    setLocalError(null);
    setStatus((now) => (now.kind === 'error' ? IDLE : now));
  };

  const editField = (name: keyof SplitFields, value: string) => {
    const next = { ...fields, [name]: value };
    setFields(next);
    edit(rebuildAddress(text, next));
  };

  const toggleSplit = () => {
    if (!split) setFields(splitFields(text));
    setSplit(!split);
  };

  const connect = async () => {
    if (setProxy.busy || accepted.current) return;
    // The field as it reads at the press: an input the page has not drawn
    // yet (a paste and a quick press) is what the summary shows next, and
    // what is checked and sent now.
    const current = !split && field.current ? field.current.value : text;
    if (current !== text) edit(current);
    const request = connectRequest(current);
    if (!request.ok) {
      setLocalError(t(request.error));
      return;
    }
    setLocalError(null);
    setStatus({ kind: 'busy' });
    if (keep) kept = current;
    const answer = await setProxy.run(request.args);
    if (answer === undefined) {
      if (setProxy.code !== null) setStatus({ kind: 'error', code: 'UNKNOWN', text: errorText(lang, setProxy.code) });
      return;
    }
    if (answer?.ok === true) {
      accepted.current = true;
      const saved = answer?.tried === false;
      setStatus({ kind: 'ok', text: t(saved ? 'exit.addr.saved' : 'exit.addr.ok') });
      later(() => done.current(), saved ? ADDRESS_SAVED_MS : ADDRESS_DONE_MS);
    } else {
      const code = answer?.error_code || 'UNKNOWN';
      setStatus({ kind: 'error', code, text: refusalText(lang, code, answer?.detail) });
    }
  };

  const busy = status.kind === 'busy';

  return (
    <div class="addr-card" data-testid="addr-card">
      <h2 id={`${id}-title`} class="type-title">{t('exit.addr.title')}</h2>
      <p id={`${id}-body`}>{t('exit.addr.body')}</p>
      <input
        type="text"
        class="addr-field mono type-body"
        aria-labelledby={`${id}-title`}
        aria-describedby={`${id}-summary`}
        aria-invalid={invalid ? true : undefined}
        spellcheck={false}
        autocapitalize="off"
        autocomplete="off"
        autocorrect="off"
        placeholder={t('exit.addr.placeholder')}
        ref={field}
        readOnly={split}
        value={split ? maskedAddress(text) : text}
        onInput={(e) => !split && edit((e.target as HTMLInputElement).value)}
      />
      <p id={`${id}-summary`} class="addr-summary type-caption" aria-live="polite">{summary}</p>
      {read.kind !== 'link' && (
        <Button variant="link" class="addr-split-toggle" aria-expanded={split} onClick={toggleSplit}>
          {t('exit.addr.split')}
        </Button>
      )}
      {split && (
        <div class="addr-split">
          <label class="type-caption">
            <span>{t('exit.addr.host')}</span>
            <input
              type="text"
              class="mono type-body"
              spellcheck={false}
              autocapitalize="off"
              autocomplete="off"
              autocorrect="off"
              value={fields.hostPort}
              onInput={(e) => editField('hostPort', (e.target as HTMLInputElement).value)}
            />
          </label>
          <label class="type-caption">
            <span>{t('exit.addr.user')}</span>
            <input
              type="text"
              class="type-body"
              spellcheck={false}
              autocapitalize="off"
              autocomplete="off"
              autocorrect="off"
              value={fields.user}
              onInput={(e) => editField('user', (e.target as HTMLInputElement).value)}
            />
          </label>
          <label class="type-caption">
            <span id={`${id}-pass`}>{t('exit.addr.pass')}</span>
            <span class="addr-pass">
              <input
                type={passVisible ? 'text' : 'password'}
                class="type-body"
                aria-labelledby={`${id}-pass`}
                spellcheck={false}
                autocomplete="off"
                value={fields.pass}
                onInput={(e) => editField('pass', (e.target as HTMLInputElement).value)}
              />
              <Button variant="ghost" onClick={() => setPassVisible(!passVisible)}>
                {t(passVisible ? 'common.collapse' : 'common.expand')}
              </Button>
            </span>
          </label>
        </div>
      )}
      <Button variant="primary" busy={busy} onClick={() => void connect()}>
        {t(busy ? 'common.busy' : 'exit.addr.connect')}
      </Button>
      {busy && (
        <div class="addr-progress">
          <ProgressBar percent={progress?.percent ?? 10} label={t('exit.addr.connecting')} />
          <p class="caption">{progress?.text || t('exit.addr.connecting')}</p>
        </div>
      )}
      {localError !== null && <InlineReason text={localError} />}
      {status.kind === 'ok' && <OkLine text={status.text} />}
      {status.kind === 'error' && <ErrorLine text={status.text} />}
    </div>
  );
}
