// The page head's start-up read: which history list it asks for and which picture it starts
// loading, from the page and settings kept in storage.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { ROOT } = require('./lib/load_script');

const html = fs.readFileSync(path.join(ROOT, 'web/index.html'), 'utf8');
const head = html.slice(0, html.indexOf('</head>'));
const inline = [...head.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);

function store(entries = {}) {
  const map = new Map(Object.entries(entries));
  return { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, String(v)) };
}

const ITEMS = [
  { filename: 'Quorvel_edit_00001_.png', kind: 'edit', url: '/api/image?filename=Quorvel_edit_00001_.png' },
  { filename: 'Quorvel_00002_.png', kind: 'create', url: '/api/image?filename=Quorvel_00002_.png' },
  { filename: 'Quorvel_00001_.png', kind: 'create', url: '/api/image?filename=Quorvel_00001_.png' },
];

async function run({ session = {}, local = {}, hash = '', status = 200, body = { items: ITEMS } }) {
  const requests = [];
  const images = [];
  class FakeImage {
    constructor() { images.push(this); }
    decode() { return Promise.resolve(); }
  }
  const context = {
    location: { hash },
    sessionStorage: store(session),
    localStorage: store(local),
    Image: FakeImage,
    // Answers in a later task, as the network does; `status` and `response` as the page reads them.
    XMLHttpRequest: class {
      open(method, url) { this.method = method; this.url = url; }
      send() {
        requests.push({ method: this.method, url: this.url, type: this.responseType, timeout: this.timeout });
        setTimeout(() => {
          this.status = status;
          this.response = status === 200 ? body : null;
          if (status === 0) this.onerror(); else this.onload();
        });
      }
    },
  };
  context.window = context;
  vm.createContext(context);
  vm.runInContext(inline[0], context);
  const read = context.QuorvelStartupRead;
  let listed = null;
  if (read) listed = await read.list.then((items) => items.length, (error) => error.message);
  return { read, requests, images: images.map((i) => [i.src, i.fetchPriority]), listed };
}

test('the head holds one inline script, before the first script file and style sheet', () => {
  assert.equal(inline.length, 1);
  const at = head.indexOf('<script>');
  assert.ok(at < head.indexOf('<script src=') && at < head.indexOf('<link rel="stylesheet"'));
});

test('the mode, list and picture the start-up read chooses', async () => {
  const cases = [
    { name: 'a fresh start: create and its newest create result', want: ['create', '/api/image?filename=Quorvel_00002_.png'] },
    { name: 'the remembered create result', session: { 'quorvel.session.viewed.create': 'Quorvel_00001_.png' },
      want: ['create', '/api/image?filename=Quorvel_00001_.png'] },
    { name: 'a remembered create result that is gone: the newest', session: { 'quorvel.session.viewed.create': 'Quorvel_gone_.png' },
      want: ['create', '/api/image?filename=Quorvel_00002_.png'] },
    { name: 'the saved page is an editing mode with a remembered result',
      session: { 'quorvel.workspace.page.v1': 'edit', 'quorvel.session.viewed.edit': 'Quorvel_edit_00001_.png' },
      want: ['edit', '/api/image?filename=Quorvel_edit_00001_.png'] },
    { name: 'an editing mode with a remembered result that is gone: the list only',
      session: { 'quorvel.workspace.page.v1': 'repaint', 'quorvel.session.viewed.repaint': 'Quorvel_repaint_9_.png' },
      want: ['repaint', null] },
    { name: 'an editing mode with nothing remembered: no read', session: { 'quorvel.workspace.page.v1': 'edit' }, want: null },
    { name: 'the settings record names the mode when no page is saved',
      local: { 'quorvel.workspace.settings.v1': JSON.stringify({ mode: 'expand' }) },
      session: { 'quorvel.session.viewed.expand': 'Quorvel_expand_1_.png' }, want: ['expand', null] },
    { name: 'a corrupt settings record: create', local: { 'quorvel.workspace.settings.v1': '{' },
      want: ['create', '/api/image?filename=Quorvel_00002_.png'] },
    { name: 'the asset library is the saved page: no read', session: { 'quorvel.workspace.page.v1': 'assets' }, want: null },
    { name: 'a tool page is the saved page: no read', session: { 'quorvel.workspace.page.v1': 'outfit' }, want: null },
    { name: 'an address with a fragment opens another page: no read', hash: '#character', want: null },
  ];
  for (const c of cases) {
    const { read, requests, images, listed } = await run(c);
    if (c.want === null) {
      assert.equal(read, undefined, c.name);
      assert.deepEqual(requests, [], c.name);
      continue;
    }
    const [kind, picture] = c.want;
    assert.equal(read.kind, kind, c.name);
    assert.deepEqual(requests, [{ method: 'GET', url: `/api/history?kind=${kind}`, type: 'json', timeout: 15000 }], c.name);
    assert.equal(listed, ITEMS.length, c.name);
    assert.deepEqual(images, picture ? [[picture, 'high']] : [], c.name);
    assert.equal(read.image ? read.image.src : null, picture, c.name);
  }
});

test('a refused, unreadable or failed list read rejects for the canvas to read again, and loads no picture', async () => {
  for (const failure of [{ status: 500 }, { status: 200, body: null }, { status: 0 }]) {
    const { read, images, listed } = await run(failure);
    assert.equal(read.kind, 'create', JSON.stringify(failure));
    assert.equal(listed, '无法读取历史记录', JSON.stringify(failure));
    assert.deepEqual(images, [], JSON.stringify(failure));
  }
});
