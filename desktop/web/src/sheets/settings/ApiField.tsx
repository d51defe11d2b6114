// The own API address: a switch that shows the field (off saves null), and
// a field saved only as "https://" followed by a host.
import { useState } from 'preact/hooks';
import { Button, SwitchRow } from '../../components/controls';
import { InlineReason } from '../../components/indicators';
import { useStore, useText } from '../../hooks';
import { AppliedLine } from './AppliedLine';
import { apiAddress, effectNote, refusalNote, saveSetting, type AppliedNote } from '../../settings';

export function ApiField({ stored }: { stored: string | null }) {
  const t = useText();
  const [on, setOn] = useState(stored !== null);
  const [text, setText] = useState(stored ?? '');
  const [invalid, setInvalid] = useState(false);
  // Whether the saved address is in effect, as the backend last found it; a
  // refused save says so instead.
  const effect = useStore((d) => d.state?.settings_effect?.custom_api_base);
  const [refusal, setRefusal] = useState<AppliedNote | null>(null);
  const note = refusal ?? effectNote(effect);
  const store = async (value: string | null) => setRefusal(refusalNote(await saveSetting('custom_api_base', value)));

  const toggle = (next: boolean) => {
    setOn(next);
    if (!next) {
      setInvalid(false);
      void store(null);
    }
  };
  const save = () => {
    const address = apiAddress(text);
    if (address === null) {
      setInvalid(true);
      return;
    }
    setInvalid(false);
    void store(address);
  };

  return (
    <div class="settings-api">
      <SwitchRow label={t('settings.api')} hint={t('settings.api_hint')} checked={on} onToggle={toggle} />
      {on && (
        <div class="settings-input-row">
          <input
            type="url"
            class="type-body"
            value={text}
            placeholder={t('settings.api_placeholder')}
            aria-label={t('settings.api')}
            onInput={(e) => setText(e.currentTarget.value)}
          />
          <Button variant="secondary" onClick={save}>
            {t('settings.api_save')}
          </Button>
        </div>
      )}
      {invalid ? <InlineReason text={t('settings.api_invalid')} /> : note !== null && <AppliedLine note={note} />}
    </div>
  );
}
