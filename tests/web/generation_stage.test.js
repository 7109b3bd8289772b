'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./lib/load_script');

// Without a page body the script publishes only its pure rules.
const { rules } = loadScripts(['web/jobs/generation-stage.js'], { document: undefined }).ZentiroGenerationStage;
const plain = (v) => JSON.parse(JSON.stringify(v));

test('pill texts', () => {
  const cases = [
    ['create', { connected: false, stage: 'sampling', value: 3, max: 10 }, '连接中断，请耐心等待', ''],
    ['create', { customLabel: '抠图中', stage: 'sampling' }, '抠图中', ''],
    ['create', {}, '准备中', ''],
    ['create', { stage: 'submitting' }, '准备中', ''],
    ['create', { stage: 'queued' }, '排队中', ''],
    ['outfit', { stage: 'recognizing' }, '正在识别服装', ''],
    ['restore', { stage: 'upscaling' }, '正在高清重绘中', ''],
    ['upscale', { stage: 'upscaling' }, '细节放大中', ''],
    ['create', { stage: 'finishing' }, '正在输出', ''],
    ['restore', { stage: 'sampling', value: 5, max: 10 }, '正在高清重绘中', ''],
    ['create', { stage: 'refining', value: 5, max: 10 }, '正在精细处理', ''],
    ['create', { stage: 'sampling', value: 5, max: 8 }, '生成中', '63%'],
    ['create', { stage: 'sampling', value: 12, max: 8 }, '生成中', '100%'],
    ['create', { stage: 'sampling', value: 1, max: 0 }, '生成中', ''],
    ['create', { stage: 'sampling' }, '生成中', ''],
    ['create', { stage: 'mystery' }, '准备中', ''],
  ];
  for (const [kind, info, label, pct] of cases) assert.deepEqual(plain(rules.pillText(kind, info)), { label, pct }, JSON.stringify(info));
});

test('square side, preview and picture sizes, accent colours', () => {
  const squares = [[500, 400, 304], [250, 250, 200], [1400, 1000, 480], [700, 560, 464]];
  for (const [w, h, side] of squares) assert.equal(rules.squareSide(w, h), side, `${w}x${h}`);
  assert.deepEqual(plain(rules.previewSize(1024, 512)), { width: 160, height: 80 });
  assert.deepEqual(plain(rules.previewSize(512, 1024)), { width: 80, height: 160 });
  assert.deepEqual(plain(rules.previewSize(0, 0)), { width: 160, height: 160 });
  assert.deepEqual(plain(rules.pictureSize(2000, 1000)), { width: 64, height: 32 });
  assert.deepEqual(plain(rules.pictureSize(40, 4000)), { width: 1, height: 64 });
  assert.deepEqual(plain(rules.pictureSize(30, 20)), { width: 30, height: 20 });
  assert.deepEqual(plain(rules.parseAccent(' #ff0080 ')), [1, 0, 128 / 255]);
  assert.deepEqual(plain(rules.parseAccent('rgba(51, 102, 204, 0.5)')), [0.2, 0.4, 0.8]);
  assert.deepEqual(plain(rules.parseAccent('tomato')), [0.455, 0.72, 0.98]);
});
