'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./lib/load_script');

test('the canvas script ends the boot classes when the window has loaded', () => {
  const classes = new Set(['booting', 'restoring-history', 'tab-key-focus']);
  const listeners = {};
  loadScripts(['web/app.js'], {
    document: { documentElement: { classList: { remove: (...names) => names.forEach((n) => classes.delete(n)) } } },
    addEventListener: (type, fn) => { listeners[type] = fn; },
  });
  assert.ok(classes.has('booting'));
  listeners.load();
  assert.deepEqual([...classes], ['tab-key-focus']);
});
