// The own-address card: a share link or a proxy address pasted in one
// field, or a proxy entered part by part in the split fields.
import { useRef, useState } from 'preact/hooks';
import { Button } from '../../components/controls';
import { InlineReason, ProgressBar } from '../../components/indicators';
import { errorText } from '../../errors';
import { useShown, useStore, useText } from '../../hooks';
import { useCommand } from '../../useCommand';
import {
  addressSummary, connectRequest, maskedAddress, readAddress, rebuildAddress, splitFields, type SplitFields,
} from '../rules';
import { ErrorLine, IDLE, OkLine, type PanelStatus } from './common';

// The pause between the accepted address and the card being done.
export const ADDRESS_DONE_MS = 700;

interface SetProxyAnswer {
  ok?: boolean;
  error_code?: string | null;
}

let ids = 0;

export function OwnAddressCard({ onDone }: { onDone: () => void }) {
  const t = useText();
  const lang = useStore((d) => d.lang);
  const progress = useStore((d) => d.progress['exit.set_proxy']);
  const { later } = useShown();
  const [text, setText] = useState('');
  const [split, setSplit] = useState(false);
  const [fields, setFields] = useState<SplitFields>({ hostPort: '', user: '', pass: '' });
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

  const edit = (next: string) => {
    setText(next);
    setLocalError(null);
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
    const request = connectRequest(text);
    if (!request.ok) {
      setLocalError(t(request.error));
      return;
    }
    setLocalError(null);
    setStatus({ kind: 'busy' });
    const answer = await setProxy.run(request.args);
    if (answer === undefined) {
      if (setProxy.code !== null) setStatus({ kind: 'error', code: 'UNKNOWN', text: errorText(lang, setProxy.code) });
      return;
    }
    if (answer?.ok === true) {
      accepted.current = true;
      setStatus({ kind: 'ok', text: t('exit.addr.ok') });
      later(() => done.current(), ADDRESS_DONE_MS);
    } else {
      const code = answer?.error_code || 'UNKNOWN';
      setStatus({ kind: 'error', code, text: errorText(lang, code) });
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
