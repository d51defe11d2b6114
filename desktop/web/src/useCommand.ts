// One command run from a view: busy while it runs, the failure's code kept
// (so that its text follows the language), the command's progress cleared
// when it ends, and an answer dropped once the view is hidden.
import { useRef, useState } from 'preact/hooks';
import { call, normalise, type Invoke } from './command';
import { errorText } from './errors';
import { useShown, useStore } from './hooks';
import { store as pageStore, type Store } from './store';

export interface CommandOptions {
  // A run while one is under way is sent and the earlier answer dropped;
  // without it a second run while busy sends nothing.
  supersede?: boolean;
}

export interface RunnerDeps {
  shown: () => boolean;
  changed: () => void;
  store?: Store;
  via?: Invoke;
}

export class CommandRunner<T> {
  busy = false;
  // The last failure's code ('' when it named none); null while there is none.
  code: string | null = null;
  // Its detail, when one with a text of its own may name it more closely.
  detail: string | null = null;
  private latest = 0;

  constructor(
    private readonly name: string,
    private readonly deps: RunnerDeps,
    private readonly options: CommandOptions = {},
  ) {}

  // The answer, or undefined when the call was refused (its code kept), not
  // sent, superseded or came after the view was hidden.
  run = async (args?: object): Promise<T | undefined> => {
    if (this.busy && !this.options.supersede) return undefined;
    const ticket = ++this.latest;
    this.busy = true;
    this.code = null;
    this.detail = null;
    this.changed();
    const current = () => ticket === this.latest && this.deps.shown();
    try {
      const answer = await call<T>(this.name, args, this.deps.via);
      return current() ? answer : undefined;
    } catch (failure) {
      if (current()) {
        const { code, detail } = normalise(failure);
        this.code = code;
        this.detail = detail ?? null;
      }
      return undefined;
    } finally {
      if (ticket === this.latest) {
        this.busy = false;
        (this.deps.store ?? pageStore).clearProgress(this.name);
        this.changed();
      }
    }
  };

  // A failure the answer itself reports (null: none named), with its
  // detail when it gave one.
  fail = (code: string | null | undefined, detail?: unknown): void => {
    this.code = code ?? '';
    this.detail = typeof detail === 'string' ? detail : null;
    this.changed();
  };

  clear = (): void => {
    this.code = null;
    this.detail = null;
    this.changed();
  };

  private changed(): void {
    if (this.deps.shown()) this.deps.changed();
  }
}

export interface Command<T> {
  readonly busy: boolean;
  readonly code: string | null;
  // The failure's text in the page's language; null while there is none.
  readonly error: string | null;
  run(args?: object): Promise<T | undefined>;
  fail(code: string | null | undefined, detail?: unknown): void;
  clear(): void;
}

export function useCommand<T = unknown>(name: string, options: CommandOptions = {}): Command<T> {
  const lang = useStore((d) => d.lang);
  const { shown } = useShown();
  const [, redraw] = useState(0);
  const ref = useRef<CommandRunner<T> | null>(null);
  if (!ref.current) ref.current = new CommandRunner<T>(name, { shown, changed: () => redraw((n) => n + 1) }, options);
  const runner = ref.current;
  // Read when asked, so that a second press before the redraw sees the run.
  return {
    get busy() {
      return runner.busy;
    },
    get code() {
      return runner.code;
    },
    get error() {
      return runner.code === null ? null : errorText(lang, runner.code, undefined, runner.detail);
    },
    run: runner.run,
    fail: runner.fail,
    clear: runner.clear,
  };
}
