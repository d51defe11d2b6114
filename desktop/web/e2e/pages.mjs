// Helpers of the suites that drive sheets and dialogs: an English page over
// the harness, and what the platform side recorded.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

export const en = JSON.parse(readFileSync(new URL('../../src/texts/en.json', import.meta.url)));
export const zh = JSON.parse(readFileSync(new URL('../../src/texts/zh-CN.json', import.meta.url)));

// The English text of a key with its placeholders filled; as in the page's
// lookup, a count of one takes the key's "_one" form.
export const fill = (key, args = {}) =>
  en[(args.n === 1 || args.n === '1') && `${key}_one` in en ? `${key}_one` : key]
    .replace(/\{(\w+)\}/g, (whole, name) => (name in args ? String(args[name]) : whole));

// A key file for server U1, bound to its device by its file name.
export const keyName = 'US1-VL-20261030-01.conf';
export const keyFile = (expires) =>
  '# Harrow-Vane-Identity: v2\n# Device = US1-VL-20261030-01\n# Server = U1\n' +
  '# Proxy = http://10.7.0.1:8080\n# Exit = 198.51.99.20\n# TargetUrl = https://api.anthropic.com\n' +
  `# IpCheckUrl = https://check.example/ip\n# Issued = 2026-01-01\n# Expires = ${expires}\n` +
  '\n[Interface]\nPrivateKey = aPrivateKeyForTestsOnly0123456789abcdefghiA=\nAddress = 10.7.0.2/32\n\n' +
  '[Peer]\nPublicKey = aPublicKeyForTestsOnly0123456789abcdefghijk=\n' +
  'PresharedKey = aPresharedKeyForTestsOnly0123456789abcdefgh=\nAllowedIPs = 10.7.0.1/32\n' +
  'Endpoint = 203.0.113.7:51820\n';

// Booted and listening: the page subscribes to events before its boot's
// first call, so a booted page hears every event sent from then on.
export async function ready(harness, page) {
  await page.waitForFunction(() => window.__VORLO_STORE__?.get().booted === true);
  await harness.settled();
}

// The settings file the backend reads as it starts, as harness files: the
// backend's defaults in English with the given fields replaced. A page over
// it boots in English at its first load.
export const englishSettings = (fields = {}) => ({
  'data/settings.json': JSON.stringify({
    language: 'en', autostart: true, allow_local_ports: [], custom_api_base: null,
    enhanced_protection: false, tray_color_icons: false, preferred_surface: 'terminal', ...fields,
  }),
});

// The page of a harness started with englishSettings(), booted in English
// and listening.
export async function openEnglish(harness, context, options = {}) {
  const page = await harness.open(context, options);
  await ready(harness, page);
  assert.equal(await page.evaluate(() => window.__VORLO_STORE__.get().lang), 'en');
  return page;
}

// The app-handle calls the harness recorded (show_main, hide_main, request_exit ...).
export async function platformCalls(harness) {
  const answer = new Promise((resolve) => harness.waiting.push(resolve));
  await harness.control('calls');
  return (await answer).platform;
}

// The commands sent so far with the given name, by their arguments.
export async function argsOf(harness, name) {
  return (await harness.calls()).filter((c) => c.name === name).map((c) => c.args);
}

// Polls until check() answers something true and hands that on (thirty
// seconds at most, as the driver's own waits: a loaded machine runs other
// suites beside this one); `what`, a text or a function giving one, names it
// when it never comes.
export async function until(check, what = 'condition', ms = 30_000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${typeof what === 'function' ? await what() : what}`);
    await new Promise((r) => setTimeout(r, 40));
  }
}

// The page's command call; a refusal fails with its value as the message.
export const ipc = (page, cmd, args = {}) => page.evaluate(([c, a]) =>
  window.__VORLO_IPC__.invoke(c, a).catch((e) => { throw new Error(JSON.stringify(e)); }), [cmd, args]);

// The button named by the English text of a key.
export const button = (page, key) => page.getByRole('button', { name: en[key], exact: true });

// Resolves once the page has drawn what it holds and run the effects of
// that draw (they run after the frame, from a timer): whatever they sent
// has reached the harness before this returns. Not under a frozen clock.
export async function drawn(page) {
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(() => setTimeout(done)))));
}
