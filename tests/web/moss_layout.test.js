'use strict';
// The layout-poster rules without a page: normalising stored layouts, the box clamps, the
// checks on "完成", the board size and the fitting of an optimised caption.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./lib/load_script');

const win = loadScripts(['web/workspace/moss-layout.js']);
const { MossLayout } = win;
const h = MossLayout.helpers;
// The vm's objects come from another realm; compare them as plain data.
const plain = (value) => JSON.parse(JSON.stringify(value));

const region = (over = {}) => ({ label: 'object', caption: '一只蓝色花瓶', x: 0.1, y: 0.1, width: 0.3, height: 0.3, ...over });

test('normalising keeps only the valid regions among the first 16', () => {
  const regions = Array.from({ length: 20 }, (_, i) => region({ caption: `区域${i}` }));
  regions[1] = region({ label: 'logo' });
  regions[2] = region({ caption: '   ' });
  regions[3] = region({ caption: '字'.repeat(81) });
  regions[4] = region({ label: 'text', text: '  ' });
  regions[5] = region({ label: 'text', text: '字'.repeat(41) });
  regions[6] = region({ x: Number.NaN });
  regions[7] = region({ width: 0.01 });
  regions[8] = region({ x: 0.99, width: 0.5 }); // clamped to 0.01 wide: too small
  regions[9] = region({ label: 'text', text: ' 欢迎光临 ', caption: ' 招牌 ', x: 0.8, width: 0.5 });
  const out = plain(h.normalizeLayout({ regions }));
  assert.equal(out.regions.length, 8);
  assert.deepEqual(out.regions.map((r) => r.caption), ['区域0', '招牌', '区域10', '区域11', '区域12', '区域13', '区域14', '区域15']);
  assert.deepEqual(out.regions[1], { label: 'text', caption: '招牌', x: 0.8, y: 0.1, width: 0.2, height: 0.3, text: '欢迎光临' });
  assert.equal('text' in out.regions[0], false, 'objects carry no text');
  for (const bad of [null, {}, { regions: 'x' }, { regions: [] }, { regions: [region({ label: 'x' })] }]) {
    assert.equal(h.normalizeLayout(bad), null);
  }
  const rounded = plain(h.normalizeLayout({ regions: [region({ x: 0.123456, y: 0.33335, width: 0.66665, height: 0.2 })] }));
  assert.deepEqual(rounded.regions[0], { ...region(), x: 0.1235, y: 0.3334, width: 0.6667, height: 0.2 });
  const edge = plain(h.fitBox({ x: 0.33335, y: 0, width: 0.66665, height: 1 }));
  assert.ok(edge.x + edge.width <= 1, JSON.stringify(edge));
});

test('restore, snapshot and clear; no payload without a page model', () => {
  MossLayout.restore({ regions: [region(), region({ label: 'wrong' })] });
  assert.deepEqual(plain(MossLayout.snapshot()), { regions: [region()] });
  MossLayout.clear();
  assert.equal(MossLayout.snapshot(), null);
  assert.equal(MossLayout.payload(), undefined);
});

test('moving and resizing stay inside the picture and never below 0.02', () => {
  const box = { x: 0.5, y: 0.5, width: 0.3, height: 0.2 };
  const cases = [
    [h.moveBox(box, 0.9, 0.9), { x: 0.7, y: 0.8, width: 0.3, height: 0.2 }],
    [h.moveBox(box, -0.9, -0.9), { x: 0, y: 0, width: 0.3, height: 0.2 }],
    [h.moveBox(box, 0.123456, 0), { x: 0.6235, y: 0.5, width: 0.3, height: 0.2 }],
    [h.resizeBox(box, 0.9, 0.9), { x: 0.5, y: 0.5, width: 0.5, height: 0.5 }],
    [h.resizeBox(box, -0.4, 0.001), { x: 0.5, y: 0.5, width: 0.02, height: 0.02 }],
    [h.boxBetween({ x: 0.6, y: 0.7 }, { x: 0.2, y: 0.1 }), { x: 0.2, y: 0.1, width: 0.4, height: 0.6 }],
    [h.fitBox({ x: 1.2, y: -1, width: 0.5, height: 0.5 }), null],
    [h.fitBox({ x: 0.5, y: -1, width: 0.8, height: 0.5 }), { x: 0.5, y: 0, width: 0.5, height: 0.5 }],
    [h.fitBox({ x: 0.1, y: 0.1, width: 0.0199, height: 0.5 }), null],
  ];
  for (const [got, want] of cases) assert.deepEqual(plain(got), want);
});

test('the checks on "完成" name the first failing region and field', () => {
  const cases = [
    [[region()], null],
    [[region(), region({ width: 0.01 })], { index: 1, field: 'board', message: '区域太小，请把框拉大一些' }],
    [[region({ caption: ' ' })], { index: 0, field: 'caption', message: '请为每个区域填写 1–80 字的内容' }],
    [[region({ caption: '字'.repeat(81) })], { index: 0, field: 'caption', message: '请为每个区域填写 1–80 字的内容' }],
    [[region({ caption: '字'.repeat(80) })], null],
    [[region({ label: 'text' })], { index: 0, field: 'text', message: '文字区域需要 1–40 字的画面文字' }],
    [[region({ label: 'text', text: '欢迎' })], null],
  ];
  for (const [regions, want] of cases) assert.deepEqual(plain(h.validateDraft(regions)), want);
});

test('the board follows the ratio within the stage and window limits', () => {
  const cases = [
    [['1:1', 0, 800], { width: 464, height: 464 }],
    [['16:9', 900, 800], { width: 640, height: 360 }],
    [['9:16', 900, 1200], { width: 315, height: 560 }],
    [['21:9', 200, 400], { width: 240, height: 103 }],
    [['', 700, 1000], { width: 560, height: 560 }],
  ];
  for (const [args, want] of cases) assert.deepEqual(plain(h.boardSize(...args)), want, args.join(' '));
});

test('an optimised caption is fitted to one sentence of at most 80 characters', () => {
  const long = (mark, at) => `${'画'.repeat(at)}${mark}${'面'.repeat(119 - at)}`;
  const cases = [
    [long('。', 60), '画'.repeat(60) + '。', true],
    [long('，', 60), '画'.repeat(60), true],
    [long('.', 30), `${'画'.repeat(30)}.`, true],
    [long(',', 24), '画'.repeat(24), true],
    [long('，', 23), `${'画'.repeat(23)}，${'面'.repeat(56)}`, true],
    ['  一只   蓝色\n花瓶 ', '一只 蓝色 花瓶', false],
    ['字'.repeat(80), '字'.repeat(80), false],
  ];
  for (const [input, text, shortened] of cases) {
    const got = h.fitCaption(input);
    assert.deepEqual(plain(got), { text, shortened });
    assert.ok(Array.from(got.text).length <= 80);
  }
  assert.equal(Array.from(h.fitCaption(long('。', 60)).text).length, 61);
  assert.equal(Array.from(h.fitCaption(long('，', 60)).text).length, 60);
});
