'use strict';
// AssetWorkspace, the project folders of the asset library, on a tiny fake page: the name
// check of the dialog, labelFor, actOn and the revision counter that drops stale answers.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./lib/load_script');
const { createDocument, keyEvent } = require('./lib/fake_dom');

const settle = () => new Promise((resolve) => setImmediate(resolve));
// Values made in the script's own realm, compared as plain data.
const plain = (value) => JSON.parse(JSON.stringify(value));

// The page around the script: the library's controls it attaches to and the globals it reads.
// `answer(path, body)` returns the reply, or a promise the test settles itself.
function setup(answer) {
  const doc = createDocument();
  const element = (tag, id, ...children) => {
    const node = doc.createElement(tag);
    if (id) node.id = id;
    node.append(...children);
    return node;
  };
  const main = element('div', '', element('button', 'historyOpen'),
    element('div', 'assetScopeSwitch', element('button', 'assetScopeAll')),
    element('button', 'assetBatchDownload'), element('button', 'assetFavorite'));
  main.className = 'main assets-active';
  doc.body.append(main);
  const requests = [];
  const toasts = [];
  const calls = [];
  const win = new EventTarget();
  const w = loadScripts(['web/workspace/creation-tools.js'], {
    document: doc,
    addEventListener: win.addEventListener.bind(win),
    innerWidth: 1280,
    innerHeight: 800,
    UiControls: { openFloating() {}, closeFloating() {} },
    showToast: (text) => toasts.push(text),
    assetApi: async (path, body) => {
      requests.push({ path, body });
      return answer(path, body);
    },
    assetSelection: new Set(),
    assetSelectionMode: false,
    assetCurrent: null,
    assetTrashOpen: false,
    assetLoading: false,
    batchBusy: false,
    assetGalleryKey: 'key',
    assetGalleryDirty: false,
    filteredAssetItems: () => [],
    renderAssetGallery: () => calls.push('gallery'),
    renderAssetOrganize: () => calls.push('organize'),
    updateAssetBatchUI: () => calls.push('batch'),
    setAssetFavoriteOnly: (on) => calls.push(`favourites ${on}`),
    showAssetDetail: (item) => calls.push(`detail ${item.filename}`),
    showAssetGallery: () => calls.push('back'),
  });
  const dialog = doc.getElementById('projectDialog');
  const page = {
    w, doc, main, requests, toasts, calls, dialog,
    menuRows: () => doc.getElementById('assetProjectMenu').querySelectorAll('button'),
    // Opens the project menu and picks the row of `name`.
    async choose(name) {
      doc.getElementById('assetProjectMenuBtn').click();
      const row = page.menuRows().find((b) => b.querySelector('.asset-project-name')?.textContent === name);
      assert.ok(row, `a menu row for ${name}`);
      row.click();
      await settle();
    },
    async reload() {
      doc.dispatchEvent(new Event('quorvel:settings-saved'));
      await settle();
    },
  };
  return page;
}

const PROJECTS = { projects: [{ id: 'p1', name: '旅行', files: ['a.png', 'b.png'] }, { id: 'p2', name: '海边', files: ['c.png'] }] };

test('the project name is 1 to 48 characters once trimmed', async () => {
  const page = setup(() => ({ projects: [] }));
  // No project yet: acting on a file goes straight to naming a new one for it.
  page.w.AssetWorkspace.actOn('a.png');
  await settle();
  assert.equal(page.dialog.open, true);
  assert.equal(page.doc.getElementById('projectDialogTitle').textContent, '新建项目夹');
  const input = page.doc.getElementById('projectNameInput');
  const submit = page.dialog.querySelector('.confirm-action');
  assert.equal(input.maxLength, 48);
  assert.equal(submit.textContent, '新建并添加');
  const cases = [
    ['', false],
    ['   ', false],
    ['旅', true],
    ['字'.repeat(48), true],
    [`  ${'字'.repeat(48)}  `, true],
    ['字'.repeat(49), false],
    ['😀'.repeat(48), true], // 96 UTF-16 units, 48 characters
  ];
  for (const [value, allowed] of cases) {
    input.value = value;
    input.dispatchEvent(new Event('input'));
    assert.equal(submit.disabled, !allowed, JSON.stringify(value));
  }
  // Enter with a name that does not fit posts nothing.
  input.value = '字'.repeat(49);
  input.dispatchEvent(keyEvent(input, 'Enter'));
  await settle();
  assert.equal(page.requests.filter((r) => r.body).length, 0);
  input.value = '  旅行  ';
  input.dispatchEvent(new Event('input'));
  input.dispatchEvent(keyEvent(input, 'Enter'));
  await settle();
  assert.deepEqual(plain(page.requests.at(-1)), { path: '/api/projects', body: { action: 'create', name: '旅行', files: ['a.png'] } });
  assert.deepEqual(page.toasts, ['已添加到「旅行」']);
});

test('renaming keeps the save button off for a blank, unchanged or too long name', async () => {
  const page = setup(() => PROJECTS);
  await page.reload();
  await page.choose('旅行');
  page.doc.getElementById('assetProjectMenuBtn').click();
  const rename = page.menuRows().find((b) => b.textContent === '重命名「旅行」');
  rename.click();
  const input = page.doc.getElementById('projectNameInput');
  const submit = page.dialog.querySelector('.confirm-action');
  assert.equal(input.value, '旅行');
  assert.equal(input.selected, true);
  for (const [value, allowed] of [['旅行', false], [' 旅行 ', false], ['', false], ['字'.repeat(49), false], ['旅行 2', true]]) {
    input.value = value;
    input.dispatchEvent(new Event('input'));
    assert.equal(submit.disabled, !allowed, JSON.stringify(value));
  }
});

test('labelFor names the action the detail button takes', async () => {
  const page = setup(() => PROJECTS);
  const { AssetWorkspace } = page.w;
  assert.equal(AssetWorkspace.labelFor('a.png'), '添加到项目夹', 'no project selected');
  await page.reload();
  await page.choose('旅行');
  assert.equal(AssetWorkspace.project, 'p1');
  const cases = [
    // [file, library shown, in the trash] -> label
    ['a.png', true, false, '移出项目夹'],
    ['c.png', true, false, '添加到项目夹'],
    ['a.png', false, false, '添加到项目夹'],
    ['a.png', true, true, '添加到项目夹'],
  ];
  for (const [file, shown, trash, label] of cases) {
    page.main.classList.toggle('assets-active', shown);
    page.w.assetTrashOpen = trash;
    assert.equal(AssetWorkspace.labelFor(file), label, `${file} shown=${shown} trash=${trash}`);
  }
  assert.equal(AssetWorkspace.includes('a.png'), true);
  assert.equal(AssetWorkspace.includes('c.png'), false);
  AssetWorkspace.clearProject();
  assert.equal(AssetWorkspace.project, '');
  assert.equal(page.w.assetGalleryKey, '', 'the next render starts fresh');
  assert.equal(AssetWorkspace.includes('c.png'), true);
});

test('actOn removes a member of the selected project and offers the projects for any other file', async () => {
  const page = setup((path, body) => {
    if (body?.action === 'remove') return { projects: [{ ...PROJECTS.projects[0], files: ['b.png'] }, PROJECTS.projects[1]] };
    return PROJECTS;
  });
  await page.reload();
  await page.choose('旅行');
  page.w.assetSelection.add('a.png');
  page.w.AssetWorkspace.actOn('a.png');
  await settle();
  assert.deepEqual(plain(page.requests.at(-1).body), { action: 'remove', id: 'p1', files: ['a.png'] });
  assert.equal(page.w.assetSelection.has('a.png'), false, 'a removed file leaves the selection');
  assert.equal(page.w.AssetWorkspace.includes('a.png'), false);
  assert.equal(page.toasts.at(-1), '已移出项目夹，原图保留在全部资产中');

  // A file outside the project: the list is read again and every project is offered;
  // one that already holds the file cannot be chosen.
  const before = page.requests.length;
  page.w.AssetWorkspace.actOn('c.png');
  await settle();
  assert.deepEqual(page.requests.slice(before).map((r) => r.path + (r.body ? ' post' : '')), ['/api/projects']);
  assert.equal(page.doc.getElementById('projectDialogTitle').textContent, '添加到项目夹');
  const rows = page.dialog.querySelectorAll('.project-choice');
  assert.deepEqual(rows.map((r) => [r.querySelector('.asset-project-name').textContent, r.disabled, r.querySelector('.asset-project-count').textContent]),
    [['旅行', false, '2'], ['海边', true, '已添加']]);
  rows[0].click();
  await settle();
  assert.deepEqual(plain(page.requests.at(-1).body), { action: 'add', id: 'p1', files: ['c.png'] });
  assert.equal(page.toasts.at(-1), '已添加到「旅行」');
  page.w.AssetWorkspace.actOn('');
  await settle();
  assert.equal(page.requests.at(-1).body.action, 'add', 'no name, no request');
});

test('an answer overtaken by a newer load or change is dropped', async () => {
  const waiting = [];
  const page = setup((path, body) => {
    if (body?.action === 'remove') return { projects: [{ ...PROJECTS.projects[0], files: ['b.png'] }, PROJECTS.projects[1]] };
    return new Promise((resolve) => waiting.push(resolve));
  });
  // Two reads: the older answers last, with another list; it must not count.
  await page.reload();
  await page.reload();
  // The first read is the one of start-up (the library is already shown).
  const [, older, newer] = waiting.splice(0);
  newer(PROJECTS);
  await settle();
  older({ projects: [{ id: 'p9', name: '旧的', files: ['a.png'] }] });
  await settle();
  page.doc.getElementById('assetProjectMenuBtn').click();
  const names = page.menuRows().map((b) => b.querySelector('.asset-project-name')?.textContent).filter(Boolean);
  assert.deepEqual(names, ['旅行', '海边']);
  page.doc.getElementById('assetProjectMenuBtn').click();

  // A read overtaken by a change (removing a.png): the change's list stands.
  await page.choose('旅行');
  page.doc.getElementById('historyOpen').click();
  await settle();
  assert.equal(waiting.length, 1, 'opening the library reads the list');
  page.w.AssetWorkspace.actOn('a.png');
  await settle();
  waiting.shift()({ projects: [{ id: 'p1', name: '旅行', files: ['a.png', 'b.png', 'c.png'] }] });
  await settle();
  assert.equal(page.w.AssetWorkspace.project, 'p1');
  assert.equal(page.w.AssetWorkspace.includes('a.png'), false);
  assert.equal(page.w.AssetWorkspace.includes('c.png'), false);
  assert.equal(page.w.AssetWorkspace.includes('b.png'), true);
});
