import { render } from 'preact';
import { App } from './App';
import { boot } from './boot';
import { setDocumentLang } from './root';
import { store } from './store';
import './style.css';

// The document's language follows the store's.
setDocumentLang(store.get().lang);
store.subscribe((data, previous) => {
  if (data.lang !== previous.lang) setDocumentLang(data.lang);
});

declare global {
  interface Window {
    __VORLO_TEST_HOOKS__?: boolean;
    __VORLO_STORE__?: typeof store;
  }
}

// Browser tests open sheets and dialogs through the store itself; only their
// harness sets the flag before the page loads.
if (window.__VORLO_TEST_HOOKS__ === true) window.__VORLO_STORE__ = store;

// The boot's calls go out before the first render: the view draws nothing
// until the store is booted, and the shell answers meanwhile.
void boot(store);
const root = document.getElementById('root');
if (root) render(<App />, root);
