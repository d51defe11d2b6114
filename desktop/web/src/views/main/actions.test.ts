import { describe, expect, it } from 'vitest';
import { stateWith } from '../../fixtures.test-util';
import { Store, initialData } from '../../store';
import type { State } from '../../types';
import { actionIcon, runAction, type ActionContext } from './actions';

interface Sent {
  name: string;
  args?: object;
}

// A context whose commands answer from a table: a value, or a refusal
// when the entry is an Error.
function context(state: State, answers: Record<string, unknown> = {}) {
  const store = new Store({ ...initialData(), lang: 'en', state });
  const sent: Sent[] = [];
  const ctx: ActionContext = {
    store,
    send: async (name, args) => {
      sent.push(args === undefined ? { name } : { name, args });
      const answer = answers[name];
      if (answer instanceof Error) throw { code: 'DAEMON_NOT_RUNNING' };
      return answer ?? { ok: true };
    },
    protectOn: async () => {
      sent.push({ name: 'protect.on' });
      return answers['protect.on'] === undefined ? null : String(answers['protect.on']);
    },
  };
  return { ctx, store, sent, names: () => sent.map((s) => s.name) };
}

const withExit = (over: Partial<State> = {}): State => ({ ...stateWith({ exit: 'proxy' }), ...over });
const fresh = withExit({ light: 'protected', detail: 'fresh' });
const refused = new Error('refused');
// A refused call says why: the text of its code.
const notRunning = "Isolation isn't running";

describe('action table: commands', () => {
  // Each case's name starts with the action id. A refusal is never silent.
  const cases: Array<[string, State, Record<string, unknown>, Sent[] | string[], string | null]> = [
    ['retry while off with no rules', withExit(), {}, ['protect.on'], null],
    ['retry while off with rules', withExit({ evidence: { ...withExit().evidence, rules_present: true } }), { 'state.get': fresh },
      ['exit.reconnect', 'state.get'], null],
    ['retry while blocked', withExit({ light: 'blocked' }), { 'state.get': fresh }, ['exit.reconnect', 'state.get'], null],
    ['retry reconnect refused', withExit({ light: 'blocked' }), { 'exit.reconnect': refused, 'state.get': fresh },
      ['exit.reconnect'], notRunning],
    ['retry reconnect not ok', withExit({ light: 'blocked' }), { 'exit.reconnect': { ok: false, error_code: 'TIMEOUT' } },
      ['exit.reconnect'], 'No response — please try again'],
    ['reconnect not ok', withExit(), { 'exit.reconnect': { ok: false, error_code: 'NO_SUCH_CODE' } }, ['exit.reconnect'],
      "That didn't work — please try again"],
    ['reconnect refused', withExit(), { 'exit.reconnect': refused }, ['exit.reconnect'], notRunning],
    ['repair', withExit(), {}, [{ name: 'health.fix', args: { item_id: 'fence_and_residue' } }], null],
    ['repair refused', withExit(), { 'health.fix': refused }, ['health.fix'], notRunning],
    ['repair with the service still silent', withExit(),
      { 'health.fix': { ok: false, error_code: 'DAEMON_NOT_RUNNING', detail: 'STILL_SILENT', service: { answering: false } } },
      ['health.fix'], "The background service was started again but still isn't answering"],
    ['repair with its prompt cancelled', withExit(),
      { 'health.fix': { ok: false, error_code: 'PERMISSION_DENIED', detail: 'USER_CANCELLED' } }, ['health.fix'],
      'No system permission yet, not isolated'],
    ['resume_protect', withExit(), { 'state.get': fresh }, ['protect.resume', 'state.get'], null],
    ['resume_protect refused', withExit(), { 'protect.resume': refused, 'state.get': fresh }, ['protect.resume'],
      "That didn't work — please try again"],
    ['resume_protect not ok', withExit(), { 'protect.resume': { ok: false, error_code: 'TIMEOUT' } }, ['protect.resume'],
      "That didn't work — please try again"],
    ['open_site', withExit(), {}, [{ name: 'shell.open_url', args: { url: 'https://vorlo.app/' } }], null],
    ['open_site refused', withExit(), { 'shell.open_url': refused }, ['shell.open_url'], notRunning],
    ['restart_app', withExit(), {}, ['update.apply'], null],
    ['restart_app refused', withExit(), { 'update.apply': refused }, ['update.apply'], notRunning],
    ['launch_rockets, an unknown id', withExit(), {}, [], null],
  ];
  for (const [name, state, answers, expected, error] of cases) {
    it(name, async () => {
      const id = name.split(/[ ,]/)[0];
      const run = context(state, answers);
      expect(await runAction(id, run.ctx)).toBe(error);
      if (typeof expected[0] === 'string' || expected.length === 0) expect(run.names()).toEqual(expected);
      else expect(run.sent).toEqual(expected);
    });
  }

  it('retry and resume_protect store the refreshed state', async () => {
    for (const id of ['retry', 'resume_protect']) {
      const run = context(withExit({ light: 'blocked' }), { 'state.get': fresh });
      await runAction(id, run.ctx);
      expect(run.store.get().state?.detail).toBe('fresh');
    }
  });

  it('retry shows the error of protect-on', async () => {
    const run = context(withExit(), { 'protect.on': 'no way' });
    expect(await runAction('retry', run.ctx)).toBe('no way');
  });
});

describe('action table: openers', () => {
  const cases: Array<[string, 'sheet' | 'dialog', string, Record<string, unknown>]> = [
    ['restart_claude_hint', 'sheet', 'unfenced', {}],
    ['relaunch_claude', 'dialog', 'confirm_relaunch', {}],
    ['change_exit', 'sheet', 'exit', { change: true }],
    ['contact_vendor', 'sheet', 'exit', { vendorHint: true }],
    ['resume_clean', 'sheet', 'clean', { interrupted: true }],
    ['rollback_clean', 'sheet', 'clean', { interrupted: true }],
    ['view', 'sheet', 'health', {}],
  ];
  for (const [id, layer, opened, props] of cases) {
    it(id, async () => {
      const run = context(withExit());
      expect(await runAction(id, run.ctx)).toBeNull();
      expect(run.store.get()[layer]).toEqual({ id: opened, props });
      expect(run.sent).toEqual([]);
    });
  }
});

describe('action icons', () => {
  const cases: Array<[string, string | null]> = [
    ['retry', 'arrow'], ['reconnect', 'arrow'], ['restart_app', 'arrow'], ['relaunch_claude', 'arrow'],
    ['repair', 'shield'], ['resume_protect', 'shield'], ['view', 'shield'], ['restart_claude_hint', 'shield'],
    ['change_exit', 'door'], ['resume_clean', 'broom'], ['rollback_clean', 'broom'], ['open_site', 'site'],
    ['contact_vendor', 'bubble'], ['launch_rockets', null], ['toString', null],
  ];
  for (const [id, icon] of cases) it(id, () => expect(actionIcon(id)).toBe(icon));
});
