'use strict';
// The start page's sample images: every name the page asks for, at its size, in WEBP, the
// cut-out subject with real transparency, the two pairs that share bytes, and the budget.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadScripts, ROOT } = require('./lib/load_script');

const DIR = path.join(ROOT, 'web/home/demo-assets');
const { DEMO_ASSET_SIZES } = loadScripts(['web/home/home/05-home-logic.js']).QuorvelHomeLogic;

// Width, height and whether an alpha channel is declared, from the RIFF/WEBP chunks.
function webpInfo(buffer) {
  assert.equal(buffer.toString('ascii', 0, 4), 'RIFF');
  assert.equal(buffer.toString('ascii', 8, 12), 'WEBP');
  const chunk = buffer.toString('ascii', 12, 16);
  if (chunk === 'VP8X') {
    return { width: 1 + buffer.readUIntLE(24, 3), height: 1 + buffer.readUIntLE(27, 3), alpha: Boolean(buffer[20] & 0x10), chunks: chunkNames(buffer) };
  }
  if (chunk === 'VP8 ') return { width: buffer.readUInt16LE(26) & 0x3fff, height: buffer.readUInt16LE(28) & 0x3fff, alpha: false, chunks: chunkNames(buffer) };
  if (chunk === 'VP8L') {
    const bits = buffer.readUInt32LE(21);
    return { width: (bits & 0x3fff) + 1, height: ((bits >> 14) & 0x3fff) + 1, alpha: Boolean((bits >> 28) & 1), chunks: chunkNames(buffer) };
  }
  throw new Error(`unknown WEBP chunk ${chunk}`);
}

function chunkNames(buffer) {
  const names = [];
  for (let at = 12; at + 8 <= buffer.length;) {
    names.push(buffer.toString('ascii', at, at + 4));
    at += 8 + buffer.readUInt32LE(at + 4) + (buffer.readUInt32LE(at + 4) & 1);
  }
  return names;
}

test('every sample image exists under its name, at its size, as WEBP; nothing else is there', () => {
  const files = fs.readdirSync(DIR).filter((n) => n.endsWith('.webp')).sort();
  assert.deepEqual(files, Object.keys(DEMO_ASSET_SIZES).map((n) => `${n}.webp`).sort());
  for (const [name, [width, height]] of Object.entries(DEMO_ASSET_SIZES)) {
    const info = webpInfo(fs.readFileSync(path.join(DIR, `${name}.webp`)));
    assert.deepEqual([info.width, info.height], [width, height], name);
  }
});

test('the cut-out subject is transparent around the subject; the rest are opaque', () => {
  const subject = webpInfo(fs.readFileSync(path.join(DIR, 'cutout-subject.webp')));
  assert.ok(subject.alpha && subject.chunks.includes('ALPH'), 'cutout-subject carries an alpha channel');
  for (const name of Object.keys(DEMO_ASSET_SIZES).filter((n) => n !== 'cutout-subject')) {
    assert.equal(webpInfo(fs.readFileSync(path.join(DIR, `${name}.webp`))).alpha, false, name);
  }
});

test('the blurry sample is the restore input and the cut-out input is the edit input, byte for byte; all within 3 MB', () => {
  const read = (n) => fs.readFileSync(path.join(DIR, `${n}.webp`));
  assert.ok(read('sample-blurry').equals(read('restore-before')));
  assert.ok(read('cutout-before').equals(read('edit-before')));
  const total = Object.keys(DEMO_ASSET_SIZES).reduce((sum, n) => sum + read(n).length, 0);
  assert.ok(total < 3 * 1024 * 1024, `${total} bytes`);
  assert.ok(fs.existsSync(path.join(DIR, 'README')));
});
