'use strict';
// The mention editor's text rules (web/tools/mention-prompt.js), loaded alone: tokens, lines,
// pasted line ends and the length cap.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./lib/load_script');

const M = loadScripts(['web/tools/mention-prompt.js']).MentionText;
const plain = (v) => JSON.parse(JSON.stringify(v));

test('tokens: 图片 and one digit 1 to 3 not followed by another digit', () => {
  const cases = [
    ['让图片2的光落到图片1上', [[{ text: '让' }, { slot: 2 }, { text: '的光落到' }, { slot: 1 }, { text: '上' }]]],
    ['图片12', [[{ text: '图片12' }]]],
    ['图片4', [[{ text: '图片4' }]]],
    ['图片3图片3', [[{ slot: 3 }, { slot: 3 }]]],
    ['a\n图片1', [[{ text: 'a' }], [{ slot: 1 }]]],
    ['末尾\n', [[{ text: '末尾' }], []]],
    ['', [[]]],
  ];
  for (const [value, lines] of cases) assert.deepEqual(plain(M.parse(value)), lines, value);
});

test('pasted CR LF and CR become LF; two lines with one pill each', () => {
  const text = M.normalizePaste('图片1\r\n图片3\rx');
  assert.equal(text, '图片1\n图片3\nx');
  assert.deepEqual(plain(M.parse('图片1\r\n图片3'.replace(/\r\n?/g, '\n'))), [[{ slot: 1 }], [{ slot: 3 }]]);
});

test('the cap is inclusive: a pill that makes exactly the maximum fits', () => {
  assert.equal(M.pillFits(997, 0, 1000), true);
  assert.equal(M.pillFits(998, 0, 1000), false);
  assert.equal(M.pillFits(998, 1, 1000), true);
  assert.equal(M.pillFits(5000, 0, 0), true);
  assert.equal(M.cap(`${'a'.repeat(999)}😀`, 1000), 'a'.repeat(999));
});
