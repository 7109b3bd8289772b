// Every page in small windows, in Chromium against the real backend: 640 × 400 (a 1280 × 800
// window at 200 % zoom), 720 × 800 and 800 × 600, with a finished job's task pill shown, and
// the pages with a picture and with a result shown. Each page's main controls are clicked with
// the pointer at their centre, scrolled to with the mouse wheel where they start out of view
// (a click another element would take fails), and what floats over the viewers (size badges,
// hints, toolbars, zoom bars, crop handles) shows and keeps apart: one laid out but hidden, cut
// away or left under the viewer fails. Zoomed in with the wheel, the brush pages' own controls
// stay above the brush layer.
// Screenshots go to build/test-output/screenshots/small-*.png.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { assertReachable, pointerClick, probeClick, wheelAndClick, wheelIntoReach } from './lib/reach.mjs';
import { resultItems } from './lib/fake_history.mjs';
import { entry, installCutoutModel, openAt as openWorkbenchAt, openPage, picture, tagOf } from './lib/small_window.mjs';
import { LIMITS, waitFor } from './lib/wait.mjs';
import { startWorkbench } from './lib/workbench.mjs';

let wb;
before(async () => {
  wb = await startWorkbench();
  installCutoutModel(wb);
});
after(async () => { await wb?.close(); });

const SIZES = [
  { width: 640, height: 400, scale: 2 },
  { width: 720, height: 800 },
  { width: 800, height: 600 },
];

const openAt = (size, options) => openWorkbenchAt(wb, size, options);

const TOOL_PAGES = [['img2img', 'img2img'], ['retouch', 'retouch'], ['restore', 'restore'], ['upscale', 'upscaleTool'], ['outfit', 'outfit'], ['head_swap', 'headSwap']];

/**
 * What is amiss with the elements matching `a` and `b` that the page lays out: one that does
 * not show (no size, hidden, or cut out of sight by the window or by an ancestor that clips its
 * overflow: a control under the viewer, scrolled away in a panel), and where one overlaps
 * another, their boxes as far as they show. Elements the page does not lay out (not displayed)
 * are left out, and with `scrolledAway` those that a strip or panel has scrolled out of its view.
 */
function misplaced(page, a, b, { scrolledAway = false } = {}) {
  return page.evaluate(([a, b, scrolledAway]) => {
    const scrolls = (p) => /auto|scroll/.test(getComputedStyle(p).overflow)
      && (p.scrollWidth > p.clientWidth + 1 || p.scrollHeight > p.clientHeight + 1);
    const seen = (el) => {
      if (!el.getClientRects().length) return null;
      const box = el.getBoundingClientRect();
      if (box.width < 1 || box.height < 1) return { hidden: 'no size' };
      if (getComputedStyle(el).visibility === 'hidden') return { hidden: 'hidden' };
      const r = { left: Math.max(0, box.left), top: Math.max(0, box.top), right: Math.min(innerWidth, box.right), bottom: Math.min(innerHeight, box.bottom) };
      for (let p = el.parentElement; p; p = p.parentElement) {
        if (getComputedStyle(p).overflow === 'visible') continue;
        const c = p.getBoundingClientRect();
        Object.assign(r, { left: Math.max(r.left, c.left), top: Math.max(r.top, c.top), right: Math.min(r.right, c.right), bottom: Math.min(r.bottom, c.bottom) });
        if (scrolledAway && !(r.right > r.left && r.bottom > r.top) && scrolls(p)) return null;
      }
      return r.right > r.left && r.bottom > r.top ? { box: r } : { hidden: `cut out of sight at [${[box.left, box.top, box.right, box.bottom].map(Math.round)}]` };
    };
    const name = (el) => (el.id || el.dataset.handle || String(el.className)).slice(0, 40);
    const xs = [...document.querySelectorAll(a)];
    const ys = [...document.querySelectorAll(b)];
    const found = [];
    const shows = new Map();
    for (const el of new Set([...xs, ...ys])) {
      const s = seen(el);
      shows.set(el, s);
      if (s && s.hidden) found.push(`${name(el)} does not show (${s.hidden})`);
    }
    for (const x of xs) {
      const rx = shows.get(x)?.box;
      if (!rx) continue;
      for (const y of ys) {
        const ry = shows.get(y)?.box;
        if (!ry || x === y || x.contains(y) || y.contains(x)) continue;
        if (rx.left < ry.right && rx.right > ry.left && rx.top < ry.bottom && rx.bottom > ry.top) {
          found.push(`${name(x)} [${[rx.left, rx.top, rx.right, rx.bottom].map(Math.round)}] over ${name(y)} [${[ry.left, ry.top, ry.right, ry.bottom].map(Math.round)}]`);
        }
      }
    }
    return found;
  }, [a, b, scrolledAway]);
}

/** Every element matching `a` or `b` that the page lays out shows, and none overlaps another. */
async function assertApart(page, a, b, what) {
  assert.deepEqual(await misplaced(page, a, b), [], `${what}: boxes shown and apart`);
}

/** Every shown control matching `selector` keeps its label on one line, inside its box. */
async function assertOneLine(page, selector, what) {
  const broken = await page.evaluate((sel) => [...document.querySelectorAll(sel)].filter((el) => el.getClientRects().length && el.textContent.trim())
    .filter((el) => {
      // The line boxes of its text (icons aside), and whether they stay inside its box.
      const box = el.getBoundingClientRect();
      const tops = [];
      let outside = false;
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (!node.textContent.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const r of range.getClientRects()) {
          if (!r.width) continue;
          if (!tops.some((top) => Math.abs(top - r.top) < 3)) tops.push(r.top);
          if (r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5) outside = true;
        }
      }
      return tops.length > 1 || outside;
    }).map((el) => el.textContent.trim()), selector);
  assert.deepEqual(broken, [], `${what}: labels on one line`);
}

const shot = (page, name, size) => wb.screenshot(page, `small-${name}-${tagOf(size)}`);

// ---------------------------------------------------------------- the top bar and the task pill

for (const size of SIZES) {
  test(`${tagOf(size)}: top bar: every entry, 设备 and 设置 included, reached beside the task pill; the bar scrolls with the wheel and shows it`, async () => {
    const tag = tagOf(size);
    const { page, problems } = await openAt(size);
    const pill = page.locator('.global-tasks-toggle');
    await shot(page, 'top-bar-start', size);
    await assertReachable(pill, `${tag}: the task pill`);
    assert.deepEqual(await misplaced(page, '.global-tasks-toggle', '.sidebar .nav-item, .sidebar-brand', { scrolledAway: true }), [], `${tag}: the pill covers no sidebar entry at the start`);
    const narrow = size.width <= 760;
    if (narrow) {
      const cue = await page.evaluate(() => {
        const bar = document.querySelector('.sidebar');
        return { scrolls: bar.scrollWidth > bar.clientWidth, right: bar.classList.contains('fade-right'), left: bar.classList.contains('fade-left') };
      });
      assert.deepEqual(cue, { scrolls: true, right: true, left: false }, `${tag}: the bar shows that more follows on the right`);
    }
    const ids = await page.$$eval('#nav .nav-item', (items) => items.map((b) => b.dataset.page || b.dataset.id));
    for (const id of [...ids, 'assets', 'device', 'settings']) await wheelIntoReach(page, entry(page, id), `${tag}: the sidebar entry ${id}`);
    if (narrow) {
      assert.equal(await page.evaluate(() => document.querySelector('.sidebar').classList.contains('fade-left')), true, `${tag}: scrolled to its end, the bar fades on the left`);
    }
    assert.deepEqual(await misplaced(page, '.global-tasks-toggle', '.sidebar .nav-item', { scrolledAway: true }), [], `${tag}: the pill covers no entry scrolled to the end`);
    await shot(page, 'top-bar-end', size);

    // 设备: its panel opens inside the window and its buttons take the pointer.
    await wheelAndClick(page, entry(page, 'device'), `${tag}: 设备`);
    await page.waitForSelector('#systemStatusPanel:not([hidden])');
    await assertReachable(page.locator('#systemStatusPanel .system-status-title'), `${tag}: the device panel's title`);
    const panelButtons = await page.locator('#systemStatusPanel button:visible, #systemStatusPanel [role="button"]:visible').all();
    for (const button of panelButtons) await assertReachable(button, `${tag}: a button of the device panel`);
    await shot(page, 'device', size);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#systemStatusPanel', { state: 'hidden' });

    // The pill's panel opens inside the window.
    await wheelAndClick(page, pill, `${tag}: the task pill`);
    await page.waitForSelector('#globalTasksPanel:not([hidden])');
    await assertReachable(page.locator('#globalTasksPanel .global-task-row').first(), `${tag}: the finished task's row`);
    await assertReachable(page.locator('#globalTasksPanel .global-tasks-clear'), `${tag}: 清除已结束`);
    await shot(page, 'task-panel', size);
    await wheelAndClick(page, pill, `${tag}: the task pill again`);
    await page.waitForSelector('#globalTasksPanel', { state: 'hidden' });

    await openPage(page, 'settings', size);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// ---------------------------------------------------------------- the canvas

// The sizes where something floats over the viewers: the small windows and one of 1024 × 640.
const VIEWER_SIZES = [...SIZES, { width: 1024, height: 640 }];
// What floats over the canvas: none of it over another.
const CANVAS_FLOATING = '#drop > .canvas-size-badge, #drop > .canvas-actions, #imageActions, #drop > .zoom-controls, #outputSizeControl, #compareMode';
// Past results of every canvas mode (an expansion's ranges with it), answered as its history.
const CANVAS_RESULTS = ['create', 'edit', 'expand', 'remove', 'repaint']
  .flatMap((kind) => resultItems(kind, kind === 'expand' ? { expansion: { Top: '10', Bottom: '10', Left: '10', Right: '10' } } : {}));

/** Wheels the page until the whole of `viewer` is in the window, so all that floats over it can show. */
const viewerInView = (page, viewer, what) => wheelIntoReach(page, page.locator(viewer), `${what}: the viewer in the window`);

for (const size of VIEWER_SIZES) {
  test(`${tagOf(size)}: canvas: the prompt box, 生成 and the view controls of every mode in reach; the size badge, toolbar, file chip, zoom and crop handles apart`, async () => {
    const tag = tagOf(size);
    const { page, problems } = await openAt(size, { items: CANVAS_RESULTS });
    for (const mode of ['create', 'edit', 'expand', 'remove', 'repaint']) {
      await openPage(page, mode, size);
      const what = `${tag} ${mode}`;
      if (mode === 'create') {
        await wheelAndClick(page, page.locator('#ratios [data-ratio="1:1"]'), `${what}: the ratio 1:1`);
        await page.waitForFunction(() => document.querySelector('#ratios [data-ratio="1:1"]').classList.contains('active'));
        await wheelAndClick(page, page.locator('#outputSizeButton'), `${what}: 预计输出`);
        await page.waitForFunction(() => document.getElementById('outputSizeButton').getAttribute('aria-expanded') === 'true');
        await wheelAndClick(page, page.locator('#outputSizeButton'), `${what}: 预计输出 again`);
      } else {
        // Arranged: a picture opened in the mode (the file picker is no part of this test).
        await page.setInputFiles('#file', picture(1600, 900));
        await page.waitForFunction(() => !document.getElementById('imageActions').hidden
          && document.querySelector('#drop > .canvas-size-badge:not([hidden])'));
        await wheelIntoReach(page, page.locator('#removeImage'), `${what}: 移除图片`);
      }
      await viewerInView(page, '#drop', what);
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      await shot(page, `canvas-${mode}`, size);
      await assertApart(page, CANVAS_FLOATING, CANVAS_FLOATING, what);
      await assertApart(page, '#drop > .canvas-size-badge', '#expandGuide .crop-handle', what);
      if (mode === 'expand') {
        for (const handle of ['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w']) {
          await wheelIntoReach(page, page.locator(`#expandGuide .crop-handle[data-handle="${handle}"]`), `${what}: the crop handle ${handle}`);
        }
      }
      if (mode === 'remove' || mode === 'repaint') await wheelIntoReach(page, page.locator('#brushSize'), `${what}: the brush size`);
      if (mode !== 'remove') {
        await wheelAndClick(page, page.locator('#prompt'), `${what}: the prompt box`);
        assert.equal(await page.evaluate(() => document.activeElement?.id), 'prompt', `${what}: the click put the caret in the prompt box`);
      }
      await probeClick(page, page.locator('#generate'), `${what}: 生成`);
      await wheelAndClick(page, page.locator('#zoomIn'), `${what}: 放大`);

      // A past result shown: its view switch, 保存图片 and the toolbar join what floats.
      const wide = CANVAS_RESULTS.find((i) => i.kind === mode && i.url.endsWith('wide.png'));
      await wheelAndClick(page, page.locator(`#resultThumbs .result-thumb[data-filename="${wide.filename}"]`), `${what}: a past result`);
      await waitFor(`${what}: the past result on the canvas`, () => page.evaluate(() => {
        const preview = document.getElementById('preview');
        return !preview.hidden && preview.complete && preview.naturalWidth > 0 && preview.getAttribute('src').includes('wide.png')
          && !preview.classList.contains('preview-loading');
      }), LIMITS.action);
      // The pointer leaves the strip, so its hover preview closes.
      await page.hover('.workspace-head');
      await page.waitForSelector('#thumbnailPreview', { state: 'hidden' });
      await viewerInView(page, '#drop', `${what} with a result`);
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      await shot(page, `canvas-${mode}-result`, size);
      await assertApart(page, CANVAS_FLOATING, CANVAS_FLOATING, `${what} with a result`);
      await assertOneLine(page, '#drop > .canvas-actions :is(.canvas-action-button, summary, a, button)', `${what} with a result: the toolbar`);
      for (const control of await page.locator('#drop > .canvas-actions :is(button, summary, a):visible, #compareMode :is(button, summary):visible').all()) {
        await wheelIntoReach(page, control, `${what} with a result: a control over it`);
      }
    }
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// ---------------------------------------------------------------- the brush pages zoomed in

/**
 * Zooms with the wheel over the part of `viewer` that shows until `layer`'s box (what the brush
 * paints on) covers the box of every control matching `controls` that shows: the brush layer
 * then spans the controls, as it does for a user who zoomed in. Answers the zoom label.
 */
async function zoomUnder(page, viewer, layer, controls, label, what) {
  const state = () => page.evaluate(([v, l, c]) => {
    const seen = document.querySelector(v).getBoundingClientRect();
    const box = document.querySelector(l).getBoundingClientRect();
    const shown = [...document.querySelectorAll(c)].filter((el) => el.getClientRects().length).map((el) => el.getBoundingClientRect());
    const left = Math.max(0, seen.left);
    const top = Math.max(0, seen.top);
    const right = Math.min(innerWidth, seen.right);
    const bottom = Math.min(innerHeight, seen.bottom);
    return {
      covered: shown.length > 0 && shown.every((r) => r.left >= box.left && r.top >= box.top && r.right <= box.right && r.bottom <= box.bottom),
      // The middle of the viewer's visible part, a little below the top controls.
      x: (left + right) / 2,
      y: top + (bottom - top) * 0.55,
    };
  }, [viewer, layer, controls]);
  for (let turn = 0; turn < 40; turn += 1) {
    const now = await state();
    if (now.covered) return page.textContent(label);
    await page.mouse.move(now.x, now.y);
    await page.mouse.wheel(0, -120);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  }
  throw new Error(`${what}: 40 wheel turns did not zoom the brush layer under the controls`);
}

// 抠图 with a picture opened (the file picker is no part of these tests) and cut out by a click on
// 开始抠图.
async function showCutOut(page, size, what) {
  await openPage(page, 'background_removal', size);
  await page.setInputFiles('#cutoutFile', picture(1600, 900));
  await page.waitForFunction(() => !document.getElementById('cutoutRun').disabled);
  await wheelAndClick(page, page.locator('#cutoutRun'), `${what}: 开始抠图`);
  await waitFor(`${what}: the cut-out`, () => page.evaluate(() => Boolean(co.brush && co.selected) && !co.cutting), LIMITS.job);
}

for (const size of VIEWER_SIZES) {
  test(`${tagOf(size)}: brush pages zoomed in: 元素移除, 局部重绘 and the cut-out repair keep their own controls above the brush layer`, async () => {
    const tag = tagOf(size);
    const { page, problems } = await openAt(size);
    for (const mode of ['remove', 'repaint']) {
      const what = `${tag} ${mode}`;
      await openPage(page, mode, size);
      // Arranged: a picture opened in the mode (the file picker is no part of this test).
      await page.setInputFiles('#file', picture(1600, 900));
      await page.waitForFunction(() => !document.getElementById('imageActions').hidden && !document.getElementById('maskOverlay').hidden
        && document.getElementById('maskOverlay').width > 1);
      await wheelIntoReach(page, page.locator('#removeImage'), `${what}: 移除图片`);
      const controls = '#imageActions > *, #drop > .zoom-controls > *';
      const zoom = await zoomUnder(page, '#drop', '#maskOverlay', controls, '#zoomMenu > summary', what);
      await shot(page, `brush-${mode}-zoomed`, size);
      for (const control of await page.locator(`${controls}, #drop > .canvas-actions :is(button, summary, a):visible`).all()) {
        await assertReachable(control, `${what} at ${zoom}: a control over the picture`);
      }
      await pointerClick(page, page.locator('#fileName'), `${what} at ${zoom}: the file chip`);
      assert.equal(await page.evaluate(() => maskActions.length), 0, `${what}: a click on the file chip paints no stroke`);
      const remove = await assertReachable(page.locator('#removeImage'), `${what} at ${zoom}: 移除图片`);
      await page.mouse.move(remove.x, remove.y);
      assert.equal(await page.isHidden('#brushCursor'), true, `${what}: no brush ring under the pointer on 移除图片`);
      await page.mouse.click(remove.x, remove.y);
      await waitFor(`${what}: 移除图片 to remove the picture`,
        () => page.evaluate(() => document.getElementById('imageActions').hidden && !document.getElementById('empty').hidden), LIMITS.action);
      assert.equal(await page.evaluate(() => maskActions.length), 0, `${what}: 移除图片 painted no stroke`);
    }

    const what = `${tag} 抠图`;
    await showCutOut(page, size, what);
    await wheelIntoReach(page, page.locator('#cutoutSaveTop'), `${what}: 保存图片`);
    const controls = '#cutoutActions button, #cutoutViewTools button, #cutoutZoomControls > *';
    const zoom = await zoomUnder(page, '#cutoutViewer', '#cutoutCanvas', controls, '#cutoutZoomMenu > summary', what);
    await shot(page, 'brush-cutout-zoomed', size);
    for (const control of await page.locator(controls).filter({ visible: true }).all()) {
      await probeClick(page, control, `${what} at ${zoom}: a control over the picture`);
    }
    await wheelAndClick(page, page.locator('#cutoutZoomOut'), `${what} at ${zoom}: 缩小`);
    assert.deepEqual(await page.evaluate(() => co.brush.strokes.length), 0, `${what}: 缩小 painted no stroke`);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// ---------------------------------------------------------------- the image tool pages

const TOOL_RESULTS = TOOL_PAGES.flatMap(([kind]) => resultItems(kind, { duration_seconds: 75 }));
for (const size of VIEWER_SIZES) {
  test(`${tagOf(size)}: tool pages: the upload cards, settings, 生成 and a past result in reach; the size badge, toolbar and zoom apart`, async () => {
    const tag = tagOf(size);
    const { page, problems } = await openAt(size, { items: TOOL_RESULTS });
    for (const [kind, prefix] of TOOL_PAGES) {
      const what = `${tag} ${kind}`;
      const section = page.locator(`.outfit-page[data-kind="${kind}"]`);
      await openPage(page, kind, size);
      // The two-image pages' upload cards, or the single-image pages' import button in the viewer.
      const upload = section.locator('.outfit-upload-button:visible');
      await probeClick(page, (await upload.count()) ? upload.first() : section.locator('.outfit-import'), `${what}: the first upload card`);
      const prompt = section.locator('.outfit-inputs textarea:visible, .outfit-inputs [contenteditable="true"]:visible').first();
      if (await prompt.count()) {
        await wheelAndClick(page, prompt, `${what}: the prompt box`);
        assert.ok(await prompt.evaluate((el) => el === document.activeElement), `${what}: the click put the caret in the prompt box`);
      }
      await wheelAndClick(page, page.locator(`#${prefix}Reset`), `${what}: 恢复默认参数`);
      await probeClick(page, page.locator(`#${prefix}Generate`), `${what}: 生成`);
      const wide = TOOL_RESULTS.find((i) => i.kind === kind && i.url.endsWith('wide.png'));
      await wheelAndClick(page, page.locator(`#${prefix}History .result-thumb[data-filename="${wide.filename}"]`), `${what}: a past result`);
      await page.waitForFunction((p) => {
        const img = document.getElementById(`${p}Result`);
        return img.complete && img.naturalWidth > 0 && img.getAttribute('src') === '/fake/wide.png'
          && !document.getElementById(`${p}SizeBadge`).hidden;
      }, prefix);
      // The pointer leaves the strip, so its hover preview closes.
      await page.hover(`.outfit-page[data-kind="${kind}"] .outfit-header`);
      await page.waitForSelector('#thumbnailPreview', { state: 'hidden' });
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      for (const button of await page.locator(`#${prefix}Viewer > .canvas-actions :is(button, summary, a):visible`).all()) {
        await wheelIntoReach(page, button, `${what}: a toolbar button`);
      }
      await viewerInView(page, `#${prefix}Viewer`, what);
      await shot(page, `tool-${kind}`, size);
      const floating = `#${prefix}SizeBadge, #${prefix}Viewer > .canvas-actions, #${prefix}ZoomControls, #${prefix}CompareMode`;
      await assertApart(page, floating, floating, what);
      await assertOneLine(page, `#${prefix}Viewer > .canvas-actions :is(.canvas-action-button, summary, a, button)`, `${what}: the toolbar`);
      await wheelAndClick(page, page.locator(`#${prefix}ZoomIn`), `${what}: 放大`);
    }
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// ---------------------------------------------------------------- the local tools

// What floats over a local tool's viewer (ids by the page's prefix): none of it over another.
const localFloating = (p) => ['Hint', 'SizeBadge', 'Actions', 'ViewTools', 'ZoomControls'].map((id) => `#${p}${id}`).join(', ');

for (const size of VIEWER_SIZES) {
  test(`${tagOf(size)}: local tools: 调色, 抠图 and 图片反推 controls in reach with their results shown; hints, size badges and button bars apart`, async () => {
    const tag = tagOf(size);
    const { page, problems } = await openAt(size);

    await openPage(page, 'color', size);
    await page.setInputFiles('#colorFile', picture(1600, 900));
    await page.waitForFunction(() => !document.getElementById('colorFrame').hidden && !document.getElementById('colorHint').hidden);
    await wheelAndClick(page, page.locator('#color-exposure'), `${tag} 调色: the exposure slider`);
    await wheelAndClick(page, page.locator('#colorStyles > summary'), `${tag} 调色: 一键风格`);
    await page.waitForFunction(() => document.getElementById('colorStyles').open);
    await wheelAndClick(page, page.locator('#colorStyleGrid .color-style').first(), `${tag} 调色: the first style`);
    await wheelAndClick(page, page.locator('#colorShowCompare'), `${tag} 调色: 对比`);
    await probeClick(page, page.locator('#colorReplace'), `${tag} 调色: 更换图片`);
    await probeClick(page, page.locator('#colorSave'), `${tag} 调色: 保存`);
    await viewerInView(page, '#colorViewer', `${tag} 调色`);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await shot(page, 'colour', size);
    await assertApart(page, localFloating('color'), localFloating('color'), `${tag} 调色`);

    // 抠图 with its cut-out shown: the view switch joins what floats.
    await showCutOut(page, size, `${tag} 抠图`);
    for (const control of await page.locator('#cutoutActions button, #cutoutViewTools button').filter({ visible: true }).all()) {
      await probeClick(page, control, `${tag} 抠图: a control over the cut-out`);
    }
    await viewerInView(page, '#cutoutViewer', `${tag} 抠图`);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await shot(page, 'cutout', size);
    await assertApart(page, localFloating('cutout'), localFloating('cutout'), `${tag} 抠图`);

    // 图片反推 with a description come back (the online service answered by the test): the
    // box, its buttons and the run button beside the viewer, none under it.
    await page.route(`${wb.base}/api/prompt-enhance**`, (route) => route.fulfill({
      json: route.request().method() === 'POST' ? { prompt_id: route.request().postDataJSON().job_id } : { status: 'success', prompt: '一位穿红衣的旅人站在雪山下，远处是日落的金色光芒。'.repeat(6) },
    }));
    await openPage(page, 'reverse', size);
    await page.setInputFiles('#reverseFile', picture(1600, 900));
    await page.waitForFunction(() => !document.getElementById('reverseRun').disabled && !document.getElementById('reverseFrame').hidden);
    await wheelAndClick(page, page.locator('#reverseRun'), `${tag} 图片反推: 开始反推`);
    await waitFor(`${tag} 图片反推: the description`, () => page.evaluate(() => document.getElementById('reverseResult').value.length > 0), LIMITS.job);
    await wheelAndClick(page, page.locator('#reverseResult'), `${tag} 图片反推: the result box`);
    for (const [id, label] of [['reverseCopy', '复制'], ['reverseToCreate', '发送到文生图'], ['reverseToImg2img', '发送到图生图'], ['reverseRun', '开始反推']]) {
      await probeClick(page, page.locator(`#${id}`), `${tag} 图片反推: ${label}`);
    }
    await shot(page, 'reverse-result', size);
    await assertApart(page, '#reverseResult, .reverse-result-actions button, #reverseRun', '#reverseViewer', `${tag} 图片反推: the description and its buttons`);
    await probeClick(page, page.locator('#reverseReplace'), `${tag} 图片反推: 更换图片`);
    await viewerInView(page, '#reverseViewer', `${tag} 图片反推`);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await shot(page, 'reverse', size);
    await assertApart(page, localFloating('reverse'), localFloating('reverse'), `${tag} 图片反推`);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// ---------------------------------------------------------------- the character studio

for (const size of SIZES) {
  test(`${tagOf(size)}: character studio: the description, the board, its buttons and 生成半身照 in reach`, async () => {
    const tag = tagOf(size);
    const { page, problems } = await openAt(size);
    await openPage(page, 'character', size);
    await wheelAndClick(page, page.locator('#characterDescription'), `${tag}: 角色描述`);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'characterDescription');
    await wheelAndClick(page, page.locator('[data-model] button[data-model-id="moss_image"]'), `${tag}: MOSS Image`);
    await probeClick(page, page.locator('#characterRun'), `${tag}: 生成半身照`);
    const importGroup = page.locator('details:has(#characterImport)');
    if (await importGroup.count() && !(await importGroup.evaluate((d) => d.open))) {
      await wheelAndClick(page, importGroup.locator(':scope > summary'), `${tag}: 角色原图`);
      await page.waitForFunction(() => document.querySelector('details:has(#characterImport)').open);
    }
    await probeClick(page, page.locator('#characterImport'), `${tag}: 导入角色图`);
    await probeClick(page, page.locator('#characterNew'), `${tag}: 新建角色`);
    await probeClick(page, page.locator('#characterSheet .character-panel[data-panel="base"]'), `${tag}: the portrait panel`);
    await wheelAndClick(page, page.locator('#characterAssetsToggle'), `${tag}: 角色扩展资产`);
    await page.waitForFunction(() => document.getElementById('characterAssetsToggle').getAttribute('aria-expanded') === 'true');
    await shot(page, 'character', size);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// ---------------------------------------------------------------- the asset library and the settings page

for (const size of SIZES) {
  test(`${tagOf(size)}: asset library and settings: the search, filters, every settings category and its main button in reach`, async () => {
    const tag = tagOf(size);
    const { page, problems } = await openAt(size);
    await openPage(page, 'assets', size);
    await wheelAndClick(page, page.locator('#assetSearch'), `${tag}: 搜索提示词`);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'assetSearch');
    await wheelAndClick(page, page.locator('#assetFilter [data-filter="create"]'), `${tag}: 文生图 filter`);
    await wheelIntoReach(page, page.locator('#assetSelectMode'), `${tag}: 批量选择`);
    await wheelIntoReach(page, page.locator('#assetTrashToggle'), `${tag}: 回收站`);
    await shot(page, 'assets', size);

    await openPage(page, 'settings', size);
    const tabs = await page.$$eval('.se-menu-item[data-settings-tab]', (items) => items.map((b) => b.dataset.settingsTab));
    assert.ok(tabs.length >= 10, `${tag}: the categories (${tabs})`);
    for (const id of tabs) {
      await wheelAndClick(page, page.locator(`.se-menu-item[data-settings-tab="${id}"]`), `${tag}: the settings category ${id}`);
      await page.waitForFunction((tab) => document.querySelector(`.se-menu-item[data-settings-tab="${tab}"]`).classList.contains('active'), id);
    }
    await shot(page, 'settings-last', size);
    await wheelAndClick(page, page.locator('.se-menu-item[data-settings-tab="general"]'), `${tag}: 运行状态`);
    await probeClick(page, page.locator('.settings-page button:visible', { hasText: /^启动$/ }).first(), `${tag}: 启动`);
    await shot(page, 'settings', size);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

// ---------------------------------------------------------------- the start page

for (const size of SIZES) {
  test(`${tagOf(size)}: start page: the composer, its menus, the tool dock and the task pill in reach`, async () => {
    const tag = tagOf(size);
    const { page, problems } = await openAt(size);
    await openPage(page, 'home', size);
    await page.waitForFunction(() => window.QuorvelHome?.shown());
    await assertReachable(page.locator('.global-tasks-toggle'), `${tag}: the task pill in the start page's top bar`);
    await wheelAndClick(page, page.locator('#hmComposerInput'), `${tag}: the composer`);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'hmComposerInput');
    await wheelAndClick(page, page.locator('#hmRatioChip'), `${tag}: the ratio chip`);
    await page.waitForSelector('#hmRatioMenu:not([hidden])');
    await wheelAndClick(page, page.locator('#hmRatioMenu [data-ratio="16:9"]'), `${tag}: 16:9`);
    await page.waitForFunction(() => document.querySelector('#hmRatioChip .hm-chip-label').textContent === '16:9');
    await wheelAndClick(page, page.locator('#hmModelChip'), `${tag}: the model chip`);
    await page.waitForSelector('#hmModelMenu:not([hidden])');
    await shot(page, 'home-menu', size);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#hmModelMenu', { state: 'hidden' });
    await probeClick(page, page.locator('#hmAttach'), `${tag}: 参考图`);
    await probeClick(page, page.locator('#hmSubmit'), `${tag}: 生成`);
    for (const item of await page.locator('#hmDock .hm-dock-item').all()) await wheelIntoReach(page, item, `${tag}: a dock item`);
    await shot(page, 'home-dock', size);
    assert.deepEqual(problems, []);
    await page.close();
  });
}
