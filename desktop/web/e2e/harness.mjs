// Drives vorlo_web_harness from the browser tests: the page in headless
// Chromium with the shell's start-up script, a message handler over a
// binding of the page's debugging session and the real IPC glue; the scripts
// the harness answers with run in the page in the order they came.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, afterEach, before, beforeEach } from 'node:test';
import { chromium } from 'playwright-core';

const harnessPath = process.env.VORLO_WEB_HARNESS;
const chromiumPath = process.env.VORLO_CHROMIUM || '/usr/bin/chromium-headless-shell';

// One browser per suite, its pages in one context that a blank page holds
// open: the first page of a context costs Chromium several CPU-seconds to
// start, a page beside another one of its context a fraction of that. Each
// harness serves on a port of its own, so a page's storage is its test's
// alone. A page with a frozen clock gets a context of its own, since the
// clock belongs to the whole context and would carry into the next test;
// closing that page closes its context. Closing the browser closes the rest.
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    timeout: 60_000,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  const shared = await browser.newContext();
  await shared.newPage();
  const context = {
    async newPage({ own = false } = {}) {
      if (!own) return shared.newPage();
      const context = await browser.newContext();
      const page = await context.newPage();
      const close = page.close.bind(page);
      page.close = async (options) => {
        await close(options).catch(() => {});
        await context.close().catch(() => {});
      };
      return page;
    },
  };
  return {
    browser,
    context,
    async close() {
      await browser.close();
    },
  };
}

// The hooks of a suite over the harness: one browser for the whole suite,
// a harness of its own for each test (started before it with `options`, or
// only by restart() when each is false), stopped after it with the pages it
// opened. restart() gives a test a harness with other files instead.
export function harnessSuite({ each = true, ...options } = {}) {
  const suite = {
    browser: null,
    harness: null,
    get context() {
      return this.browser.context;
    },
    async restart(start = {}) {
      await this.harness?.stop();
      this.harness = null;
      this.harness = await Harness.start(start);
      return this.harness;
    },
  };
  before(async () => {
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
  });
  if (each) {
    beforeEach(async () => {
      suite.harness = await Harness.start(options);
    });
  }
  afterEach(async () => {
    await suite.harness?.stop();
    suite.harness = null;
  });
  return suite;
}

export class Harness {
  // files: path under the harness folder (data/, home/, root/) → text,
  // written before the backend starts; program: another harness build.
  static async start({ files = {}, program = harnessPath } = {}) {
    const dir = mkdtempSync(join(tmpdir(), 'vorlo-harness-'));
    for (const [path, text] of Object.entries(files)) {
      mkdirSync(dirname(join(dir, path)), { recursive: true });
      writeFileSync(join(dir, path), text);
    }
    const child = spawn(program, ['--dir', dir], { stdio: ['pipe', 'pipe', 'inherit'] });
    const harness = new Harness(dir, child);
    await harness.first;
    return harness;
  }

  constructor(dir, child) {
    this.dir = dir;
    this.child = child;
    this.sent = 0;
    this.acks = new Map();
    this.waiting = [];
    this.page = null;
    // Runs a script in the page last opened.
    this.run = null;
    this.pages = new Set();
    this.running = Promise.resolve();
    // The page's calls not answered yet: call id → command name.
    this.unanswered = new Map();
    this.first = new Promise((resolve, reject) => {
      this.gotFirst = resolve;
      child.once('exit', (code) => reject(new Error(`harness ended with ${code}`)));
    });
    createInterface({ input: child.stdout }).on('line', (text) => this.received(JSON.parse(text)));
  }

  received(line) {
    if ('port' in line) {
      Object.assign(this, { port: line.port, init: line.init, glue: line.glue });
      this.gotFirst();
    } else if ('eval' in line) {
      // Sent at once, straight over the page's debugging session, whose
      // messages run in the page in the order they were sent: no round trip
      // per script, and none of the driver's evaluation helpers, which it
      // sets up afresh in each new document before its first evaluation.
      const ran = this.run?.(line.eval).catch(() => {});
      const reply = /^window\.__VORLO_IPC__\._reply\((\d+),/.exec(line.eval);
      this.running = Promise.all([this.running, ran]).then(() => {
        if (reply) this.unanswered.delete(Number(reply[1]));
      });
    } else if ('done' in line) {
      this.acks.get(line.done)?.();
    } else {
      this.waiting.shift()?.(line);
    }
  }

  // Sends one line; resolves once the harness has taken it.
  send(message) {
    const n = ++this.sent;
    const taken = new Promise((resolve) => this.acks.set(n, resolve));
    this.child.stdin.write(`${JSON.stringify(message)}\n`);
    return taken;
  }

  control(name, fields = {}) {
    return this.send({ control: name, ...fields });
  }

  // Resolves once every script the harness sent so far ran in the page.
  async settled() {
    await this.running;
  }

  async calls() {
    const answer = new Promise((resolve) => this.waiting.push(resolve));
    await this.control('calls');
    return (await answer).calls;
  }

  // A real SOCKS5 proxy (microsocks) on loopback that reaches the stand-in
  // internet the backend asks proxies for; with a user, it wants that user
  // and password. Its port; it runs until the harness stops.
  async socks(user = '', pass = '') {
    const answer = new Promise((resolve) => this.waiting.push(resolve));
    await this.control('socks', { user, pass });
    const { socks: port } = await answer;
    if (!port) throw new Error('microsocks did not start');
    return port;
  }

  // Resolves once every call of the command the page made has had its
  // answer run in the page (30 s at most: a held answer waits for release).
  async answered(command) {
    for (let i = 0; i < 600; i += 1) {
      await this.settled();
      if (![...this.unanswered.values()].includes(command)) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`no answer to ${command} reached the page`);
  }

  async commandNames() {
    return (await this.calls()).filter((c) => c.name).map((c) => c.name);
  }

  // A page of the app: the clock under the test's control from the start;
  // setUp(page) runs after the shell's start-up script is in place and
  // before the one load (init scripts of its own, say).
  async open(context, { clock = false, setUp } = {}) {
    const page = await context.newPage({ own: clock });
    this.pages.add(page);
    if (clock) {
      // Installed a minute early: the installed clock runs until the pause,
      // and a pause at a time already passed fails.
      const start = Date.parse('2026-06-01T10:00:00Z');
      await page.clock.install({ time: start - 60_000 });
      await page.clock.pauseAt(start + 1_000);
    }
    // Call ids start again with every load of the page.
    this.unanswered.clear();
    page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) this.unanswered.clear(); });
    // The page's messages come over a binding of the page's debugging
    // session, without the driver's own binding layer, which answers every
    // call with a script of its own run in the page.
    const cdp = await page.context().newCDPSession(page);
    cdp.on('Runtime.bindingCalled', ({ name, payload: text }) => {
      if (name !== '__vorloPost') return;
      try {
        const message = JSON.parse(text);
        if (typeof message.cmd === 'string') this.unanswered.set(message.id, message.cmd);
      } catch { /* the harness answers malformed messages itself */ }
      void this.send({ page: text });
    });
    await cdp.send('Runtime.enable');
    await cdp.send('Runtime.addBinding', { name: '__vorloPost' });
    const hooks = 'window.__VORLO_TEST_HOOKS__ = true;';
    // The binding takes one string; anything else goes as its JSON.
    const shim = 'window.webkit = { messageHandlers: { vorlo: { postMessage: function (t) { ' +
      'window.__vorloPost(typeof t === "string" ? t : JSON.stringify(t)); } } } };';
    await page.addInitScript({ content: `${this.init}\n${hooks}\n${shim}\n${this.glue}` });
    await setUp?.(page);
    this.page = page;
    this.run = (expression) => cdp.send('Runtime.evaluate', { expression });
    await page.goto(`http://127.0.0.1:${this.port}/`, { waitUntil: 'load' });
    return page;
  }

  // Opens a sheet or a dialog through the page's store, as a view would,
  // and waits until it has moved into place.
  async openSheet(id, props = {}) {
    await this.page.waitForFunction(() => window.__VORLO_STORE__?.get().booted === true);
    await this.page.evaluate(([i, p]) => window.__VORLO_STORE__.openSheet(i, p), [id, props]);
    await this.motionEnded();
  }

  async openDialog(id, props = {}) {
    await this.page.waitForFunction(() => window.__VORLO_STORE__?.get().booted === true);
    await this.page.evaluate(([i, p]) => window.__VORLO_STORE__.openDialog(i, p), [id, props]);
    await this.motionEnded();
  }

  // Resolves once no movement of a set length runs in the page (spinners
  // run forever and do not count); gives up after ten seconds, which only a
  // machine busy with other suites comes near. Polled from here, since the
  // page's timers may be under the test's clock.
  async motionEnded() {
    const running = () => this.page.evaluate(() => document.getAnimations().filter((a) =>
      a.playState === 'running' && Number.isFinite(a.effect?.getComputedTiming().endTime)).length);
    await new Promise((r) => setTimeout(r, 20));
    const end = Date.now() + 10_000;
    while (Date.now() < end && (await running()) > 0) await new Promise((r) => setTimeout(r, 20));
  }

  async stop() {
    for (const page of this.pages) await page.close().catch(() => {});
    this.pages.clear();
    this.child.stdin.end();
    await new Promise((resolve) => (this.child.exitCode !== null ? resolve() : this.child.once('exit', resolve)));
    rmSync(this.dir, { recursive: true, force: true });
  }
}
