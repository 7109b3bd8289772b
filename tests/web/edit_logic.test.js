'use strict';
// The editing modes' page-free part (web/workspace/app/30-edit-logic.js), loaded after the
// canvas logic part it builds on.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./lib/load_script');

const logic = () => loadScripts(['web/workspace/app/05-canvas-logic.js', 'web/workspace/app/30-edit-logic.js'], { localStorage: { getItem: () => null } });
// Objects made inside the script's realm, compared by value.
const plain = (value) => JSON.parse(JSON.stringify(value));

test('handle keys grow or shrink the edge they face', () => {
  const { expandKeyRanges } = logic();
  const r = { top: 20, bottom: 20, left: 20, right: 20 };
  for (const [handle, key, shift, want] of [
    ['w', 'ArrowLeft', false, { ...r, left: 21 }],
    ['w', 'ArrowRight', true, { ...r, left: 10 }],
    ['e', 'ArrowRight', true, { ...r, right: 30 }],
    ['n', 'ArrowUp', false, { ...r, top: 21 }],
    ['s', 'ArrowUp', false, { ...r, bottom: 19 }],
    ['ne', 'ArrowUp', false, { ...r, top: 21 }],
    ['e', 'ArrowUp', false, null],
  ]) assert.deepEqual(plain(expandKeyRanges(handle, key, shift, r)), want, `${handle} ${key}`);
  assert.deepEqual(plain(expandKeyRanges('e', 'ArrowRight', true, { ...r, right: 295 })), { ...r, right: 300 });
  assert.deepEqual(plain(expandKeyRanges('e', 'ArrowLeft', true, { ...r, right: 5 })), { ...r, right: 0 });
});

test('the guide rectangle and where the source sits inside an expand result', () => {
  const { expandGuideGeometry, expandGuideRect, expandBeforePlacement, sameExpandRanges } = logic();
  const g = expandGuideGeometry(1000, 500, { top: 10, bottom: 10, left: 50, right: 50 }, 1080, 700);
  assert.equal(g.fit, 0.5);
  assert.deepEqual(plain(expandGuideRect(1080, 700, g.total, g.fit)), { left: 40, top: 200, width: 1000, height: 300 });
  assert.deepEqual(plain(expandGuideRect(1080, 700, g.total, g.fit, 2, 10, -5)), { left: -450, top: 45, width: 2000, height: 600 });
  assert.deepEqual(plain(expandBeforePlacement({ top: 0, bottom: 100, left: 50, right: 50 })), { left: 25, top: 0, width: 50, height: 50 });
  assert.deepEqual(plain(expandBeforePlacement({ top: '10', bottom: 'x', left: 0, right: 0 })).top, 100 * 10 / 110);
  assert.equal(sameExpandRanges({ top: 1, bottom: 2, left: 3, right: 4 }, { top: '1', bottom: 2, left: 3, right: 4 }), true);
  assert.equal(sameExpandRanges({ top: 1, bottom: 2, left: 3, right: 4 }, { top: 1, bottom: 2, left: 3, right: 5 }), false);
});

test('the zoom menu and zoom steps', () => {
  const { canvasFitScale, canvasMenuZoom, canvasZoomStep, canvasZoomLabel } = logic();
  const bounds = { left: 0, top: 0, width: 1080, height: 700 };
  const fit = canvasFitScale(bounds, 4000, 3000);
  // "100%" shows one image pixel per screen pixel: 1 / 0.2067.
  assert.equal(canvasMenuZoom('1', fit).toFixed(2), '4.84');
  assert.equal(canvasMenuZoom('fit', fit), 1);
  assert.equal(canvasMenuZoom('2', 0.1), 8, 'kept within 0.1..8');
  assert.equal(canvasZoomLabel(fit, 1), '适应画布');
  assert.equal(canvasZoomLabel(fit, canvasMenuZoom('1', fit)), '100%');
  for (const [zoom, dir, want] of [[1, 1, 1.25], [0.2, -1, 0.1], [7.9, 1, 8], [1.333, 1, 1.58]]) {
    assert.equal(canvasZoomStep(zoom, dir), want);
  }
});

test('wheel zoom keeps the point under the pointer, also side by side', () => {
  const { canvasWheelZoom } = logic();
  const bounds = { left: 100, top: 50, width: 800, height: 600 };
  const at = (deltaY, deltaMode = 0, x = 500, y = 350) => ({ deltaY, deltaMode, clientX: x, clientY: y });
  const near = (a, b) => Math.abs(a - b) < 1e-9;
  assert.ok(near(canvasWheelZoom(at(1, 2), bounds, 1, 0, 0).zoom, Math.exp(-240 * 0.0015)), 'a page counts the bounds height, clamped');
  assert.equal(canvasWheelZoom(at(240), bounds, 0.11, 0, 0).zoom, 0.1);
  // The image point under the pointer stays put: (anchor − pan) / zoom is the same after.
  const before = { zoom: 1.5, x: 30, y: -20 };
  const pointer = at(-120, 0, 700, 200);
  const after = canvasWheelZoom(pointer, bounds, before.zoom, before.x, before.y);
  const ax = 700 - 500;
  const ay = 200 - 350;
  assert.ok(near((ax - before.x) / before.zoom, (ax - after.x) / after.zoom));
  assert.ok(near((ay - before.y) / before.zoom, (ay - after.y) / after.zoom));
  // Side by side: the anchor is the centre of the half under the pointer.
  const left = canvasWheelZoom(at(-120, 0, 300, 350), bounds, 1, 0, 0, true);
  assert.ok(near(left.x, 0), 'the pointer at the left half centre keeps the pan');
  const right = canvasWheelZoom(at(-120, 0, 700, 350), bounds, 1, 0, 0, true);
  assert.ok(near(right.x, 0));
});

test('size badge, send caps, upscale cap and brush steps', () => {
  const { canvasSizeBadgeText, sendPixelCap, editUpscaleTooLarge, brushSizeStep, clampMaskPoint } = logic();
  for (const [duration, time] of [
    [undefined, ''], [-1, ''], ['x', ''], [0, '耗时 1 秒'], [12.5, '耗时 13 秒'], [59.5, '耗时 1 分 0 秒'],
  ]) assert.deepEqual(plain(canvasSizeBadgeText(1024, 768, duration)), { size: '1024 × 768 px', time }, String(duration));
  assert.equal(sendPixelCap('edit'), 20000000);
  assert.equal(sendPixelCap('expand'), 40000000);
  assert.equal(sendPixelCap('background_removal'), 40000000);
  assert.equal(sendPixelCap('upscale'), Infinity);
  assert.equal(sendPixelCap('toString'), Infinity);
  assert.equal(editUpscaleTooLarge(5000, 5000, 2), true);
  assert.equal(editUpscaleTooLarge(4000, 4000, 2), false);
  assert.equal(editUpscaleTooLarge(4000, 4000, 4), true);
  assert.deepEqual([brushSizeStep(64, 1), brushSizeStep(4, -1), brushSizeStep(510, 1)], [68, 4, 512]);
  assert.deepEqual(plain(clampMaskPoint(-5, 900, 800, 600)), { x: 0, y: 600 });
});

test('mask history: dirty after a stroke, clean after a clear, undoable clears', () => {
  const { maskHistoryDirty, maskVisibleStrokes } = logic();
  const s1 = { mode: 'paint', size: 64, points: [{ x: 1, y: 1 }] };
  const s2 = { mode: 'erase', size: 32, points: [{ x: 2, y: 2 }] };
  const clear = { clear: true };
  const actions = [s1, clear, s2];
  for (const [index, dirty, visible] of [
    [0, false, []], [1, true, [s1]], [2, false, []], [3, true, [s2]], [9, true, [s2]],
  ]) {
    assert.equal(maskHistoryDirty(actions, index), dirty, `index ${index}`);
    assert.deepEqual(plain(maskVisibleStrokes(actions, index)), visible, `index ${index}`);
  }
});

test('context menu placement stays 12 px inside the window', () => {
  const { contextMenuPlacement, contextSubmenuTop } = logic();
  for (const [x, y, want] of [
    [100, 100, { left: 100, top: 100, submenuLeft: false }],
    [1000, 700, { left: 1024 - 200 - 12, top: 768 - 300 - 12, submenuLeft: true }],
    [2, 3, { left: 12, top: 12, submenuLeft: false }],
    [700, 100, { left: 700, top: 100, submenuLeft: true }],
  ]) assert.deepEqual(plain(contextMenuPlacement(x, y, 200, 300, 1024, 768)), want, `${x},${y}`);
  assert.equal(contextSubmenuTop(100, 200, 768), -5);
  assert.equal(contextSubmenuTop(700, 200, 768), 768 - 200 - 12 - 700);
});

test('image address file names', () => {
  const { imageUrlFilename } = logic();
  for (const [address, want] of [
    ['/api/image?type=output&filename=Quorvel_edit_00001_.png&subfolder=', 'Quorvel_edit_00001_.png'],
    ['/api/source?filename=%E5%8E%9F%E5%9B%BE.png', '原图.png'],
    ['/images/photo%20one.webp', 'photo one.webp'],
    ['blob:http://127.0.0.1:1/abc', ''],
    ['', ''],
  ]) assert.equal(imageUrlFilename(address), want, address);
});

test('no top-level name of the canvas script is declared twice across its parts', () => {
  const fs = require('node:fs');
  const path = require('node:path');
  const { ROOT } = require('./lib/load_script');
  const dir = path.join(ROOT, 'web/workspace/app');
  const seen = new Map();
  const twice = [];
  for (const part of fs.readdirSync(dir).filter((n) => /^\d+-.+\.js$/.test(n)).sort()) {
    const text = fs.readFileSync(path.join(dir, part), 'utf8');
    // A later function declaration silently replaces an earlier one: count those too.
    for (const match of text.matchAll(/^(?:async\s+)?(?:function\*?|const|let|var|class)\s+([A-Za-z_$][\w$]*)/gm)) {
      if (seen.has(match[1])) twice.push(`${match[1]} (${seen.get(match[1])}, ${part})`);
      else seen.set(match[1], part);
    }
  }
  assert.deepEqual(twice, []);
});
