// The main view: drag strip, hero, notice line, controls and footer, drawn
// from the stored state (nothing while there is none).
import { DragStrip } from '../components/dragRegion';
import { useStore } from '../hooks';
import { Controls } from './main/Controls';
import { Footer } from './main/Footer';
import { Hero } from './main/Hero';
import { NoticeLine, noticeKind } from './main/NoticeLine';

export function MainView({ inert = false }: { inert?: boolean }) {
  const state = useStore((d) => d.state);
  const notice = useStore((d) => d.notice);
  if (!state) return <main class="app" data-view="main" inert={inert} />;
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
