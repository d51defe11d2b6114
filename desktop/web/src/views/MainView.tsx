// The main view: drag strip, hero, notice line, controls and footer, drawn
// from the stored state; before the first state comes, the hero says that
// it is being read and claims nothing.
import { DragStrip } from '../components/dragRegion';
import { useStore, useText } from '../hooks';
import { Controls } from './main/Controls';
import { Footer } from './main/Footer';
import { Hero } from './main/Hero';
import { NoticeLine, noticeKind } from './main/NoticeLine';

function Reading({ inert }: { inert: boolean }) {
  const t = useText();
  return (
    <main class="app main-view" data-view="reading" inert={inert}>
      <DragStrip />
      <section class="hero hero-unknown" role="region" aria-label={t('hero.region')}>
        <div class="hero-status" role="status" aria-atomic="true" data-testid="hero-status">
          <h1 class="hero-headline">{t('hero.reading')}</h1>
        </div>
      </section>
      <Footer />
    </main>
  );
}

export function MainView({ inert = false }: { inert?: boolean }) {
  const state = useStore((d) => d.state);
  const notice = useStore((d) => d.notice);
  if (!state) return <Reading inert={inert} />;
  // With a notice line the hero draws smaller, so that all of it fits.
  const noticed = noticeKind(state, notice) !== null;
  return (
    <main class={noticed ? 'app main-view with-notice' : 'app main-view'} data-view="main" inert={inert}>
      <DragStrip />
      <Hero state={state} />
      <NoticeLine state={state} />
      <Controls state={state} />
      <Footer />
    </main>
  );
}
