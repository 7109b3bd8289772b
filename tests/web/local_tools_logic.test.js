'use strict';
// The local tools' page-free parts (colour: styles, snap, undo, sizes, ids; cut-out: the
// painter, the brush history, pruning, the storage queue and the save loop), loaded alone.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./lib/load_script');

const C = loadScripts(['web/tools/color-editor/05-color-logic.js'], { crypto: globalThis.crypto }).ColorLogic;
const K = loadScripts(['web/tools/background-removal/05-cutout-logic.js']).CutoutLogic;

test('styles fill missing keys with 0 and one matches the sliders exactly', () => {
  const bw = C.PRESETS.find((p) => p.name === '黑白经典');
  const values = C.presetValues(bw);
  assert.equal(values.saturation, -100);
  assert.equal(values.exposure, 0);
  assert.equal(C.matchingPreset(values).name, '黑白经典');
  assert.equal(C.matchingPreset({ ...values, exposure: 1 }), null);
  assert.equal(C.PRESETS.length, 8);
  assert.equal(C.SLIDERS.length, 10);
});

test('the pointer snap: within ±3 of 0 while dragging, never when typed', () => {
  for (const [value, dragging, expected] of [[2, true, 0], [-3, true, 0], [4, true, 4], [2, false, 2], [-100, true, -100]]) {
    assert.equal(C.snapValue(value, dragging), expected, `${value} ${dragging}`);
  }
});

test('undo keeps the newest 50 steps, skips no-change records and redo clears on a new record', () => {
  const u = C.createUndo();
  let current = C.stateOf({});
  u.clear(current);
  for (let i = 1; i <= 51; i += 1) {
    const next = C.stateOf({ exposure: i });
    assert.equal(u.record(current, next), true);
    current = next;
  }
  assert.equal(u.size, 50);
  assert.equal(u.record(current, current), false);
  let steps = 0;
  let state = current;
  for (;;) {
    const back = u.undo(state);
    if (back === null) break;
    state = back;
    steps += 1;
  }
  assert.equal(steps, 50);
  assert.equal(C.valuesOf(state).exposure, 1, 'the oldest step went');
  const forward = u.redo(state);
  assert.equal(C.valuesOf(forward).exposure, 2);
  u.record(forward, C.stateOf({ tint: 5 }));
  assert.equal(u.canRedo, false);
});

test('preview size and the pure size rule', () => {
  assert.deepEqual({ ...C.drawSize(6000, 4000, false) }, { width: 2048, height: 1365, scale: 2048 / 6000 });
  assert.deepEqual({ ...C.drawSize(6000, 4000, true) }, { width: 6000, height: 4000, scale: 1 });
  assert.deepEqual({ ...C.drawSize(800, 600, false) }, { width: 800, height: 600, scale: 1 });
  assert.equal(C.drawSize(5000, 1, false, 220).height, 1);
  // The pixel cap (20 MP) refuses 6000 × 4000 = 24 MP; the texture limit refuses a long edge.
  assert.match(C.sizeProblem(6000, 4000, 16384), /2000 万像素/);
  assert.equal(C.sizeProblem(5472, 3648, 8192), null);
  assert.equal(C.sizeProblem(9000, 100, 8192), '图片尺寸过大，暂时无法处理');
});

test('ids are lower-case version 4 UUIDs made from random bytes', () => {
  const id = C.uuid((bytes) => bytes.fill(0xff));
  assert.equal(id, 'ffffffff-ffff-4fff-bfff-ffffffffffff');
  assert.match(C.uuid(), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(C.sendName('咖啡馆.webp', '-调色.png'), '咖啡馆-调色.png');
  assert.equal(C.sendName('', '-抠图.png'), '图片-抠图.png');
});

// ---------------------------------------------------------------- painter

function image(width, height, rgba) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let i = 0; i < width * height; i += 1) data.set(rgba, i * 4);
  return data;
}
const px = (data, width, x, y) => Array.from(data.subarray((y * width + x) * 4, (y * width + x) * 4 + 4));

test('the painter: erase by the mask, restore up to the source alpha with its colour', () => {
  const w = 40;
  const h = 20;
  const source = image(w, h, [200, 100, 50, 180]);
  const cases = [
    // mode, start pixel, pixel at the centre after, pixel on the soft edge (x at radius)
    ['erase', [10, 20, 30, 255], [10, 20, 30, 0]],
    ['erase', [10, 20, 30, 100], [10, 20, 30, 0]],
    ['restore', [10, 20, 30, 0], [200, 100, 50, 180]],
    ['restore', [10, 20, 30, 250], [10, 20, 30, 250]], // above the source: unchanged
  ];
  for (const [mode, start, centre] of cases) {
    const target = image(w, h, start);
    const box = K.paintSegment(target, source, w, h, mode, 10, { x: 10, y: 10 }, { x: 30, y: 10 });
    assert.deepEqual(px(target, w, 20, 10), centre, `${mode} ${start}`);
    assert.deepEqual(px(target, w, 20, 1), start, 'outside the line stays');
    if (start[3] !== centre[3]) assert.ok(box && box.x0 <= 10 && box.x1 >= 30);
  }
  // The soft edge: coverage 0.5 at radius distance lowers alpha by half.
  const target = image(w, h, [0, 0, 0, 200]);
  K.paintSegment(target, source, w, h, 'erase', 10, { x: 10, y: 10.5 }, { x: 30, y: 10.5 });
  assert.equal(px(target, w, 20, 15)[3], 100, 'a pixel centre on the edge keeps half');
  const restored = image(w, h, [0, 0, 0, 80]);
  K.paintSegment(restored, source, w, h, 'restore', 10, { x: 10, y: 10.5 }, { x: 30, y: 10.5 });
  assert.deepEqual(px(restored, w, 20, 15), [200, 100, 50, 130], '80 + (180 − 80) × 0.5');
});

test('samples nearer than 0.2 px are skipped', () => {
  const w = 20;
  const brush = K.createBrush({ width: w, height: w, initial: image(w, w, [1, 2, 3, 255]), source: image(w, w, [1, 2, 3, 255]) });
  brush.begin('erase', 4, { x: 5, y: 5 });
  brush.extend({ x: 5.1, y: 5.1 });
  brush.extend({ x: 8, y: 5 });
  assert.equal(brush.end(), true);
  assert.equal(brush.strokes[0].points.length, 2);
});

function paintMany(brush, n, w) {
  for (let i = 0; i < n; i += 1) {
    const y = 2 + (i % 30) * 2;
    brush.begin(i % 3 === 2 ? 'restore' : 'erase', 3 + (i % 5), { x: 3 + (i % 7), y });
    brush.extend({ x: w - 5 - (i % 11), y: y + (i % 4) });
    brush.extend({ x: w / 2, y: y + 3 });
    brush.end();
  }
}

test('60 strokes allow 50 undos; undo equals a replay bit for bit; the first 10 stay', () => {
  const w = 64;
  const h = 64;
  const initial = image(w, h, [20, 40, 60, 230]);
  const source = image(w, h, [250, 200, 150, 255]);
  const brush = K.createBrush({ width: w, height: h, initial, source });
  paintMany(brush, 60, w);
  assert.equal(brush.strokes.length, 60);
  let undone = 0;
  while (brush.canUndo()) {
    brush.undo();
    undone += 1;
    if (undone % 7 === 0 || !brush.canUndo()) {
      const replay = K.createBrush({ width: w, height: h, initial, source, strokes: brush.strokes, position: brush.position });
      assert.deepEqual(Array.from(brush.pixels), Array.from(replay.pixels), `after ${undone} undos`);
    }
  }
  assert.equal(undone, 50);
  assert.equal(brush.position, 10);
  assert.equal(brush.undo(), null);
  // Redo repaints; the result equals the painting before any undo.
  while (brush.canRedo()) brush.redo();
  const full = K.createBrush({ width: w, height: h, initial, source, strokes: brush.strokes, position: 60 });
  assert.deepEqual(Array.from(brush.pixels), Array.from(full.pixels));
  // A restored brush (strokes from storage) undoes the same way.
  for (let i = 0; i < 5; i += 1) full.undo();
  const replay = K.createBrush({ width: w, height: h, initial, source, strokes: full.strokes, position: 55 });
  assert.deepEqual(Array.from(full.pixels), Array.from(replay.pixels));
  // A new stroke after undos drops the redo tail.
  full.begin('erase', 6, { x: 30, y: 30 });
  full.end();
  assert.equal(full.strokes.length, 56);
  assert.equal(full.canRedo(), false);
  assert.deepEqual(full.repair().position, 56);
});

test('a stroke that changes nothing is not recorded', () => {
  const w = 10;
  const brush = K.createBrush({ width: w, height: w, initial: image(w, w, [0, 0, 0, 0]), source: image(w, w, [0, 0, 0, 0]) });
  brush.begin('erase', 4, { x: 5, y: 5 });
  assert.equal(brush.end(), false);
  assert.equal(brush.repair(), null);
});

test('pruning removes the oldest unselected results, the first when all are selected', () => {
  const items = Array.from({ length: 12 }, (_, i) => ({ id: `r${i}` }));
  const removed = K.pruneResults(items, 'r0');
  assert.deepEqual(Array.from(removed, (r) => r.id), ['r1', 'r2']);
  assert.equal(items.length, 10);
  assert.equal(items[0].id, 'r0');
  const two = [{ id: 'a' }, { id: 'b' }];
  assert.deepEqual(Array.from(K.pruneResults(two, 'a', 0), (r) => r.id), ['b', 'a']);
});

test('storage writes run in order and a failure does not stop the queue', async () => {
  const q = K.createWriteQueue();
  const log = [];
  const slow = (name, ms, fail) => () => new Promise((resolve, reject) => setTimeout(() => { log.push(name); (fail ? reject : resolve)(new Error(name)); }, ms));
  const a = q.push(slow('a', 20));
  const b = q.push(slow('b', 1, true));
  const c = q.push(slow('c', 1));
  await a;
  await assert.rejects(b);
  await c;
  await q.idle();
  assert.deepEqual(log, ['a', 'b', 'c']);
  assert.equal(q.pending, 0);
});

test('the save loop sends the newest blob, replaces in place and deletes after removal', async () => {
  const posts = [];
  const removed = [];
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  const listed = new Set();
  const hooks = {
    async post(blob, filename) { posts.push([blob, filename]); if (posts.length === 1) await gate; return filename || 'Quorvel_background_removal_1.png'; },
    async remove(name) { removed.push(name); },
    async persist() {},
    live: (item) => listed.has(item),
  };
  const item = { id: 'x' };
  listed.add(item);
  const first = K.saveAsset(item, 'v1', hooks);
  const second = K.saveAsset(item, 'v2', hooks);
  const third = K.saveAsset(item, 'v3', hooks);
  assert.equal(first, second, 'one loop per item');
  release();
  assert.equal(await third, 'Quorvel_background_removal_1.png');
  assert.deepEqual(posts, [['v1', null], ['v3', 'Quorvel_background_removal_1.png']], 'v2 was overtaken; the re-save names the file');
  assert.equal(item.assetSaved, true);

  // Removed while its save runs: the just-saved output is deleted.
  let let2;
  const gate2 = new Promise((resolve) => { let2 = resolve; });
  const other = { id: 'y' };
  listed.add(other);
  const run = K.saveAsset(other, 'b1', { ...hooks, async post() { await gate2; return 'Quorvel_background_removal_2.png'; } });
  listed.delete(other);
  let2();
  assert.equal(await run, null);
  assert.deepEqual(removed, ['Quorvel_background_removal_2.png']);

  // A failure reports once and answers null.
  const errors = [];
  const bad = { id: 'z' };
  listed.add(bad);
  assert.equal(await K.saveAsset(bad, 'b', { ...hooks, async post() { throw new Error('保存失败'); }, onError: (e) => errors.push(e.message) }), null);
  assert.deepEqual(errors, ['保存失败']);
});

test('stored records read back only with their file and blob; repairs are cleaned', () => {
  assert.equal(K.readRecord({ id: 'a', blob: {} }), null);
  const record = K.readRecord({ id: 'a', created: 5, blob: {}, file: {}, repair: { strokes: [{ mode: 'restore', size: 9, points: [{ x: 1, y: 2 }] }], position: 9 } });
  assert.equal(record.repair.position, 1);
  assert.equal(record.repair.strokes[0].mode, 'restore');
  assert.equal(record.assetFilename, null);
});

// ---------------------------------------------------------------- reverse prompting

const R = loadScripts(['web/tools/reverse/05-reverse-logic.js']).ReverseLogic;

function pollScript(replies, { edited = () => false, current = () => true } = {}) {
  let polls = 0;
  let waited = 0;
  const run = R.pollResult({
    wait: async (ms) => { waited += ms; },
    current,
    edited,
    async poll() {
      const reply = replies[Math.min(polls, replies.length - 1)];
      polls += 1;
      if (reply instanceof Error) throw reply;
      return reply;
    },
  });
  return { run, counts: () => ({ polls, waited }) };
}

test('the poll loop tolerates three failures in a row, not four', async () => {
  const fail = (n) => new Error(`断开 ${n}`);
  const ok = pollScript([fail(1), fail(2), fail(3), { status: 'running' }, fail(4), fail(5), fail(6), { status: 'success', prompt: '一只猫' }]);
  assert.equal((await ok.run).prompt, '一只猫');
  assert.deepEqual(ok.counts(), { polls: 8, waited: 16000 });
  const bad = pollScript([fail(1), fail(2), fail(3), fail(4), { status: 'success', prompt: 'x' }]);
  await assert.rejects(bad.run, /断开 4/);
  assert.equal(bad.counts().polls, 4);
});

test('the result rules: cut to 1000, blank refused, job errors, edits kept, timeout, stop', async () => {
  const long = '字'.repeat(1500);
  assert.equal((await pollScript([{ status: 'success', prompt: long }]).run).prompt.length, 1000);
  await assert.rejects(pollScript([{ status: 'success', prompt: '  ' }]).run, /没有获得有效的描述/);
  await assert.rejects(pollScript([{ status: 'error', error: '请先在设置中配置提示词优化 API。' }]).run, /配置提示词优化 API/);
  await assert.rejects(pollScript([{ status: 'error' }]).run, /反推失败/);
  assert.deepEqual({ ...(await pollScript([{ status: 'success', prompt: '新' }], { edited: () => true }).run) }, { kept: true });
  const forever = pollScript([{ status: 'running' }]);
  await assert.rejects(forever.run, /等待超时/);
  assert.equal(forever.counts().polls, 450);
  let live = true;
  const stopped = pollScript([{ status: 'running' }], { current: () => live });
  live = false;
  await assert.rejects(stopped.run, (error) => error instanceof R.Stopped);
});

test('the request body, status address, counter and the setup pattern', () => {
  assert.deepEqual(JSON.parse(JSON.stringify(R.body('id-1', 'data:image/png;base64,AA=='))), {
    job_id: 'id-1', mode: 'reverse', images: [{ image: 'data:image/png;base64,AA==', role: 'general' }],
  });
  assert.equal(R.statusPath('a/b'), '/api/prompt-enhance/a%2Fb');
  assert.equal(R.counter('你好'), '2 / 1000');
  for (const [text, expected] of [['请先在设置中配置提示词优化 API。', true], ['提示词优化API 失败', true], ['请配置在线 api', true],
    ['请先在设置的 AI 助手中配置在线 AI 服务。', true], ['网络超时', false]]) {
    assert.equal(R.asksSetup(text), expected, text);
  }
});

test('the wheel zooms as on the main canvas: pixel, line and page deltas, ±240 cap, the page bounds', () => {
  const L = loadScripts(['web/tools/color-editor/08-local-tools.js']).QuorvelLocalTools;
  const e = (x) => Math.exp(x);
  for (const [deltaY, deltaMode, zoom, min, max, expected] of [
    [-100, 0, 1, 0.01, 32, e(0.15)],
    [100, 0, 2, 0.01, 32, 2 * e(-0.15)],
    [-3, 1, 1, 0.01, 32, e(48 * 0.0015)],
    [1, 2, 1, 0.01, 32, e(-240 * 0.0015)], // a page of 700 px is capped at 240
    [-5000, 0, 1, 0.01, 32, e(240 * 0.0015)],
    [0, 0, 1.5, 0.01, 32, 1.5],
    [-240, 0, 31, 0.01, 32, 32],
    [240, 0, 0.011, 0.01, 32, 0.01],
    [-240, 0, 7.9, 0.1, 8, 8],
    [240, 0, 0.11, 0.1, 8, 0.1],
  ]) {
    const got = L.wheelZoom({ deltaY, deltaMode }, zoom, min, max, 700);
    assert.ok(Math.abs(got - expected) < 1e-9, `${deltaY}/${deltaMode} from ${zoom}: ${got} ≠ ${expected}`);
  }
});
