// Allowed local ports: one chip per port with its remove, and a field that
// takes digits only and adds a valid port once, keeping the list sorted.
import { useRef, useState } from 'preact/hooks';
import { Button } from '../../components/controls';
import { InlineReason } from '../../components/indicators';
import { useStore, useText } from '../../hooks';
import { AppliedLine } from './AppliedLine';
import { effectNote, parsePort, portDigits, refusalNote, saveSetting, withPort, type AppliedNote } from '../../settings';

export function PortsField({ ports }: { ports: number[] }) {
  const t = useText();
  const [text, setText] = useState('');
  const [invalid, setInvalid] = useState(false);
  // Whether the ports are in effect in the loaded rules, as the backend
  // last found it; a refused save says so instead.
  const effect = useStore((d) => d.state?.settings_effect?.allow_local_ports);
  const [refusal, setRefusal] = useState<AppliedNote | null>(null);
  const note = refusal ?? effectNote(effect);
  const save = async (next: number[]) => setRefusal(refusalNote(await saveSetting('allow_local_ports', next)));

  const type = (el: HTMLInputElement) => {
    const kept = portDigits(el.value);
    // Set back at once, so a dropped character never shows.
    if (el.value !== kept) el.value = kept;
    setText(kept);
  };
  const add = () => {
    const port = parsePort(text);
    if (port === null) {
      setInvalid(true);
      return;
    }
    setText('');
    setInvalid(false);
    const next = withPort(ports, port);
    if (next) void save(next);
  };
  const field = useRef<HTMLInputElement>(null);
  const chips = useRef<HTMLUListElement>(null);
  // The focus goes on to the next chip's remove, else the one before, else
  // the field, before the pressed one goes away.
  const remove = (port: number) => {
    const buttons = Array.from(chips.current?.querySelectorAll<HTMLButtonElement>('.chip-remove') ?? []);
    const at = ports.indexOf(port);
    (buttons[at + 1] ?? buttons[at - 1] ?? field.current)?.focus();
    void save(ports.filter((p) => p !== port));
  };

  return (
    <div class="settings-ports">
      <h3 class="settings-label">{t('settings.ports')}</h3>
      <p class="settings-hint">{t('settings.ports_hint')}</p>
      {ports.length === 0 ? (
        <p class="settings-empty">{t('settings.ports_empty')}</p>
      ) : (
        <ul class="chips" ref={chips}>
          {ports.map((port) => (
            <li class="chip type-caption" key={port}>
              <span class="num">{port}</span>
              <button type="button" class="chip-remove" aria-label={t('settings.ports_remove', { port })} onClick={() => remove(port)}>
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      <div class="settings-input-row">
        <input
          ref={field}
          type="text"
          class="type-body"
          inputMode="numeric"
          maxLength={5}
          value={text}
          placeholder={t('settings.ports_placeholder')}
          aria-label={t('settings.ports_placeholder')}
          onInput={(e) => type(e.currentTarget)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              add();
            }
          }}
        />
        <Button variant="secondary" onClick={add}>
          {t('settings.ports_add')}
        </Button>
      </div>
      {invalid ? <InlineReason text={t('settings.ports_invalid')} /> : note !== null && <AppliedLine note={note} />}
    </div>
  );
}
