// The interface's look in the fixed 420 × 560 window: computed styles and
// sampled pixels under each colour scheme, platform class and motion choice.
// Screenshots of every view are kept under the build folder for a person to
// look at; the assertions never compare whole images (font rendering differs
// between browser versions).
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { harnessSuite } from './harness.mjs';
import { en, englishSettings, ipc, ready, zh } from './pages.mjs';
import { audit } from './axe.mjs';

const artefacts = process.env.VORLO_WEB_HARNESS
  ? join(dirname(process.env.VORLO_WEB_HARNESS), 'artefacts', 'styles')
  : null;


const platforms = ['macos', 'windows', 'linux'];

async function setRootClasses(page, { platform, reduceMotion = false }) {
  await page.evaluate(([p, reduce, all]) => {
    const list = document.documentElement.classList;
    for (const name of all) list.remove(`platform-${name}`);
    list.add(`platform-${p}`);
    list.toggle('reduce-motion', reduce);
  }, [platform, reduceMotion, platforms]);
}

const style = (page, selector, props) => page.evaluate(([sel, names]) => {
  const el = document.querySelector(sel);
  if (!el) throw new Error(`no element ${sel}`);
  const cs = getComputedStyle(el);
  return Object.fromEntries(names.map((n) => [n, cs[n]]));
}, [selector, props]);

// One pixel of a real screenshot, decoded in the page.
async function pixelAt(page, x, y) {
  const png = await page.screenshot({ clip: { x, y, width: 1, height: 1 } });
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = 1;
    canvas.height = 1;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const [r, g, b] = ctx.getImageData(0, 0, 1, 1).data;
    return `#${[r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('')}`;
  }, png.toString('base64'));
}

// The grey levels of a box of a real screenshot, decoded in the page.
async function greysIn(page, clip) {
  const png = await page.screenshot({ clip });
  return page.evaluate(async ([b64, w, h]) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0, w, h);
    const data = ctx.getImageData(0, 0, w, h).data;
    const out = [];
    for (let i = 0; i < data.length; i += 4) out.push(Math.round((data[i] + data[i + 1] + data[i + 2]) / 3));
    return out;
  }, [png.toString('base64'), clip.width, clip.height]);
}

// A probe element outside the rendered tree, for rules that apply to any
// element of their kind.
const probe = (page, html) => page.evaluate((h) => {
  const holder = document.createElement('div');
  holder.id = 'probe';
  holder.style.cssText = 'position:fixed;left:0;top:0;z-index:100';
  holder.innerHTML = h;
  document.body.append(holder);
}, html);

// The texts a selector names as drawn: each one's text, its number of
// lines, its last line (a space that ends a line counts on it), and whether
// its own box cuts it.
const drawnTexts = (page, selector) => page.evaluate((sel) => [...document.querySelectorAll(sel)].map((el) => {
  const lines = [];
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (let i = 0; i < node.data.length; i += 1) {
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const r = range.getBoundingClientRect();
      if (r.width === 0 && /\s/.test(node.data[i])) { if (lines.length) lines.at(-1).text += ' '; continue; }
      if (!lines.length || r.top > lines.at(-1).top + 2) lines.push({ top: r.top, text: '' });
      lines.at(-1).text += node.data[i];
    }
  }
  const block = getComputedStyle(el).display !== 'inline';
  const cut = block && (el.scrollWidth > el.clientWidth + 0.5 || el.scrollHeight > el.clientHeight + 0.5);
  return { text: el.textContent, lines: lines.length, last: lines.at(-1)?.text.trim() ?? '', cut };
}), selector);

// A text of two lines or more whose last line holds one word alone
// (English) or fewer than three characters (Chinese).
const loneLast = (lang, { lines, last }) => lines >= 2 && (lang === 'en' ? !last.includes(' ') : [...last].length < 3);

// Each text whole in its box, no word of it alone on its last line.
function assertWhole(lang, texts, what) {
  for (const drawn of texts) {
    assert.ok(!drawn.cut, `${what}: "${drawn.text}" is cut`);
    assert.ok(!loneLast(lang, drawn), `${what}: the last line of "${drawn.text}" holds more than "${drawn.last}"`);
  }
}

// The texts the page cuts: an element holding text that hides what its box
// has no room for (a clip, an ellipsis, a line clamp) and has more than
// that room. A box that scrolls shows all of it; one for screen readers
// only is not drawn.
const cutTexts = (page) => page.evaluate(() => [...document.querySelectorAll('#root *')].filter((el) => {
  if (!el.textContent.trim() || el.closest('.sr-only')) return false;
  const cs = getComputedStyle(el);
  const clips = (v) => v === 'hidden' || v === 'clip';
  if (!clips(cs.overflowX) && !clips(cs.overflowY) && cs.textOverflow !== 'ellipsis' && cs.webkitLineClamp === 'none') return false;
  return el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1;
}).map((el) => `${el.className}: ${el.textContent.trim().slice(0, 80)}`));

describe('interface styles', () => {
  const suite = harnessSuite({ each: false });
  let page;

  // A picture for a person to look at, once colour changes have eased out.
  async function keep(name) {
    if (!artefacts) return;
    mkdirSync(artefacts, { recursive: true });
    await suite.harness.motionEnded();
    await page.screenshot({ path: join(artefacts, `${name}.png`) });
  }

  // The page in English, or in the default Chinese, over a harness started
  // with the stored language and `files`.
  async function openEnglish(lang = 'en', files = {}) {
    await suite.restart({ files: { ...(lang === 'en' ? englishSettings() : {}), ...files } });
    page = await suite.harness.open(suite.context);
    await page.setViewportSize({ width: 420, height: 560 });
    await page.waitForSelector('#root main');
    // Listening too: a shell event sent before would be lost.
    await ready(suite.harness, page);
    return page;
  }

  // The main view: the backend holds an exit it saw earlier.
  async function openMain(lang = 'en') {
    const exit = { kind: 'proxy', name: 'Tokyo', latency_ms: 80, route: null, expires: null };
    await openEnglish(lang, { 'data/exit-cache.json': JSON.stringify(exit) });
    await page.waitForSelector('#root main.main-view');
    return ipc(page, 'state.get', {});
  }

  async function pushState(state) {
    await suite.harness.control('emit', { event: 'state:changed', payload: state });
    await suite.harness.settled();
  }

  it('paints the surface and text of each colour scheme, repainting without a reload', async () => {
    await openEnglish();
    await page.evaluate(() => { window.__sameDocument = true; });
    const schemes = [
      ['light', 'rgb(244, 243, 238)', 'rgb(61, 57, 41)', '#f4f3ee'],
      ['dark', 'rgb(38, 38, 36)', 'rgb(244, 243, 238)', '#262624'],
      ['light', 'rgb(244, 243, 238)', 'rgb(61, 57, 41)', '#f4f3ee'],
    ];
    for (const [colorScheme, background, text, pixel] of schemes) {
      await page.emulateMedia({ colorScheme });
      assert.deepEqual(await style(page, 'body', ['backgroundColor', 'color']), { backgroundColor: background, color: text });
      assert.equal((await style(page, '#root', ['backgroundColor'])).backgroundColor, background);
      assert.equal(await pixelAt(page, 210, 550), pixel, colorScheme);
    }
    assert.equal(await page.evaluate(() => window.__sameDocument), true);
  });

  it('makes the glass colour opaque under reduce-transparency in both schemes', async () => {
    await openEnglish();
    await probe(page, '<i id="glass" style="display:block;width:4px;height:4px;background:var(--color-surface-glass)"></i>');
    const glass = () => page.evaluate(() => getComputedStyle(document.getElementById('glass')).backgroundColor);
    const schemes = [
      ['light', 'rgba(244, 243, 238, 0.78)', 'rgb(244, 243, 238)'],
      ['dark', 'rgba(38, 38, 36, 0.78)', 'rgb(38, 38, 36)'],
    ];
    for (const [colorScheme, translucent, opaque] of schemes) {
      await page.emulateMedia({ colorScheme });
      await page.evaluate(() => document.documentElement.classList.remove('reduce-transparency'));
      assert.equal(await glass(), translucent, colorScheme);
      await page.evaluate(() => document.documentElement.classList.add('reduce-transparency'));
      assert.equal(await glass(), opaque, colorScheme);
    }
  });

  it('times motion by platform, reduced motion winning over every platform', async () => {
    await openEnglish();
    const cases = [
      // platform, class, media query → fast, standard, emphasis
      ['linux', false, 'no-preference', ['0.15s', '0.2s', '0.2s']],
      ['macos', false, 'no-preference', ['0.15s', '0.25s', '0.4s']],
      ['windows', false, 'no-preference', ['0.15s', '0.25s', '0.4s']],
      ['linux', true, 'no-preference', ['0.1s', '0.1s', '0.1s']],
      ['linux', false, 'reduce', ['0.1s', '0.1s', '0.1s']],
      ['macos', true, 'reduce', ['0.1s', '0.1s', '0.1s']],
    ];
    // The durations as an element uses them.
    await probe(page, '<i id="timing" style="transition-property:opacity,transform,color;'
      + 'transition-duration:var(--motion-fast),var(--motion-standard),var(--motion-emphasis)"></i>');
    for (const [platform, reduceMotion, media, expected] of cases) {
      await setRootClasses(page, { platform, reduceMotion });
      await page.emulateMedia({ reducedMotion: media });
      const got = (await style(page, '#timing', ['transitionDuration'])).transitionDuration.split(', ');
      assert.deepEqual(got, expected, `${platform} class=${reduceMotion} media=${media}`);
    }
  });

  it('moves nothing under reduced motion: no transform or width transition, by the class or the system', async () => {
    await openEnglish();
    await probe(page, '<button class="btn btn-primary">b</button><div class="bar"><div class="bar-fill" style="width:40%"></div></div>' +
      '<svg class="chevron"></svg><span class="switch-on"><span class="switch-thumb"></span></span><button class="key-tile">k</button>');
    const moving = () => page.evaluate(() => ['.btn', '.bar-fill', '.chevron', '.switch-thumb', '.key-tile'].flatMap((sel) => {
      const cs = getComputedStyle(document.querySelector(`#probe ${sel}`));
      const durations = cs.transitionDuration.split(', ');
      return cs.transitionProperty.split(', ')
        .filter((p, i) => ['transform', 'width', 'all'].includes(p) && parseFloat(durations[i % durations.length]) > 0)
        .map((p) => `${sel}:${p}`);
    }));
    assert.deepEqual(await moving(), ['.btn:transform', '.bar-fill:width', '.chevron:transform', '.switch-thumb:transform', '.key-tile:transform']);
    await setRootClasses(page, { platform: 'macos', reduceMotion: true });
    assert.deepEqual(await moving(), []);
    await setRootClasses(page, { platform: 'macos' });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.deepEqual(await moving(), []);
    await page.emulateMedia({ reducedMotion: 'no-preference' });
  });

  it('turns the spinner once per 0.9 s and stops it under reduced motion', async () => {
    await openEnglish();
    await probe(page, '<svg class="ring ring-spin" width="16" height="16"></svg>');
    const spin = () => style(page, '#probe .ring-spin', ['animationName', 'animationDuration']);
    assert.deepEqual(await spin(), { animationName: 'ring-spin', animationDuration: '0.9s' });
    await page.evaluate(() => document.documentElement.classList.add('reduce-motion'));
    assert.equal((await spin()).animationName, 'none');
    await page.evaluate(() => document.documentElement.classList.remove('reduce-motion'));
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.equal((await spin()).animationName, 'none');
  });

  it('sets body type by platform and keeps the root at exactly 420 × 560', async () => {
    await openEnglish();
    for (const [platform, size, line] of [['macos', '13px', '16px'], ['windows', '14px', '20px'], ['linux', '14.67px', '20px']]) {
      await setRootClasses(page, { platform });
      assert.deepEqual(await style(page, 'body', ['fontSize', 'lineHeight']), { fontSize: size, lineHeight: line }, platform);
      assert.equal((await style(page, '#root', ['fontSize'])).fontSize, size, platform);
    }
    const root = await page.evaluate(() => {
      const r = document.getElementById('root').getBoundingClientRect();
      const cs = getComputedStyle(document.getElementById('root'));
      return { width: r.width, height: r.height, overflow: cs.overflow, html: getComputedStyle(document.documentElement).overflow };
    });
    assert.deepEqual(root, { width: 420, height: 560, overflow: 'hidden', html: 'hidden' });
  });

  it('scrolls a long sheet in its body while the page stays put', async () => {
    await openEnglish();
    await suite.harness.openSheet('clean');
    await page.waitForSelector('.sheet .sheet-body');
    await page.evaluate(() => {
      const filler = document.createElement('div');
      filler.style.height = '2000px';
      document.querySelector('.sheet-body').append(filler);
    });
    const body = await page.locator('.sheet-body').boundingBox();
    await page.mouse.move(body.x + body.width / 2, body.y + body.height / 2);
    await page.mouse.wheel(0, 5000);
    await page.waitForFunction(() => document.querySelector('.sheet-body').scrollTop > 0);
    const scroll = await page.evaluate(() => ({
      page: document.scrollingElement.scrollTop + window.scrollY,
      root: document.getElementById('root').scrollTop,
      overscroll: getComputedStyle(document.querySelector('.sheet-body')).overscrollBehaviorY,
    }));
    assert.deepEqual(scroll, { page: 0, root: 0, overscroll: 'contain' });
    // The header stays in view, 44 px high under the drag strip.
    const header = await page.locator('.sheet-header').boundingBox();
    assert.deepEqual([header.y, header.height], [28, 44]);
  });

  it('shows the 28 px drag strip of the main view and of sheets on macOS only', async () => {
    await openMain();
    await suite.harness.openSheet('clean');
    await page.waitForSelector('.sheet .drag-strip');
    const heights = () => page.evaluate(() => [...document.querySelectorAll('.drag-strip')].map((el) =>
      `${el.closest('.sheet') ? 'sheet' : 'main'}:${el.getBoundingClientRect().height}`));
    for (const [platform, height] of [['macos', 28], ['windows', 0], ['linux', 0]]) {
      await setRootClasses(page, { platform });
      assert.deepEqual(await heights(), [`main:${height}`, `sheet:${height}`], platform);
      assert.equal(await page.evaluate(() => document.querySelector('.sheet-header').getBoundingClientRect().top), height);
    }
  });

  it('colours the hero disc by light in both schemes', async () => {
    const state = await openMain();
    // The disc takes its new colour at once under reduced motion.
    await page.emulateMedia({ reducedMotion: 'reduce' });
    const until = new Date(Date.now() + 10 * 60_000).toISOString();
    const cases = [
      ['light', 'protected', '#2e7d4f'],
      ['light', 'allowed_temp', '#b25634'],
      ['dark', 'protected', '#4fb37a'],
      ['dark', 'allowed_temp', '#e8a080'],
    ];
    for (const [colorScheme, light, pixel] of cases) {
      await page.emulateMedia({ colorScheme });
      // Each light's own detail, one line: the disc has its full size.
      await pushState({ ...state, light, headline: '', detail: en[`detail.${light}`], action: null, temp_allow_until: light === 'allowed_temp' ? until : null });
      await page.waitForSelector(`.hero-glyph-${light}`);
      await keep(`main-${light}-${colorScheme}`);
      const box = await page.locator('.hero-glyph').boundingBox();
      assert.equal(box.width, 72);
      assert.equal(await pixelAt(page, Math.floor(box.x + 36), Math.floor(box.y + 36)), pixel, `${light} ${colorScheme}`);
    }
    // The countdown keeps its width as it ticks.
    assert.equal((await style(page, '.hero-headline', ['fontVariantNumeric'])).fontVariantNumeric, 'tabular-nums');
  });

  it('lays the main view out to its metrics inside the window', async () => {
    const state = await openMain();
    await pushState({ ...state, light: 'protected', action: null });
    await page.waitForSelector('.hero-glyph-protected');
    const box = (sel) => page.evaluate((q) => {
      const r = document.querySelector(q).getBoundingClientRect();
      return { w: Math.round(r.width * 100) / 100, h: Math.round(r.height * 100) / 100, top: r.top, bottom: r.bottom };
    }, sel);
    // selector → [width or null, height]
    const metrics = [
      ['.hero-glyph', 72, 72],
      ['.control-row .switch', null, 44],
      ['.channel-row', null, 44],
      ['.control-row .switch-track', 38, 22],
      ['.switch-thumb', 18, 18],
      ['.key-tile', null, 48],
      ['.tile-well', 28, 28],
      ['.surface-tile', null, 72],
      ['.footer', 420, 40],
      ['.footer-settings', 32, 32],
    ];
    for (const [sel, w, h] of metrics) {
      const got = await box(sel);
      assert.equal(got.h, h, `${sel} height`);
      if (w !== null) assert.equal(got.w, w, `${sel} width`);
    }
    // Protection is on here: the thumb has slid 16 px along the track.
    await page.waitForFunction(() => document.querySelector('.control-row .switch-thumb').getAnimations().length === 0);
    const slide = await page.evaluate(() => {
      const track = document.querySelector('.control-row .switch-track').getBoundingClientRect();
      const thumb = document.querySelector('.control-row .switch-thumb').getBoundingClientRect();
      return thumb.left - track.left;
    });
    assert.equal(slide, 18);
    // Nothing reaches past the window's bottom edge, and no text is cut.
    assert.equal((await box('.footer')).bottom, 560);
    assert.deepEqual(await cutTexts(page), []);
    const sides = await page.evaluate(() => {
      const tiles = [...document.querySelectorAll('.key-tile')].map((el) => el.getBoundingClientRect());
      return { gap: tiles[1].left - tiles[0].right, left: tiles[0].left, right: 420 - tiles[1].right };
    });
    assert.deepEqual(sides, { gap: 10, left: 20, right: 20 });
  });

  // WCAG 2.2's target size: each small control can be pressed over at
  // least 24 by 24 CSS pixels, and its glyph's ink is large enough to read.
  it('gives the surface help and a port chip\'s remove 24 by 24 to press and a glyph that reads', async () => {
    const inkHeight = async (selector) => {
      const clip = await page.locator(selector).boundingBox();
      const greys = await greysIn(page, clip);
      const w = Math.round(clip.width);
      const background = greys[0];
      const rows = new Set();
      greys.forEach((g, i) => { if (Math.abs(g - background) > 60) rows.add(Math.floor(i / w)); });
      return rows.size === 0 ? 0 : Math.max(...rows) - Math.min(...rows) + 1;
    };
    const measured = [];
    const state = await openMain();
    const surface = (id) => ({ id, label: id, score: 70, band: 'medium', available: true, selected: id === 'terminal', live: true });
    await pushState({ ...state, light: 'protected', action: null, surfaces: [surface('terminal'), surface('remote')] });
    await page.waitForSelector('.surface-help');
    measured.push(['.surface-help', await page.locator('.surface-help').boundingBox(), await inkHeight('.surface-help'), 10]);

    await openEnglish('en', englishSettings({ allow_local_ports: [7890] }));
    await suite.harness.openSheet('settings');
    await page.getByRole('button', { name: en['settings.advanced'] }).click();
    await page.waitForSelector('.chip-remove');
    await suite.harness.motionEnded();
    measured.push(['.chip-remove', await page.locator('.chip-remove').boundingBox(), await inkHeight('.chip-remove'), 8]);
    for (const [selector, box, ink, least] of measured) {
      assert.ok(box.width >= 24 && box.height >= 24, `${selector} ${JSON.stringify(box)}`);
      assert.ok(ink >= least, `${selector} glyph ink ${ink} px high`);
    }
    // The larger remove keeps inside its chip.
    const inside = await page.evaluate(() => {
      const chip = document.querySelector('.chip').getBoundingClientRect();
      const remove = document.querySelector('.chip-remove').getBoundingClientRect();
      return remove.top >= chip.top && remove.bottom <= chip.bottom && remove.right <= chip.right;
    });
    assert.ok(inside);
  });

  it('keeps the consent toast above a dialog', async () => {
    await openMain();
    await suite.harness.control('emit', { event: 'consent:required', payload: { kind: 'install', text: 'A password prompt follows' } });
    await suite.harness.openDialog('close_hint');
    await page.waitForSelector('.dialog');
    await page.waitForSelector('.toast');
    const toast = await page.locator('.toast').boundingBox();
    assert.equal((await style(page, '.toast', ['zIndex'])).zIndex, '60');
    assert.equal(toast.y, 36);
    assert.ok(toast.width <= 360);
    assert.equal(Math.round(toast.x + toast.width / 2), 210);
    const top = await page.evaluate(([x, y]) => !!document.elementFromPoint(x, y)?.closest('.toast'),
      [toast.x + toast.width / 2, toast.y + toast.height / 2]);
    assert.equal(top, true);
    await keep('main-toast-dialog-light');
  });

  it('stacks the sheet, then the dialog, each above its scrim', async () => {
    await openEnglish();
    await suite.harness.openSheet('clean');
    await suite.harness.openDialog('close_hint');
    await page.waitForSelector('.dialog');
    const z = (selector) => page.evaluate((sel) => getComputedStyle(document.querySelector(sel)).zIndex, selector);
    const layers = {};
    for (const sel of ['.sheet-root > .scrim', '.sheet', '.dialog-root > .scrim', '.dialog-center']) layers[sel] = await z(sel);
    assert.deepEqual(layers, {
      '.sheet-root > .scrim': '40', '.sheet': '41', '.dialog-root > .scrim': '50', '.dialog-center': '51',
    });
    // The dialog's box is what the centre of the window shows.
    assert.equal(await page.evaluate(() => !!document.elementFromPoint(210, 280)?.closest('.dialog')), true);
  });

  it('keeps a picture of every sheet in light and dark', async () => {
    await openMain();
    for (const id of ['clean', 'health', 'exit', 'login', 'settings', 'about', 'uninstall', 'surface', 'unfenced', 'tree']) {
      await suite.harness.openSheet(id);
      await page.waitForSelector(`.sheet[data-testid="sheet-${id}"]`);
      // The check-up runs again on a change of language: its Chinese check is below.
      await audit(page, `sheet ${id}`, { languages: id !== 'health' });
      assert.deepEqual(await cutTexts(page), [], `sheet ${id}`);
      for (const colorScheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme });
        await keep(`sheet-${id}-${colorScheme}`);
      }
      await page.evaluate(() => window.__VORLO_STORE__.closeSheet());
      await page.waitForSelector('.sheet', { state: 'detached' });
    }
  });

  it('stacks the dialog above its scrim in the centre of the window', async () => {
    await openEnglish();
    await suite.harness.openDialog('close_hint');
    await page.waitForSelector('.dialog');
    await suite.harness.motionEnded();
    const layers = await page.evaluate(() => ({
      scrim: getComputedStyle(document.querySelector('.dialog-root > .scrim')).zIndex,
      center: getComputedStyle(document.querySelector('.dialog-center')).zIndex,
    }));
    assert.deepEqual(layers, { scrim: '50', center: '51' });
    const box = await page.evaluate(() => {
      const r = document.querySelector('.dialog').getBoundingClientRect();
      return { width: r.width, left: r.left, mid: Math.round(r.top + r.height / 2) };
    });
    assert.equal(box.width, 340);
    assert.equal(box.left, 40);
    assert.ok(Math.abs(box.mid - 280) <= 1, `dialog centred vertically: ${box.mid}`);
  });

  it('keeps a picture of every dialog in light and dark', async () => {
    await openMain();
    for (const [id, props] of [['confirm_off', {}], ['confirm_allow', {}], ['confirm_relaunch', {}], ['close_hint', {}]]) {
      await suite.harness.openDialog(id, props);
      await page.waitForSelector('.dialog');
      const box = await page.locator('.dialog').boundingBox();
      assert.equal(box.width, 340, id);
      await audit(page, `dialog ${id}`);
      assert.deepEqual(await cutTexts(page), [], `dialog ${id}`);
      for (const colorScheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme });
        await keep(`dialog-${id}-${colorScheme}`);
      }
      await page.evaluate(() => window.__VORLO_STORE__.closeDialog());
      await page.waitForSelector('.dialog', { state: 'detached' });
    }
  });

  it('draws the onboarding header, dots and scrolling body; keeps a picture of each step', async () => {
    await openEnglish();
    await page.waitForSelector('#root main.onboarding');
    const steps = [[0, null], [1, null], [1, 'proxy'], [2, null], [3, null]];
    for (const [step, path] of steps) {
      await page.evaluate(([n, p]) => window.__VORLO_STORE__.set({ onboarding: { step: n, path: p } }), [step, path]);
      await page.waitForSelector(`.ob-body[data-step="${step}"]`);
      await suite.harness.motionEnded();
      await audit(page, `onboarding step ${step}${path ? ` (${path})` : ''}`);
      assert.deepEqual(await cutTexts(page), [], `onboarding step ${step}`);
      for (const colorScheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme });
        await keep(`onboarding-${step}${path ? `-${path}` : ''}-${colorScheme}`);
      }
    }
    await page.emulateMedia({ colorScheme: 'light' });
    const dots = await page.evaluate(() => [...document.querySelectorAll('.ob-dot')].map((el) => {
      const r = el.getBoundingClientRect();
      const cs = getComputedStyle(el);
      return `${r.width}x${r.height}:${cs.borderTopLeftRadius}:${cs.backgroundColor}`;
    }));
    // Step 3: two done, the current one in the accent.
    assert.deepEqual(dots, [
      '28x4:2px:rgb(46, 125, 79)', '28x4:2px:rgb(46, 125, 79)', '28x4:2px:rgb(178, 86, 52)',
    ]);
    const title = await style(page, '.ob-title', ['fontSize', 'lineHeight', 'fontWeight']);
    assert.deepEqual(title, { fontSize: '22px', lineHeight: '26px', fontWeight: '700' });
    const body = await style(page, '.ob-body', ['overflowY', 'overscrollBehaviorY', 'paddingTop', 'paddingLeft', 'paddingBottom']);
    assert.deepEqual(body, { overflowY: 'auto', overscrollBehaviorY: 'contain', paddingTop: '8px', paddingLeft: '24px', paddingBottom: '24px' });
  });

  it('gives the components their metrics: call to action, drop zone, text field states', async () => {
    await openEnglish();
    await page.waitForSelector('#root main.onboarding');
    const goto = async (step, path) => {
      await page.evaluate(([n, p]) => window.__VORLO_STORE__.set({ onboarding: { step: n, path: p } }), [step, path]);
      await page.waitForSelector(`.ob-body[data-step="${step}"]`);
      await suite.harness.motionEnded();
    };
    await goto(2, null);
    const cta = await page.locator('.ob-cta').boundingBox();
    assert.ok(cta.width >= 240 && cta.height >= 48, JSON.stringify(cta));
    assert.equal((await style(page, '.ob-cta', ['borderTopLeftRadius'])).borderTopLeftRadius, '999px');

    await goto(1, null);
    await page.waitForSelector('.drop-zone');
    const zone = await style(page, '.drop-zone', ['borderTopStyle', 'borderTopWidth', 'borderTopColor', 'borderTopLeftRadius']);
    assert.deepEqual(zone, {
      borderTopStyle: 'dashed', borderTopWidth: '2px', borderTopColor: 'rgb(111, 110, 102)', borderTopLeftRadius: '16px',
    });
    assert.ok((await page.locator('.drop-zone').boundingBox()).height >= 168);

    await goto(1, 'proxy');
    await page.waitForSelector('.addr-field');
    await suite.harness.motionEnded();
    const field = page.locator('.addr-field');
    const border = async () => (await style(page, '.addr-field', ['borderTopColor'])).borderTopColor;
    assert.equal(await border(), 'rgba(61, 57, 41, 0.1)');
    // A field that takes typing counts as keyboard-focused however it got
    // the focus, as the browser's own focus-visible rule has it.
    await field.click();
    assert.equal(await border(), 'rgb(178, 86, 52)');
    await page.keyboard.type('not an address');
    await page.waitForSelector('.addr-field[aria-invalid="true"]');
    assert.equal(await border(), 'rgb(200, 64, 47)');
    assert.equal((await style(page, '.addr-field', ['minHeight'])).minHeight, '32px');
  });

  // A busy filled button shows its ring in its own text colour, not in the
  // accent of its fill; the call to action keeps its size while it says
  // what runs; a progress bar spans its box, in a centred column too.
  it('shows the busy ring on filled buttons, keeps the call to action\'s size and spans a progress bar over its box', async () => {
    await openEnglish();
    await page.waitForSelector('#root main.onboarding');
    await page.evaluate(() => window.__VORLO_STORE__.set({ onboarding: { step: 2, path: null } }));
    await page.waitForSelector('.ob-body[data-step="2"]');
    await suite.harness.motionEnded();
    const idle = await page.locator('.ob-cta').boundingBox();
    await suite.harness.control('hold', { command: 'protect.on' });
    await page.locator('.ob-cta').click();
    await page.waitForSelector('.ob-cta[aria-busy="true"] .ring');
    await page.waitForFunction((t) => document.querySelector('.ob-cta').textContent === t, en['ob.2.progress_key']);
    await suite.harness.motionEnded();
    await keep('onboarding-2-busy-light');
    const busy = await page.locator('.ob-cta').boundingBox();
    assert.deepEqual([busy.width, busy.height], [idle.width, idle.height], 'the call to action keeps its size');
    const ring = (selector) => page.evaluate((sel) => {
      const button = document.querySelector(sel);
      const cs = getComputedStyle(button);
      return { ring: getComputedStyle(button.querySelector('.ring')).color, text: cs.color, fill: cs.backgroundColor };
    }, selector);
    const cta = await ring('.ob-cta');
    assert.ok(cta.ring === cta.text && cta.ring !== cta.fill, `the ring shows on the fill: ${JSON.stringify(cta)}`);
    await suite.harness.openSheet('uninstall');
    await suite.harness.control('hold', { command: 'uninstall.run' });
    await page.locator('.sheet .btn-danger').click();
    await page.waitForSelector('.uninstall-progress .bar');
    await suite.harness.motionEnded();
    await keep('sheet-uninstall-running-light');
    const danger = await ring('.sheet .btn-danger');
    assert.ok(danger.ring === danger.text && danger.ring !== danger.fill, `the ring shows on the fill: ${JSON.stringify(danger)}`);
    const bar = await page.evaluate(() => {
      const width = (q) => document.querySelector(q).getBoundingClientRect().width;
      return { bar: width('.uninstall-progress .bar'), fill: width('.uninstall-progress .bar-fill'), box: width('.uninstall-progress') };
    });
    assert.ok(bar.bar === bar.box && bar.box > 300 && bar.fill > 0, `the bar spans its box: ${JSON.stringify(bar)}`);
  });

  it('colours every caption secondary and gives the untested connection line no room', async () => {
    await openMain();
    await probe(page, '<p id="cap" class="caption">caption</p>');
    for (const [colorScheme, colour] of [['light', 'rgb(111, 110, 102)'], ['dark', 'rgb(168, 166, 158)']]) {
      await page.emulateMedia({ colorScheme });
      assert.equal((await style(page, '#cap', ['color'])).color, colour, colorScheme);
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await suite.harness.openSheet('exit');
    await page.waitForSelector('.exit-test-result[data-status="idle"]', { state: 'attached' });
    const idle = await page.evaluate(() => {
      const test = document.querySelector('.exit-test').getBoundingClientRect();
      const button = document.querySelector('.exit-test > .btn').getBoundingClientRect();
      return { line: document.querySelector('.exit-test-result').getBoundingClientRect().height, below: test.bottom - button.bottom };
    });
    assert.deepEqual(idle, { line: 0, below: 0 });
  });

  it('lets only inputs and marked text be selected', async () => {
    await openEnglish();
    await probe(page, '<p id="plain">text</p><p id="path" class="selectable">/a/b</p><input id="field"><textarea id="area"></textarea>');
    const select = await page.evaluate(() => Object.fromEntries(['plain', 'path', 'field', 'area'].map((id) =>
      [id, getComputedStyle(document.getElementById(id)).userSelect])));
    assert.deepEqual(select, { plain: 'none', path: 'text', field: 'text', area: 'text' });
  });

  it('rings keyboard focus in the accent and leaves a mouse press without a ring', async () => {
    await openEnglish();
    await probe(page, '<button id="first" class="btn btn-secondary">One</button><button id="second" class="btn btn-secondary">Two</button>');
    const ring = () => style(page, ':focus', ['outlineStyle', 'outlineWidth', 'outlineColor', 'outlineOffset']);
    await page.click('#first');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'first');
    assert.equal((await ring()).outlineStyle, 'none');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'second');
    assert.deepEqual(await ring(), {
      outlineStyle: 'solid', outlineWidth: '2px', outlineColor: 'rgb(178, 86, 52)', outlineOffset: '2px',
    });
    // The pointer stays the arrow on buttons too.
    assert.equal((await style(page, '#second', ['cursor'])).cursor, 'default');
    // A sheet's title takes the focus from the view, not the keyboard: no ring.
    await suite.harness.openSheet('clean');
    await page.waitForFunction(() => document.activeElement?.id === 'sheet-clean-title');
    assert.equal((await ring()).outlineStyle, 'none');
  });

  it('draws Chinese text with glyphs of its own, not the box of a missing one', async () => {
    await openEnglish('zh-CN');
    await page.emulateMedia({ colorScheme: 'light' });
    // The same two places: Chinese, and code points no font has.
    await probe(page, ['zh', 'box'].map((id, i) =>
      `<span id="${id}" style="position:fixed;left:10px;top:${10 + i * 60}px;display:block;width:100px;height:50px;`
      + `font-size:40px;line-height:50px;background:#fff;color:#000">${id === 'zh' ? zh['app.name'].slice(0, 2) : '\u{10FFFD}\u{10FFFD}'}</span>`).join(''));
    const zhBox = await page.locator('#zh').boundingBox();
    const boxBox = await page.locator('#box').boundingBox();
    const glyphs = await greysIn(page, { x: zhBox.x, y: zhBox.y, width: 100, height: 50 });
    const boxes = await greysIn(page, { x: boxBox.x, y: boxBox.y, width: 100, height: 50 });
    const inked = glyphs.filter((g) => g < 128).length;
    const differ = glyphs.filter((g, i) => Math.abs(g - boxes[i]) > 64).length;
    assert.ok(inked > 100, `the Chinese text has ink: ${inked}`);
    assert.ok(differ > glyphs.length / 20, `the Chinese text differs from the missing-glyph boxes: ${differ}`);
    // The page's own lists name the font a bare Debian system has.
    for (const platform of platforms) {
      await setRootClasses(page, { platform });
      assert.match((await style(page, 'body', ['fontFamily'])).fontFamily, /"WenQuanYi Micro Hei", sans-serif$/, platform);
    }
  });

  it('keeps a Chinese picture of the main view, onboarding and every sheet and dialog', async () => {
    await openEnglish('zh-CN');
    await page.waitForSelector('#root main.onboarding');
    for (const step of [0, 1, 2, 3]) {
      await page.evaluate((n) => window.__VORLO_STORE__.set({ onboarding: { step: n, path: null } }), step);
      await page.waitForSelector(`.ob-body[data-step="${step}"]`);
      await keep(`zh-onboarding-${step}`);
      assert.deepEqual(await cutTexts(page), [], `onboarding step ${step}`);
    }
    await page.close();
    await openMain('zh-CN');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
    await keep('zh-main');
    assert.deepEqual(await cutTexts(page), [], 'the main view');
    for (const id of ['clean', 'health', 'exit', 'login', 'settings', 'about', 'uninstall', 'surface', 'unfenced', 'tree']) {
      await suite.harness.openSheet(id);
      await page.waitForSelector(`.sheet[data-testid="sheet-${id}"]`);
      await keep(`zh-sheet-${id}`);
      assert.deepEqual(await cutTexts(page), [], `sheet ${id}`);
      if (id === 'health') await audit(page, 'sheet health in Chinese', { languages: false });
      await page.evaluate(() => window.__VORLO_STORE__.closeSheet());
      await page.waitForSelector('.sheet', { state: 'detached' });
    }
    for (const id of ['confirm_off', 'confirm_allow', 'confirm_relaunch', 'close_hint']) {
      await suite.harness.openDialog(id);
      await page.waitForSelector('.dialog');
      await keep(`zh-dialog-${id}`);
      assert.deepEqual(await cutTexts(page), [], `dialog ${id}`);
      await page.evaluate(() => window.__VORLO_STORE__.closeDialog());
      await page.waitForSelector('.dialog', { state: 'detached' });
    }
  });

  // A check-up row whose details name long paths, settings and the longest
  // sentences the check-up says, with a fix and a reveal beside some, in
  // each language's words.
  const details = {
    en: [
      ['Unread', 'security find-generic-password -s Claude Code-credentials · Couldn\'t be read this time'],
      ['Native', '~/.local/share/claude/versions/1.0.17 · 1.0.17 · Unverified'],
      ['Site lookups', 'Not checked this time'],
      ['Limits', "It's normal for the browser sign-in address to differ from Claude's channel"],
    ],
    'zh-CN': [
      ['没读到', 'security find-generic-password -s Claude Code-credentials · 这次没读到'],
      ['原生', '~/.local/share/claude/versions/1.0.17 · 1.0.17 · 未确认来源'],
      ['网址查询', '这次没有检测'],
      ['边界', '浏览器登录的地址和 Claude 的隔离通道不同，这是正常的'],
    ],
  };
  const detailReport = (lang) => ({
    rows: [{
      id: 'credentials', level: 'warn', fix_available: true, title: 'Sign-in', text: 'Two things to look at',
      details: [
        {
          label: '.zshrc', value: '12 · ANTHROPIC_BASE_URL=https://relay.example.com', level: 'warn',
          fix: { kind: 'comment_out_line', file: '/Users/me/.zshrc', line: 12 }, fix_id: 'rc:.zshrc:12',
        },
        {
          label: lang === 'en' ? 'Data folder' : '配置目录', value: '~/Library/Application Support/Kellowmere · v5',
          fix: { kind: 'reveal_file', path: '/Users/me/Library/Application Support/Kellowmere' },
        },
        ...details[lang].map(([label, value]) => ({ label, value })),
      ],
    }],
    summary: { level: 'warn', text: '1 item needs attention' },
  });
  for (const lang of ['en', 'zh-CN']) {
    it(`gives a check-up detail the row's width, its label a line of its own, its buttons below and its value broken only at spaces, slashes and between Chinese characters (${lang})`, async () => {
      await openMain(lang);
      const report = detailReport(lang);
      await suite.harness.control('answer', { command: 'health.run', value: report });
      await suite.harness.openSheet('health');
      await page.locator('li[data-row="credentials"] .health-row-toggle').click();
      await page.waitForSelector('.health-detail-actions');
      await suite.harness.motionEnded();
      await keep(`sheet-health-details-${lang}`);
      const rows = await page.evaluate(() => [...document.querySelectorAll('.health-detail')].map((li) => {
        const box = (el) => el.getBoundingClientRect();
        const text = li.querySelector('.health-detail-text');
        const actions = li.querySelector('.health-detail-actions');
        // Where the value's lines break: the characters before each new line.
        const value = li.querySelector('.health-detail-value');
        const breaks = [];
        let top = null;
        let first = null;
        let before = '';
        const walker = document.createTreeWalker(value, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          for (let i = 0; i < node.data.length; i += 1) {
            // A space at a line's end may take no room: it counts as read.
            if (/\s/.test(node.data[i])) {
              before = ' ';
              continue;
            }
            const range = document.createRange();
            range.setStart(node, i);
            range.setEnd(node, i + 1);
            const r = range.getBoundingClientRect();
            if (r.width === 0) continue;
            if (top !== null && r.top > top + 2) breaks.push(`${before}|${node.data[i]}`);
            first ??= r.top;
            top = r.top;
            before = node.data[i];
          }
        }
        const sheet = box(li.closest('.sheet'));
        return {
          li: box(li), text: box(text), actions: actions && box(actions), breaks,
          label: box(li.querySelector('.health-detail-label')).bottom, value: first,
          sheet: { left: sheet.left, right: sheet.right }, scrollWidth: li.scrollWidth, clientWidth: li.clientWidth,
        };
      }));
      assert.equal(rows.length, report.rows[0].details.length);
      // A break between Chinese characters (or their punctuation).
      const han = /[\p{Script=Han}\u3000-\u303f\uff00-\uffef]/u;
      for (const row of rows) {
        const what = JSON.stringify(row);
        assert.ok(row.li.left >= row.sheet.left && row.li.right <= row.sheet.right && row.li.right <= 420, `inside the sheet: ${what}`);
        assert.ok(row.scrollWidth <= row.clientWidth, `nothing sticks out: ${what}`);
        // The text has the row's width but the dot's column.
        assert.ok(row.text.width >= row.li.width - 24, `the row's width: ${what}`);
        assert.ok(row.value >= row.label - 0.5, `the value starts below its label: ${what}`);
        if (row.actions) assert.ok(row.actions.top >= row.text.bottom, `the buttons below the text: ${what}`);
        for (const at of row.breaks) {
          const [left, right] = at.split('|');
          assert.ok(/^[ /]$/.test(left) || han.test(left) || han.test(right), `a break at a space, after a slash or between Chinese characters: ${what}`);
        }
      }
      assertWhole(lang, await drawnTexts(page, '.health-detail-label, .health-detail-value'), 'a check-up detail');
    });
  }

  for (const lang of ['en', 'zh-CN']) {
    it(`leaves no word of the uninstall texts alone on a line (${lang})`, async () => {
      await openMain(lang);
      const lastLines = (selector) => drawnTexts(page, selector);
      // The settings row that leads to it, then the sheet itself.
      await suite.harness.openSheet('settings');
      await page.waitForSelector('.nav-row-caption');
      const lasts = await lastLines('.nav-row-caption');
      await page.evaluate(() => window.__VORLO_STORE__.closeSheet());
      await page.waitForSelector('.sheet', { state: 'detached' });
      await suite.harness.openSheet('uninstall');
      await page.waitForSelector('.sheet[data-testid="sheet-uninstall"] .option-hint');
      lasts.push(...await lastLines('.sheet-body p, .option-hint'));
      assert.ok(lasts.length >= 5, JSON.stringify(lasts));
      for (const drawn of lasts) assert.ok(!loneLast(lang, drawn), `the last line of "${drawn.text}" holds more than "${drawn.last}"`);
    });
  }

  // notice kind → what makes it show.
  const notices = [
    ['sign-in', 'login', async (state) => pushState({ ...state, claude: { logged_in: false, entries: [{ kind: 'native', version: '1.0.0', path: '/usr/local/bin/claude', trusted: true }] } })],
    ['error with an action', 'error', async () => {
      await suite.harness.control('emit', { event: 'error', payload: { code: 'X', headline: 'h', detail: 'The channel stopped answering a moment ago', action: { id: 'view', label: 'Look at it' } } });
      await suite.harness.settled();
    }],
    ['error without an action', 'error', async () => {
      await suite.harness.control('emit', { event: 'error', payload: { code: 'X', headline: 'h', detail: 'Another fault', action: null } });
      await suite.harness.settled();
    }],
  ];
  for (const lang of ['en', 'zh-CN']) {
    for (const [name, kind, show] of notices) {
      it(`lays the ${name} notice out between the hero and the cards, as wide as they are (${lang})`, async () => {
        const state = await openMain(lang);
        await show(state);
        await page.waitForSelector(`.notice.notice-${kind}`);
        await suite.harness.motionEnded();
        await keep(`main-notice-${kind}-${name.replace(/ /g, '-')}-${lang}`);
        const boxes = await page.evaluate(() => {
          const r = (q) => {
            const el = document.querySelector(q);
            if (!el) return null;
            const b = el.getBoundingClientRect();
            return { top: b.top, bottom: b.bottom, left: b.left, right: b.right };
          };
          const notice = document.querySelector('.notice');
          // Where the text of its last item ends.
          const range = document.createRange();
          range.selectNodeContents(notice.lastElementChild);
          const last = range.getBoundingClientRect();
          return {
            strip: r('.main-view > .drag-strip'), glyph: r('.hero-glyph'), status: r('.hero-status'), actions: r('.hero-actions'), notice: r('.notice'),
            card: r('.control-card'), footer: r('.footer'), lastRight: last.right,
          };
        });
        const { strip, glyph, status, actions, notice, card, footer } = boxes;
        assert.ok(glyph.top >= strip.bottom && status.top >= strip.bottom, `the disc is below the drag strip: ${JSON.stringify(glyph)}`);
        const heroBottom = actions ? actions.bottom : status.bottom;
        assert.ok(heroBottom <= notice.top, `the notice (${notice.top}) starts below the hero (${heroBottom})`);
        assert.ok(notice.bottom <= card.top, `the cards (${card.top}) start below the notice (${notice.bottom})`);
        assert.deepEqual([notice.left, notice.right], [card.left, card.right], 'as wide as the cards');
        assert.ok(notice.right - boxes.lastRight >= 12, `its last text keeps off the edge: ${boxes.lastRight} of ${notice.right}`);
        assert.ok(notice.left >= 0 && notice.right <= 420 && footer.bottom <= 560, 'inside 420 × 560');
      });
    }
  }

  const boxOf = (sel) => page.evaluate((q) => {
    const el = document.querySelector(q);
    if (!el) return null;
    const b = el.getBoundingClientRect();
    return { top: b.top, bottom: b.bottom, left: b.left, right: b.right, text: el.textContent, cut: el.scrollWidth > el.clientWidth + 0.5 };
  }, sel);
  const apart = (a, b) => a.bottom <= b.top + 0.5 || b.bottom <= a.top + 0.5 || a.right <= b.left + 0.5 || b.right <= a.left + 0.5;

  // The longest text of a table: its key and text.
  const longestOf = (table, pattern) => Object.entries(table).filter(([key]) => pattern.test(key))
    .reduce((best, entry) => ([...entry[1]].length > [...best[1]].length ? entry : best));
  // The longest details the daemon's light gives (beside the interface's
  // own "detail." texts), and the longest text of an error event, with its
  // action: the daemon's and the backend's error rows.
  const daemonDetails = {
    en: [
      "The firewall can't be checked; a direct-access window until 14:05 may still be open",
      "This key file can't be used: the file was renamed, so use the original file",
      "Local port 65535 is taken by another program, so the engine can't start",
    ],
    'zh-CN': ['无法确认防火墙状态，直接上网窗口开到 14:05，可能仍开着', '本机端口 65535 被别的程序占用，隔离引擎起不来'],
  };
  const longestNotice = {
    en: { detail: 'The address must be a share link or start with socks5:// or http://', label: 'Change channel' },
    'zh-CN': { detail: '地址要是分享链接，或以 socks5:// 或 http:// 开头', label: '更换通道' },
  };
  const longestDetail = (lang) => [...daemonDetails[lang], longestOf(lang === 'en' ? en : zh, /^detail\./)[1]]
    .reduce((a, b) => ([...b].length > [...a].length ? b : a));

  // The hero's error line has room of its own, clear of the action row, the
  // notice and the cards, and every text of the hero shows whole: the longest
  // error text of the language's table under the longest detail, with and
  // without the longest notice, in either window size and on each platform.
  for (const lang of ['en', 'zh-CN']) {
    it(`gives the hero's longest error line room of its own, with and without a notice (${lang})`, async () => {
      const state = await openMain(lang);
      const tables = lang === 'en' ? en : zh;
      // Protection cannot start without a channel handed over: the line
      // says it cannot reach the channel.
      await page.locator('.hero-actions .btn').first().click();
      await page.waitForSelector('.hero-error');
      assert.equal((await boxOf('.hero-error')).text.trim(), tables['err.PROXY_UNREACHABLE']);
      // Then the longest refusal, under the longest detail.
      const [key, text] = longestOf(tables, /^err\./);
      const [, code, detail = null] = key.split('.');
      await pushState({ ...state, detail: longestDetail(lang) });
      await suite.harness.control('answer', { command: 'protect.on', value: { ok: false, error_code: code, detail } });
      await page.locator('.hero-actions .btn').first().click();
      await page.waitForFunction((t) => document.querySelector('.hero-error')?.textContent.trim() === t, text);
      for (const notice of [null, longestNotice[lang]]) {
        if (notice) {
          await suite.harness.control('emit', { event: 'error', payload: { code: 'X', headline: 'h', detail: notice.detail, action: { id: 'view', label: notice.label } } });
          await suite.harness.settled();
          await page.waitForSelector('.notice');
        }
        await suite.harness.motionEnded();
        for (const [width, height] of [[420, 560], [1280, 720]]) {
          await page.setViewportSize({ width, height });
          for (const platform of platforms) {
            await setRootClasses(page, { platform });
            const what = `${key} ${notice ? 'with' : 'without'} a notice, ${width} × ${height}, ${platform}`;
            if (width === 420 && platform === 'macos') await keep(`main-hero-error-${lang}${notice ? '-notice' : ''}`);
            const error = await boxOf('.hero-error');
            const actions = await boxOf('.hero-actions');
            const status = await boxOf('.hero-status');
            const hero = await boxOf('.hero');
            const card = await boxOf('.control-card');
            const strip = await boxOf('.main-view > .drag-strip');
            assert.ok(error.top >= actions.bottom - 0.5 && apart(error, status), `below the actions: ${what} ${JSON.stringify([error, actions])}`);
            const shown = await boxOf('.hero-detail');
            assert.ok(shown.bottom <= actions.top + 0.5, `the detail above the actions: ${what} ${JSON.stringify([shown, actions])}`);
            assert.ok(error.bottom <= card.top + 0.5, `above the cards: ${what} ${JSON.stringify([error, card])}`);
            assert.ok(status.top >= strip.bottom - 0.5 && status.top >= hero.top - 0.5 && error.bottom <= hero.bottom + 0.5, `inside the hero: ${what} ${JSON.stringify([status, hero, error])}`);
            if (notice) {
              const line = await boxOf('.notice');
              assert.ok(apart(error, line) && line.bottom <= card.top + 0.5, `clear of the notice: ${what} ${JSON.stringify([error, line])}`);
            }
            assert.ok(error.left >= 0 && error.right <= 420 && error.top >= 0, `inside the window: ${what}`);
            // What shows at points along each of the error's lines is the line.
            const covered = await page.evaluate(() => {
              const range = document.createRange();
              range.selectNodeContents(document.querySelector('.hero-error'));
              const out = [];
              for (const r of range.getClientRects()) {
                for (let i = 1; i < 6; i += 1) {
                  const x = r.left + (r.width * i) / 6;
                  const y = r.top + r.height / 2;
                  if (!document.elementFromPoint(x, y)?.closest('.hero-error')) out.push([Math.round(x), Math.round(y)]);
                }
              }
              return out;
            });
            assert.deepEqual(covered, [], `nothing over the error line: ${what}`);
            // The status block's disc, small as it gets, still reads.
            assert.ok((await boxOf('.hero-glyph')).right - (await boxOf('.hero-glyph')).left >= 24, `the disc: ${what}`);
            assertWhole(lang, await drawnTexts(page, '.hero-headline > [aria-hidden], .hero-detail, .hero-error .reason > span, .notice-text'), what);
            assert.deepEqual(await cutTexts(page), [], what);
          }
        }
        await page.setViewportSize({ width: 420, height: 560 });
      }
    });
  }

  // While no service answers, the detail names the window last known whole,
  // with a notice below the hero too.
  for (const lang of ['en', 'zh-CN']) {
    it(`shows what the silent service last knew whole above a notice (${lang})`, async () => {
      const state = await openMain(lang);
      const detail = lang === 'en'
        ? "The firewall can't be checked; a direct-access window until 14:05 may still be open"
        : '无法确认防火墙状态，直接上网窗口开到 14:05，可能仍开着';
      await pushState({
        ...state, light: 'blocked', headline: lang === 'en' ? 'Service not answering' : '后台服务没响应', detail,
        action: { id: 'repair', label: lang === 'en' ? 'Repair' : '修复' },
        exit: { ...state.exit, condition: 'service_silent', held_port: null },
      });
      await suite.harness.control('emit', { event: 'error', payload: { code: 'X', headline: 'h', detail: 'Another fault', action: null } });
      await suite.harness.settled();
      await page.waitForSelector('.notice');
      await suite.harness.motionEnded();
      await keep(`main-service-silent-${lang}`);
      // No block claimed: the question mark on the neutral disc.
      assert.equal(await page.locator('.hero-glyph-unknown').count(), 1);
      const whole = await page.evaluate(() => {
        const el = document.querySelector('.hero-detail');
        return el.scrollHeight <= el.clientHeight + 0.5;
      });
      assert.ok(whole, 'the detail is not cut');
      const strip = await boxOf('.main-view > .drag-strip');
      const glyph = await boxOf('.hero-glyph');
      const actions = await boxOf('.hero-actions');
      const notice = await boxOf('.notice');
      assert.ok(glyph.top >= strip.bottom, `the disc below the strip: ${JSON.stringify([glyph, strip])}`);
      assert.ok(actions.bottom <= notice.top, `the hero above the notice: ${JSON.stringify([actions, notice])}`);
    });
  }

  // A tile's reason and the switch's, each whole in its place, in both
  // languages: every reason a tile gives while another task runs.
  for (const lang of ['en', 'zh-CN']) {
    it(`shows each reason of a key tile and of the switch whole (${lang})`, async () => {
      const state = await openMain(lang);
      const tables = lang === 'en' ? en : zh;
      // The task that runs, the tile pressed, the reason it gives.
      const cases = [
        ['clean.run', '.key-tile-check', 'key.reason_cleaning'],
        ['protect.on', '.key-tile-clean', 'key.reason_protecting'],
        ['health.run', '.key-tile-clean', 'key.reason_checking'],
        ['protect.on', '.control-row .switch', 'protect.reason_busy'],
      ];
      for (const [op, pressed, key] of cases) {
        await pushState({ ...state, pending: { op, percent: 10, text: '' } });
        // Marked unavailable, yet pressable: it says why.
        await page.locator(pressed).click({ force: true });
        const shown = pressed.startsWith('.key-tile') ? `${pressed} .tile-reason` : '.control-row > .reason';
        await page.waitForFunction(([q, t]) => document.querySelector(q)?.textContent.trim() === t, [shown, tables[key]]);
        const reason = await boxOf(shown);
        const box = await boxOf(pressed.startsWith('.key-tile') ? pressed : '.control-card');
        assert.ok(!reason.cut && reason.left >= box.left && reason.right <= box.right && reason.bottom <= box.bottom, `${key} whole: ${JSON.stringify([reason, box])}`);
        assert.deepEqual(await cutTexts(page), [], key);
      }
      await keep(`main-reason-${lang}`);
    });
  }

  // The longest names a channel goes by: the issue's 32 characters, and the
  // 40 a share link may name, in either language's script.
  const longNames = {
    en: ['Tokyo Home Server Number 12 West', 'Tokyo Home Server Number 12, West Wing B'],
    'zh-CN': ['东京家里的服务器十二号西边那一台甲乙丙丁戊己庚辛壬癸子丑寅卯XY', '东京家里的服务器十二号西边那一台甲乙丙丁戊己庚辛壬癸子丑寅卯辰巳午未申酉戌亥天地'],
  };

  // The channel row's name and reason, and a long name in the row, in the
  // exit sheet, its proof card and its change of channel, show whole in
  // the window in both languages, no word of a name alone on its last line.
  for (const lang of ['en', 'zh-CN']) {
    it(`shows the channel row and a long channel name whole (${lang})`, async () => {
      const state = await openMain(lang);
      const tables = lang === 'en' ? en : zh;
      const word = (key, args = {}) => tables[key].replace(/\{(\w+)\}/g, (w, n) => (n in args ? String(args[n]) : w));
      const conditions = ['unreachable', 'auth_rejected', 'unstable', 'session_over', 'service_silent', 'engine_restarting', 'port_held', 'offline', 'not_running', null];
      const cases = [
        ...conditions.map((condition) => ['127.0.0.1:21080', condition]),
        ['Tokyo Home Server Number 2', null, 'protected'],
        ['Tokyo Home Server Number 2', 'service_silent'],
        ...longNames[lang].flatMap((name) => [[name, null, 'protected'], [name, 'unreachable']]),
      ];
      assert.deepEqual(longNames[lang].map((name) => [...name].length), [32, 40]);
      for (const [name, condition, light = 'blocked'] of cases) {
        await pushState({
          ...state, light, action: null,
          exit: { kind: 'proxy', name, latency_ms: 80, route: null, expires: null, condition, held_port: condition === 'port_held' ? 21080 : null },
        });
        await page.waitForFunction((n) => document.querySelector('.channel-name')?.textContent === n, name);
        const what = `${name} ${condition} (${lang})`;
        const row = await boxOf('.channel-row');
        const label = await boxOf('.channel-row .control-label');
        const shown = await boxOf('.channel-name');
        assert.ok(!shown.cut && shown.left >= label.right && shown.right <= row.right, `the name whole: ${what} ${JSON.stringify([shown, label, row])}`);
        if (light === 'blocked') {
          const reason = await boxOf('.channel-status');
          const key = condition === null ? 'exit.status.blocked' : `exit.status.${condition}`;
          assert.equal(reason.text, word(key, { port: 21080 }), what);
          assert.ok(!reason.cut && reason.left >= label.right && reason.right <= row.right && reason.bottom <= row.bottom, `the reason whole: ${what} ${JSON.stringify([reason, row])}`);
        }
        assertWhole(lang, await drawnTexts(page, '.channel-name, .channel-status'), what);
        assert.deepEqual(await cutTexts(page), [], what);
        assert.ok(row.left >= 0 && row.right <= 420, `the row inside the window: ${what}`);
        const tiles = await boxOf('.key-tiles');
        assert.ok(row.bottom <= tiles.top, `the row clear of the tiles: ${what}`);
        if (name === longNames[lang][0] && light === 'blocked') await keep(`main-long-channel-${lang}`);
      }
      // The exit sheet, its proof card and the change of channel with a key
      // file found that names the same channel, for each long name.
      for (const name of ['Tokyo Home Server Number 2', ...longNames[lang]]) {
        await pushState({ ...state, light: 'protected', action: null, exit: { kind: 'key', name, latency_ms: 80, route: null, expires: '2099-12', condition: null, held_port: null } });
        await suite.harness.openSheet('exit');
        await page.waitForSelector('.evidence-exit');
        const title = await boxOf('.exit-name');
        assert.equal(title.text, name);
        assert.ok(!title.cut && title.left >= 0 && title.right <= 420, `the sheet's name whole: ${JSON.stringify(title)}`);
        const proof = await boxOf('.evidence-exit');
        const latency = await boxOf('.evidence-latency');
        assert.equal(proof.text, name);
        assert.ok(apart(proof, latency) && proof.right <= 420, `the proof card's name whole: ${JSON.stringify([proof, latency])}`);
        if (name === longNames[lang][0]) await keep(`sheet-exit-long-channel-${lang}`);
        assertWhole(lang, await drawnTexts(page, '.exit-name, .evidence-exit, .exit-kind'), `the exit sheet: ${name}`);
        assert.deepEqual(await cutTexts(page), [], `the exit sheet: ${name}`);
        await page.evaluate(() => window.__VORLO_STORE__.closeSheet());
        await page.waitForSelector('.sheet', { state: 'detached' });
        await suite.harness.control('answer', { command: 'exit.detect_files', value: [{ path: '/Users/me/Downloads/k.conf', name, expires: '2099-12' }] });
        await suite.harness.openSheet('exit', { change: true });
        await page.waitForSelector('.found-line');
        const found = await boxOf('.found-line');
        assert.equal(found.text, word('ob.1.found_line', { name, expires: '2099-12' }));
        if (name === longNames[lang][0]) await keep(`sheet-exit-change-long-channel-${lang}`);
        assertWhole(lang, await drawnTexts(page, '.exit-name, .found-line, .exit-change > .caption'), `the change of channel: ${name}`);
        assert.deepEqual(await cutTexts(page), [], `the change of channel: ${name}`);
        await page.evaluate(() => window.__VORLO_STORE__.closeSheet());
        await page.waitForSelector('.sheet', { state: 'detached' });
      }
    });
  }
});
