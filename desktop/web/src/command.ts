// The command call: the only way the interface reaches the backend. Long
// work gets five minutes, everything else 30 s; a refusal always comes out
// as a CommandError with a code.
import { LONG_COMMANDS } from './generated/commands';
import { invoke } from './shell/invoke';

export const LONG_TIMEOUT_MS = 300_000;
export const TIMEOUT_MS = 30_000;

export function timeoutOf(name: string): number {
  return LONG_COMMANDS.has(name) ? LONG_TIMEOUT_MS : TIMEOUT_MS;
}

export class CommandError extends Error {
  readonly code: string;
  readonly detail?: string;
  constructor(code: string, message?: string, detail?: string) {
    super(message ?? code);
    this.name = 'CommandError';
    this.code = code;
    this.detail = detail;
  }
}

// A refusal as a failure with a code.
export function normalise(refusal: unknown): CommandError {
  if (refusal instanceof CommandError) return refusal;
  if (typeof refusal === 'string') return new CommandError(refusal);
  if (refusal !== null && typeof refusal === 'object' && 'code' in refusal) {
    const { code, detail } = refusal as { code: unknown; detail?: unknown };
    return new CommandError(String(code), undefined, typeof detail === 'string' ? detail : undefined);
  }
  const message = refusal instanceof Error ? refusal.message : String(refusal);
  return new CommandError('UNKNOWN', message);
}

export type Invoke = (name: string, args: object) => Promise<unknown>;

const shellInvoke: Invoke = (name, args) => invoke(name, args);

// Runs `name`; past its time-out it fails with "TIMEOUT" and a later answer
// is dropped (the backend's work goes on).
export function call<T = unknown>(name: string, args?: object, via: Invoke = shellInvoke): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let settled = false;
    const timer = setTimeout(() => {
      settled = true;
      reject(new CommandError('TIMEOUT'));
    }, timeoutOf(name));
    const finish = (fn: () => void) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      fn();
    };
    let sent: Promise<unknown>;
    try {
      sent = via(name, args ?? {});
    } catch (e) {
      sent = Promise.reject(e);
    }
    sent.then(
      (value) => finish(() => resolve(value as T)),
      (refusal) => finish(() => reject(normalise(refusal))),
    );
  });
}

// The code of a caught failure of call().
export function codeOf(failure: unknown): string {
  return normalise(failure).code;
}
