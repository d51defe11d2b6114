// The page under its real content security policy in headless Chromium,
// served by vorlo_page_server from the embedded asset map.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createServer } from 'node:http';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.mjs';

const serverPath = process.env.VORLO_PAGE_SERVER;

async function startServer(args = []) {
  const child = spawn(serverPath, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  for await (const chunk of child.stdout) {
    out += chunk;
    if (out.includes('\n')) break;
  }
  const port = Number.parseInt(out, 10);
  assert.ok(port > 0, `page server printed no port: ${JSON.stringify(out)}`);
  return { port, stop: () => child.stdin.end() };
}

// Class of the root element, and the policy violations the page reported.
async function load(context, port, shell) {
  const page = await context.newPage();
  await page.addInitScript((shellObject) => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violations.push(e.effectiveDirective || e.violatedDirective),
    );
    if (shellObject) window.__VASTEL_SHELL__ = shellObject;
  }, shell ?? null);
  const response = await page.goto(`http://127.0.0.1:${port}/`, { waitUntil: 'load' });
  return { page, response };
}

describe('page under its policy', () => {
  let browser;
  let context;
  let server;
  let tampered;
  // The page as served, without a shell object: the tests that only read
  // it share its one load.
  let plain;

  before(async () => {
    server = await startServer();
    tampered = await startServer(['--tamper-script']);
    browser = await launchBrowser();
    context = browser.context;
    plain = await load(context, server.port);
  });

  after(async () => {
    await plain?.page.close();
    await browser?.close();
    server?.stop();
    tampered?.stop();
  });

  it('serves the policy header with the script hash', async () => {
    const policy = plain.response.headers()['content-security-policy'];
    assert.match(policy, /^default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; connect-src ipc: http:\/\/ipc\.localhost; font-src 'self' data:$/);
  });

  it('takes the platform from the shell object', async () => {
    const { page } = await load(context, server.port, { platform: 'macos' });
    assert.equal(await page.evaluate(() => document.documentElement.className), 'platform-macos');
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    await page.close();
  });

  it('guesses the platform from the user agent without the shell', async () => {
    assert.equal(await plain.page.evaluate(() => document.documentElement.className), 'platform-linux');
  });

  it('renders the interface from the module script and stylesheet', async () => {
    const { page } = plain;
    await page.waitForSelector('#root h1');
    assert.equal(await page.textContent('#root h1'), 'Vorlo');
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
  });

  it('refuses an inline script whose hash is not listed', async () => {
    const { page } = await load(context, tampered.port, { platform: 'macos' });
    await page.waitForFunction(() => window.__violations.length > 0, null, { timeout: 30_000 });
    assert.equal(await page.evaluate(() => document.documentElement.className), '');
    assert.deepEqual(await page.evaluate(() => window.__violations), ['script-src-elem']);
    await page.close();
  });

  it('cannot fetch from another loopback port', async () => {
    let reached = 0;
    const other = createServer((req, res) => {
      reached++;
      res.setHeader('Access-Control-Allow-Origin', '*');
      res.end('reached');
    });
    other.listen(0, '127.0.0.1');
    await once(other, 'listening');
    try {
      const { page } = await load(context, server.port);
      const outcome = await page.evaluate(async (url) => {
        try {
          await fetch(url);
          return 'fetched';
        } catch (e) {
          return 'refused';
        }
      }, `http://127.0.0.1:${other.address().port}/`);
      assert.equal(outcome, 'refused');
      assert.equal(reached, 0);
      assert.ok((await page.evaluate(() => window.__violations)).includes('connect-src'));
      await page.close();
    } finally {
      other.close();
    }
  });
});
