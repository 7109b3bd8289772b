'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./lib/load_script');

// Two tabs over one store: each has its own window (listeners) and sees the other's writes as
// storage events, as a browser delivers them (never to the tab that wrote).
function browser() {
  const items = new Map();
  const tabs = [];
  const store = {
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem(key, value) {
      const old = store.getItem(key);
      items.set(key, String(value));
      store.writes.push(key);
      if (old !== String(value)) store.pending.push({ key, oldValue: old, newValue: String(value), from: store.writer });
    },
    removeItem(key) { items.delete(key); },
    writes: [],
    pending: [],
    writer: null,
  };
  const tab = () => {
    const listeners = [];
    const win = loadScripts(['web/stored-record.js'], {
      localStorage: store,
      addEventListener: (type, fn) => { if (type === 'storage') listeners.push(fn); },
      removeEventListener: (type, fn) => { const i = listeners.indexOf(fn); if (i >= 0) listeners.splice(i, 1); },
    });
    const me = { api: win.QuorvelStoredRecord, listeners };
    // Every write of this tab is delivered to the other tabs when `deliver` runs.
    me.act = (fn) => { store.writer = me; try { return fn(); } finally { store.writer = null; } };
    tabs.push(me);
    return me;
  };
  const deliver = () => {
    while (store.pending.length) {
      const change = store.pending.shift();
      for (const t of tabs) if (t !== change.from) for (const fn of [...t.listeners]) fn({ ...change, storageArea: store });
    }
  };
  return { items, store, tab, deliver };
}

const api = browser().tab().api;
// Values made in the page's context compare by content here.
const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

test('merging keeps what is stored except what this tab changed since its base', () => {
  const cases = [
    // name, stored, base, current, expected
    ['nothing changed keeps the store', { a: 1, b: 2 }, { a: 1, b: 1 }, { a: 1, b: 1 }, { a: 1, b: 2 }],
    ['a changed key replaces the stored one', { a: 1, b: 2 }, { a: 1, b: 1 }, { a: 5, b: 1 }, { a: 5, b: 2 }],
    ['nested maps merge key by key', { drafts: { edit: 'A', repaint: '' } }, { drafts: { edit: '', repaint: '' } },
      { drafts: { edit: '', repaint: 'B' } }, { drafts: { edit: 'A', repaint: 'B' } }],
    ['a key this tab lacks stays as stored', { a: 1, layout: { x: 1 } }, { a: 1 }, { a: 2 }, { a: 2, layout: { x: 1 } }],
    ['a key new to this tab is added', { a: 1 }, { a: 1 }, { a: 1, b: 3 }, { a: 1, b: 3 }],
    ['arrays are written whole', { list: [1, 2, 3] }, { list: [1] }, { list: [1, 9] }, { list: [1, 9] }],
    ['a map that became a text is written whole', { v: { x: 1 } }, { v: { x: 1 } }, { v: 'text' }, { v: 'text' }],
    ['without a base everything of this tab counts', { a: 1, b: 2 }, undefined, { a: 7 }, { a: 7, b: 2 }],
    ['an unchanged false does not undo a stored true', { on: true }, { on: false }, { on: false }, { on: true }],
    ['a change back to the base value of another tab is written', { n: 4 }, { n: 2 }, { n: 1 }, { n: 1 }],
  ];
  for (const [name, stored, base, current, expected] of cases) {
    assert.deepEqual(plain(api.mergeChanges(stored, base, current)), expected, name);
  }
});

test('after another tab writes, the base follows only what this tab took over', () => {
  const cases = [
    // name, base, incoming, current (after taking over), expected base
    ['taken over', { a: 1, b: 1 }, { a: 2, b: 1 }, { a: 2, b: 1 }, { a: 2, b: 1 }],
    ['left alone (typing here)', { text: 'x' }, { text: 'y' }, { text: 'x' }, { text: 'x' }],
    ['changed here and not yet written', { n: 1 }, { n: 2 }, { n: 3 }, { n: 1 }],
    ['nested, one key taken and one left', { d: { e: '', r: '' } }, { d: { e: 'A', r: 'B' } }, { d: { e: 'A', r: '' } }, { d: { e: 'A', r: '' } }],
    ['record removed elsewhere', { a: 1 }, null, { a: 1 }, { a: 1 }],
  ];
  for (const [name, base, incoming, current, expected] of cases) {
    assert.deepEqual(plain(api.rebase(base, incoming, current)), expected, name);
  }
});

test('two tabs: a save writes only its own changes, a change reaches the watcher', () => {
  const b = browser();
  b.items.set('rec', JSON.stringify({ drafts: { edit: '', repaint: '' }, mode: 'create', ratio: '9:16' }));
  const state = [null, null];
  const handles = [0, 1].map((i) => {
    const t = b.tab();
    const h = t.api.open('rec', { collect: () => state[i] });
    state[i] = h.read();
    return { t, h };
  });
  const seen = [];
  // Tab 1 takes over drafts only; its mode stays its own.
  handles[1].h.watch((value) => { seen.push(value); state[1].drafts = { ...value.drafts }; });

  handles[0].t.act(() => { state[0].drafts.edit = '一只猫'; handles[0].h.save(); });
  b.deliver();
  assert.equal(seen.length, 1);
  assert.equal(state[1].drafts.edit, '一只猫');

  // Tab 1 moves to another mode and saves: tab 0's draft stays.
  handles[1].t.act(() => { state[1].mode = 'repaint'; handles[1].h.save(); });
  assert.deepEqual(JSON.parse(b.items.get('rec')), { drafts: { edit: '一只猫', repaint: '' }, mode: 'repaint', ratio: '9:16' });

  // Tab 0 picks a ratio; it never took over the mode, which it does not write back.
  handles[0].t.act(() => { state[0].ratio = '16:9'; handles[0].h.save(); });
  assert.deepEqual(JSON.parse(b.items.get('rec')), { drafts: { edit: '一只猫', repaint: '' }, mode: 'repaint', ratio: '16:9' });
});

test('a tab writing the same text again gives no event; update writes one entry over the store', () => {
  const b = browser();
  const t0 = b.tab();
  const t1 = b.tab();
  const h0 = t0.api.open('snap');
  const h1 = t1.api.open('snap');
  let calls = 0;
  h1.watch(() => { calls += 1; });
  t0.act(() => h0.update((all) => ({ ...(all || {}), a: 1 })));
  t1.act(() => h1.update((all) => ({ ...(all || {}), b: 2 })));
  b.deliver();
  assert.deepEqual(JSON.parse(b.items.get('snap')), { a: 1, b: 2 });
  assert.equal(calls, 1, 'only the other tab\'s write reaches the watcher');
  t0.act(() => h0.update((all) => all));
  b.deliver();
  assert.equal(calls, 1);
});

test('an unreadable record is replaced by this tab\'s whole record; a refused write throws', () => {
  const b = browser();
  b.items.set('rec', '{broken');
  const h = b.tab().api.open('rec');
  assert.equal(h.read(), null);
  h.write({ a: 1 });
  assert.deepEqual(JSON.parse(b.items.get('rec')), { a: 1 });
  const refusing = { getItem: () => null, setItem: () => { throw new Error('QuotaExceededError'); } };
  const h2 = api.open('rec', { storage: () => refusing });
  assert.throws(() => h2.write({ a: 1 }), /Quota/);
});

test('a tab that found no record writes only what it changed once another tab made one', () => {
  const b = browser();
  const state = [{ mode: 'create', ratio: '9:16', layout: null }, { mode: 'create', ratio: '9:16', layout: null }];
  const handles = state.map((_, i) => b.tab().api.open('rec', { collect: () => state[i] }));
  for (const h of handles) assert.equal(h.read(), null);
  state[0].layout = { regions: 2 };
  handles[0].save();
  state[1].ratio = '16:9';
  handles[1].save();
  assert.deepEqual(JSON.parse(b.items.get('rec')), { mode: 'create', ratio: '16:9', layout: { regions: 2 } });
});

test('a value taken over from one tab is not written back over a later one this tab left alone', () => {
  const b = browser();
  b.items.set('rec', JSON.stringify({ drafts: { edit: '' }, mode: 'create' }));
  const state = [null, null, null];
  const handles = [0, 1, 2].map((i) => {
    const t = b.tab();
    const h = t.api.open('rec', { collect: () => state[i] });
    state[i] = h.read();
    return { t, h };
  });
  // Tab 1 takes drafts over unless the user is typing there.
  let typing = false;
  handles[1].h.watch((value) => { if (!typing) state[1].drafts = { ...value.drafts }; });
  handles[0].t.act(() => { state[0].drafts.edit = '一只猫'; handles[0].h.save(); });
  b.deliver();
  assert.equal(state[1].drafts.edit, '一只猫');
  typing = true;
  handles[2].t.act(() => { state[2].drafts.edit = '两只狗'; handles[2].h.save(); });
  b.deliver();
  typing = false;
  // Tab 1 saves something else: the draft it only took over is not its to write.
  handles[1].t.act(() => { state[1].mode = 'repaint'; handles[1].h.save(); });
  assert.deepEqual(JSON.parse(b.items.get('rec')), { drafts: { edit: '两只狗' }, mode: 'repaint' });
});
