'use strict';
// HistoryView in a vm: the list cache, the decoded-picture cache, neighbour prefetch, the
// transition's ordering and the arrow keys over a strip with the pending placeholder.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./lib/load_script');

// Picture sizes by URL; a URL containing "broken" fails to decode; "slow" waits for release().
function imageWorld(sizes = {}) {
  const waiting = [];
  class FakeImage {
    constructor() { this.naturalWidth = 0; this.naturalHeight = 0; this.src = ''; }
    decode() {
      return new Promise((resolve, reject) => {
        const finish = () => {
          if (this.src.includes('broken')) { reject(new Error('decode failed')); return; }
          const [w, h] = sizes[this.src] || [10, 10];
          this.naturalWidth = w;
          this.naturalHeight = h;
          resolve();
        };
        if (this.src.includes('slow')) waiting.push(finish);
        else queueMicrotask(finish);
      });
    }
  }
  return { Image: FakeImage, releaseSlow: () => waiting.splice(0).forEach((f) => f()) };
}

function load({ fetchImpl, sizes, document, now } = {}) {
  const events = new EventTarget();
  const world = imageWorld(sizes);
  const clock = { now: now ?? 1_000_000 };
  const win = loadScripts(['web/workspace/history-view.js'], {
    fetch: fetchImpl || (async () => ({ ok: true, json: async () => ({ items: [] }) })),
    Image: world.Image,
    Date: { now: () => clock.now },
    addEventListener: events.addEventListener.bind(events),
    removeEventListener: events.removeEventListener.bind(events),
    dispatchEvent: events.dispatchEvent.bind(events),
    getComputedStyle: () => ({ display: 'block', visibility: 'visible', pointerEvents: 'auto', opacity: '1' }),
    ...(document ? { document } : {}),
  });
  return {
    win, hv: win.HistoryView, clock, world,
    fire: (type) => events.dispatchEvent(new Event(type)),
    // The key handler listens on the window, here an EventTarget stand-in.
    press: (key) => {
      const event = new Event('keydown', { cancelable: true });
      event.key = key;
      events.dispatchEvent(event);
      return event;
    },
  };
}

function countingFetch(reply = () => ({ ok: true, body: { items: [{ filename: 'a.png' }] } })) {
  const calls = [];
  const fetchImpl = async (url, options) => {
    calls.push({ url, options });
    const r = reply(calls.length);
    if (r instanceof Error) throw r;
    return { ok: r.ok, status: r.ok ? 200 : 500, json: async () => r.body };
  };
  return { calls, fetchImpl };
}

test('list: one request for calls within 30 s, a new one after expiry or an invalidating event', async () => {
  const { calls, fetchImpl } = countingFetch();
  const { hv, clock, fire } = load({ fetchImpl });
  const [a, b] = await Promise.all([hv.list('create'), hv.list('create')]);
  assert.equal(calls.length, 1);
  assert.equal(calls[0].url, '/api/history?kind=create');
  assert.equal(calls[0].options.cache, 'no-store');
  assert.deepEqual(a, b);
  assert.notEqual(a, b, 'each caller gets its own array');
  a.push('changed');
  assert.equal((await hv.list('create')).length, 1);
  assert.equal(calls.length, 1);

  const rows = [
    ['within 30 s', () => { clock.now += 29_999; }, 0],
    ['at 30 s', () => { clock.now += 1; }, 1],
    ['image deleted', () => fire('quorvel:image-deleted'), 1],
    ['image restored', () => fire('quorvel:image-restored'), 1],
    ['settings saved', () => fire('quorvel:settings-saved'), 1],
    ['invalidate(create)', () => hv.invalidate('create'), 1],
    ['invalidate(other kind)', () => hv.invalidate('edit'), 0],
    ['invalidate()', () => hv.invalidate(), 1],
  ];
  for (const [name, act, extra] of rows) {
    const before = calls.length;
    act();
    await hv.list('create');
    assert.equal(calls.length - before, extra, name);
  }
  await hv.list();
  assert.equal(calls.at(-1).url, '/api/history', 'all kinds: no query');
});

test('list: a failed read rejects with the Chinese message and leaves no cache entry', async () => {
  const replies = [{ ok: false, body: { error: 'x' } }, new TypeError('Failed to fetch'), { ok: true, body: { items: [{ filename: 'b.png' }] } }];
  const { calls, fetchImpl } = countingFetch((n) => replies[n - 1]);
  const { hv } = load({ fetchImpl });
  await assert.rejects(hv.list('create'), { message: '无法读取历史记录' });
  await assert.rejects(hv.list('create'), { message: '无法读取历史记录' });
  assert.deepEqual([...(await hv.list("create"))].map((i) => i.filename), ['b.png']);
  assert.equal(calls.length, 3);
});

test('list: the page head\'s start-up read of a kind is taken over once; a failed one is asked again', async () => {
  const { calls, fetchImpl } = countingFetch();
  const { win, hv } = load({ fetchImpl });
  const early = Promise.resolve([{ filename: 'early.png' }]);
  win.QuorvelStartupRead = { kind: 'create', list: early };
  assert.deepEqual(Array.from(await hv.list('edit'), (i) => i.filename), ['a.png'], 'another kind reads for itself');
  assert.deepEqual(calls.map((c) => c.url), ['/api/history?kind=edit']);
  const [a, b] = await Promise.all([hv.list('create'), hv.list('create')]);
  assert.deepEqual([Array.from(a, (i) => i.filename), Array.from(b, (i) => i.filename)], [['early.png'], ['early.png']]);
  assert.equal(hv.adopt([{ filename: 'early.png' }])[0], a[0], 'the head\'s records are the held ones');
  assert.notEqual(a, b, 'each caller gets its own array');
  assert.equal(calls.length, 1, 'no request for the kind the head read');
  hv.invalidate('create');
  assert.deepEqual(Array.from(await hv.list('create'), (i) => i.filename), ['a.png'], 'taken over only once');
  assert.equal(calls.length, 2);

  const failing = load(countingFetch());
  const failed = Promise.reject(new Error('无法读取历史记录'));
  failed.catch(() => {});
  failing.win.QuorvelStartupRead = { kind: 'create', list: failed };
  assert.deepEqual(Array.from(await failing.hv.list('create'), (i) => i.filename), ['a.png']);
});

test('records: every read of a file name gives the one record, refreshed in place', async () => {
  let n = 0;
  const fetchImpl = async (url) => {
    n += 1;
    const items = url.includes('kind=create')
      ? [{ filename: 'a.png', prompt: `读 ${n}`, favorite: false, extra: 1 }, { filename: 'b.png', prompt: 'b' }]
      : [{ filename: 'a.png', prompt: `读 ${n}`, favorite: true }, { filename: 'c.png', prompt: 'c' }];
    return { ok: true, status: 200, json: async () => ({ items }) };
  };
  const { hv, fire } = load({ fetchImpl });
  const canvas = await hv.list('create');
  const a = canvas[0];
  // The library's own read of the whole list: a.png is the canvas's record, refreshed.
  const library = hv.adopt([{ filename: 'a.png', prompt: '库', favorite: true }, { filename: 'c.png' }, { prompt: 'no name' }], true);
  assert.equal(library[0], a);
  assert.deepEqual({ ...a }, { filename: 'a.png', prompt: '库', favorite: true }, 'fields of the newer read; a dropped field goes');
  assert.equal(library[2].prompt, 'no name', 'a record without a name passes through');
  // The whole list forgot b.png: a later read of it makes a new record.
  const b = canvas[1];
  hv.invalidate();
  const again = await hv.list('create');
  assert.equal(again[0], a);
  assert.notEqual(again[1], b);
  assert.equal(hv.adopt([{ filename: 'c.png', prompt: 'c2' }])[0], library[1]);
  // A deletion forgets the deleted names only; new settings forget everything.
  const events = [];
  fire('quorvel:image-deleted');
  events.push(hv.adopt([{ filename: 'a.png' }])[0] === a);
  const held = hv.adopt([{ filename: 'x.png' }])[0];
  assert.equal(hv.adopt([{ filename: 'x.png', v: 2 }])[0], held);
  fire('quorvel:settings-saved');
  events.push(hv.adopt([{ filename: 'x.png' }])[0] === held);
  assert.deepEqual(events, [false, false]);
});

test('decoded cache: at most 4 entries, and at most 36 M px beyond the first', async () => {
  const big = { 'huge.png': [8000, 6000], 'big1.png': [5000, 4000], 'big2.png': [5000, 4000], 'big3.png': [5000, 4000], 'mid.png': [4000, 4000] };
  const rows = [
    ['three 5000 x 4000 in a row leave the last', ['big1.png', 'big2.png', 'big3.png'], ['big3.png']],
    ['five small keep the newest four', ['1.png', '2.png', '3.png', '4.png', '5.png'], ['2.png', '3.png', '4.png', '5.png']],
    ['a hit moves to the newest place', ['1.png', '2.png', '3.png', '4.png', '1.png', '5.png'], ['3.png', '4.png', '1.png', '5.png']],
    ['20 M + 16 M stay (not above 36 M)', ['big1.png', 'mid.png'], ['big1.png', 'mid.png']],
    ['100 px over 36 M drop the oldest', ['small.png', 'big1.png', 'mid.png'], ['big1.png', 'mid.png']],
    ['one picture above the limit stays alone', ['huge.png'], ['huge.png']],
  ];
  for (const [name, urls, left] of rows) {
    const { hv } = load({ sizes: big });
    for (const url of urls) await hv.loadImage(url);
    assert.deepEqual([...hv.decodedKeys()], left, name);
  }
});

test('decoded cache: failures leave no entry, no URL fails in Chinese, deletion empties it', async () => {
  const { hv, fire } = load();
  await assert.rejects(hv.loadImage(''), { message: '图片地址不可用' });
  await assert.rejects(hv.loadImage('broken.png'), { message: 'decode failed' });
  assert.deepEqual([...hv.decodedKeys()], []);
  const first = await hv.loadImage('a.png');
  assert.equal(await hv.loadImage('a.png'), first, 'a second load reuses the decoded element');
  fire('quorvel:image-deleted');
  assert.deepEqual([...hv.decodedKeys()], []);
});

test('prefetch decodes the neighbours of the key, next first', async () => {
  const { hv } = load();
  const items = ['a', 'b', 'c', 'd'].map((n) => ({ filename: `${n}.png`, url: `/img/${n}` }));
  hv.prefetch(items, 'b.png');
  assert.deepEqual([...hv.decodedKeys()], ['/img/c', '/img/a']);
  hv.prefetch(items, 'missing.png');
  hv.prefetch(items, 'd.png');
  assert.deepEqual([...hv.decodedKeys()], ['/img/a', '/img/c'], 'the last item has only a neighbour before it');
  hv.prefetch([{ filename: 'x.png', url: '/img/broken' }, { filename: 'y.png', url: '/img/y' }], 'y.png');
  await new Promise((r) => setTimeout(r, 5));
  assert.ok(![...hv.decodedKeys()].includes('/img/broken'));
});

// A viewer good enough for the transition without a document (no snapshot is taken).
function fakeViewer() {
  const attributes = new Map();
  return {
    attributes,
    setAttribute: (k, v) => attributes.set(k, v),
    removeAttribute: (k) => attributes.delete(k),
  };
}

test('transition: a superseded run never commits; a failed decode keeps the old picture', async () => {
  const { hv, world } = load();
  const viewer = fakeViewer();
  const t = hv.createTransition(viewer);
  const commits = [];
  const first = t.run({ key: 'a', url: 'slow-a.png', commit: () => commits.push('a') });
  assert.equal(t.pendingKey, 'a');
  assert.equal(viewer.attributes.get('aria-busy'), 'true');
  const second = t.run({ key: 'b', url: 'b.png', commit: () => commits.push('b') });
  assert.equal(t.pendingKey, 'b');
  world.releaseSlow();
  assert.deepEqual([await first, await second], [false, true]);
  assert.deepEqual(commits, ['b']);
  assert.equal(t.pendingKey, null);
  assert.equal(viewer.attributes.has('aria-busy'), false);

  const errors = [];
  assert.equal(await t.run({ key: 'c', url: 'broken.png', commit: () => commits.push('c'), onError: (e) => errors.push(e.message) }), false);
  assert.deepEqual([commits, errors, t.pendingKey], [['b'], ['decode failed'], null]);

  // Superseded while waiting for `ready`: the run reports false.
  let release;
  const late = t.run({ key: 'd', url: 'd.png', commit: () => commits.push('d'), ready: new Promise((r) => { release = r; }) });
  await new Promise((r) => setTimeout(r, 5));
  t.cancel();
  release();
  assert.equal(await late, false);
  // A failed reference does not stop the run.
  assert.equal(await t.run({ key: 'e', url: 'e.png', references: ['broken-ref.png'], commit: () => commits.push('e') }), true);
  assert.deepEqual(commits, ['b', 'd', 'e']);
});

// ------------------------------------------------------------------ the arrow keys

// Just enough of a document for the key handler: elements with classes, attributes,
// focus and a rectangle.
function element(props = {}) {
  const classes = new Set(props.classes || []);
  const el = {
    hidden: false,
    dataset: props.dataset || {},
    attrs: { ...(props.attrs || {}) },
    tagName: props.tagName || 'BUTTON',
    scrollLeft: 100,
    clicks: 0,
    classList: {
      add: (...c) => c.forEach((x) => classes.add(x)),
      remove: (...c) => c.forEach((x) => classes.delete(x)),
      contains: (c) => classes.has(c),
    },
    getAttribute: (k) => el.attrs[k] ?? null,
    getClientRects: () => [1],
    getBoundingClientRect: () => ({ left: 0, right: 50 }),
    closest: () => null,
    matches: () => false,
    contains: (other) => other === el || (el.children || []).includes(other),
    focus: () => { el.doc.activeElement = el; },
    click: () => { el.clicks += 1; },
    querySelector: () => null,
    querySelectorAll: () => [],
  };
  return el;
}

function stripWorld({ results, placeholder, contextMenuOpen = false }) {
  const doc = { activeElement: null, querySelector: () => null, querySelectorAll: () => [] };
  const thumbs = results.map((name) => element({ dataset: { filename: name } }));
  const holder = placeholder ? element({ classes: ['generation-placeholder'], attrs: { 'aria-pressed': placeholder === 'selected' ? 'true' : 'false' } }) : null;
  const strip = element({ tagName: 'DIV' });
  strip.children = [holder, ...thumbs].filter(Boolean);
  strip.querySelector = (sel) => (sel === '.generation-placeholder' ? holder : null);
  strip.querySelectorAll = (sel) => (sel === '[data-filename]' ? thumbs : []);
  strip.getBoundingClientRect = () => ({ left: 0, right: 1000 });
  const root = element({ tagName: 'DIV' });
  root.children = [strip, ...strip.children];
  const menu = element({ tagName: 'DIV' });
  menu.hidden = !contextMenuOpen;
  doc.getElementById = (id) => (id === 'imageContextMenu' ? menu : null);
  doc.body = element({ tagName: 'BODY' });
  doc.activeElement = doc.body;
  for (const el of [strip, root, menu, doc.body, ...strip.children]) el.doc = doc;
  return { doc, strip, root, holder, thumbs };
}

test('arrow keys: the pending placeholder is position 0 of the strip', () => {
  const rows = [
    // [placeholder, selected, key, expected selection or 'placeholder' or null]
    ['selected', null, 'ArrowRight', 'r1.png'],
    ['shown', 'r1.png', 'ArrowLeft', 'placeholder'],
    ['shown', 'r1.png', 'ArrowRight', 'r2.png'],
    ['selected', null, 'ArrowLeft', null],
    [null, 'r1.png', 'ArrowLeft', null],
    [null, 'r2.png', 'ArrowLeft', 'r1.png'],
    [null, 'r3.png', 'ArrowRight', null],
    [null, null, 'ArrowRight', 'r1.png'],
  ];
  for (const [placeholder, selected, key, expected] of rows) {
    const world = stripWorld({ results: ['r1.png', 'r2.png', 'r3.png'], placeholder });
    const { hv, press } = load({ document: world.doc });
    const chosen = [];
    hv.bindKeyboard({
      root: world.root, strip: world.strip,
      getItems: () => ['r1.png', 'r2.png', 'r3.png'].map((filename) => ({ filename })),
      getSelected: () => selected,
      select: (item) => chosen.push(item.filename),
    });
    press(key);
    const label = `${placeholder} / ${selected} / ${key}`;
    if (expected === 'placeholder') {
      assert.deepEqual([chosen, world.holder.clicks, world.strip.scrollLeft], [[], 1, 0], label);
    } else if (expected) {
      assert.deepEqual(chosen, [expected], label);
      assert.equal(world.doc.activeElement.dataset.filename, expected, `${label}: focus follows`);
    } else {
      assert.deepEqual([chosen, world.holder?.clicks ?? 0], [[], 0], label);
    }
  }
});

test('arrow keys: nothing moves while the image context menu is open', () => {
  const world = stripWorld({ results: ['r1.png', 'r2.png'], placeholder: null, contextMenuOpen: true });
  const { hv, press } = load({ document: world.doc });
  const chosen = [];
  hv.bindKeyboard({ root: world.root, strip: world.strip, getItems: () => [{ filename: 'r1.png' }, { filename: 'r2.png' }],
    getSelected: () => 'r2.png', select: (item) => chosen.push(item.filename) });
  const event = press('ArrowLeft');
  assert.deepEqual(chosen, []);
  assert.equal(event.defaultPrevented, false);
});
