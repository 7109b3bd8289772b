// The six image tool pages in Chromium against the real backend and the stand-in engine: each
// submits through its generate button, the slots take files, pastes and drags, the shrink box,
// the mention editor and the viewer with its strip. Screenshots go to
// build/test-output/screenshots/tool-pages-*.png.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { enginePost } from './lib/engine_backend.mjs';
import { gradientPng } from './lib/png_fixture.mjs';
import { flatLargePng } from './lib/png_read.mjs';
import { startWorkbench } from './lib/workbench.mjs';

let wb;

before(async () => { wb = await startWorkbench(); await wb.backend.startEngine(); });
after(async () => { await wb?.close(); });

async function clearEngine() {
  await enginePost(wb.backend.enginePort, '/queue', { clear: true });
  await enginePost(wb.backend.enginePort, '/interrupt', {});
}

const PAGES = [
  // kind, prefix, output prefix, slots to fill (input id suffixes), text box id suffix and text
  ['img2img', 'img2img', 'Quorvel_img2img_', ['Person'], ['ExtraPrompt', '让图片1的人站在海边']],
  ['retouch', 'retouch', 'Quorvel_retouch_', ['Person'], ['Prompt', '提亮肤色']],
  ['restore', 'restore', 'Quorvel_restore_', ['Person'], null],
  ['upscale', 'upscaleTool', 'Quorvel_upscale_', ['Person'], null],
  ['outfit', 'outfit', 'Quorvel_outfit_', ['Person', 'Clothing'], null],
  ['head_swap', 'headSwap', 'Quorvel_head_swap_', ['Person', 'Clothing'], ['ExtraPrompt', '保留发型']],
];

const png = (width, height, rgb) => ({ name: `图 ${width}x${height}.png`, mimeType: 'image/png', buffer: gradientPng({ width, height, rgb }) });

// The page with the preflight's model list marked present (the stand-in engine's folder holds
// no model files), recorded toasts and request bodies, and fresh storage per test.
async function open(options = {}) {
  return wb.open({
    async before(page) {
      await page.route(`${wb.base}/api/settings`, async (route) => {
        const request = route.request();
        if (request.method() !== 'GET' || request.headers()['x-settings-scope'] !== 'preflight') return route.continue();
        const response = await route.fetch();
        const body = await response.json();
        body.inventory = { ...(body.inventory || {}), items: (body.inventory?.items || []).map((item) => ({ ...item, size: item.size ?? 1 })) };
        return route.fulfill({ response, json: body });
      });
      if (options.history) await page.route(`${wb.base}/api/history?*`, (route) => route.fulfill({ json: { items: options.history } }));
      await page.addInitScript(() => {
        if (!sessionStorage.getItem('__fresh')) {
          localStorage.clear();
          sessionStorage.setItem('__fresh', '1');
        }
        window.__toasts = [];
        window.__bodies = [];
        document.addEventListener('DOMContentLoaded', () => {
          const show = window.showToast;
          window.showToast = (text) => { window.__toasts.push(String(text)); return show(text); };
        });
        const fetchFn = window.fetch;
        window.fetch = (url, init = {}) => {
          if (init.method === 'POST' && typeof init.body === 'string') {
            try { window.__bodies.push({ url: String(url), body: JSON.parse(init.body) }); } catch (_) { /* not JSON */ }
          }
          return fetchFn(url, init);
        };
        const getContext = HTMLCanvasElement.prototype.getContext;
        HTMLCanvasElement.prototype.getContext = function (type, ...rest) {
          return type === 'webgl' || type === 'experimental-webgl' ? null : getContext.call(this, type, ...rest);
        };
      });
    },
  });
}

const toasts = (page) => page.evaluate(() => window.__toasts.slice());
const clearToasts = (page) => page.evaluate(() => { window.__toasts.length = 0; });

test('the six pages: sidebar order, ids under each prefix, registry and asset filters', async () => {
  const { page, problems } = await open();
  const nav = await page.$$eval('#nav .nav-item[data-page]', (items) => items.map((i) => i.dataset.page).filter((k) => k !== 'home'));
  assert.deepEqual(nav, ['img2img', 'retouch', 'restore', 'upscale', 'outfit', 'head_swap']);
  // Image-to-image sits before the edit mode, the others after the main modes.
  assert.equal(await page.evaluate(() => document.querySelector('#nav [data-page="img2img"]').nextElementSibling.dataset.id), 'edit');
  assert.equal(await page.evaluate(() => document.querySelector('#nav [data-id="repaint"]').classList.contains('nav-group-end')), true);
  for (const [kind, prefix] of PAGES) {
    const ids = await page.evaluate((k) => [...document.querySelector(`.outfit-page[data-kind="${k}"]`).querySelectorAll('[id]')].map((n) => n.id), kind);
    assert.ok(ids.length > 20, kind);
    assert.deepEqual(ids.filter((id) => !id.startsWith(prefix)), [], kind);
    assert.equal(await page.evaluate((k) => Object.keys(window.quorvelImageTools[k]).sort().join(), kind), 'hasUnpersistedWork,open,receive,receiveDemo,reuse');
  }
  assert.equal(await page.isVisible('#upscaleToolGenerate'), false);
  assert.equal(await page.textContent('#headSwapProgressTrack').catch(() => ''), '');
  assert.equal(await page.getAttribute('#headSwapProgressTrack', 'aria-label'), '头部替换生成进度');
  assert.deepEqual(await page.$$eval('#assetFilter [data-filter], #assetFilterMoreMenu [data-filter]', (b) => b.map((x) => x.dataset.filter).filter((k) => ['img2img', 'retouch', 'restore', 'upscale', 'outfit', 'head_swap'].includes(k)).sort()),
    ['head_swap', 'img2img', 'outfit', 'restore', 'retouch', 'upscale']);
  assert.deepEqual(problems, []);
});

test('each page submits through its generate button: the body as received, the output prefix and the strip', async (t) => {
  const { page, problems } = await open();
  t.after(clearEngine);
  t.after(() => wb.backend.script({ steps: null }));
  await wb.backend.script({ step_delay: 0, steps: 2 });
  for (const [kind, prefix, output, slots, text] of PAGES) {
    await page.click(`#nav .nav-item[data-page="${kind}"]`);
    await page.waitForSelector(`.outfit-page[data-kind="${kind}"]:not([hidden])`);
    assert.equal(await page.evaluate(() => document.querySelector('.main').classList.contains('outfit-active')), true);
    const generate = `#${prefix}Generate`;
    assert.equal(await page.isDisabled(generate), true, `${kind}: disabled without images`);
    for (const [index, slot] of slots.entries()) {
      await page.setInputFiles(`#${prefix}${slot}`, png(index ? 200 : 320, index ? 200 : 400, index ? [200, 60, 60] : [60, 120, 220]));
    }
    await page.waitForFunction((s) => !document.querySelector(s).disabled, generate);
    if (text) {
      const box = `#${prefix}${text[0]}`;
      if (kind === 'img2img') {
        await page.click(`.outfit-page[data-kind="img2img"] .mention-editor`);
        await page.keyboard.type(text[1]);
      } else await page.fill(box, text[1]);
    }
    const before = await page.evaluate(() => window.__bodies.length);
    await page.click(generate);
    await page.waitForFunction((k) => window.__bodies.some((b) => b.url === `/api/${k}`), kind);
    await page.waitForFunction((p) => document.getElementById(`${p}Status`).textContent === '生成完成', prefix, { timeout: 30000 });
    const body = await page.evaluate(([k, n]) => window.__bodies.slice(n).find((b) => b.url === `/api/${k}`).body, [kind, before]);
    const keys = Object.keys(body);
    if (kind === 'img2img') {
      assert.deepEqual(keys.slice(0, 2), ['person', 'aspect_ratio']);
      assert.equal(body.extra_prompt, text[1]);
      assert.equal(body.seed, null);
    } else if (kind === 'retouch') assert.deepEqual(keys, ['prompt', 'upscale', 'upscale_scale', 'image']);
    else if (kind === 'restore') assert.deepEqual([keys, body.restore_strength], [['restore_strength', 'image'], 0.4]);
    else if (kind === 'upscale') assert.deepEqual(body.upscale_mode && [keys, body.upscale_scale, body.upscale_mode], [['upscale_scale', 'upscale_mode', 'image'], 2, 'realism']);
    else assert.deepEqual(keys, ['person', 'clothing', 'extra_prompt', 'seed', 'upscale', 'upscale_scale']);
    const thumbs = await page.$$eval(`#${prefix}History .result-thumb`, (b) => b.map((x) => x.dataset.filename));
    assert.ok(thumbs.length >= 1 && thumbs[0].startsWith(output), `${kind}: ${thumbs}`);
    // The save link sits in the viewer's toolbar (shown on hover), filled in and not hidden
    // once the result has decoded.
    await page.waitForFunction((p) => !document.getElementById(`${p}Download`).hidden, prefix);
    assert.deepEqual(await page.$eval(`#${prefix}Download`, (d) => [d.hidden, /^\/api\/image\?filename=Quorvel_/.test(d.getAttribute('href'))]), [false, true], kind);
    assert.equal(await page.isHidden(`#${prefix}Empty`), true);
    assert.ok((await toasts(page)).includes(`${PAGES.find((p) => p[0] === kind) && (await page.textContent(`.outfit-page[data-kind="${kind}"] .outfit-title h2`))}完成`));
    await page.waitForFunction(() => !window.ZentiroGenerationStage.getState().visible);
    await wb.screenshot(page, `tool-pages-${kind}`);
  }
  assert.deepEqual(problems.filter((p) => !p.includes('/preview')), []);
});
