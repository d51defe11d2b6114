// The own API address: a switch that shows the field (off saves null), and
// a field saved only as "https://" followed by a host.
import { useState } from 'preact/hooks';
import { Button, SwitchRow } from '../../components/controls';
import { InlineReason } from '../../components/indicators';
import { useText } from '../../hooks';
import { apiAddress, saveSetting } from '../../settings';

type Message = 'settings.api_saved' | 'settings.api_invalid' | null;

export function ApiField({ stored }: { stored: string | null }) {
  const t = useText();
  const [on, setOn] = useState(stored !== null);
  const [text, setText] = useState(stored ?? '');
  const [message, setMessage] = useState<Message>(null);

  const toggle = (next: boolean) => {
    setOn(next);
    if (!next) {
      setMessage(null);
      saveSetting('custom_api_base', null);
    }
  };
  const save = () => {
    const address = apiAddress(text);
    if (address === null) {
      setMessage('settings.api_invalid');
      return;
    }
    saveSetting('custom_api_base', address);
    setMessage('settings.api_saved');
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
      {message === 'settings.api_invalid' && <InlineReason text={t(message)} />}
      {message === 'settings.api_saved' && (
        <p class="settings-saved type-caption" role="status">
          {t(message)}
        </p>
      )}
    </div>
  );
}
