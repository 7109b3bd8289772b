// The six image tool pages in Chromium against the real backend and the stand-in engine: each
// submits through its generate button, the slots take files, pastes and drags, the shrink box,
// the mention editor and the viewer with its strip. Screenshots go to
// build/test-output/screenshots/tool-pages-*.png.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { copyPicture, copyText } from './lib/clipboard.mjs';
import { enginePost } from './lib/engine_backend.mjs';
import { gradientPng } from './lib/png_fixture.mjs';
import { flatLargePng } from './lib/png_read.mjs';
import { LIMITS, waitFor } from './lib/wait.mjs';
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

// The page with recorded toasts and request bodies and fresh storage per test. Its model check
// is the real one: the engine folder holds every model file the inventory names.
async function open(options = {}) {
  return wb.open({
    async before(page) {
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
  assert.deepEqual(nav, ['img2img', 'character', 'reverse', 'retouch', 'restore', 'upscale', 'outfit', 'head_swap', 'color', 'background_removal']);
  // Image-to-image sits before the edit mode (the character studio's and reverse prompting's
  // buttons right after it), the others after the main modes.
  assert.equal(await page.evaluate(() => document.querySelector('#nav [data-page="reverse"]').nextElementSibling.dataset.id), 'edit');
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
    await page.waitForFunction((p) => document.getElementById(`${p}Status`).textContent === '生成完成', prefix, { timeout: LIMITS.job });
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
    await page.waitForFunction(() => document.querySelector('.gen-stage-overlay').hidden);
    assert.equal(await page.$eval(`#${prefix}ProgressFill`, (f) => f.style.width), '100%');
    await wb.screenshot(page, `tool-pages-${kind}`);
  }
  assert.deepEqual(problems.filter((p) => !p.includes('/preview')), []);
});

const slotFile = (page, id) => page.evaluate((i) => {
  const t = window.QuorvelToolPages.img2img;
  const f = t.files[i];
  return f ? f.name : null;
}, id);

// A file put on the page as a paste or a drop would carry it.
async function dispatchWithFile(page, type, selector, name, extra = {}) {
  await page.evaluate(async ([kind, sel, fileName, data]) => {
    const canvas = document.createElement('canvas');
    canvas.width = 64; canvas.height = 48;
    canvas.getContext('2d').fillRect(0, 0, 64, 48);
    const blob = await new Promise((r) => canvas.toBlob(r, 'image/png'));
    const dt = new DataTransfer();
    if (fileName) dt.items.add(new File([blob], fileName, { type: 'image/png' }));
    for (const [k, v] of Object.entries(data)) dt.setData(k, v);
    const target = sel ? document.querySelector(sel) : document.body;
    const event = kind === 'paste'
      ? new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true })
      : new DragEvent(kind, { dataTransfer: dt, bubbles: true, cancelable: true });
    target.dispatchEvent(event);
  }, [type, selector, name, extra]);
}

test('slots: the pixel cap per page, paste into the first empty slot, a bad dragged name, removal undo and its invalidation', async () => {
  const { page } = await open();
  const big = { name: 'big.png', mimeType: 'image/png', buffer: flatLargePng({ width: 5000, height: 5000 }) };
  // 25 MP: refused on image-to-image, accepted on upscale where the shrink box asks for less.
  await page.click('#nav [data-page="img2img"]');
  await page.setInputFiles('#img2imgPerson', big);
  await page.waitForFunction(() => window.__toasts.length > 0);
  assert.deepEqual(await toasts(page), ['图片超过 2000 万像素，请缩小后再上传']);
  assert.equal(await slotFile(page, 'outfitPerson'), null);
  await page.click('#nav [data-page="upscale"]');
  await page.setInputFiles('#upscaleToolPerson', big);
  await page.waitForSelector('#upscaleToolShrink:not([hidden])');
  assert.equal(await page.textContent('#upscaleToolShrink .outfit-shrink-hint'), '图片太大，请先缩小再处理：');
  assert.equal(await page.getAttribute('#upscaleToolShrink', 'class'), 'outfit-shrink is-warning');
  assert.deepEqual(await page.$$eval('#upscaleToolShrink button', (b) => b.map((x) => x.textContent)),
    ['缩至 768px', '缩至 1024px', '缩至 1280px', '缩至 1536px', '缩小 50% (2500px)']);
  await wb.screenshot(page, 'tool-pages-shrink-box');
  // The run is refused until the source is shrunk; then the box offers the original size back.
  await clearToasts(page);
  await page.click('#upscaleToolGenerate');
  await page.waitForFunction(() => window.__toasts.includes('原图太大，请先点右侧按钮缩小再生成'));
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '缩至 768px');
  await page.click('#upscaleToolShrink button:has-text("缩至 1536px")');
  await page.waitForFunction(() => window.__toasts.includes('已将原图等比缩小至 1536 × 1536 px'));
  assert.deepEqual(await page.evaluate(() => [window.QuorvelToolPages.upscale.files.outfitPerson.name, window.QuorvelToolPages.upscale.currentPersonDims.width]), ['big_1536x1536.png', 1536]);
  assert.equal(await page.textContent('#upscaleToolShrink button.active'), '缩至 1536px');
  assert.equal(await page.textContent('#upscaleToolShrink button:last-child'), '原尺寸 (5000×5000)');
  await wb.screenshot(page, 'tool-pages-shrink-box-shrunk');

  // Paste with slots 1 and 2 filled, nothing hovered or focused: slot 3.
  await page.click('#nav [data-page="img2img"]');
  await page.setInputFiles('#img2imgPerson', png(300, 400, [30, 90, 160]));
  await page.setInputFiles('#img2imgHair', png(200, 200, [200, 90, 60]));
  await page.waitForFunction(() => Boolean(window.QuorvelToolPages.img2img.files.outfitHair));
  await page.mouse.move(5, 5);
  await dispatchWithFile(page, 'paste', null, '粘贴.png');
  await page.waitForFunction(() => Boolean(window.QuorvelToolPages.img2img.files.outfitPose));
  assert.equal(await slotFile(page, 'outfitPose'), '粘贴.png');
  assert.equal(await page.textContent('.outfit-page[data-kind="img2img"] .outfit-reference-count'), '已添加 2 / 2');

  // A dragged thumbnail whose name is not an output name does nothing (no read, no change).
  const reads = [];
  page.on('request', (r) => { if (r.url().includes('/api/image?')) reads.push(r.url()); });
  for (const name of ['evil.png', 'Quorvel_x.png.exe', '../Quorvel_a.png']) {
    await dispatchWithFile(page, 'drop', '.outfit-page[data-kind="img2img"] [data-slot="outfitHair"]', null, { 'application/x-zentiro-image': name });
  }
  assert.deepEqual(reads, []);
  assert.equal(await slotFile(page, 'outfitHair'), '图 200x200.png');

  // Remove reference 2, undo: the same file; redo removes it again.
  await clearToasts(page);
  await page.click('.outfit-page[data-kind="img2img"] [data-slot="outfitHair"] .outfit-upload-remove');
  assert.equal(await slotFile(page, 'outfitHair'), null);
  await page.mouse.click(500, 400);
  await page.keyboard.press('Control+z');
  assert.equal(await slotFile(page, 'outfitHair'), '图 200x200.png');
  await page.keyboard.press('Control+Shift+z');
  assert.equal(await slotFile(page, 'outfitHair'), null);
  // Replacing the slot in between makes the undo entry invalid.
  await page.setInputFiles('#img2imgHair', png(180, 180, [20, 200, 60]));
  await page.waitForFunction(() => window.QuorvelToolPages.img2img.files.outfitHair?.name === '图 180x180.png');
  await page.mouse.click(500, 400);
  await page.keyboard.press('Control+z');
  assert.equal(await slotFile(page, 'outfitHair'), '图 180x180.png');

  // While a create job runs on the canvas, an image sent to image-to-image is accepted; while
  // an image-to-image job runs, it is refused.
  await clearToasts(page);
  const sent = await page.evaluate(async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 40;
    canvas.height = 30;
    canvas.getContext('2d').fillRect(0, 0, 40, 30);
    const blob = await new Promise((r) => canvas.toBlob(r, 'image/png'));
    const file = new File([blob], 'sent.png', { type: 'image/png' });
    const t = window.QuorvelToolPages.img2img;
    running = true; mainGenerationBusy = true; generationMode = 'create';
    try {
      const during = await window.quorvelImageTools.img2img.receive(file, { allowWhileCreateRunning: true });
      const plain = await window.quorvelImageTools.img2img.receive(file, {});
      t.busy = true;
      const own = await window.quorvelImageTools.img2img.receive(file, { allowWhileCreateRunning: true });
      return [during, plain, own, t.files.outfitPerson.name];
    } finally {
      t.busy = false; running = false; mainGenerationBusy = false; generationMode = null;
    }
  });
  assert.deepEqual(sent, [true, false, false, 'sent.png']);
  assert.deepEqual(await toasts(page), ['请等待当前任务完成后再更换图片', '请等待当前任务完成后再更换图片']);
});

test('a failed reuse leaves the inputs and settings untouched and names the slot', async () => {
  const { page, problems } = await open();
  await page.click('#nav [data-page="upscale"]');
  await page.setInputFiles('#upscaleToolPerson', png(320, 400, [60, 120, 220]));
  await page.waitForFunction(() => Boolean(window.QuorvelToolPages.upscale.files.outfitPerson));
  await page.click('.outfit-page[data-kind="upscale"] [data-choice="scale"] [data-value="4"]');
  await clearToasts(page);
  const reuse = page.evaluate(() => window.quorvelImageTools.upscale.reuse({
    kind: 'upscale', source_url: '/api/image?filename=Quorvel_gone_00001_.png&subfolder=&type=output', tool_settings: { upscale_scale: 2, upscale_mode: 'seedvr2' },
  }));
  await page.waitForSelector('#pasteReplaceDialog[open]');
  assert.equal(await page.textContent('#pasteReplaceTitle'), '复用这次设置？');
  await page.click('#confirmPasteReplace');
  assert.equal(await reuse, false);
  assert.deepEqual(await toasts(page), ['无法恢复原图，请重新上传']);
  assert.deepEqual(await page.evaluate(() => {
    const t = window.QuorvelToolPages.upscale;
    return [t.files.outfitPerson.name, t.settings.upscale_scale, t.settings.upscale_mode, document.getElementById('upscaleToolGenerate').disabled];
  }), ['图 320x400.png', 4, 'realism', false]);
  assert.deepEqual(problems.filter((p) => !p.includes('Quorvel_gone') && !p.includes('404 (Not Found)')), []);
});

test('the mention editor: typed tokens become pills, the @ picker, IME composition and markup as text', async () => {
  const { page } = await open();
  await page.click('#nav [data-page="img2img"]');
  const editor = '.outfit-page[data-kind="img2img"] .mention-editor';
  const value = () => page.$eval('#img2imgExtraPrompt', (b) => b.value);
  // No reference yet: "@" types nothing.
  await page.click(editor);
  await page.keyboard.type('@');
  assert.equal(await value(), '');
  assert.ok((await toasts(page)).includes('请先上传参考图'));
  await page.setInputFiles('#img2imgPerson', png(300, 400, [30, 90, 160]));
  await page.setInputFiles('#img2imgHair', { name: '<b>衣服</b>.png', mimeType: 'image/png', buffer: gradientPng({ width: 200, height: 200, rgb: [200, 90, 60] }) });
  await page.waitForFunction(() => Boolean(window.QuorvelToolPages.img2img.files.outfitHair));
  await page.click(editor);
  await page.keyboard.type('让');
  await page.keyboard.type('@');
  await page.waitForSelector('#img2imgExtraPromptMentions:not([hidden])');
  assert.deepEqual(await page.$$eval('#img2imgExtraPromptMentions .mention-option', (o) => o.map((x) => [x.textContent, x.getAttribute('aria-selected')])),
    [['参考图 1图片1', 'true'], ['参考图 2图片2', 'false']]);
  await wb.screenshot(page, 'tool-pages-mention-picker');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.equal(await value(), '让图片2');
  // Typed as text, a token turns into a pill at once; 图片12 and 图片4 stay text.
  await page.keyboard.type('的光落到图片1上，图片12和图片4');
  assert.equal(await value(), '让图片2的光落到图片1上，图片12和图片4');
  assert.deepEqual(await page.$$eval(`${editor} .mention-pill`, (p) => p.map((x) => x.dataset.mentionSlot)), ['2', '1']);
  // Composition: nothing is written until it ends.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Input.imeSetComposition', { text: 'zhong', selectionStart: 5, selectionEnd: 5 });
  assert.equal(await value(), '让图片2的光落到图片1上，图片12和图片4');
  await cdp.send('Input.insertText', { text: '中' });
  await page.waitForFunction(() => document.getElementById('img2imgExtraPrompt').value.endsWith('中'));
  assert.equal(await value(), '让图片2的光落到图片1上，图片12和图片4中');
  // Enter at the end starts a visible new line; a pasted CR LF gives two lines with one pill each.
  await page.keyboard.press('Enter');
  await page.evaluate((sel) => {
    const dt = new DataTransfer();
    dt.setData('text/plain', '图片1\r\n图片3');
    document.querySelector(sel).dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, editor);
  assert.equal(await value(), '让图片2的光落到图片1上，图片12和图片4中\n图片1\n图片3');
  assert.equal(await page.$eval(`${editor} .mention-pill[data-mention-slot="3"]`, (p) => p.classList.contains('is-missing')), true);
  // Setting the value from code rebuilds the editor; the file name in the picker is text.
  await page.evaluate(() => { document.getElementById('img2imgExtraPrompt').value = '让图片2的光落到图片1上'; });
  assert.equal(await page.$$eval(`${editor} .mention-pill`, (p) => p.length), 2);
  assert.equal(await page.$$eval('#img2imgExtraPromptMentions b', (b) => b.length), 0);
  await page.evaluate(() => { document.getElementById('img2imgExtraPrompt').value = `${'字'.repeat(997)}`; });
  await page.click(editor);
  await page.keyboard.press('Control+End');
  await page.keyboard.type('@');
  await page.keyboard.press('Enter');
  assert.equal(await value(), `${'字'.repeat(997)}图片1`);
  await page.keyboard.type('@');
  await page.keyboard.press('Enter');
  assert.equal((await value()).length, 1000);
  assert.ok((await toasts(page)).includes('画面描述已接近字数上限'));
  await wb.screenshot(page, 'tool-pages-mention');

  // A 1 MB paste keeps the box's first 1,000 characters, its tokens as pills.
  await page.evaluate(() => { document.getElementById('img2imgExtraPrompt').value = ''; });
  await page.evaluate((sel) => {
    const dt = new DataTransfer();
    dt.setData('text/plain', '图片1\r\n'.repeat(200000));
    document.querySelector(sel).dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, editor);
  assert.equal(await value(), `${'图片1\n'.repeat(249)}图片1`);
  assert.equal(await page.$$eval(`${editor} .mention-pill`, (p) => p.length), 250);

  // The editor scrolling keeps the picker open; the panel scrolling closes it.
  await page.evaluate(() => { document.getElementById('img2imgExtraPrompt').value = '行\n'.repeat(40); });
  await page.click(editor);
  await page.keyboard.press('Control+End');
  await page.keyboard.type('@');
  await page.waitForSelector('#img2imgExtraPromptMentions:not([hidden])');
  const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.$eval(editor, (e) => { e.scrollTop = 0; });
  await settle();
  assert.equal(await page.isHidden('#img2imgExtraPromptMentions'), false);
  await page.$eval('#img2imgInputs', (panel) => { panel.scrollTop = 0; panel.scrollTop = 60; });
  await page.waitForSelector('#img2imgExtraPromptMentions', { state: 'hidden' });
});

// Five upscale results (the fifth without a source), their pictures served by the test.
const FIVE = [1, 2, 3, 4, 5].map((n) => ({
  filename: `Quorvel_upscale_0000${n}_.png`,
  url: `/api/image?filename=Quorvel_upscale_0000${n}_.png&subfolder=&type=output`,
  kind: 'upscale',
  duration_seconds: 3 + n,
  tool_settings: { upscale_scale: 2, upscale_mode: 'realism' },
  source_url: n === 5 ? null : `/api/image?filename=Quorvel_src_${n}.png&subfolder=&type=output`,
}));

async function servePictures(page) {
  const colours = { 1: [200, 60, 60], 2: [60, 200, 60], 3: [60, 60, 200], 4: [200, 200, 60], 5: [60, 200, 200] };
  await page.route(`${wb.base}/api/{image,thumbnail}?*`, (route) => {
    const name = new URL(route.request().url()).searchParams.get('filename') || '';
    const n = /(\d)(?:_)?\.png$/.exec(name)?.[1] || '1';
    const source = name.includes('_src_');
    return route.fulfill({ contentType: 'image/png', body: gradientPng({ width: source ? 300 : 600, height: source ? 200 : 400, rgb: source ? [90, 90, 90] : colours[n] }) });
  });
}

test('Ctrl+V with the focus in a text box or on a slider: a picture goes into the picture slot, text into the box', async () => {
  const { page, problems } = await open();
  // page, the field clicked before pasting, the text box behind it (null: a slider, which takes no text)
  const cases = [
    ['img2img', '.outfit-page[data-kind="img2img"] .mention-editor', '#img2imgExtraPrompt'],
    ['retouch', '#retouchPrompt', '#retouchPrompt'],
    ['outfit', '#outfitExtraPrompt', '#outfitExtraPrompt'],
    ['head_swap', '#headSwapExtraPrompt', '#headSwapExtraPrompt'],
    ['restore', '#restoreStrength', null],
    ['reverse', '#reverseResult', '#reverseResult'],
  ];
  // The width of the picture the page now holds (null while it holds none).
  const pictureWidth = (kind) => page.evaluate((k) => {
    if (k === 'reverse') return rv.file ? rv.width : null; // eslint-disable-line no-undef
    const t = window.QuorvelToolPages[k];
    return t.files.outfitPerson ? t.currentPersonDims.width : null;
  }, kind);
  for (const [kind, field, box] of cases) {
    await page.click(`#nav [data-page="${kind}"]`);
    await page.click(field);
    const text = () => (box ? page.$eval(box, (b) => b.value) : null);
    if (box) {
      await copyText(page, '图片1 放在木桌上');
      await page.keyboard.press('Control+V');
      assert.equal(await text(), '图片1 放在木桌上', `${kind}: text pastes as text`);
      // A copy that carries text beside a rendering of it (as from an office program) is text here.
      await copyPicture(page, { width: 150, height: 90, text: '，柔和窗光' });
      await page.keyboard.press('Control+V');
      assert.equal(await text(), '图片1 放在木桌上，柔和窗光', kind);
      assert.equal(await pictureWidth(kind), null, `${kind}: text with a picture beside it stays text`);
    }
    await copyPicture(page, { width: 120, height: 90, colour: '#c84' });
    assert.equal(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), field), true, `${kind}: the focus is in the field`);
    await page.keyboard.press('Control+V');
    await waitFor(`${kind}: the pasted picture in its slot`, async () => (await pictureWidth(kind)) === 120);
    // Nothing went to a second slot: the copy that carried text was not taken as a picture.
    assert.deepEqual(await page.evaluate((k) => Object.keys(window.QuorvelToolPages[k]?.files || {}).filter((id) => window.QuorvelToolPages[k].files[id]), kind),
      kind === 'reverse' ? [] : ['outfitPerson'], kind);
    if (box) assert.equal(await text(), '图片1 放在木桌上，柔和窗光', `${kind}: the box keeps its text`);
    // (A pill's thumbnail is the only picture the editor draws.)
    assert.equal(await page.$$eval(`${field} img`, (images) => images.filter((i) => !i.closest('.mention-pill')).length), 0, `${kind}: no picture inside the text`);
    // The picture shows where a user looks for it: in the viewer, and on the slot's card where the page has cards.
    const shows = ['img2img', 'outfit', 'head_swap'].includes(kind)
      ? `.outfit-page[data-kind="${kind}"] [data-slot="outfitPerson"] .outfit-upload-preview`
      : `section[data-kind="${kind}"] :is(#${kind}Result, #reverseImage)`;
    assert.equal(await page.isVisible(shows), true, `${kind}: the picture is shown`);
    await wb.screenshot(page, `tool-pages-paste-into-text-${kind}`);
  }
  assert.equal(await page.isDisabled('#img2imgGenerate'), false, 'image-to-image can generate with its pasted reference');
  assert.equal(await page.isDisabled('#retouchGenerate'), false);
  assert.deepEqual(problems, []);
});

test('the mention editor after a pill: a click beside, below or on a pill types where the user clicked', async () => {
  const { page } = await open();
  await page.click('#nav [data-page="img2img"]');
  const editor = '.outfit-page[data-kind="img2img"] .mention-editor';
  const value = () => page.$eval('#img2imgExtraPrompt', (b) => b.value);
  await page.setInputFiles('#img2imgPerson', png(300, 400, [30, 90, 160]));
  await page.setInputFiles('#img2imgHair', png(200, 200, [200, 90, 60]));
  await page.waitForFunction(() => Boolean(window.QuorvelToolPages.img2img.files.outfitHair));
  await page.click(editor);
  await page.keyboard.type('把背景换成图片2');
  assert.equal(await value(), '把背景换成图片2');
  const box = async (selector) => page.$eval(selector, (e) => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height }; });
  const pill = `${editor} .mention-pill`;
  // Each time the focus leaves the box first (a click on the panel's heading), as a user
  // coming back to the description does.
  const away = () => page.click('.outfit-page[data-kind="img2img"] .outfit-title');
  const clicks = [
    // where, then what the typed text gives
    ['the empty area under the text', async (e) => [e.x + e.width / 2, e.y + e.height - 12], '把背景换成图片2，加一只猫'],
    ['the end of the line', async (e) => [e.x + e.width - 14, (await box(pill)).y + 10], '把背景换成图片2，加一只猫，加一只猫'],
    ['the right half of the pill', async () => { const p = await box(pill); return [p.x + p.width - 6, p.y + p.height / 2]; }, '把背景换成图片2，加一只猫，加一只猫，加一只猫'],
    ['the left half of the pill', async () => { const p = await box(pill); return [p.x + 4, p.y + p.height / 2]; }, '把背景换成，加一只猫图片2，加一只猫，加一只猫，加一只猫'],
  ];
  for (const [where, point, expected] of clicks) {
    await away();
    assert.notEqual(await page.evaluate(() => document.activeElement?.className), 'mention-editor', where);
    const [x, y] = await point(await box(editor));
    await page.mouse.click(x, y);
    await page.keyboard.type('，加一只猫');
    assert.equal(await value(), expected, where);
    assert.deepEqual(await page.$$eval(pill, (p) => p.map((x) => x.textContent)), ['图片2'], where);
  }
  await wb.screenshot(page, 'tool-pages-mention-after-pill');
  // End reaches the end of the line past a trailing pill; one Backspace after it takes the pill.
  await page.evaluate(() => { document.getElementById('img2imgExtraPrompt').value = '换成图片1'; });
  await away();
  const p = await box(pill);
  await page.mouse.click(p.x + 4, p.y + p.height / 2);
  await page.keyboard.press('End');
  await page.keyboard.type('吧');
  assert.equal(await value(), '换成图片1吧');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Backspace');
  assert.equal(await value(), '换成');
  await page.keyboard.type('图片2');
  await page.keyboard.press('Backspace');
  assert.equal(await value(), '换成');
  // Select all stays inside the box.
  await page.keyboard.type('图片1');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('新的描述');
  assert.equal(await value(), '新的描述');
});

test('the viewer and strip: compare only with a source, zoom steps, deleting the selected second of five, viewed memory after a reload', async () => {
  const { page } = await open({ history: FIVE });
  await servePictures(page);
  await page.click('#nav [data-page="upscale"]');
  await page.waitForFunction(() => document.querySelectorAll('#upscaleToolHistory .result-thumb').length === 5);
  const selected = () => page.evaluate(() => window.QuorvelToolPages.upscale.selected);
  // Without source_url: the single view only.
  await page.click('#upscaleToolHistory [data-filename="Quorvel_upscale_00005_.png"]');
  await page.waitForFunction(() => window.QuorvelToolPages.upscale.selected === 'Quorvel_upscale_00005_.png');
  assert.equal(await page.isHidden('#upscaleToolCompareMode'), true);
  // With it: compare, the split labels, then side by side.
  await page.click('#upscaleToolHistory [data-filename="Quorvel_upscale_00001_.png"]');
  await page.waitForFunction(() => window.QuorvelToolPages.upscale.selected === 'Quorvel_upscale_00001_.png');
  assert.equal(await page.isHidden('#upscaleToolCompareMode'), false);
  await page.evaluate(() => document.querySelector('#upscaleToolCompareMode [data-view="compare"]').click());
  await page.waitForSelector('#upscaleToolCompare:not([hidden])');
  assert.equal(await page.$eval('#upscaleToolCompareHandle', (h) => h.getAttribute('aria-valuenow')), '50');
  await page.focus('#upscaleToolCompareHandle');
  await page.keyboard.press('Shift+ArrowLeft');
  assert.equal(await page.$eval('#upscaleToolCompareHandle', (h) => h.getAttribute('aria-valuenow')), '40');
  await wb.screenshot(page, 'tool-pages-viewer-compare');
  await page.evaluate(() => document.querySelector('#upscaleToolCompareMode [data-view="single"]').click());

  // Ctrl+plus eight times from fit: 300 %; Ctrl+0 fits again.
  await page.mouse.click(300, 400);
  const frame = () => page.$eval('#upscaleToolResultFrame', (f) => f.getBoundingClientRect().width);
  const fitWidth = await frame();
  for (let i = 0; i < 8; i += 1) await page.keyboard.press('Control+Equal');
  assert.equal(await page.$eval('.outfit-page[data-kind="upscale"]', (s) => s.dataset.zoom), '3');
  assert.equal(await page.textContent('#upscaleToolZoomMenu > summary'), '300%');
  assert.ok(Math.abs((await frame()) - fitWidth * 3) <= 2, `${await frame()} vs ${fitWidth}`);
  await page.keyboard.press('Control+1');
  assert.equal(Math.round(await frame()), 600, 'actual pixels');
  assert.equal(await page.textContent('#upscaleToolZoomMenu > summary'), '100%');
  await page.keyboard.press('Control+0');
  assert.equal(await page.textContent('#upscaleToolZoomMenu > summary'), '适应画布');
  assert.ok(Math.abs((await frame()) - fitWidth) <= 1);

  // Deleting the selected second of five shows the one that moves into its place.
  await page.click('#upscaleToolHistory [data-filename="Quorvel_upscale_00002_.png"]');
  await page.waitForFunction(() => window.QuorvelToolPages.upscale.selected === 'Quorvel_upscale_00002_.png');
  await page.evaluate(() => document.dispatchEvent(new CustomEvent('quorvel:image-deleted', { detail: { filenames: ['Quorvel_upscale_00002_.png'] } })));
  await page.waitForFunction(() => window.QuorvelToolPages.upscale.selected === 'Quorvel_upscale_00003_.png');
  assert.equal(await page.$$eval('#upscaleToolHistory .result-thumb', (t) => t.length), 4);

  // The result last viewed in this tab comes back after a reload (the page reopens itself).
  await page.click('#upscaleToolHistory [data-filename="Quorvel_upscale_00004_.png"]');
  await page.waitForFunction(() => window.QuorvelToolPages.upscale.selected === 'Quorvel_upscale_00004_.png');
  await page.reload();
  await page.waitForFunction(() => window.QuorvelToolPages?.upscale?.selected === 'Quorvel_upscale_00004_.png');
  assert.equal(await page.isHidden('.outfit-page[data-kind="upscale"]'), false);
  assert.equal(await selected(), 'Quorvel_upscale_00004_.png');
  await wb.screenshot(page, 'tool-pages-viewer-memory');
});

test('the viewer: Space plus drag pans over the compare layer, a hovered thumbnail is previewed, results swap under a fading snapshot', async () => {
  const broken = { ...FIVE[0], filename: 'Quorvel_upscale_00009_.png', url: '/api/image?filename=Quorvel_upscale_00009_.png&subfolder=&type=output' };
  const { page } = await open({ history: [...FIVE, broken] });
  await servePictures(page);
  await page.route(`${wb.base}/api/image?filename=Quorvel_upscale_00009_.png*`, (route) => route.fulfill({ status: 404, json: { error: '图片不存在' } }));
  await page.click('#nav [data-page="upscale"]');
  await page.waitForFunction(() => document.querySelectorAll('#upscaleToolHistory .result-thumb').length === 6);
  await page.evaluate(() => {
    window.__layers = 0;
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) if (n.classList?.contains('image-transition-layer')) window.__layers += 1;
    }).observe(document.getElementById('upscaleToolViewer'), { childList: true });
  });
  await page.click('#upscaleToolHistory [data-filename="Quorvel_upscale_00005_.png"]');
  await page.waitForFunction(() => window.QuorvelToolPages.upscale.selected === 'Quorvel_upscale_00005_.png');
  // A shown result swapped for another goes under a snapshot of the old one that fades out.
  await page.click('#upscaleToolHistory [data-filename="Quorvel_upscale_00001_.png"]');
  await page.waitForFunction(() => window.QuorvelToolPages.upscale.selected === 'Quorvel_upscale_00001_.png');
  assert.ok(await page.evaluate(() => window.__layers) >= 1, 'a transition layer covered the swap');
  await page.waitForFunction(() => !document.querySelector('#upscaleToolViewer .image-transition-layer'));
  assert.equal(await page.evaluate(() => window.QuorvelToolPages.upscale.transition.pendingKey), null);
  // A result whose picture cannot be read keeps the one shown.
  await clearToasts(page);
  await page.click('#upscaleToolHistory [data-filename="Quorvel_upscale_00009_.png"]');
  await page.waitForFunction(() => window.__toasts.includes('图片加载失败，请重试'));
  assert.equal(await page.evaluate(() => window.QuorvelToolPages.upscale.selected), 'Quorvel_upscale_00001_.png');
  assert.match(await page.$eval('#upscaleToolResult', (i) => i.src), /Quorvel_upscale_00001_/);

  // Space plus drag pans the image, over the compare layer too; without Space a drag there
  // moves the split.
  const viewer = await page.$eval('#upscaleToolViewer', (v) => { const r = v.getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; });
  await page.mouse.click(viewer.x + 6, viewer.y + 6);
  await page.evaluate(() => document.querySelector('#upscaleToolCompareMode [data-view="compare"]').click());
  await page.waitForSelector('#upscaleToolCompare:not([hidden])');
  const frameBox = () => page.$eval('#upscaleToolResultFrame', (f) => { const r = f.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; });
  const split = () => page.$eval('#upscaleToolCompareHandle', (h) => h.getAttribute('aria-valuenow'));
  const start = await frameBox();
  await page.mouse.move(start.x + 40, start.y);
  await page.keyboard.down('Space');
  assert.equal(await page.$eval('#upscaleToolViewer', (v) => v.classList.contains('hand-ready')), true);
  assert.equal(await page.$eval('#upscaleToolCompare', (c) => getComputedStyle(c).cursor), 'grab');
  await page.mouse.down();
  await page.mouse.move(start.x + 100, start.y + 30, { steps: 4 });
  assert.equal(await page.$eval('#upscaleToolViewer', (v) => v.classList.contains('hand-dragging')), true);
  await wb.screenshot(page, 'tool-pages-viewer-space-pan');
  await page.mouse.up();
  await page.keyboard.up('Space');
  const moved = await frameBox();
  assert.ok(Math.abs(moved.x - start.x - 60) <= 1 && Math.abs(moved.y - start.y - 30) <= 1, JSON.stringify({ start, moved }));
  assert.equal(await split(), '50');
  assert.equal(await page.$eval('#upscaleToolViewer', (v) => v.classList.contains('hand-ready') || v.classList.contains('hand-dragging')), false);
  await page.mouse.move(moved.x, moved.y);
  await page.mouse.down();
  await page.mouse.move(moved.x + 50, moved.y, { steps: 3 });
  await page.mouse.up();
  assert.notEqual(await split(), '50');
  const after = await frameBox();
  assert.ok(Math.abs(after.x - moved.x) <= 1 && Math.abs(after.y - moved.y) <= 1, 'a plain drag on the compare layer does not pan');
  await page.evaluate(() => document.querySelector('#upscaleToolCompareMode [data-view="single"]').click());

  // Hovering a thumbnail shows its larger preview above the strip, inside the canvas.
  const thumb = '#upscaleToolHistory [data-filename="Quorvel_upscale_00003_.png"]';
  await page.hover(thumb);
  await page.waitForSelector('#thumbnailPreview.visible:not([hidden])');
  const preview = await page.$eval('#thumbnailPreview', (p) => { const r = p.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, right: r.right }; });
  const thumbBox = await page.$eval(thumb, (t) => { const r = t.getBoundingClientRect(); return { top: r.top }; });
  const canvas = await page.$eval('.outfit-page[data-kind="upscale"] .outfit-canvas', (c) => { const r = c.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top }; });
  assert.ok(preview.bottom <= thumbBox.top, 'above the thumbnail');
  assert.ok(preview.left >= canvas.left && preview.right <= canvas.right && preview.top >= canvas.top, 'inside the canvas');
  assert.equal(await page.$eval('#thumbnailPreviewImage', (i) => i.src), await page.$eval(`${thumb} img`, (i) => i.currentSrc));
  await wb.screenshot(page, 'tool-pages-thumbnail-preview');
  await page.mouse.move(viewer.x + 6, viewer.y + 6);
  await page.waitForFunction(() => !document.querySelector('#thumbnailPreview.visible') || document.getElementById('thumbnailPreview').hidden);
});

test('a reload mid-job re-attaches, stop ends a job, and retouch queues behind another job', async (t) => {
  const { page, problems } = await open();
  t.after(clearEngine);
  t.after(() => wb.backend.script({ steps: null }));
  await wb.backend.script({ step_delay: 0.25, steps: 12 });
  await page.click('#nav [data-page="upscale"]');
  await page.setInputFiles('#upscaleToolPerson', png(320, 400, [60, 120, 220]));
  await page.waitForFunction(() => !document.getElementById('upscaleToolGenerate').disabled);
  await page.click('#upscaleToolGenerate');
  await page.waitForFunction(() => Boolean(window.QuorvelToolPages.upscale.toolJob));
  const jobId = await page.evaluate(() => window.QuorvelToolPages.upscale.toolJob);
  await page.reload();
  await page.waitForFunction((id) => window.QuorvelToolPages?.upscale?.toolJob === id, jobId);
  assert.equal(await page.isHidden('.outfit-page[data-kind="upscale"]'), false);
  assert.equal(await page.evaluate(() => window.QuorvelToolPages.upscale.files.outfitPerson?.type), 'image/png');
  await page.waitForFunction(() => document.getElementById('upscaleToolStatus').textContent === '生成完成', null, { timeout: LIMITS.job });
  assert.ok((await page.$$eval('#upscaleToolHistory .result-thumb', (b) => b.map((x) => x.dataset.filename)))[0].startsWith('Quorvel_upscale_'));

  // A long job; retouch queues behind it; stopping the job lets the queued run start.
  await wb.backend.script({ step_delay: 0.3, steps: 60 });
  await page.click('#upscaleToolGenerate');
  await page.waitForFunction(() => Boolean(window.QuorvelToolPages.upscale.toolJob));
  await page.click('#nav [data-page="retouch"]');
  await page.setInputFiles('#retouchPerson', png(320, 400, [200, 120, 60]));
  await page.fill('#retouchPrompt', '提亮肤色');
  await page.waitForFunction(() => document.getElementById('retouchGenerate').classList.contains('is-queueable'));
  assert.equal(await page.getAttribute('#retouchGenerate', 'data-ui-tip'), '当前有任务运行，点击将本次图片与参数加入排队');
  await clearToasts(page);
  await page.click('#retouchGenerate');
  await page.waitForFunction(() => window.__toasts.some((x) => x.startsWith('已加入队列')));
  await page.waitForSelector('.outfit-page[data-kind="retouch"] .gen-queue-bar:not([hidden])');
  assert.match(await page.textContent('.outfit-page[data-kind="retouch"] .gen-queue-bar'), /万物精修 · 提亮肤色/);
  await wb.screenshot(page, 'tool-pages-retouch-queued');
  await page.click('#nav [data-page="upscale"]');
  await page.waitForFunction(() => !document.getElementById('upscaleToolStop').disabled);
  await page.click('#upscaleToolStop');
  await page.waitForFunction(() => document.getElementById('upscaleToolStatus').textContent === '已停止');
  assert.ok((await toasts(page)).includes('已停止生成'));
  await page.click('#nav [data-page="retouch"]');
  await page.waitForFunction(() => document.getElementById('retouchStatus').textContent === '生成完成', null, { timeout: LIMITS.job });
  const bodies = await page.evaluate(() => window.__bodies.filter((b) => b.url === '/api/retouch').map((b) => b.body.prompt));
  assert.deepEqual(bodies, ['提亮肤色']);
  assert.deepEqual(problems.filter((p) => !p.includes('/preview') && !p.includes('net::ERR_ABORTED')), []);
});

// Whether each shared slider's fill ends where its value is (the fill follows the thumb).
const fillsMatch = (page, selector) => page.$$eval(selector, (inputs) => inputs.map((input) => {
  const min = Number(input.min || 0);
  const max = Number(input.max || 100);
  const percent = Math.min(100, Math.max(0, ((Number(input.value) - min) / (max - min)) * 100));
  const fill = input.closest('.slider-track')?.style.getPropertyValue('--slider-fill-width') || '';
  return fill.startsWith(`calc(${Number(percent.toFixed(4))}% `) ? true : `${input.id} at ${input.value}: ${fill}`;
}));

test('reference roles: a pick in the menu is saved and sent; settings applied from code show in the menus, cards and slider', async (t) => {
  const { page } = await open();
  t.after(clearEngine);
  await page.evaluate(() => localStorage.setItem('quorvel.tool.settings.img2img.v2', JSON.stringify({
    reference_roles: { hair: 'scene', pose: 'lineart' }, megapixels: 4, aspect_ratio: '16:9',
  })));
  await page.reload();
  await page.waitForFunction(() => !document.documentElement.classList.contains('booting'));
  await page.click('#nav [data-page="img2img"]');
  const label = (key) => page.textContent(`#img2imgRole${key}Trigger .tool-select-label`);
  const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem('quorvel.tool.settings.img2img.v2')).reference_roles);
  const activeRatio = () => page.$eval('.outfit-page[data-kind="img2img"] .ratio.active', (c) => c.dataset.ratio);
  // A stored record: each menu names the role the page holds; the slider and cards agree.
  assert.deepEqual([await label('hair'), await label('pose')], ['场景风格', '线稿参考']);
  assert.deepEqual(await fillsMatch(page, '#img2imgMegapixels'), [true]);
  assert.equal(await activeRatio(), '16:9');
  // A pick with the pointer is a settings change: stored, and still there after a reload.
  await page.click('.outfit-page[data-kind="img2img"] .outfit-references > summary');
  await page.click('#img2imgRolehairTrigger');
  await page.click('#img2imgRolehairOptions button[data-value="pose"]');
  assert.equal(await label('hair'), '人物姿势');
  assert.deepEqual(await stored(), { hair: 'pose', pose: 'lineart' });
  await page.reload();
  await page.waitForFunction(() => !document.documentElement.classList.contains('booting'));
  await page.click('#nav [data-page="img2img"]');
  assert.deepEqual([await label('hair'), await page.$eval('#img2imgRolehair', (s) => s.value)], ['人物姿势', 'pose']);
  // 恢复默认参数 brings every control back, in sight too.
  await page.click('#img2imgReset');
  assert.deepEqual([await label('hair'), await label('pose')], ['内容参考', '内容参考']);
  assert.deepEqual(await stored(), { hair: 'general', pose: 'general' });
  assert.deepEqual(await fillsMatch(page, '#img2imgMegapixels'), [true]);
  assert.equal(await activeRatio(), '原始比例');
  // A demonstration record sets reference 2's role; what the menu shows is what is sent.
  assert.equal(await page.evaluate(async () => {
    const make = async (colour) => {
      const canvas = document.createElement('canvas');
      canvas.width = 120;
      canvas.height = 160;
      const c = canvas.getContext('2d');
      c.fillStyle = colour;
      c.fillRect(0, 0, 120, 160);
      return new File([await new Promise((r) => canvas.toBlob(r, 'image/png'))], `${colour.slice(1)}.png`, { type: 'image/png' });
    };
    return window.quorvelImageTools.img2img.receiveDemo({ person: await make('#357'), hair: await make('#a33'), extra_prompt: '按图片2的线稿画图片1', role2: 'lineart' });
  }), true);
  assert.equal(await label('hair'), '线稿参考');
  await wb.screenshot(page, 'tool-pages-reference-roles');
  await page.click('#img2imgGenerate');
  await page.waitForFunction(() => window.__bodies.some((b) => b.url === '/api/img2img'));
  const body = await page.evaluate(() => window.__bodies.find((b) => b.url === '/api/img2img').body);
  assert.deepEqual(body.reference_roles, { hair: 'lineart', pose: 'general' });
  await page.waitForFunction(() => document.getElementById('img2imgStatus').textContent === '生成完成', null, { timeout: LIMITS.job });
});

test('demo records fill the inputs without submitting, after asking when a slot is filled; markup stays text', async () => {
  const { page } = await open();
  const filled = await page.evaluate(async () => {
    const make = async (name, colour) => {
      const canvas = document.createElement('canvas');
      canvas.width = 120;
      canvas.height = 160;
      const c = canvas.getContext('2d');
      c.fillStyle = colour;
      c.fillRect(0, 0, 120, 160);
      const blob = await new Promise((r) => canvas.toBlob(r, 'image/png'));
      return new File([blob], name, { type: 'image/png' });
    };
    const outfit = await window.quorvelImageTools.outfit.receiveDemo({
      person: await make('person.png', '#357'), clothing: await make('shirt.png', '#a33'), extra_prompt: '只换上衣', prompt: '不用',
    });
    const img2img = await window.quorvelImageTools.img2img.receiveDemo({
      person: await make('a.png', '#357'), hair: await make('b.png', '#a33'), extra_prompt: '<b>粗体</b>让图片2的光落到图片1上', role2: 'scene', ratio: '3:4',
    });
    const pages = window.QuorvelToolPages;
    return {
      outfit,
      outfitSlots: [pages.outfit.files.outfitPerson?.name, pages.outfit.files.outfitClothing?.name, document.getElementById('outfitExtraPrompt').value],
      img2img,
      img2imgState: [pages.img2img.settings.reference_roles.hair, pages.img2img.settings.aspect_ratio, document.getElementById('img2imgRolehair').value],
      editor: [document.querySelector('.outfit-page[data-kind="img2img"] .mention-editor').textContent,
        document.querySelectorAll('.outfit-page[data-kind="img2img"] .mention-editor b').length],
      posts: window.__bodies.length,
      shown: document.querySelector('.outfit-page[data-kind="img2img"]').hidden === false,
    };
  });
  assert.deepEqual(filled, {
    outfit: true,
    outfitSlots: ['person.png', 'shirt.png', '只换上衣'],
    img2img: true,
    img2imgState: ['scene', '3:4', 'scene'],
    editor: ['<b>粗体</b>让图片2的光落到图片1上', 0],
    posts: 0,
    shown: true,
  });
  assert.equal(await page.evaluate(() => window.quorvelImageTools.img2img.hasUnpersistedWork()), true);
  // A filled page asks first; cancelling keeps what is there.
  const again = page.evaluate(() => window.quorvelImageTools.outfit.receiveDemo({ extra_prompt: '换掉' }));
  await page.waitForSelector('#pasteReplaceDialog[open]');
  assert.equal(await page.textContent('#pasteReplaceTitle'), '载入教程示例？');
  await page.click('#cancelPasteReplace');
  assert.equal(await again, false);
  assert.equal(await page.$eval('#outfitExtraPrompt', (b) => b.value), '只换上衣');
});

test('layout: the two-image cards side by side on a wide window; on a narrow one the panel sits above the canvas', async () => {
  const { page } = await open();
  await page.click('#nav [data-page="outfit"]');
  const box = (s) => page.$eval(s, (el) => { const r = el.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; });
  let person = await box('.outfit-page[data-kind="outfit"] [data-slot="outfitPerson"] .outfit-upload-button');
  let clothing = await box('.outfit-page[data-kind="outfit"] [data-slot="outfitClothing"] .outfit-upload-button');
  assert.deepEqual([Math.round(person.y), Math.round(person.h)], [Math.round(clothing.y), 112]);
  assert.ok(clothing.x > person.x + person.w);
  assert.equal(Math.round((await box('.outfit-page[data-kind="outfit"] .outfit-panel')).w), 300);
  await wb.screenshot(page, 'tool-pages-outfit-empty');
  await page.setViewportSize({ width: 700, height: 800 });
  const panel = await box('.outfit-page[data-kind="outfit"] .outfit-panel');
  const viewer = await box('#outfitViewer');
  assert.ok(panel.y + panel.h <= viewer.y + 1, `${JSON.stringify(panel)} above ${JSON.stringify(viewer)}`);
  person = await box('.outfit-page[data-kind="outfit"] [data-slot="outfitPerson"] .outfit-upload-button');
  clothing = await box('.outfit-page[data-kind="outfit"] [data-slot="outfitClothing"] .outfit-upload-button');
  assert.deepEqual([Math.round(person.h), Math.round(clothing.y)], [100, Math.round(person.y)]);
  await wb.screenshot(page, 'tool-pages-outfit-narrow');
});
