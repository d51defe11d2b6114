// Protect-on, shared by the hero, the switch and onboarding: the error text
// of a failure, or null on success.
import { call, codeOf } from './command';
import { errorText } from './errors';
import { store as pageStore, type Store } from './store';

interface ProtectOnResult {
  ok?: boolean;
  error_code?: string | null;
  detail?: unknown;
}

export async function protectOn(store: Store = pageStore): Promise<string | null> {
  try {
    const result = await call<ProtectOnResult>('protect.on');
    if (result?.ok) return null;
    const detail = typeof result?.detail === 'string' ? result.detail : null;
    return errorText(store.get().lang, result?.error_code, undefined, detail);
  } catch (failure) {
    return errorText(store.get().lang, codeOf(failure));
  } finally {
    store.set({ consent: null });
    store.clearProgress('protect.on');
  }
}
