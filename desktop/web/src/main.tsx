import { render } from 'preact';
import { App } from './App';
import { setDocumentLang } from './root';
import { store } from './store';
import './style.css';

// The document's language follows the store's.
setDocumentLang(store.get().lang);
store.subscribe((data, previous) => {
  if (data.lang !== previous.lang) setDocumentLang(data.lang);
});

const root = document.getElementById('root');
if (root) render(<App />, root);
