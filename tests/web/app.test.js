'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./lib/load_script');

test('page entry publishes its object on window', () => {
  const win = loadScripts(['web/app.js']);
  assert.equal(win.QuorvelApp.describe({ version: '1.1.0' }), '羽澄 1.1.0');
  assert.equal(win.QuorvelApp.describe(null), '工作台正在准备中');
});
