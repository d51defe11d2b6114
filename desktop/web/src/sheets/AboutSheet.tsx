// Sheet "about": the product, its version and what it connects to.
import { call } from '../command';
import { Button, Disclosure } from '../components/controls';
import { CLAUDE_API_HOST, CLAUDE_DOWNLOAD_HOST, INSTALLER_HOST, IP_ECHO_HOST, RELEASE_HOST, SITE_HOST, SITE_URL } from '../config';
import { shownVersion } from '../display';
import { SheetFrame } from '../frames/SheetFrame';
import { useStore, useText } from '../hooks';
import { store } from '../store';
import type { SheetProps } from './types';

function Logo({ size }: { size: number }) {
  return (
    <svg class="logo" width={size} height={size} viewBox="0 0 64 64" aria-hidden="true">
      <rect width="64" height="64" rx="14" fill="currentColor" opacity="0.12" />
      <path d="M32 14l14 6v10c0 9-6 16-14 20-8-4-14-11-14-20V20z" fill="none" stroke="currentColor" stroke-width="3" stroke-linejoin="round" />
    </svg>
  );
}

export function AboutSheet({ props, close }: SheetProps) {
  const t = useText();
  const version = useStore((d) => shownVersion(d.shell));
  const openSite = () => {
    call('shell.open_url', { url: SITE_URL }).catch(() => {});
  };
  // Opened from settings, it closes back into settings (the row it came from
  // takes the focus), as the one sheet it replaced.
  const leave = props.from === 'settings' ? () => store.openSheet('settings', { focus: 'about' }) : close;
  return (
    <SheetFrame title={t('about.title')} testId="sheet-about" onClose={leave}>
      <div class="about-head">
        <Logo size={64} />
        <p class="about-name type-title">{t('app.name')}</p>
        <p class="about-tagline">{t('about.tagline')}</p>
        <p class="about-version num">{t('about.version', { version })}</p>
        <Button variant="link" onClick={openSite}>
          {t('about.site')}
        </Button>
      </div>
      <section class="card about-card">
        <p class="about-open">{t('about.open')}</p>
        <Disclosure label={t('about.net')}>
          <ul class="about-net">
            <li>{t('about.net_exit')}</li>
            <li>{t('about.net_probe', { api: CLAUDE_API_HOST, echo: IP_ECHO_HOST })}</li>
            <li>{t('about.net_update', { host: RELEASE_HOST })}</li>
            <li>{t('about.net_package')}</li>
            <li>{t('about.net_installer', { host: INSTALLER_HOST })}</li>
            <li>{t('about.net_signin')}</li>
            <li>{t('about.net_links', { site: SITE_HOST, download: CLAUDE_DOWNLOAD_HOST })}</li>
            <li>{t('about.net_other')}</li>
          </ul>
        </Disclosure>
      </section>
    </SheetFrame>
  );
}
