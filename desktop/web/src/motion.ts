// Reduced motion: the root's class or the system's preference.
import { useEffect, useState } from 'preact/hooks';
import { rootElement } from './root';

const query = '(prefers-reduced-motion: reduce)';

export function reducedMotion(): boolean {
  const root = rootElement();
  if (root?.classList.contains('reduce-motion')) return true;
  return typeof matchMedia === 'function' && matchMedia(query).matches;
}

export function useReducedMotion(): boolean {
  const [reduced, setReduced] = useState(reducedMotion);
  useEffect(() => {
    const update = () => setReduced(reducedMotion());
    const media = typeof matchMedia === 'function' ? matchMedia(query) : null;
    media?.addEventListener('change', update);
    const root = rootElement();
    const observer = root ? new MutationObserver(update) : null;
    if (root) observer?.observe(root, { attributes: true, attributeFilter: ['class'] });
    return () => {
      media?.removeEventListener('change', update);
      observer?.disconnect();
    };
  }, []);
  return reduced;
}
