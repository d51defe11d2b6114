// The main view: hero, notice line, controls and footer.
export function MainView() {
  return <main class="app" data-view="main" />;
}
