// The app in English over the harness, started from stored settings (and a
// cached exit), for suites that open sheets through the page's store and
// push states as the backend would.
import { harnessSuite } from './harness.mjs';
import { argsOf, englishSettings, ready, until } from './pages.mjs';

export class EnglishApp {
  // On the suite's harness for the test. exit: the backend starts from that
  // cached exit; script: command → scripted answer, set before the page
  // loads; files: more harness files.
  static async start(suite, { exit, script = {}, files: more = {} } = {}) {
    const files = { ...englishSettings({ autostart: false }), ...more };
    if (exit) files['data/exit-cache.json'] = JSON.stringify(exit);
    const harness = await suite.restart({ files });
    for (const [command, value] of Object.entries(script)) await harness.control('answer', { command, value });
    const page = await harness.open(suite.context);
    await ready(harness, page);
    return new EnglishApp(harness, page);
  }

  constructor(harness, page) {
    this.harness = harness;
    this.page = page;
  }

  ipc(cmd, args = {}) {
    return this.page.evaluate(([c, a]) => window.__VORLO_IPC__.invoke(c, a), [cmd, args]);
  }

  openSheet(id, props = {}) {
    return this.harness.openSheet(id, props);
  }

  closeSheet() {
    return this.page.evaluate(() => window.__VORLO_STORE__.closeSheet());
  }

  openLayers() {
    return this.page.evaluate(() => ({
      sheet: window.__VORLO_STORE__.get().sheet?.id ?? null,
      dialog: window.__VORLO_STORE__.get().dialog?.id ?? null,
    }));
  }

  // Pushes the backend's own state with the given fields replaced.
  async push(fields) {
    const state = { ...(await this.ipc('state.get')), ...fields };
    await this.harness.control('emit', { event: 'state:changed', payload: state });
    await this.harness.settled();
  }

  argsOf(name) {
    return argsOf(this.harness, name);
  }

  // The arguments of a command's calls once there are at least n of them.
  async untilCalled(name, n = 1) {
    await until(async () => (await this.argsOf(name)).length >= n, `${n} calls of ${name}`);
    return this.argsOf(name);
  }

  // Lets the held answers of a command run and waits until they reached the page.
  async release(command) {
    await this.harness.control('release', { command });
    await this.harness.answered(command);
  }

}

// The hooks of a suite over EnglishApp: the harness suite's, with the app
// started by the test. start(options) answers the test's app.
export function englishSuite() {
  const suite = harnessSuite({ each: false });
  return {
    start: (options) => EnglishApp.start(suite, options),
  };
}
