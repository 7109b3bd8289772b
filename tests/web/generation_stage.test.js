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
  // The empty canvas's card: the output's proportions, its longer side the square's side.
  const cards = [[1400, 1000, '9:16', 270, 480], [1400, 1000, '1:1', 480, 480], [500, 400, '16:9', 304, 171],
    [500, 400, '9:16', 171, 304], [1400, 1000, '', 480, 480], [1400, 1000, 'x', 480, 480], [1400, 1000, 0.5, 240, 480]];
  for (const [w, h, ratio, cw, ch] of cards) assert.deepEqual(plain(rules.cardSize(w, h, ratio)), { width: cw, height: ch }, `${w}x${h} ${ratio}`);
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

test('the spark breathes as its keyframes: 0.68 -> 1 opacity, 0.92 -> 1.08 scale, each half eased in and out', () => {
  const eased = 0.129161; // cubic-bezier(0.42, 0, 0.58, 1) at a quarter of its input
  const cases = [
    [0, 0.68, 0.92], [0.5, 1, 1.08], [1, 0.68, 0.92], [0.25, 0.84, 1], [0.75, 0.84, 1],
    [0.125, 0.68 + 0.32 * eased, 0.92 + 0.16 * eased], [0.625, 1 - 0.32 * eased, 1.08 - 0.16 * eased],
  ];
  for (const [phase, opacity, scale] of cases) {
    const got = rules.breathAt(phase);
    assert.ok(Math.abs(got.opacity - opacity) < 1e-4 && Math.abs(got.scale - scale) < 1e-4, `${phase}: ${JSON.stringify(got)}`);
  }
});

test('an animated PNG from PNG frames: chunk order, sequence numbers, CRCs, frame data and timing', () => {
  const zlib = require('node:zlib');
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  // A 2 x 2 RGBA PNG of one colour; `split` stores its pixels in two IDAT chunks.
  const png = (width, value, split = false) => {
    const header = Buffer.alloc(13);
    header.writeUInt32BE(width, 0);
    header.writeUInt32BE(2, 4);
    header.set([8, 6, 0, 0, 0], 8);
    const rows = Buffer.concat(Array.from({ length: 2 }, () => Buffer.from([0, ...Array(width * 4).fill(value)])));
    const packed = zlib.deflateSync(rows);
    const parts = split ? [packed.subarray(0, 5), packed.subarray(5)] : [packed];
    return new Uint8Array(Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header),
      ...parts.map((p) => chunk('IDAT', p)), chunk('IEND', Buffer.alloc(0))]));
  };
  const frames = [png(2, 10), png(2, 20, true), png(2, 30)];
  const out = Buffer.from(rules.animatedPng(frames, 60));
  assert.deepEqual([...out.subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10]);
  const chunks = [];
  for (let at = 8; at < out.length;) {
    const length = out.readUInt32BE(at);
    const type = out.toString('latin1', at + 4, at + 8);
    const data = out.subarray(at + 8, at + 8 + length);
    assert.equal(out.readUInt32BE(at + 8 + length), zlib.crc32(out.subarray(at + 4, at + 8 + length)), `CRC of ${type}`);
    chunks.push({ type, data });
    at += 12 + length;
  }
  assert.deepEqual(chunks.map((c) => c.type), ['IHDR', 'acTL', 'fcTL', 'IDAT', 'fcTL', 'fdAT', 'fdAT', 'fcTL', 'fdAT', 'IEND']);
  assert.deepEqual([chunks[1].data.readUInt32BE(0), chunks[1].data.readUInt32BE(4)], [3, 0], 'three frames, looping for ever');
  const sequenced = chunks.filter((c) => c.type === 'fcTL' || c.type === 'fdAT').map((c) => c.data.readUInt32BE(0));
  assert.deepEqual(sequenced, [0, 1, 2, 3, 4, 5]);
  for (const control of chunks.filter((c) => c.type === 'fcTL')) {
    const d = control.data;
    assert.deepEqual([d.readUInt32BE(4), d.readUInt32BE(8), d.readUInt32BE(12), d.readUInt32BE(16), d.readUInt16BE(20), d.readUInt16BE(22), d[24], d[25]],
      [2, 2, 0, 0, 1, 60, 0, 0]);
  }
  // Each frame's pixels, inflated from its IDAT or fdAT chunks, are the source frame's.
  const pixels = [[chunks[3].data], [chunks[5].data.subarray(4), chunks[6].data.subarray(4)], [chunks[8].data.subarray(4)]]
    .map((parts) => [...zlib.inflateSync(Buffer.concat(parts))]);
  assert.deepEqual(pixels.map((p) => p[1]), [10, 20, 30]);

  assert.equal(rules.animatedPng([frames[0], png(3, 10)], 60), null, 'frames of different sizes');
  assert.equal(rules.animatedPng([frames[0], new Uint8Array([1, 2, 3])], 60), null, 'a frame that is not a PNG');
  assert.equal(rules.animatedPng([], 60), null, 'no frames');
});
