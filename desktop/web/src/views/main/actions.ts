// The actions a state or a notice can offer: each id's icon and what running
// it does. Running answers an error text to show, or null.
import type { ActionIcon } from '../../components/icons';
import { call, codeOf } from '../../command';
import { SITE_URL } from '../../config';
import { errorText } from '../../errors';
import { onStateAnswer } from '../../events';
import { protectOn } from '../../protectOn';
import { applyRefusal, type ApplyAnswer } from '../../sheets/settings/updateStatus';
import { store as pageStore, type Store } from '../../store';
import { lookup } from '../../texts';
import type { State } from '../../types';


export interface ActionContext {
  store: Store;
  send(name: string, args?: object): Promise<unknown>;
  protectOn(store: Store): Promise<string | null>;
}

interface ActionEntry {
  icon: ActionIcon;
  run(ctx: ActionContext): Promise<string | null>;
}

interface Outcome {
  ok?: boolean;
  error_code?: string | null;
  detail?: unknown;
}

// The error text of an answer whose ok is false, else null; a detail with a
// text of its own says it more closely.
function answerError(ctx: ActionContext, answer: unknown): string | null {
  const outcome = answer as Outcome | null;
  if (outcome?.ok !== false) return null;
  const detail = typeof outcome.detail === 'string' ? outcome.detail : null;
  return errorText(ctx.store.get().lang, outcome.error_code, undefined, detail);
}

// A refused call reads as a failed answer with the refusal's code, so that
// an action that cannot run says why instead of doing nothing.
async function sendQuietly(ctx: ActionContext, name: string, args?: object): Promise<unknown> {
  try {
    return await ctx.send(name, args);
  } catch (refusal) {
    return { ok: false, error_code: codeOf(refusal) };
  }
}

// A refused state.get leaves the state shown as it is.
async function refreshState(ctx: ActionContext): Promise<void> {
  let state: State | null = null;
  try {
    state = (await ctx.send('state.get')) as State | null;
  } catch {
    return;
  }
  if (state && typeof state === 'object') onStateAnswer(ctx.store, state);
}

async function reconnect(ctx: ActionContext): Promise<string | null> {
  return answerError(ctx, await sendQuietly(ctx, 'exit.reconnect'));
}

const opener = (icon: ActionIcon, open: (store: Store) => void): ActionEntry => ({
  icon,
  run: async (ctx) => {
    open(ctx.store);
    return null;
  },
});

const openClean = (store: Store) => store.openSheet('clean', { interrupted: true });

export const actionTable: Record<string, ActionEntry> = {
  retry: {
    icon: 'arrow',
    run: async (ctx) => {
      const state = ctx.store.get().state;
      if (state?.light === 'off' && state.evidence?.rules_present !== true) return ctx.protectOn(ctx.store);
      const error = await reconnect(ctx);
      if (error) return error;
      await refreshState(ctx);
      return null;
    },
  },
  reconnect: { icon: 'arrow', run: reconnect },
  // With no service answering the repair starts it again: a failure says
  // what it found (still silent, the prompt cancelled); the daemon back, its
  // state is what the hero shows.
  repair: {
    icon: 'shield',
    run: async (ctx) => answerError(ctx, await sendQuietly(ctx, 'health.fix', { item_id: 'fence_and_residue' })),
  },
  restart_claude_hint: opener('shield', (s) => s.openSheet('unfenced')),
  relaunch_claude: opener('arrow', (s) => s.openDialog('confirm_relaunch')),
  resume_protect: {
    icon: 'shield',
    run: async (ctx) => {
      const outcome = (await sendQuietly(ctx, 'protect.resume')) as Outcome | null;
      // A service that does not answer is named as such.
      if (outcome?.ok === false && outcome.detail === 'NOT_ANSWERING') return answerError(ctx, outcome);
      if (outcome?.ok === false) return lookup(ctx.store.get().lang, 'common.failed');
      await refreshState(ctx);
      return null;
    },
  },
  change_exit: opener('door', (s) => s.openSheet('exit', { change: true })),
  contact_vendor: opener('bubble', (s) => s.openSheet('exit', { vendorHint: true })),
  open_site: {
    icon: 'site',
    run: async (ctx) => {
      return answerError(ctx, await sendQuietly(ctx, 'shell.open_url', { url: SITE_URL }));
    },
  },
  restart_app: {
    icon: 'arrow',
    run: async (ctx) => {
      // A refused install names its reason: a damaged download, an older
      // release, an untrusted signer.
      const answer = (await sendQuietly(ctx, 'update.apply')) as ApplyAnswer | null;
      if (answer?.ok !== false) return null;
      const refusal = applyRefusal(answer);
      return lookup(ctx.store.get().lang, refusal.key, refusal.args);
    },
  },
  resume_clean: opener('broom', openClean),
  rollback_clean: opener('broom', openClean),
  view: opener('shield', (s) => s.openSheet('health')),
};

export function actionIcon(id: string): ActionIcon | null {
  return Object.prototype.hasOwnProperty.call(actionTable, id) ? actionTable[id].icon : null;
}

const pageContext: ActionContext = { store: pageStore, send: (name, args) => call(name, args), protectOn };

// Runs the action of that id; an unknown id does nothing.
export async function runAction(id: string, ctx: ActionContext = pageContext): Promise<string | null> {
  if (!Object.prototype.hasOwnProperty.call(actionTable, id)) return null;
  return actionTable[id].run(ctx);
}
