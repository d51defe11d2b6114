// The main view: drag strip, hero, notice line, controls and footer, drawn
// from the stored state (nothing while there is none).
import { DragStrip } from '../components/dragRegion';
import { useStore } from '../hooks';
import { Controls } from './main/Controls';
import { Footer } from './main/Footer';
import { Hero } from './main/Hero';
import { NoticeLine } from './main/NoticeLine';

export function MainView() {
  const state = useStore((d) => d.state);
  if (!state) return <main class="app" data-view="main" />;
  return (
    <main class="app main-view" data-view="main">
      <DragStrip />
      <Hero state={state} />
      <NoticeLine state={state} />
      <Controls state={state} />
      <Footer />
    </main>
  );
}
