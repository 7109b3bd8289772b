'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./lib/load_script');

// appearance.js against a stored value and a recording <html> element.
function load(stored, { failWrites = false } = {}) {
  const store = new Map(stored === undefined ? [] : [['zentiro.appearance.v1', stored]]);
  const props = new Map();
  const attributes = new Set(['data-theme']);
  const root = {
    style: { setProperty: (name, value) => props.set(name, value) },
    removeAttribute: (name) => attributes.delete(name),
  };
  const win = loadScripts(['web/stored-record.js', 'web/appearance.js'], {
    document: { documentElement: root },
    localStorage: {
      getItem: (key) => (store.has(key) ? store.get(key) : null),
      setItem: (key, value) => {
        if (failWrites) throw new Error('QuotaExceededError');
        store.set(key, value);
      },
    },
  });
  return { appearance: win.ZentiroAppearance, props, store, attributes };
}

test('the stored accent is applied at load; unknown or unreadable values give green', () => {
  const pink = load('{"color":"pink"}');
  assert.equal(pink.props.get('--accent'), '#ff91bb');
  assert.equal(pink.props.get('--accent-surface'), 'color-mix(in srgb, #ff91bb 14%, #121216)');
  assert.equal(pink.props.get('--accent-hover'), 'color-mix(in srgb, #ff91bb 85%, white)');
  assert.equal(pink.props.get('--accent-text'), 'color-mix(in srgb, #ff91bb 65%, white)');
  assert.equal(pink.props.get('--accent-surface-hover'), 'color-mix(in srgb, #ff91bb 23%, #121216)');
  assert.equal(pink.attributes.has('data-theme'), false);
  for (const stored of [undefined, '{"color":"magenta"}', 'not json', '"pink"', 'null']) {
    const { appearance, props } = load(stored);
    assert.equal(appearance.get().color, 'green', String(stored));
    assert.equal(props.get('--accent'), '#74ff52');
    assert.equal(props.get('--accent-surface'), '#1f331e');
    assert.equal(props.get('--accent-surface-hover'), '#284426');
  }
});

test('set stores and applies a known colour and ignores the rest', () => {
  const { appearance, props, store } = load();
  assert.deepEqual([...appearance.colors.map((c) => c.id)], ['green', 'blue', 'teal', 'yellow', 'pink', 'orange', 'purple']);
  assert.deepEqual([...appearance.colors.map((c) => c.name)], ['默认绿', '蓝色', '青绿色', '黄色', '粉色', '橙色', '紫色']);
  appearance.set({ color: 'teal' });
  assert.equal(props.get('--accent'), '#68d6bd');
  assert.equal(store.get('zentiro.appearance.v1'), '{"color":"teal"}');
  appearance.set({ color: 'nope' });
  appearance.set(null);
  assert.equal(appearance.get().color, 'teal');
  const copy = appearance.get();
  copy.color = 'blue';
  assert.equal(appearance.get().color, 'teal');
  const failing = load(undefined, { failWrites: true });
  failing.appearance.set({ color: 'blue' });
  assert.equal(failing.props.get('--accent'), '#78a6ff', 'a refused write still applies the accent');
});

test('a colour another tab stores is applied here and announced; an unknown one gives green', () => {
  const store = new Map([['zentiro.appearance.v1', '{"color":"pink"}']]);
  const props = new Map();
  const listeners = [];
  const announced = [];
  const localStorage = { getItem: (key) => (store.has(key) ? store.get(key) : null), setItem: (key, value) => store.set(key, value) };
  const win = loadScripts(['web/stored-record.js', 'web/appearance.js'], {
    document: {
      documentElement: { style: { setProperty: (name, value) => props.set(name, value) }, removeAttribute() {} },
      dispatchEvent: (event) => announced.push(event.type),
    },
    localStorage,
    addEventListener: (type, fn) => { if (type === 'storage') listeners.push(fn); },
  });
  const otherTab = (value) => {
    store.set('zentiro.appearance.v1', value);
    for (const fn of listeners) fn({ key: 'zentiro.appearance.v1', newValue: value, storageArea: localStorage });
  };
  otherTab('{"color":"blue"}');
  assert.equal(win.ZentiroAppearance.get().color, 'blue');
  assert.equal(props.get('--accent'), '#78a6ff');
  assert.deepEqual(announced, ['quorvel:appearance-change']);
  otherTab('{"color":"magenta"}');
  assert.equal(props.get('--accent'), '#74ff52');
  // This tab's pick is written as it is and is not announced back to itself.
  win.ZentiroAppearance.set({ color: 'teal' });
  assert.equal(store.get('zentiro.appearance.v1'), '{"color":"teal"}');
  assert.equal(announced.length, 2);
});
