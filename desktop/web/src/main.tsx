import { render } from 'preact';
import { lookup, type Lang } from './texts';
import './style.css';

function App({ lang }: { lang: Lang }) {
  return (
    <main class="app">
      <h1>{lookup(lang, 'app.name')}</h1>
    </main>
  );
}

const root = document.getElementById('root');
if (root) render(<App lang="zh-CN" />, root);
