'use strict';
// The start page's page-free part (web/home/home/05-home-logic.js), loaded alone.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { loadScripts, ROOT } = require('./lib/load_script');

const LOGIC = 'web/home/home/05-home-logic.js';
const home = loadScripts([LOGIC]).QuorvelHomeLogic;
const deg = (rad) => (rad * 180) / Math.PI;
const near = (actual, expected, tolerance, what) => assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} vs ${expected}`);

test('the start page script is one classic script: its parts join and parse, the logic part first, no strict mode', () => {
  const dir = path.join(ROOT, 'web/home/home');
  const parts = fs.readdirSync(dir).filter((n) => /^\d+-.+\.js$/.test(n)).sort();
  assert.equal(parts[0], '05-home-logic.js');
  const joined = parts.map((n) => fs.readFileSync(path.join(dir, n), 'utf8')).join('\n');
  assert.doesNotThrow(() => new vm.Script(joined, { filename: 'home.js' }));
  assert.doesNotMatch(joined.slice(0, 400), /['"]use strict['"]/);
});

test('aurora options: defaults and every limit', () => {
  const d = home.auroraOptions();
  assert.deepEqual(Array.from(d.colorStops), ['#5227FF', '#7cff67', '#5227FF']);
  assert.deepEqual({ ...d, colorStops: undefined }, {
    colorStops: undefined, amplitude: 1, blend: 0.52, speed: 0.85, height: 0.48, scale: 1, glow: 0.6, brightness: 0.92,
    layers: 1, direction: 'top', mouseInteraction: true, intro: true, opacity: 0.88,
  });
  const cases = [
    [{ colorStops: ['#000', '#111', '#222', '#333', '#444', '#555', '#666'] }, (o) => o.colorStops.length, 5],
    [{ blend: 2 }, (o) => o.blend, 1], [{ blend: -1 }, (o) => o.blend, 0],
    [{ height: 1.5 }, (o) => o.height, 1], [{ height: -0.2 }, (o) => o.height, 0],
    [{ scale: 0.01 }, (o) => o.scale, 0.1], [{ glow: -3 }, (o) => o.glow, 0],
    [{ brightness: -1 }, (o) => o.brightness, 0], [{ brightness: 5 }, (o) => o.brightness, 5],
    [{ layers: 2.6 }, (o) => o.layers, 3], [{ layers: 9 }, (o) => o.layers, 3], [{ layers: 0 }, (o) => o.layers, 1],
    [{ opacity: 1.4 }, (o) => o.opacity, 1], [{ opacity: 'x' }, (o) => o.opacity, 0.88],
    [{ direction: 'bottom' }, (o) => o.direction, 'bottom'], [{ direction: 'left' }, (o) => o.direction, 'top'],
    [{ mouseInteraction: false }, (o) => o.mouseInteraction, false], [{ mouseInteraction: 0 }, (o) => o.mouseInteraction, true],
    [{ intro: false }, (o) => o.intro, false],
  ];
  for (const [input, read, expected] of cases) assert.equal(read(home.auroraOptions(input)), expected, JSON.stringify(input));
});

// Reference values computed through CIE XYZ with the matrices of CSS Color 4, a different
// path from the direct sRGB→LMS matrix the page uses.
test('the three colour stops in OKLCH match reference values, and the hues unwrap', () => {
  const refs = [['5227FF', 0.50441, 0.28337, -81.922], ['7cff67', 0.89428, 0.22448, 141.002], ['ff0000', 0.62796, 0.25768, 29.234]];
  for (const [hex, L, C, h] of refs) {
    const rgb = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255);
    const [l, c, hue] = home.srgbToOklch(...rgb);
    near(l, L, 2e-4, `${hex} L`);
    near(c, C, 2e-4, `${hex} C`);
    near(deg(hue), h, 0.05, `${hex} h`);
  }
  const stops = home.auroraStopsToOklch([[0x52 / 255, 0x27 / 255, 1], [0x7c / 255, 1, 0x67 / 255], [0x52 / 255, 0x27 / 255, 1]]);
  const hues = stops.map((s) => deg(s[2]));
  near(hues[0], -81.922, 0.05, 'first hue');
  near(hues[1], 141.002 - 360, 0.05, 'second hue unwrapped to within π of the first');
  near(hues[2], -81.922, 0.05, 'third hue');
});

test('hue unwrap: a grey stop takes the previous hue; greys before the first colour take its hue', () => {
  const h = (d) => (d * Math.PI) / 180;
  const cases = [
    [[[0.5, 0.2, h(170)], [0.5, 0.01, h(10)], [0.5, 0.2, h(-170)]], [170, 170, 190]],
    [[[0.9, 0, 0], [0.5, 0.2, h(120)], [0.5, 0.2, h(-100)]], [120, 120, 260]],
    [[[0.9, 0, 0], [0.1, 0.015, h(50)]], [0, 0]],
    [[[0.5, 0.2, h(10)], [0.5, 0.2, h(-160)]], [10, -160]],
  ];
  for (const [stops, expected] of cases) {
    const out = home.unwrapHues(stops).map((s) => deg(s[2]));
    out.forEach((v, i) => near(v, expected[i], 1e-9, `${JSON.stringify(expected)}[${i}]`));
    for (let i = 1; i < out.length; i += 1) assert.ok(Math.abs(out[i] - out[i - 1]) <= 180 + 1e-9);
  }
});

test('frame time: clamped to 0.5 ms..50 ms, 1/60 after a pause; the canvas size caps the pixel ratio', () => {
  const cases = [[1000, null, 1 / 60], [1000, 999.9, 0.0005], [1016, 1000, 0.016], [5000, 1000, 0.05], [1000, 1000, 0.0005]];
  for (const [now, last, expected] of cases) near(home.auroraFrameDelta(now, last), expected, 1e-12, `${now}-${last}`);
  assert.deepEqual({ ...home.auroraCanvasSize(800, 400, 3) }, { width: 1400, height: 700 });
  assert.deepEqual({ ...home.auroraCanvasSize(801, 0, 1) }, { width: 801, height: 1 });
  assert.deepEqual({ ...home.auroraCanvasSize(100, 50, 1.5) }, { width: 150, height: 75 });
});

test('typewriter: the first prompt shows whole and is deleted first; 2 chars / 34 ms, 2600 ms hold, 4 chars / 16 ms, 260 ms gap', () => {
  const prompts = ['一二三四五', 'abc'];
  let state = home.typewriterStart();
  assert.equal(home.typewriterText(state, prompts), '一二三四五');
  const trail = [];
  let delay = 0;
  for (let i = 0; i < 9; i += 1) {
    ({ state, delay } = home.typewriterStep(state, prompts));
    trail.push([home.typewriterText(state, prompts), state.phase, delay]);
  }
  assert.deepEqual(trail, [
    ['一', 'deleting', 16], ['', 'gap', 260], ['', 'typing', 0], ['ab', 'typing', 34], ['abc', 'hold', 2600],
    ['', 'gap', 260], ['', 'typing', 0], ['一二', 'typing', 34], ['一二三四', 'typing', 34],
  ]);
  const reduced = [];
  state = home.typewriterStart();
  for (let i = 0; i < 3; i += 1) {
    ({ state, delay } = home.typewriterStep(state, prompts, true));
    reduced.push([home.typewriterText(state, prompts), delay]);
  }
  assert.deepEqual(reduced, [['abc', 4500], ['一二三四五', 4500], ['abc', 4500]]);
});

test('comparison keys: 4 or 10 with Shift, Home 5, End 95, within 5..95; labels hide at the edges', () => {
  const cases = [
    [50, 'ArrowLeft', false, 46], [50, 'ArrowRight', true, 60], [7, 'ArrowLeft', false, 5], [93, 'ArrowRight', true, 95],
    [50, 'Home', false, 5], [50, 'End', false, 95], [50, 'a', false, null], [50, 'ArrowUp', false, null],
  ];
  for (const [split, key, shift, expected] of cases) assert.equal(home.comparisonKey(split, key, shift), expected, `${split} ${key} ${shift}`);
  assert.deepEqual({ ...home.comparisonLabels(13.9) }, { beforeHidden: true, afterHidden: false });
  assert.deepEqual({ ...home.comparisonLabels(14) }, { beforeHidden: false, afterHidden: false });
  assert.deepEqual({ ...home.comparisonLabels(86.1) }, { beforeHidden: false, afterHidden: true });
  assert.equal(home.clampSplit(0), 5);
  assert.equal(home.clampSplit(120), 95);
});

test('card stages: the pointer target is clamped, the factors are 0.24 / 0.28 hovered and 0.08 alone', () => {
  near(home.editStageStep(50, 1, 0), 50 + (92 - 50) * 0.24, 1e-9, 'split right edge');
  near(home.editStageStep(50, 0, 0), 50 + (8 - 50) * 0.24, 1e-9, 'split left edge');
  near(home.editStageStep(48, null, 0), 48 + (50 - 48) * 0.08, 1e-9, 'split idle');
  const lens = home.lensStageStep({ x: 52, y: 42 }, { x: 0, y: 1 }, 0);
  near(lens.x, 52 + (18 - 52) * 0.28, 1e-9, 'lens x');
  near(lens.y, 42 + (80 - 42) * 0.28, 1e-9, 'lens y');
  const idle = home.lensStageStep({ x: 52, y: 42 }, null, 0);
  near(idle.x, 52 + (50 - 52) * 0.08, 1e-9, 'lens idle x');
  near(idle.y, 42 + (34 - 42) * 0.08, 1e-9, 'lens idle y');
});

test('filling create asks before replacing a layout or a prompt of the user\'s own, never a demo prompt', () => {
  const demo = home.CREATE_MODEL_DEMOS[1].prompt;
  const cases = [
    [{ layoutSaved: true, currentPrompt: '' }, '文生图已有画面布局或描述，继续后会清空并替换。'],
    [{ currentPrompt: '' , newPrompt: 'x' }, ''],
    [{ currentPrompt: '   ', newPrompt: 'x' }, ''],
    [{ currentPrompt: 'x', newPrompt: 'x' }, ''],
    [{ currentPrompt: demo, newPrompt: 'x' }, ''],
    [{ currentPrompt: `${demo} `, newPrompt: 'x' }, ''],
    [{ currentPrompt: '我的小猫', newPrompt: demo }, '文生图已有描述内容，继续后会替换。'],
  ];
  for (const [input, expected] of cases) assert.equal(home.createReplaceReason(input), expected, JSON.stringify(input));
});

test('composer: submit labels and plans, launch rule', () => {
  assert.equal(home.composerSubmitLabel(true, 'x'), '带入图生图');
  assert.equal(home.composerSubmitLabel(false, ' x '), '开始生成');
  assert.equal(home.composerSubmitLabel(false, '  '), '使用示例打开文生图');
  assert.deepEqual({ ...home.composerPlan({ text: ' 猫 ', ghostPrompt: 'g' }) }, { target: 'create', prompt: '猫', generateNow: true });
  assert.deepEqual({ ...home.composerPlan({ text: '', ghostPrompt: 'g' }) }, { target: 'create', prompt: 'g', generateNow: false });
  assert.equal(home.composerPlan({ hasReference: true }).prompt, '保持参考图主体结构与特征不变，打造高级自然光商业摄影氛围与细腻质感');
  const launch = [[null, null, true], [null, '1', true], [null, '0', false], [null, 'x', true], ['home', '0', true], ['edit', null, false], ['assets', '1', false]];
  for (const [page, pref, expected] of launch) assert.equal(home.homeOpensAtLaunch(page, pref), expected, `${page} ${pref}`);
});

test('tables: four create demos, five ratios, eight dock items, eleven cards with their sample images', () => {
  assert.deepEqual(Array.from(home.CREATE_MODEL_DEMOS, (d) => `${d.model} ${d.ratio}`), ['z_image_turbo 3:4', 'moss_image 1:1', 'flux2_klein 16:9', 'qwen_image_2_1 3:4']);
  assert.deepEqual(Array.from(home.COMPOSER_RATIOS, (r) => r.ratio), ['3:4', '1:1', '4:3', '16:9', '9:16']);
  assert.deepEqual(Array.from(home.DOCK_ITEMS, (d) => d.id), ['create', 'img2img', 'character', 'edit', 'repaint', 'retouch', 'outfit', 'background_removal']);
  assert.deepEqual(Array.from(home.TUTORIAL_CARDS, (c) => c.id), ['character', 'moss_layout', 'edit', 'repaint', 'retouch', 'restore', 'outfit', 'expand', 'img2img', 'reverse', 'cutout']);
  const names = new Set(Object.keys(home.DEMO_ASSET_SIZES));
  assert.equal(names.size, 25);
  for (const card of home.TUTORIAL_CARDS) {
    for (const name of [card.before, card.after, card.demo.image, card.demo.second, card.secondary?.image].filter(Boolean)) assert.ok(names.has(name), `${card.id}: ${name}`);
    assert.equal(card.steps.length, 3);
  }
  assert.equal(home.homeDemoAssetUrl('restore-after'), 'demo-assets/restore-after.webp?v=2026-11-24-v2');
  assert.equal(home.homeDemoAssetUrl('sample-blurry'), 'demo-assets/sample-blurry.webp?v=2026-11-24-v2');
  assert.equal(home.homeDemoAssetUrl('retouch-before'), 'demo-assets/retouch-before.webp?v=bolt1');
  assert.equal(home.homeDemoAssetUrl('edit-after'), 'demo-assets/edit-after.webp');
});
