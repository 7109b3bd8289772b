// Controls and pictures a user must be able to see and reach, in Chromium against the real
// backend: the start page's composer menus over the tool dock, the full-screen viewer fitting
// tall pictures between its bars, the pictures of the tool pages, the local tools and the canvas
// laid out clear of the controls floating over them, menus opening where there is room, the
// small layout faults, and one disabled look for every button. Every check is geometry: boxes
// inside the window, and the element under the pointer at a control's centre (a click another
// element would take fails). Screenshots go to build/test-output/screenshots/reach-*.png.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { gradientPng } from './lib/png_fixture.mjs';
import { ROOT } from './lib/paths.mjs';
import { PICTURES, resultItems, servePictures } from './lib/fake_history.mjs';
import { assertReachable, pointerClick } from './lib/reach.mjs';
import { LIMITS } from './lib/wait.mjs';
import { recordToastsAndPosts, startWorkbench } from './lib/workbench.mjs';

let wb;

before(async () => {
  wb = await startWorkbench();
  // The tiny matting model that keeps red, so the cut-out page can cut without the engine.
  const modelDir = path.join(wb.backend.engineDir, 'models', 'background_removal');
  fs.mkdirSync(modelDir, { recursive: true });
  fs.copyFileSync(path.join(ROOT, 'tests/unit/backend/imaging/cutout_models/red.onnx'), path.join(modelDir, 'model.onnx'));
  const saved = await wb.backend.post('/api/settings', { comfy_dir: wb.backend.engineDir });
  assert.equal(saved.status, 200, saved.text);
});
after(async () => { await wb?.close(); });

/** A page at `viewport` in reduced motion (the aurora and card loops stay still). */
async function open(viewport, options = {}) {
  return wb.open({
    startOnHome: options.startOnHome,
    async before(page) {
      await page.setViewportSize(viewport);
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await recordToastsAndPosts(page);
      if (options.before) await options.before(page);
    },
  });
}

// ---------------------------------------------------------------- start page

test('start page: every ratio and model option opens over the tool dock and takes the click', async () => {
  for (const viewport of [{ width: 1280, height: 800 }, { width: 1024, height: 640 }]) {
    const { page, problems } = await open(viewport, { startOnHome: true });
    await page.waitForFunction(() => window.QuorvelHome?.shown());
    const tag = `${viewport.width}x${viewport.height}`;

    await pointerClick(page, page.locator('#hmRatioChip'), 'the ratio chip');
    await page.waitForSelector('#hmRatioMenu:not([hidden])');
    const ratios = await page.$$eval('#hmRatioMenu [data-ratio]', (l) => l.map((o) => o.dataset.ratio));
    assert.deepEqual(ratios, ['3:4', '1:1', '4:3', '16:9', '9:16']);
    for (const ratio of ratios) await assertReachable(page.locator(`#hmRatioMenu [data-ratio="${ratio}"]`), `${tag} ratio ${ratio}`);
    await wb.screenshot(page, `reach-home-ratio-menu-${tag}`);
    await pointerClick(page, page.locator('#hmRatioMenu [data-ratio="16:9"]'), `${tag} ratio 16:9`);
    assert.equal(await page.textContent('#hmRatioChip .hm-chip-label'), '16:9');
    assert.equal(await page.evaluate(() => window.QuorvelHome.shown()), true, 'the click chose the ratio and opened no tool');

    await pointerClick(page, page.locator('#hmModelChip'), 'the model chip');
    await page.waitForSelector('#hmModelMenu:not([hidden])');
    const models = await page.$$eval('#hmModelMenu [data-model]', (l) => l.map((o) => o.dataset.model));
    for (const model of models) {
      const option = page.locator(`#hmModelMenu [data-model="${model}"]`);
      await assertReachable(option, `${tag} model ${model}`);
      // Each name on one line: its label is no taller than one line of its text.
      const label = await option.locator('.hm-menu-label').evaluate((l) => ({ height: l.getBoundingClientRect().height, line: parseFloat(getComputedStyle(l).lineHeight) || 20 }));
      assert.ok(label.height <= label.line * 1.2, `${tag} model ${model}: its name wraps (${label.height} px)`);
    }
    await wb.screenshot(page, `reach-home-model-menu-${tag}`);
    await pointerClick(page, page.locator('#hmModelMenu [data-model="qwen_image_2_1"]'), `${tag} Qwen Image 2.1 Turbo`);
    assert.equal(await page.textContent('#hmModelChip .hm-chip-label'), 'Qwen 2.1');
    assert.equal(await page.evaluate(() => window.QuorvelHome.shown()), true);
    assert.deepEqual(problems, []);
    await page.close();
  }
});

test('start page: the finished-task pill stays in the top bar and never covers the cards', async () => {
  const { page, problems } = await open({ width: 1280, height: 800 }, { startOnHome: true });
  await page.waitForFunction(() => window.QuorvelHome?.shown());
  // A finished job, as the job pipeline announces one.
  await page.evaluate(() => {
    const job = { id: 'reach-pill-job', kind: 'create', createdAt: Date.now() };
    document.dispatchEvent(new CustomEvent('quorvel:task-change', { detail: { kind: 'create', event: 'submitted', job } }));
    document.dispatchEvent(new CustomEvent('quorvel:task-change', { detail: { kind: 'create', event: 'terminal', job: { ...job, terminal: 'success' } } }));
  });
  await page.waitForFunction(() => document.querySelector('.global-tasks .task-summary')?.textContent === '任务已结束');
  await assertReachable(page.locator('.global-tasks-toggle'), 'the pill at the top of the start page');
  await assertReachable(page.locator('#homeUpdates').or(page.locator('.hm-brand').first()).first(), 'the top bar beside it');
  await wb.screenshot(page, 'reach-home-pill-top');
  // Scrolled with the wheel until a right-hand card's try button sits where the pill was.
  const pill = await page.locator('.global-tasks-toggle').boundingBox();
  const target = page.locator('.hm-card:nth-child(3n) [data-direct-try]').first();
  await page.mouse.move(640, 500);
  for (let i = 0; i < 40; i += 1) {
    const box = await target.boundingBox();
    const delta = Math.round(box.y + box.height / 2 - (pill.y + pill.height / 2));
    if (Math.abs(delta) < 4) break;
    await page.mouse.wheel(0, delta);
    await page.waitForFunction(() => new Promise((done) => requestAnimationFrame(() => done(true))));
  }
  await assertReachable(target, 'the try button scrolled to where the pill was');
  const covered = await page.evaluate(() => {
    const toggle = document.querySelector('.global-tasks-toggle').getBoundingClientRect();
    if (!toggle.width) return [];
    return [...document.querySelectorAll('.hm-card')].map((c) => c.getBoundingClientRect())
      .filter((r) => r.left < toggle.right && r.right > toggle.left && r.top < toggle.bottom && r.bottom > toggle.top)
      .map((r) => [r.left, r.top].map(Math.round));
  });
  assert.deepEqual(covered, [], 'the pill lies over no card');
  await wb.screenshot(page, 'reach-home-pill-scrolled');
  assert.deepEqual(problems, []);
  await page.close();
});

// ---------------------------------------------------------------- full-screen viewer

test('full-screen viewer: a 2048 × 2048 portrait fits whole between the bars at any window size', async () => {
  const portrait = gradientPng({ width: 2048, height: 2048, rgb: [90, 60, 150] });
  for (const viewport of [{ width: 1280, height: 800 }, { width: 900, height: 560 }, { width: 700, height: 900 }]) {
    const tag = `${viewport.width}x${viewport.height}`;
    const { page, problems } = await open(viewport);
    await page.click('#nav .nav-item[data-page="character"]');
    await page.setInputFiles('#characterImportFile', { name: '角色.png', mimeType: 'image/png', buffer: portrait });
    await page.waitForSelector('#characterSheet .character-panel[data-panel="base"] img');
    await page.waitForFunction(() => document.querySelector('#characterSheet .character-panel[data-panel="base"] img').complete);
    await pointerClick(page, page.locator('#characterSheet .character-panel[data-panel="base"]'), `${tag} the portrait`);
    await page.waitForFunction(() => {
      const img = document.querySelector('#assetFullscreen .asset-fullscreen-image');
      return document.getElementById('assetFullscreen').open && img.complete && img.naturalWidth > 0 && !img.getAnimations().length;
    });
    const seen = await page.evaluate(() => {
      const box = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height }; };
      const dialog = document.getElementById('assetFullscreen');
      return {
        image: box(dialog.querySelector('.asset-fullscreen-image')),
        actions: box(dialog.querySelector('.asset-fullscreen-actions')),
        close: box(dialog.querySelector('.asset-fullscreen-close')),
        window: { width: innerWidth, height: innerHeight },
      };
    });
    await wb.screenshot(page, `reach-fullscreen-${tag}`);
    const { image, actions, close } = seen;
    assert.ok(Math.abs(image.width - image.height) < 1.5, `${tag}: a square stays square (${image.width} × ${image.height})`);
    assert.ok(image.top >= 0 && image.left >= 0 && image.right <= seen.window.width && image.bottom <= seen.window.height,
      `${tag}: the whole picture is inside the window (${JSON.stringify(image)})`);
    assert.ok(actions.height > 0 && image.bottom <= actions.top, `${tag}: the action bar is below the picture (${image.bottom} > ${actions.top})`);
    assert.ok(image.right <= close.left || image.top >= close.bottom, `${tag}: the close button is beside or above the picture`);
    assert.ok(image.height >= Math.min(seen.window.height, seen.window.width) * 0.5, `${tag}: the picture uses the room (${image.height} px)`);
    for (const button of ['发送到图生图', '下载单图']) {
      await assertReachable(page.locator('#assetFullscreen .character-inspect-bar button', { hasText: button }), `${tag} ${button}`);
    }
    await pointerClick(page, page.locator('#assetFullscreen .asset-fullscreen-close'), `${tag} the close button`);
    await page.waitForFunction(() => !document.getElementById('assetFullscreen').open);
    assert.deepEqual(problems, []);
    await page.close();
  }
});

// ---------------------------------------------------------------- pictures clear of the controls

/**
 * What a user sees of the pictures in `viewer`: each inside the viewer, under none of the
 * `controls` floating over it (boxes apart, and the pointer at its corners lands on the
 * picture, or on `accept` around it), each of `labels` reached at its centre, and how much of
 * the height the controls leave free the tallest picture takes.
 */
async function assertPicturesClear(page, { viewer, controls, pictures, labels = [], fill = 0 }, what) {
  const report = await page.evaluate(({ viewer, controls, pictures, labels }) => {
    const frame = document.querySelector(viewer).getBoundingClientRect();
    const shown = (el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
    };
    const name = (el) => el ? (el.id || String(el.className || el.tagName)).slice(0, 60) : 'nothing';
    const boxes = [...document.querySelectorAll(controls)].filter(shown).map((c) => ({ name: name(c), r: c.getBoundingClientRect() }));
    const middle = frame.top + frame.height / 2;
    let top = frame.top;
    let bottom = frame.bottom;
    for (const b of boxes) {
      if ((b.r.top + b.r.bottom) / 2 < middle) top = Math.max(top, b.r.bottom);
      else bottom = Math.min(bottom, b.r.top);
    }
    const faults = [];
    let tallest = 0;
    for (const { sel, accept } of pictures) {
      const el = document.querySelector(sel);
      const r = el ? el.getBoundingClientRect() : null;
      if (!r || !(r.width > 0)) { faults.push(`${sel} is not shown`); continue; }
      tallest = Math.max(tallest, r.height);
      if (r.left < frame.left - 1 || r.top < frame.top - 1 || r.right > frame.right + 1 || r.bottom > frame.bottom + 1) {
        faults.push(`${sel} leaves the viewer (${[r.left, r.top, r.right, r.bottom].map(Math.round)})`);
      }
      for (const b of boxes) {
        if (b.r.left < r.right - 1 && b.r.right > r.left + 1 && b.r.top < r.bottom - 1 && b.r.bottom > r.top + 1) faults.push(`${sel} lies under ${b.name}`);
      }
      const points = [[r.left + 4, r.top + 4], [r.left + r.width / 2, r.top + 4], [r.right - 4, r.top + 4], [r.left + 4, r.bottom - 4], [r.right - 4, r.bottom - 4]];
      for (const [x, y] of points) {
        const hit = document.elementFromPoint(x, y);
        if (!hit || !hit.closest(accept || sel)) faults.push(`${sel} at ${Math.round(x)},${Math.round(y)} shows ${name(hit)}`);
      }
    }
    for (const sel of labels) {
      for (const el of document.querySelectorAll(sel)) {
        if (!shown(el)) continue;
        const r = el.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (!hit || !(hit === el || el.contains(hit))) faults.push(`the label ${el.textContent} is under ${name(hit)}`);
      }
    }
    return { faults, fill: tallest / Math.max(1, bottom - top) };
  }, { viewer, controls, pictures, labels });
  assert.deepEqual(report.faults, [], what);
  assert.ok(report.fill >= fill, `${what}: the picture takes ${Math.round(report.fill * 100)} % of the free height`);
}

const TOOL_PAGES = [['img2img', 'img2img'], ['retouch', 'retouch'], ['restore', 'restore'], ['upscale', 'upscaleTool'], ['outfit', 'outfit'], ['head_swap', 'headSwap']];

/** Shows `item` on a tool page by a click on its thumbnail and waits for it to be laid out. */
async function showToolResult(page, kind, prefix, item) {
  await pointerClick(page, page.locator(`#${prefix}History .result-thumb[data-filename="${item.filename}"]`), `${kind}: the thumbnail`);
  await page.waitForFunction(([p, url]) => {
    const img = document.getElementById(`${p}Result`);
    return img.complete && img.naturalWidth > 0 && img.getAttribute('src') === url && document.getElementById(`${p}ResultFrame`).getBoundingClientRect().width > 0;
  }, [prefix, item.url]);
}

/** Presses a view button of the toolbar (pressing the active one returns to the single view). */
async function chooseToolView(page, kind, prefix, mode) {
  const button = page.locator(`.outfit-page[data-kind="${kind}"] .canvas-compare-button[data-mode="${mode}"]`);
  const wasOn = (await button.getAttribute('aria-pressed')) === 'true';
  await pointerClick(page, button, `${kind}: the ${mode} button`);
  if (wasOn) await page.waitForFunction((p) => document.getElementById(`${p}Reference`).hidden, prefix);
  else if (mode === 'reference') {
    await page.waitForFunction((p) => [`${p}ReferenceBefore`, `${p}ReferenceAfter`].every((id) => {
      const img = document.getElementById(id);
      return img.complete && img.naturalWidth > 0 && img.getBoundingClientRect().width > 0;
    }), prefix);
  }
}

const toolView = (kind, prefix) => ({
  viewer: `#${prefix}Viewer`,
  controls: `#${prefix}Viewer > .canvas-actions, #${prefix}SizeBadge, #${prefix}ZoomControls, #${prefix}CompareMode`,
});

test('tool pages: a tall result and the side-by-side view sit clear of the toolbar, badge and zoom at 1280 × 800', async () => {
  const items = TOOL_PAGES.flatMap(([kind]) => resultItems(kind));
  const { page, problems } = await open({ width: 1280, height: 800 }, { before: (p) => servePictures(p, wb.base, items) });
  for (const [kind, prefix] of TOOL_PAGES) {
    await page.click(`#nav .nav-item[data-page="${kind}"]`);
    const [tall] = resultItems(kind);
    await showToolResult(page, kind, prefix, tall);
    const view = toolView(kind, prefix);
    await assertPicturesClear(page, { ...view, pictures: [{ sel: `#${prefix}Result`, accept: `#${prefix}ResultFrame` }], fill: 0.9 }, `${kind}: single view`);
    await chooseToolView(page, kind, prefix, 'reference');
    await assertPicturesClear(page, {
      ...view, pictures: [{ sel: `#${prefix}ReferenceBefore` }, { sel: `#${prefix}ReferenceAfter` }], labels: [`#${prefix}Reference figcaption`], fill: 0.75,
    }, `${kind}: side by side`);
    await wb.screenshot(page, `reach-tool-${kind}-side-by-side`);
    await chooseToolView(page, kind, prefix, 'reference');
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test('tool pages: tall and small results at 1280 × 720 and 720 × 720, single and side by side', async () => {
  const items = resultItems('retouch');
  for (const viewport of [{ width: 1280, height: 720 }, { width: 720, height: 720 }]) {
    const tag = `${viewport.width}x${viewport.height}`;
    const { page, problems } = await open(viewport, { before: (p) => servePictures(p, wb.base, items) });
    await page.click('#nav .nav-item[data-page="retouch"]');
    const view = toolView('retouch', 'retouch');
    for (const item of items.slice(0, 2)) {
      await showToolResult(page, 'retouch', 'retouch', item);
      await assertPicturesClear(page, { ...view, pictures: [{ sel: '#retouchResult', accept: '#retouchResultFrame' }] }, `${tag} ${item.filename}: single view`);
      await wb.screenshot(page, `reach-tool-${tag}-${item.filename.includes('tall') ? 'tall' : 'small'}`);
      await chooseToolView(page, 'retouch', 'retouch', 'reference');
      await assertPicturesClear(page, {
        ...view, pictures: [{ sel: '#retouchReferenceBefore' }, { sel: '#retouchReferenceAfter' }], labels: ['#retouchReference figcaption'],
      }, `${tag} ${item.filename}: side by side`);
      await wb.screenshot(page, `reach-tool-${tag}-${item.filename.includes('tall') ? 'tall' : 'small'}-side-by-side`);
      await chooseToolView(page, 'retouch', 'retouch', 'reference');
    }
    assert.deepEqual(problems, []);
    await page.close();
  }
});

test('local tools: the colour and cut-out pictures, single and side by side, sit clear of their controls', async () => {
  const tall = { name: '竖图.png', mimeType: 'image/png', buffer: gradientPng({ width: 600, height: 1400, rgb: [200, 40, 40] }) };
  for (const viewport of [{ width: 1280, height: 800 }, { width: 1280, height: 720 }]) {
    const tag = `${viewport.width}x${viewport.height}`;
    const { page, problems } = await open(viewport);
    await page.click('#nav .nav-item[data-page="color"]');
    await page.setInputFiles('#colorFile', tall);
    await page.waitForFunction(() => !document.getElementById('colorFrame').hidden && document.getElementById('colorFrame').getBoundingClientRect().height > 100);
    const colour = { viewer: '#colorViewer', controls: '#colorActions, #colorSizeBadge, #colorHint, #colorViewTools, #colorZoomControls' };
    await assertPicturesClear(page, { ...colour, pictures: [{ sel: '#colorFrame' }], fill: 0.9 }, `${tag} colour: single view`);
    await pointerClick(page, page.locator('#colorShowReference'), `${tag} colour: 并排对比`);
    await page.waitForFunction(() => !document.getElementById('colorReference').hidden && document.getElementById('colorReferenceBefore').complete);
    await assertPicturesClear(page, {
      ...colour, pictures: [{ sel: '#colorReferenceBefore' }, { sel: '#colorSideCanvas' }], labels: ['#colorReference figcaption'], fill: 0.75,
    }, `${tag} colour: side by side`);
    await wb.screenshot(page, `reach-colour-side-by-side-${tag}`);

    await page.click('#nav .nav-item[data-page="background_removal"]');
    await page.setInputFiles('#cutoutFile', tall);
    await page.waitForFunction(() => !document.getElementById('cutoutRun').disabled);
    await pointerClick(page, page.locator('#cutoutRun'), `${tag} cut-out: 开始抠图`);
    await page.waitForFunction(() => document.getElementById('cutoutRun').textContent === '重新抠图', null, { timeout: LIMITS.job });
    const cutout = { viewer: '#cutoutViewer', controls: '#cutoutActions, #cutoutSizeBadge, #cutoutViewTools, #cutoutZoomControls' };
    await assertPicturesClear(page, { ...cutout, pictures: [{ sel: '#cutoutFrame' }], fill: 0.9 }, `${tag} cut-out: single view`);
    await pointerClick(page, page.locator('#cutoutShowReference'), `${tag} cut-out: 并排对比`);
    await page.waitForFunction(() => {
      const m = document.getElementById('cutoutMirror').getBoundingClientRect();
      const a = document.getElementById('cutoutReferenceAfter').getBoundingClientRect();
      return m.width > 0 && Math.abs(m.top - a.top) < 1 && Math.abs(m.height - a.height) < 1;
    });
    await assertPicturesClear(page, {
      ...cutout, pictures: [{ sel: '#cutoutReferenceBefore' }, { sel: '#cutoutReferenceAfter', accept: '.cutout-mirror-figure' }],
      labels: ['#cutoutReference figcaption'], fill: 0.75,
    }, `${tag} cut-out: side by side`);
    await wb.screenshot(page, `reach-cutout-side-by-side-${tag}`);
    assert.deepEqual(problems, []);
    await page.close();
  }
});

test('canvas: the result and the side-by-side pictures with their labels sit clear of the file chip, badge and toolbar', async () => {
  const items = resultItems('edit');
  for (const viewport of [{ width: 1280, height: 800 }, { width: 1280, height: 720 }]) {
    const tag = `${viewport.width}x${viewport.height}`;
    const { page, problems } = await open(viewport, { before: (p) => servePictures(p, wb.base, items) });
    await page.click('#nav .nav-item[data-id="edit"]');
    await page.setInputFiles('#file', { name: '一张名字很长的原图文件.png', mimeType: 'image/png', buffer: PICTURES['tall-source.png'] });
    await page.waitForSelector('#imageActions:not([hidden])');
    const canvas = { viewer: '#drop', controls: '#drop > .canvas-actions, #imageActions, #drop > .canvas-size-badge, #drop > .zoom-controls, #outputSizeControl' };
    for (const item of [items[0], items[2]]) {
      const name = item.filename.includes('tall') ? 'tall' : 'wide';
      await pointerClick(page, page.locator(`#resultThumbs .result-thumb[data-filename="${item.filename}"]`), `${tag} ${name}: the thumbnail`);
      await page.waitForFunction((url) => {
        const preview = document.getElementById('preview');
        return preview.getAttribute('src') === url && preview.complete && !preview.classList.contains('preview-loading');
      }, item.url);
      await assertPicturesClear(page, { ...canvas, pictures: [{ sel: '#preview' }], fill: name === 'tall' ? 0.9 : 0 }, `${tag} ${name}: single view`);
      await pointerClick(page, page.locator('#compareMode .canvas-compare-button[data-mode="reference"]'), `${tag} ${name}: 并排对比`);
      await page.waitForFunction(() => !document.getElementById('referenceView').hidden
        && ['referenceBefore', 'referenceAfter'].every((id) => document.getElementById(id).complete));
      await assertPicturesClear(page, {
        ...canvas, pictures: [{ sel: '#referenceBefore' }, { sel: '#referenceAfter' }], labels: ['#referenceView figcaption'], fill: name === 'tall' ? 0.75 : 0,
      }, `${tag} ${name}: side by side`);
      await wb.screenshot(page, `reach-canvas-side-by-side-${name}-${tag}`);
      await pointerClick(page, page.locator('#compareMode .canvas-compare-button[data-mode="reference"]'), `${tag} ${name}: back to single`);
      await page.waitForFunction(() => document.getElementById('referenceView').hidden);
    }
    assert.deepEqual(problems, []);
    await page.close();
  }
});

// ---------------------------------------------------------------- menus where there is room

test('view menus open where there is room: above on the local tools, below on the tool pages', async () => {
  const items = resultItems('retouch');
  const picture = { name: '图.png', mimeType: 'image/png', buffer: gradientPng({ width: 400, height: 300, rgb: [200, 40, 40] }) };
  for (const viewport of [{ width: 1280, height: 800 }, { width: 1280, height: 720 }]) {
    const tag = `${viewport.width}x${viewport.height}`;
    const { page, problems } = await open(viewport, { before: (p) => servePictures(p, wb.base, items) });
    const pick = async (menu, option, what) => {
      await pointerClick(page, page.locator(`#${menu} > summary`), `${what}: the view menu`);
      await page.waitForFunction((id) => document.getElementById(id).open, menu);
      for (const name of ['single', 'compare', 'reference']) await assertReachable(page.locator(`#${menu} .view-mode-option[data-view="${name}"]`), `${what}: ${name}`);
      await wb.screenshot(page, `reach-view-menu-${what}-${tag}`);
      await pointerClick(page, page.locator(`#${menu} .view-mode-option[data-view="${option}"]`), `${what}: ${option}`);
    };

    await page.click('#nav .nav-item[data-page="color"]');
    await page.setInputFiles('#colorFile', picture);
    await page.waitForFunction(() => !document.getElementById('colorViewTools').hidden);
    await pick('colorViewMenu', 'compare', `${tag}-colour`);
    await page.waitForFunction(() => document.getElementById('colorShowCompare').getAttribute('aria-pressed') === 'true');

    await page.click('#nav .nav-item[data-page="background_removal"]');
    await page.setInputFiles('#cutoutFile', picture);
    await page.waitForFunction(() => !document.getElementById('cutoutRun').disabled);
    await pointerClick(page, page.locator('#cutoutRun'), `${tag} cut-out: 开始抠图`);
    await page.waitForFunction(() => document.getElementById('cutoutRun').textContent === '重新抠图', null, { timeout: LIMITS.job });
    await pick('cutoutViewMenu', 'reference', `${tag}-cutout`);
    await page.waitForFunction(() => !document.getElementById('cutoutReference').hidden);

    await page.click('#nav .nav-item[data-page="retouch"]');
    await showToolResult(page, 'retouch', 'retouch', items[1]);
    await pick('retouchViewMenu', 'reference', `${tag}-retouch`);
    await page.waitForFunction(() => !document.getElementById('retouchReference').hidden);
    assert.deepEqual(problems, []);
    await page.close();
  }
});

// ---------------------------------------------------------------- small layout faults

test('small faults: the reference zoom beside its role menu, 重试 on one line, the model table at 760 px, the exit button in the theme colour', async () => {
  const { page, problems } = await open({ width: 1280, height: 800 }, {
    async before(p) {
      await p.addInitScript({ path: path.join(ROOT, 'shell/pages/main_window.js') });
      // A provider failure that names no setting, so the page shows its retry line.
      await p.route(`${wb.base}/api/prompt-enhance`, (route) => route.fulfill({
        status: 502, json: { error: '在线服务暂时没有响应，请检查网络连接后稍后再试，或换一个时间段重新提交' },
      }));
    },
  });
  // 参考图 2 of image-to-image: its zoom button and its role menu's trigger, arrow included.
  await page.click('#nav .nav-item[data-page="img2img"]');
  await page.evaluate(() => { document.querySelector('.outfit-page[data-kind="img2img"] .outfit-references').open = true; });
  await page.setInputFiles('#img2imgHair', { name: '参考.png', mimeType: 'image/png', buffer: gradientPng({ width: 300, height: 400 }) });
  const card = page.locator('.outfit-page[data-kind="img2img"] .outfit-upload[data-slot="outfitHair"]');
  await card.locator('.outfit-upload-zoom:not([hidden])').waitFor();
  await assertReachable(card.locator('.outfit-upload-zoom'), '⤢ 查看大图 of 参考图 2');
  await assertReachable(page.locator('#img2imgRolehairTrigger'), 'the role menu of 参考图 2');
  await assertReachable(page.locator('#img2imgRolehairTrigger svg'), 'the role menu\'s arrow');
  await wb.screenshot(page, 'reach-reference-card');
  await pointerClick(page, card.locator('.outfit-upload-zoom'), '⤢ 查看大图');
  await page.waitForSelector('dialog.outfit-preview-dialog[open]');
  await page.keyboard.press('Escape');
  await pointerClick(page, page.locator('#img2imgRolehairTrigger'), 'the role menu of 参考图 2');
  await page.waitForSelector('#img2imgRolehairOptions:not([hidden])');
  await page.keyboard.press('Escape');

  // 图片反推: a long error keeps 重试 on one line.
  await page.click('#nav .nav-item[data-page="reverse"]');
  await page.setInputFiles('#reverseFile', { name: '图.png', mimeType: 'image/png', buffer: gradientPng({ width: 320, height: 240 }) });
  await page.waitForFunction(() => !document.getElementById('reverseRun').disabled && !document.getElementById('reverseFrame').hidden);
  await pointerClick(page, page.locator('#reverseRun'), '开始反推');
  await page.waitForSelector('#reverseError:not([hidden])');
  // Its word on one line: one line box for the text, inside the button.
  const retry = await page.locator('#reverseRetry').evaluate((b) => {
    const range = document.createRange();
    range.selectNodeContents(b);
    const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    const text = range.getBoundingClientRect();
    const box = b.getBoundingClientRect();
    return { lines, inside: text.left >= box.left - 0.5 && text.right <= box.right + 0.5 && text.top >= box.top - 0.5 && text.bottom <= box.bottom + 0.5 };
  });
  assert.deepEqual(retry, { lines: 1, inside: true }, '重试 keeps its word on one line inside the button');
  await assertReachable(page.locator('#reverseRetry'), '重试');
  await wb.screenshot(page, 'reach-reverse-retry');

  // The exit dialog's main button follows the theme colour.
  await page.click('.settings-nav');
  await page.click('[data-settings-tab="appearance"]');
  await pointerClick(page, page.locator('.se-swatch[data-color="blue"]'), 'the blue swatch');
  await page.evaluate(() => window.__quorvelOpenExitDialog());
  const exit = () => page.evaluate(() => getComputedStyle(document.getElementById('quorvel-exit-host').shadowRoot.getElementById('exit')).backgroundColor);
  await page.waitForFunction(() => document.getElementById('quorvel-exit-host')?.shadowRoot.getElementById('exitDialog').open);
  assert.equal(await exit(), 'rgb(120, 166, 255)', 'the exit button is in the blue accent');
  await wb.screenshot(page, 'reach-exit-dialog-blue');
  await page.keyboard.press('Escape');
  assert.deepEqual(problems.filter((p) => !p.includes('/api/prompt-enhance') && !p.includes('status of 502')), []);
  await page.close();

  // The model center's table at 760 px: 操作 stays in the heading row, each row's actions beside its model.
  const narrow = await open({ width: 760, height: 800 });
  await narrow.page.click('.settings-nav');
  await narrow.page.click('[data-settings-tab="modelCenter"]');
  await narrow.page.waitForSelector('.mc-group[open] .mc-row:not(.mc-row-head)');
  const rows = await narrow.page.evaluate(() => {
    const group = document.querySelector('.mc-group[open]');
    const tops = [...group.querySelectorAll('.mc-row-head > span')].filter((s) => s.getBoundingClientRect().width > 0)
      .map((s) => ({ text: s.textContent, top: Math.round(s.getBoundingClientRect().top) }));
    const apart = [...group.querySelectorAll('.mc-row:not(.mc-row-head)')].map((row) => {
      const name = row.querySelector('.mc-model-name').getBoundingClientRect();
      const actions = row.querySelector('.mc-actions').getBoundingClientRect();
      return actions.height > 0 && actions.top >= name.bottom + 20 ? row.dataset.name : null;
    }).filter(Boolean);
    return { tops, apart };
  });
  assert.ok(rows.tops.some((s) => s.text === '操作'), 'the heading names 操作');
  assert.equal(new Set(rows.tops.map((s) => s.top)).size, 1, `the heading is one row: ${JSON.stringify(rows.tops)}`);
  assert.deepEqual(rows.apart, [], 'every row keeps its actions beside its model');
  await assertReachable(narrow.page.locator('.mc-group[open] .mc-actions button').first(), 'a row action at 760 px');
  await wb.screenshot(narrow.page, 'reach-model-center-760');
  assert.deepEqual(narrow.problems, []);
  await narrow.page.close();
});

// ---------------------------------------------------------------- one disabled look

test('one disabled look for every button, in dialogs attached to the body too', async () => {
  const held = [];
  // A request held until the test lets it go on, answered as `answer` says.
  const hold = (answer) => (route) => new Promise((resolve) => held.push(() => resolve(answer(route))));
  const { page, problems } = await open({ width: 1280, height: 800 }, {
    async before(p) {
      await p.route(`${wb.base}/api/browse-folders`, (route) => route.fulfill({ json: { path: '', parent: null, entries: [] } }));
      // Images, uploads and a cache to clean, as the storage read reports them.
      await p.route(`${wb.base}/api/settings`, async (route) => {
        if (route.request().method() !== 'GET' || route.request().headers()['x-settings-scope'] !== 'storage') return route.continue();
        const response = await route.fetch();
        const body = await response.json();
        const bucket = (count) => ({ count, bytes: count * 1000 });
        const buckets = { '30d': bucket(0), '7d': bucket(0), all: bucket(3) };
        body.storage = { available: true, total_bytes: 3000, count: 3, trash: bucket(0), groups: [{ kind: 'create', bytes: 3000 }], cleanup: { keep_favorites: buckets, include_favorites: buckets } };
        body.uploads = { available: true, total_bytes: 2000, total_count: 2, cleanup: { all: bucket(2) } };
        body.cache = { available: true, thumbnails: { bytes: 500, count: 1 }, input_slimmable: { bytes: 0, count: 0 }, reclaimable_count: 0 };
        return route.fulfill({ response, json: body });
      });
      await p.route(`${wb.base}/api/uploads/clean`, hold((route) => route.fulfill({ json: { ok: true, freed_bytes: 2000, deleted_count: 2 } })));
      const saveRule = hold((route) => route.continue());
      await p.route(`${wb.base}/api/prompt-agents`, (route) => (route.request().method() === 'POST' ? saveRule(route) : route.continue()));
    },
  });
  // Every disabled button shown, of the page and of its open dialogs: one look.
  const looks = () => page.evaluate(() => [...document.querySelectorAll('button:disabled')]
    .filter((b) => b.getBoundingClientRect().width > 0 && !b.classList.contains('generation-button'))
    .map((b) => ({ button: b.id || b.textContent.trim().slice(0, 12), opacity: getComputedStyle(b).opacity, cursor: getComputedStyle(b).cursor })));
  const assertOneLook = async (names, what) => {
    const seen = await looks();
    for (const name of names) assert.ok(seen.some((s) => s.button === name), `${what}: ${name} is disabled (${JSON.stringify(seen)})`);
    const odd = seen.filter((s) => s.opacity !== '0.45' || s.cursor !== 'not-allowed');
    assert.deepEqual(odd, [], `${what}: every disabled button dims to 0.45 with the not-allowed cursor`);
  };

  await page.click('.settings-nav');
  await page.click('[data-settings-tab="paths"]');
  await pointerClick(page, page.locator('#changeComfyFolder'), '更改文件夹');
  await page.waitForSelector('#settingsFolderBrowser[open]');
  await page.waitForFunction(() => document.getElementById('settingsBrowserPath').textContent === '磁盘列表');
  await assertOneLook(['settingsBrowserUp', 'settingsBrowserSelect'], 'the folder browser');
  await wb.screenshot(page, 'reach-disabled-folder-browser');
  await pointerClick(page, page.locator('#settingsBrowserCancel'), '取消');
  await page.waitForFunction(() => !document.getElementById('settingsFolderBrowser').open);

  await page.click('[data-settings-tab="storage"]');
  await page.waitForSelector('#settingsImagesCard:not([hidden])');
  await pointerClick(page, page.locator('#settingsCleanAssets'), '图片 清理');
  await page.waitForSelector('#cleanAssetsDialog[open]');
  await pointerClick(page, page.locator('#cleanAssetsDialog [data-bucket="30d"] input'), '30 天前的图片');
  await page.waitForFunction(() => document.getElementById('cleanAssetsSubmit').disabled);
  await assertOneLook(['cleanAssetsSubmit'], 'the image clean-up with an empty bucket');
  await wb.screenshot(page, 'reach-disabled-clean-assets');
  await pointerClick(page, page.locator('#cleanAssetsCancel'), '取消');
  await page.waitForFunction(() => !document.getElementById('cleanAssetsDialog').open);

  await pointerClick(page, page.locator('#settingsCleanTemp'), '缓存 清理');
  await page.waitForSelector('#cleanTempDialog[open]');
  await pointerClick(page, page.locator('#cleanTempConfirm'), '全部清理');
  await page.waitForFunction(() => document.getElementById('cleanTempConfirm').textContent === '清理中…');
  await assertOneLook(['cleanTempConfirm'], 'the temporary-file clean-up while it runs');
  await wb.screenshot(page, 'reach-disabled-clean-temp');
  held.splice(0).forEach((release) => release());
  // A clean-up that succeeded closes its dialog itself (its 取消 may be fading out by now).
  await page.waitForFunction(() => !document.getElementById('cleanTempConfirm').disabled);
  await page.waitForFunction(() => !document.getElementById('cleanTempDialog').open);

  await page.click('[data-settings-tab="promptApi"]');
  await page.waitForSelector('#settingsRuleList .se-rule');
  await pointerClick(page, page.locator('#settingsRuleList .se-rule').first(), 'the first prompt rule');
  await page.waitForSelector('#settingsRuleEditor[open]');
  await pointerClick(page, page.locator('#settingsRuleSave'), '保存');
  await page.waitForFunction(() => document.getElementById('settingsRuleSave').disabled);
  await assertOneLook(['settingsRuleSave'], 'the rule editor while saving');
  await wb.screenshot(page, 'reach-disabled-rule-editor');
  held.splice(0).forEach((release) => release());
  await page.waitForFunction(() => !document.getElementById('settingsRuleSave').disabled);
  assert.deepEqual(problems, []);
  await page.close();
});

// ---------------------------------------------------------------- settings cards and dialogs

test('settings: storage cards name themselves once, the substitute dialog writes the name as the list does, a failed AI load keeps full-size choices', async () => {
  const { page, problems } = await open({ width: 1280, height: 800 }, {
    async before(p) {
      await p.route(`${wb.base}/api/prompt-settings`, (route) => route.fulfill({ status: 500, json: { error: '服务暂时不可用' } }));
    },
  });
  await page.click('.settings-nav');
  await page.click('[data-settings-tab="storage"]');
  await page.waitForSelector('#settingsTempCard:not([hidden])');
  for (const [card, name, action] of [['#settingsTempCard', '缓存与底图', '#settingsCleanTemp'], ['#settingsModelsCard', '模型占用', '#settingsManageModels']]) {
    const seen = await page.locator(card).evaluate((c, n) => ({
      count: c.innerText.split(n).length - 1,
      total: c.querySelector('.se-figure-value').getBoundingClientRect().top,
      head: c.querySelector('.se-card-head').getBoundingClientRect().top,
    }), name);
    assert.equal(seen.count, 1, `${card}: "${name}" once`);
    // The figures open the card: no empty line above them.
    assert.ok(seen.total - seen.head < 24, `${card}: the figures start the card (${seen.total - seen.head} px down)`);
    await assertReachable(page.locator(action), `${card}: its button`);
  }
  await wb.screenshot(page, 'reach-storage-cards');

  await page.click('[data-settings-tab="modelCenter"]');
  const row = page.locator('.mc-group[open] .mc-row[data-name*="\\\\"]').filter({ has: page.locator('.mc-actions button', { hasText: '替代' }) }).first();
  await row.waitFor();
  const shown = await row.locator('.mc-model-name').textContent();
  await pointerClick(page, row.locator('.mc-actions button', { hasText: '替代' }), 'a row\'s 替代');
  await page.waitForSelector('#modelSubstituteIntro');
  const intro = await page.textContent('#modelSubstituteIntro');
  assert.equal(intro, `需要模型「${shown}」。选一个已有的同类模型替代，不用改文件名：`);
  assert.ok(!intro.includes('\\'), 'no backslash in the intro');
  await wb.screenshot(page, 'reach-substitute-dialog');
  await page.keyboard.press('Escape');

  await page.click('[data-settings-tab="promptApi"]');
  for (const id of ['promptProviderTrigger', 'promptModelSelectTrigger']) {
    const trigger = page.locator(`#${id}`);
    await trigger.waitFor();
    const seen = await trigger.evaluate((t) => ({ width: t.getBoundingClientRect().width, height: t.getBoundingClientRect().height, label: t.textContent.trim(), disabled: t.disabled }));
    assert.ok(seen.width >= 100 && seen.height >= 30, `${id}: a full-size choice (${seen.width} × ${seen.height})`);
    assert.ok(/[\u4e00-\u9fff]/.test(seen.label), `${id}: says what happened (${seen.label})`);
    assert.equal(seen.disabled, true, `${id}: stays disabled`);
  }
  await wb.screenshot(page, 'reach-ai-tab-failed');
  assert.deepEqual(problems.filter((p) => !p.includes('/api/prompt-settings') && !p.includes('status of 500')), []);
  await page.close();
});
