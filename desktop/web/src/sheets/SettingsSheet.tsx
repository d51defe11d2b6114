// Sheet "settings": the seven settings, updates, diagnostics, and the ways
// to the about and uninstall sheets. Every change is saved at once.
import { Disclosure, SwitchRow } from '../components/controls';
import { InlineReason } from '../components/indicators';
import { shownVersion } from '../display';
import { SheetFrame } from '../frames/SheetFrame';
import { useStore, useText } from '../hooks';
import { useRadioGroup } from '../radioGroup';
import { saveSetting } from '../settings';
import { store } from '../store';
import { lookup, type Lang } from '../texts';
import { useState } from 'preact/hooks';
import { ApiField } from './settings/ApiField';
import { DiagRow } from './settings/DiagRow';
import { NavRow } from './settings/NavRow';
import { PortsField } from './settings/PortsField';
import { UpdateRow } from './settings/UpdateRow';
import type { SheetProps } from './types';

const languages: { value: Lang; key: string }[] = [
  { value: 'zh-CN', key: 'common.lang_zh' },
  { value: 'en', key: 'common.lang_en' },
];

function LanguageRow({ current }: { current: string }) {
  const t = useText();
  const pick = (value: Lang) => { if (current !== value) saveSetting('language', value); };
  const radio = useRadioGroup(languages.map((l) => l.value), current as Lang, pick);
  return (
    <div class="settings-row settings-language">
      <span class="settings-label" id="settings-language-label">
        {t('settings.language')}
      </span>
      <div class="segmented" role="radiogroup" aria-labelledby="settings-language-label">
        {languages.map(({ value, key }) => (
          // Each language is named in its own language.
          <button
            type="button"
            role="radio"
            key={value}
            lang={value}
            aria-checked={current === value}
            class={current === value ? 'segment type-caption-strong segment-on' : 'segment type-caption-strong'}
            {...radio(value)}
            onClick={() => pick(value)}
          >
            {lookup(value, key)}
          </button>
        ))}
      </div>
    </div>
  );
}

export function SettingsSheet({ props, close }: SheetProps) {
  const t = useText();
  const settings = useStore((d) => d.settings);
  const platform = useStore((d) => d.platform);
  const version = useStore((d) => shownVersion(d.shell));
  const [enhancedReason, setEnhancedReason] = useState(false);
  // Reopened as about closes: the focus goes back to the row that led there.
  const backFromAbout = props.focus === 'about';
  if (!settings) return <SheetFrame title={t('settings.title')} testId="sheet-settings" onClose={close} />;
  return (
    <SheetFrame title={t('settings.title')} testId="sheet-settings" onClose={close} focusTitle={!backFromAbout}>
      <section class="card settings-card">
        <LanguageRow current={settings.language} />
        <SwitchRow label={t('settings.autostart')} checked={settings.autostart} onToggle={(next) => saveSetting('autostart', next)} />
        <UpdateRow version={version} />
        <NavRow label={t('settings.about')} onOpen={() => store.openSheet('about', { from: 'settings' })} autofocus={backFromAbout}>
          <span class="nav-row-value num">{version}</span>
        </NavRow>
      </section>
      <Disclosure label={t('settings.advanced')}>
        <PortsField ports={settings.allow_local_ports} />
        <ApiField stored={settings.custom_api_base} />
        {platform === 'macos' && (
          <div class="settings-enhanced">
            <SwitchRow
              label={t('settings.enhanced')}
              hint={t('settings.enhanced_hint')}
              checked={settings.enhanced_protection}
              unavailable
              onToggle={() => {}}
              onExplain={() => setEnhancedReason(true)}
            />
            {enhancedReason && <InlineReason text={t('settings.enhanced_reason')} />}
          </div>
        )}
        <SwitchRow
          label={t(platform === 'macos' ? 'settings.tray_color_mac' : 'settings.tray_color')}
          checked={settings.tray_color_icons}
          onToggle={(next) => saveSetting('tray_color_icons', next)}
        />
        <DiagRow />
      </Disclosure>
      <NavRow label={t('settings.uninstall')} onOpen={() => store.openSheet('uninstall')}>
        <span class="nav-row-caption type-caption">{t('settings.uninstall_hint')}</span>
      </NavRow>
    </SheetFrame>
  );
}
