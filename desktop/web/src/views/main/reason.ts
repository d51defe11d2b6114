// The controls' one shown reason: a newer one, for any element, replaces it
// and restarts its time.
import { useEffect, useRef, useState } from 'preact/hooks';

export const REASON_MS = 4_000;

export type ReasonElement = 'switch' | 'check' | 'clean';

export interface Reason {
  element: ReasonElement;
  text: string;
}

export function useReason(): [Reason | null, (element: ReasonElement, text: string | null) => void] {
  const [reason, setReason] = useState<Reason | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const show = (element: ReasonElement, text: string | null) => {
    if (!text) return;
    if (timer.current) clearTimeout(timer.current);
    setReason({ element, text });
    timer.current = setTimeout(() => setReason(null), REASON_MS);
  };
  return [reason, show];
}
