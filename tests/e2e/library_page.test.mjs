// The asset library page in Chromium against the real backend, with an output folder of 150
// small PNGs carrying their settings: batches, filters, search, the detail, favourites,
// selection, batch download and delete, the trash, project folders and the layout dialog.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmod, mkdir, mkdtemp, rm, utimes, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { httpCall } from './lib/engine_backend.mjs';
import { gradientPng } from './lib/png_fixture.mjs';
import { LIMITS } from './lib/wait.mjs';
import { startWorkbench } from './lib/workbench.mjs';

const HOSTILE = '<img src=x onerror="window.__pwned=1">红色的狐狸';
const TOTAL = 150;

// 80 create, 40 edit, 30 expand results over three days: today, 2026-03-05 and 2025-12-01.
function fixtures() {
  const list = [];
  const start = new Date();
  start.setHours(0, 1, 0, 0);
  const days = [start.getTime() / 1000, new Date(2026, 2, 5, 10).getTime() / 1000, new Date(2025, 11, 1, 10).getTime() / 1000];
  for (let i = 0; i < TOTAL; i += 1) {
    const n = String(i + 1).padStart(5, '0');
    const kind = i % 15 < 8 ? 'create' : i % 15 < 12 ? 'edit' : 'expand';
    const name = kind === 'create' ? `Quorvel_${n}_.png` : `Quorvel_${kind}_${n}_.png`;
    let prompt = `测试图片 ${i + 1}`;
    if (i === 5) prompt = '蓝色的狐狸在雪地里';
    if (i === 149) prompt = HOSTILE;
    const day = i < 60 ? 0 : i < 110 ? 1 : 2;
    list.push({ name, kind, prompt, time: days[day] + (i % 60) * 10 });
  }
  return list;
}

const FIXTURES = fixtures();
let wb;
before(async () => {
  wb = await startWorkbench();
  const out = path.join(wb.backend.engineDir, 'output');
  for (const f of FIXTURES) {
    const rgb = { create: [40, 110, 220], edit: [200, 90, 60], expand: [60, 160, 100] }[f.kind].map((c, k) => (c + f.time * (k + 3)) % 200);
    const png = gradientPng({ width: 48, height: 36, rgb, text: { prompt: { 500: { inputs: { value: f.prompt } } } } });
    await writeFile(path.join(out, f.name), png);
    await utimes(path.join(out, f.name), f.time, f.time);
  }
});
after(async () => { await wb?.close(); });

const api = (method, route, body) => httpCall(wb.backend.port, method, route, { body });

async function openLibrary(page) {
  await page.click('#historyOpen');
  await page.waitForFunction(() => document.querySelectorAll('#assetGallery .history-card').length > 0 && !assetLoading);
}

async function expectToast(page, text) {
  await page.waitForFunction((t) => document.getElementById('toast')?.textContent === t, text);
}

const cardCount = (page) => page.locator('#assetGallery .history-card').count();
const countText = (page) => page.locator('#assetsCount').textContent();

// A kind outside the primary ones lives in the "更多类型" menu.
async function filterTo(page, kind) {
  if (!(await page.locator(`#assetFilter [data-filter="${kind}"]`).count())) {
    await page.click('#assetFilterMoreBtn');
    await page.click(`#assetFilterMoreMenu [data-filter="${kind}"]`);
    await page.waitForFunction((k) => document.querySelector('#assetFilterMoreBtn').classList.contains('active')
      && document.querySelector('#assetFilterMoreBtn').textContent.trim() === document
        .querySelector(`#assetFilterMoreMenu [data-filter="${k}"]`).textContent.trim(), kind);
  } else {
    await page.click(`#assetFilter [data-filter="${kind}"]`);
  }
  await page.waitForFunction((k) => assetFilter === k, kind);
}

test('opening shows batches by day and scrolling appends the rest', async () => {
  const { page, problems } = await wb.open();
  await openLibrary(page);
  const state = await page.evaluate(() => ({
    batch: assetCurrentBatchSize(),
    cards: document.querySelectorAll('#assetGallery .history-card').length,
    footer: document.getElementById('assetGalleryFooter').textContent,
    heads: [...document.querySelectorAll('.asset-day-head')].map((h) => h.textContent),
    count: document.getElementById('assetsCount').textContent,
    active: document.getElementById('historyOpen').getAttribute('aria-current'),
    main: document.querySelector('.main').classList.contains('assets-active'),
    page: sessionStorage.getItem('quorvel.workspace.page.v1'),
  }));
  assert.ok(state.batch >= 12 && state.batch < TOTAL, `batch ${state.batch}`);
  assert.equal(state.cards, state.batch);
  assert.equal(state.footer, `继续下滑加载更多 · 已显示 ${state.batch} / ${TOTAL} 张`);
  assert.equal(state.count, `${TOTAL} 张`);
  assert.equal(state.heads[0], '今天60 张');
  assert.deepEqual([state.active, state.main, state.page], ['page', true, 'assets']);
  await wb.screenshot(page, 'library-gallery');

  // Scrolling to the end appends batch after batch until every card is there.
  await page.waitForFunction((total) => {
    const c = document.getElementById('historyContent');
    c.scrollTop = c.scrollHeight;
    return document.querySelectorAll('#assetGallery .history-card').length >= total;
  }, TOTAL, { polling: 100 });
  assert.equal(await cardCount(page), TOTAL);
  assert.equal(await page.locator('#assetGalleryFooter').textContent(), `已显示全部 ${TOTAL} 张资产`);
  const heads = await page.locator('.asset-day-head').allTextContents();
  assert.deepEqual(heads, ['今天60 张', '2026 年 3 月 5 日50 张', '2025 年 12 月 1 日40 张']);

  // Cards carry their text as text: the hostile prompt is a label, never markup.
  const hostile = FIXTURES[149].name;
  const label = await page.locator(`.history-card[data-filename="${hostile}"]`).getAttribute('aria-label');
  assert.equal(label, `查看扩图：${HOSTILE}`);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(problems, []);
});

test('the library and the canvas history hold one record per file, also after a second read', async () => {
  const { page, problems } = await wb.open();
  await page.waitForFunction(() => Array.isArray(results) && results.length > 0 && assetLoadedOnce);
  const check = () => page.evaluate(() => {
    const canvas = new Map(results.map((r) => [r.filename, r]));
    const both = assetItems.filter((item) => canvas.has(item.filename));
    const held = new Set(assetItems);
    return {
      both: both.length,
      same: both.filter((item) => canvas.get(item.filename) === item).length,
      visibleHeld: assetVisibleItems.filter((item) => held.has(item)).length,
      visible: assetVisibleItems.length,
    };
  });
  await openLibrary(page);
  const first = await check();
  assert.ok(first.both >= 80, `the canvas's create results are in the library: ${first.both}`);
  assert.equal(first.same, first.both);
  assert.equal(first.visibleHeld, first.visible);
  // Leave and come back: the list is read again, unchanged, and the gallery is not redrawn;
  // what it shows must still be the held records, not those of the earlier read.
  await page.click('#assetFavoriteFilter');
  await page.click('#assetScopeAll');
  await page.evaluate(() => closeAssets());
  await openLibrary(page);
  await page.waitForFunction(() => !assetLoading);
  const second = await check();
  assert.equal(second.same, second.both);
  assert.equal(second.visibleHeld, second.visible);
  assert.ok(second.visible > 0);
  assert.deepEqual(problems, []);
});

test('the results strip leaves the document while the library is open and returns whole, scrolled where it was', async () => {
  const { page, problems } = await wb.open();
  await page.waitForFunction(() => document.querySelectorAll('#resultThumbs .result-thumb').length === 80);
  await page.click('#resultThumbs .result-thumb:nth-child(40)');
  await page.waitForFunction(() => document.querySelector('#resultThumbs .result-thumb:nth-child(40)').classList.contains('active'));
  const strip = () => page.evaluate(() => {
    const el = document.getElementById('resultThumbs');
    const thumbs = [...el.querySelectorAll('.result-thumb')];
    const box = el.getBoundingClientRect();
    const inView = thumbs.filter((t) => { const r = t.getBoundingClientRect(); return r.right > box.left && r.left < box.right; });
    return {
      count: thumbs.length,
      scroll: el.scrollLeft,
      active: thumbs.filter((t) => t.classList.contains('active')).map((t) => t.dataset.filename),
      pressed: thumbs.filter((t) => t.getAttribute('aria-pressed') === 'true').map((t) => t.dataset.filename),
      loaded: inView.every((t) => t.querySelector('img').complete && t.querySelector('img').naturalWidth > 0),
      inView: inView.length,
    };
  });
  await page.evaluate(() => {
    const el = document.getElementById('resultThumbs');
    el.scrollLeft = Math.floor((el.scrollWidth - el.clientWidth) / 3);
    window.__firstThumb = el.querySelector('.result-thumb');
  });
  await page.waitForFunction(() => {
    const el = document.getElementById('resultThumbs');
    const box = el.getBoundingClientRect();
    return [...el.querySelectorAll('img')].filter((i) => { const r = i.getBoundingClientRect(); return r.right > box.left && r.left < box.right; })
      .every((i) => i.complete && i.naturalWidth > 0);
  });
  const before = await strip();
  assert.ok(before.scroll > 100, `the strip scrolls: ${before.scroll}`);
  assert.equal(before.active.length, 1);
  assert.ok(before.loaded && before.inView > 0);

  // Open: no strip item (and so no lazily loaded thumbnail) stays in the document; leaving
  // brings back the same items, scrolled where the strip was.
  await openLibrary(page);
  const inDocument = () => page.evaluate(() => document.querySelectorAll('#resultThumbs *').length);
  assert.equal(await inDocument(), 0);
  await page.evaluate(() => closeAssets());
  assert.equal(await page.evaluate(() => document.querySelector('#resultThumbs .result-thumb') === window.__firstThumb), true);
  assert.deepEqual(await strip(), before);

  // A redraw while the library is open (as a restore from the trash does) stays out too.
  await openLibrary(page);
  await page.evaluate(() => renderResults(true));
  assert.equal(await inDocument(), 0);
  await page.evaluate(() => closeAssets());
  assert.deepEqual(await strip(), before);

  // Through the sidebar the canvas redraws its strip; it still lands where it was.
  await openLibrary(page);
  assert.equal(await inDocument(), 0);
  await page.click('#nav .nav-item[data-id="create"]');
  await page.waitForFunction(() => !document.querySelector('.main').classList.contains('assets-active')
    && document.querySelectorAll('#resultThumbs .result-thumb').length === 80);
  await page.waitForFunction(() => {
    const el = document.getElementById('resultThumbs');
    const box = el.getBoundingClientRect();
    return [...el.querySelectorAll('img')].filter((i) => { const r = i.getBoundingClientRect(); return r.right > box.left && r.left < box.right; })
      .every((i) => i.complete && i.naturalWidth > 0);
  });
  assert.deepEqual(await strip(), before);

  // The strip's one click and drag listeners still serve every thumbnail after the redraws.
  const dragged = await page.evaluate(() => {
    const thumb = document.querySelector('#resultThumbs .result-thumb:nth-child(7)');
    const data = new DataTransfer();
    thumb.querySelector('img').dispatchEvent(new DragEvent('dragstart', { bubbles: true, dataTransfer: data }));
    return [data.getData('application/x-zentiro-image'), thumb.dataset.filename];
  });
  assert.equal(dragged[0], dragged[1]);
  await page.click('#resultThumbs .result-thumb:nth-child(7)');
  await page.waitForFunction((name) => selectedResult === name
    && document.querySelector('#resultThumbs .result-thumb.active')?.dataset.filename === name, dragged[1]);
  assert.deepEqual(problems, []);
});

test('the warm-up read shows the first visit at once; a failed first read offers a retry', async () => {
  let reads = 0;
  const { page, problems } = await wb.open({
    // The whole list only; the canvas reads its own kind-filtered lists.
    before: async (p) => p.on('request', (r) => { const u = new URL(r.url()); if (u.pathname === '/api/history' && !u.search) reads += 1; }),
  });
  await page.waitForFunction(() => assetLoadedOnce);
  assert.equal(reads, 1, 'one quiet read soon after start');
  const shown = await page.evaluate(() => {
    document.getElementById('historyOpen').click();
    return { cards: document.querySelectorAll('#assetGallery .history-card').length, batch: assetCurrentBatchSize() };
  });
  assert.equal(shown.cards, shown.batch, 'rendered from memory in the click itself');
  await page.waitForFunction(() => !assetLoading);
  assert.equal(reads, 2, 'and read again');
  assert.deepEqual(problems, []);

  let failing = true;
  const second = await wb.open({
    before: async (p) => p.route((u) => u.pathname === '/api/history' && !u.search, (route) => (failing
      ? route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: '读取失败' }) })
      : route.continue())),
  });
  await second.page.click('#historyOpen');
  await second.page.waitForFunction(() => document.querySelector('.asset-load-failure p')?.textContent === '加载失败：读取失败');
  failing = false;
  await second.page.click('.asset-load-failure button');
  await second.page.waitForFunction(() => document.querySelectorAll('#assetGallery .history-card').length > 0);
});

test('filters, favourites and search with their empty states', async () => {
  const { page, problems } = await wb.open();
  await openLibrary(page);
  await filterTo(page, 'edit');
  assert.equal(await countText(page), `40 / ${TOTAL} 张`);
  const kinds = await page.locator('#assetGallery .history-card-kind').allTextContents();
  assert.ok(kinds.length > 0 && kinds.every((k) => k === '编辑'), kinds.join());

  await page.fill('#assetSearch', '狐狸');
  await page.waitForFunction(() => document.querySelector('.asset-empty-text')?.textContent === '没有找到与搜索内容匹配的图片');
  await filterTo(page, 'all');
  await page.waitForFunction(() => document.querySelectorAll('#assetGallery .history-card').length === 2);
  assert.equal(await countText(page), `2 / ${TOTAL} 张`);
  await page.fill('#assetSearch', '没有这种图');
  await page.waitForFunction(() => document.querySelector('.asset-empty-text')?.textContent === '没有找到与搜索内容匹配的图片');
  await page.click('.asset-empty-action');
  await page.waitForFunction((n) => document.getElementById('assetsCount').textContent === `${n} 张`, TOTAL);
  assert.equal(await page.inputValue('#assetSearch'), '');

  await page.click('#assetFavoriteFilter');
  await page.waitForFunction(() => document.querySelector('.asset-empty-text')?.textContent === '还没有收藏的图片');
  assert.equal(await page.locator('.asset-empty-hint').textContent(), '在图片详情中点击收藏，即可在这里查看');
  assert.equal(await page.getAttribute('#assetFavoriteFilter', 'aria-pressed'), 'true');
  await page.click('#assetScopeAll');
  await page.waitForFunction(() => !assetFavoriteOnly);
  assert.deepEqual(problems, []);
});

test('the detail: arrow keys, text-only prompts, and a favourite that survives a reload', async () => {
  const { page, problems } = await wb.open();
  await openLibrary(page);
  const first = await page.locator('#assetGallery .history-card').first().getAttribute('data-filename');
  await page.locator('#assetGallery .history-card').first().click();
  const shown = () => page.evaluate(() => assetCurrent?.filename);
  await page.waitForFunction((name) => assetCurrent?.filename === name && !document.getElementById('assetDetail').hidden, first);
  assert.match(await page.getAttribute('#assetPreview', 'src'), new RegExp(`filename=${first}`));
  assert.equal(await page.getAttribute('#assetPreview', 'aria-label'), '全屏查看图片');
  assert.equal(await page.isDisabled('#assetPrevious'), true);
  const visible = await page.evaluate(() => filteredAssetItems().map((i) => i.filename));
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction((name) => assetCurrent?.filename === name, visible[1]);
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction((name) => assetCurrent?.filename === name, visible[2]);
  await page.keyboard.press('ArrowLeft');
  await page.waitForFunction((name) => assetCurrent?.filename === name, visible[1]);
  const meta = await page.locator('#assetDetailMeta .asset-meta-row').allTextContents();
  const kind = FIXTURES.find((f) => f.name === visible[1]).kind;
  assert.deepEqual(meta.slice(0, 2), [`任务${{ create: '文生图', edit: '编辑', expand: '扩图' }[kind]}`, '尺寸48 × 36 px']);
  assert.equal(await page.locator('#assetDetailPrompt').textContent(), FIXTURES.find((f) => f.name === visible[1]).prompt);
  await wb.screenshot(page, 'library-detail');

  // Favourite it, reload, and find it under "我的收藏".
  const target = await shown();
  await page.click('#assetFavorite');
  await page.waitForFunction(() => document.querySelector('#assetFavorite span').textContent === '已收藏');
  assert.equal(await page.getAttribute('#assetFavorite', 'aria-label'), '取消收藏');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.getElementById('assetDetail').hidden);
  await page.reload();
  await page.waitForFunction(() => !document.documentElement.classList.contains('booting'));
  await page.waitForFunction(() => document.querySelector('.main').classList.contains('assets-active') && !assetLoading);
  await page.click('#assetFavoriteFilter');
  await page.waitForFunction(() => document.querySelectorAll('#assetGallery .history-card').length === 1);
  assert.equal(await page.locator('#assetGallery .history-card').getAttribute('data-filename'), target);
  await page.click('#assetFavoriteFilter');

  // The hostile prompt is shown as text in the detail.
  await page.fill('#assetSearch', '红色的狐狸');
  await page.waitForFunction(() => document.querySelectorAll('#assetGallery .history-card').length === 1);
  await page.locator('#assetGallery .history-card').click();
  await page.waitForFunction(() => assetCurrent && document.getElementById('assetDetailPrompt').textContent.length > 0);
  const prompt = await page.evaluate(() => ({
    text: document.getElementById('assetDetailPrompt').textContent,
    images: document.querySelectorAll('#assetDetail .asset-inspector img:not(.asset-detail-thumb img)').length,
    pwned: window.__pwned,
  }));
  assert.deepEqual(prompt, { text: HOSTILE, images: 0, pwned: undefined });
  assert.deepEqual(problems, []);
});

test('a detail with a single picture shows no previous and next arrows', async () => {
  const { page, problems } = await wb.open();
  await openLibrary(page);
  await page.fill('#assetSearch', '蓝色的狐狸');
  await page.waitForFunction(() => document.querySelectorAll('#assetGallery .history-card').length === 1);
  await page.locator('#assetGallery .history-card').first().click();
  await page.waitForFunction(() => assetCurrent && !document.getElementById('assetDetail').hidden);
  assert.deepEqual([await page.locator('#assetPrevious').isVisible(), await page.locator('#assetNext').isVisible()], [false, false]);
  await wb.screenshot(page, 'library-detail-single');
  // With more pictures the arrows come back.
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.getElementById('assetDetail').hidden);
  await page.fill('#assetSearch', '狐狸');
  await page.waitForFunction(() => document.querySelectorAll('#assetGallery .history-card').length === 2);
  await page.locator('#assetGallery .history-card').first().click();
  await page.waitForFunction(() => assetCurrent && !document.getElementById('assetDetail').hidden);
  assert.deepEqual([await page.locator('#assetPrevious').isVisible(), await page.locator('#assetNext').isVisible()], [true, true]);
  assert.deepEqual(problems, []);
});

test('selection counts, and batch download as one ZIP', async () => {
  const { page, problems } = await wb.open();
  await openLibrary(page);
  await page.click('#assetSelectMode');
  await page.waitForFunction(() => assetSelectionMode && !document.getElementById('assetBatchBar').hidden);
  const cards = page.locator('#assetGallery .selection-card');
  const names = [];
  for (const i of [0, 1, 12]) {
    await cards.nth(i).click();
    names.push(await cards.nth(i).getAttribute('data-filename'));
  }
  assert.equal(await page.locator('#assetSelectedCount').textContent(), '已选 3 张');
  assert.equal(await cards.nth(0).getAttribute('aria-pressed'), 'true');
  await wb.screenshot(page, 'library-selection');
  const kinds = await page.evaluate((list) => list.map((n) => assetKindOf(assetItems.find((i) => i.filename === n))), names);
  const hiddenKind = kinds[2];
  await filterTo(page, kinds[0] === hiddenKind ? 'all' : kinds[0]);
  const hidden = await page.evaluate((list) => list.filter((n) => !filteredAssetItems().some((i) => i.filename === n)).length, names);
  assert.equal(await page.locator('#assetSelectedCount').textContent(), hidden ? `已选 3 张（${hidden} 张不在当前筛选中）` : '已选 3 张');
  await filterTo(page, 'all');

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#assetBatchDownload')]);
  const dir = await mkdtemp(path.join(os.tmpdir(), 'quorvel-zip-'));
  try {
    const file = path.join(dir, 'a.zip');
    await download.saveAs(file);
    assert.match(download.suggestedFilename(), /^quorvel-\d{4}-\d{2}-\d{2}-\d{6}\.zip$/);
    const stamp = download.suggestedFilename().slice('quorvel-'.length, -'.zip'.length);
    const entries = execFileSync('zipinfo', ['-1', file], { encoding: 'utf8' }).trim().split('\n').sort();
    assert.deepEqual(entries, [1, 2, 3].map((n) => `quorvel-${stamp}-0${n}.png`));
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
  await expectToast(page, '已打包 3 张图片');
  assert.equal(await page.locator('#assetBatchDownload span').textContent(), '下载');
  // A day's checkbox selects that day; one card less makes it indeterminate; "全选当前结果" toggles all.
  const total = await page.evaluate(() => filteredAssetItems().length);
  await page.click('#assetCancelSelect');
  await page.click('#assetSelectMode');
  const today = page.locator('.asset-day-check').first();
  assert.equal(await today.getAttribute('aria-label'), '全选今天的图片');
  await today.check();
  await page.waitForFunction(() => document.getElementById('assetSelectedCount').textContent === '已选 60 张');
  await page.locator('#assetGallery .selection-card').first().click();
  assert.deepEqual(await today.evaluate((b) => [b.checked, b.indeterminate]), [false, true]);
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('selection-card')), true);
  await page.click('#assetSelectAll');
  await page.waitForFunction((n) => document.getElementById('assetSelectedCount').textContent === `已选 ${n} 张`, total);
  assert.equal(await page.locator('#assetSelectAll').textContent(), '取消全选');
  await page.click('#assetSelectAll');
  await page.waitForFunction(() => document.getElementById('assetSelectedCount').textContent === '已选 0 张');
  await page.click('#assetCancelSelect');
  await page.waitForFunction(() => !assetSelectionMode && document.getElementById('assetBatchBar').hidden);
  assert.deepEqual(problems, []);
});

test('a backend without trash support stops at the first item and moves nothing', async () => {
  let deletes = 0;
  const { page } = await wb.open({
    before: async (p) => {
      await p.route((u) => u.pathname === '/api/tool-capabilities', (route) => route.fulfill({
        status: 200, contentType: 'application/json', body: JSON.stringify({ history_trash_version: 0 }),
      }));
      p.on('request', (r) => { if (r.method() === 'DELETE') deletes += 1; });
    },
  });
  await openLibrary(page);
  await page.click('#assetSelectMode');
  for (const i of [0, 1, 2]) await page.locator('#assetGallery .selection-card').nth(i).click();
  await page.click('#assetBatchDelete');
  await page.waitForFunction(() => document.getElementById('batchDeleteDialog').open);
  assert.equal(await page.locator('#batchDeleteDescription').textContent(), '已选 3 张图将移入回收站，随时可恢复。');
  await page.click('#confirmBatchDelete');
  await expectToast(page, '请先重启羽澄再删除，以便支持回收站恢复（已移入 0 张）');
  assert.equal(deletes, 0);
  assert.equal((await api('GET', '/api/history')).json.items.length, TOTAL);
  assert.equal(await countText(page), `${TOTAL} 张`);
});

test('batch delete, then the trash: restore one and empty it', async () => {
  const { page, problems } = await wb.open();
  await openLibrary(page);
  await page.click('#assetSelectMode');
  const cards = page.locator('#assetGallery .selection-card');
  const names = [await cards.nth(3).getAttribute('data-filename'), await cards.nth(4).getAttribute('data-filename')];
  await cards.nth(3).click();
  await cards.nth(4).click();
  await page.click('#assetBatchDelete');
  await page.click('#confirmBatchDelete');
  await expectToast(page, '已删除 2 张图片');
  await page.waitForFunction((n) => document.getElementById('assetsCount').textContent === `${n} 张`, TOTAL - 2);
  assert.equal(await page.locator('#assetSelectedCount').textContent(), '已选 0 张');
  const listed = (await api('GET', '/api/history')).json.items.map((i) => i.filename);
  assert.ok(!listed.includes(names[0]) && !listed.includes(names[1]));
  await page.click('#assetCancelSelect');

  await page.click('#assetTrashToggle');
  await page.waitForFunction(() => document.querySelectorAll('#assetGallery .trash-card').length === 2);
  assert.equal(await countText(page), '2 项');
  assert.equal(await page.locator('.assets-title').textContent(), '回收站');
  assert.equal(await page.isVisible('#assetFilter'), false);
  assert.equal(await page.isVisible('#assetTrashNotice'), true);
  await wb.screenshot(page, 'library-trash');

  // Restore one from its detail.
  await page.locator('.trash-card-preview').first().click();
  await page.waitForFunction(() => assetTrashCurrent && !document.getElementById('assetDetail').hidden);
  assert.equal(await page.getAttribute('#assetPreview', 'alt'), '回收站图片');
  assert.equal(await page.isVisible('#assetDetailRestore'), true);
  await page.click('#assetDetailRestore');
  await expectToast(page, '图片已恢复');
  await page.waitForFunction(() => document.getElementById('assetDetail').hidden
    && document.querySelectorAll('#assetGallery .trash-card').length === 1);
  assert.equal((await api('GET', '/api/history')).json.items.length, TOTAL - 1);

  // Empty the trash through the confirmation.
  await page.click('#assetTrashEmpty');
  await page.waitForFunction(() => document.getElementById('pasteReplaceDialog').open);
  assert.equal(await page.locator('#pasteReplaceTitle').textContent(), '清空回收站？');
  await page.click('#confirmPasteReplace');
  await expectToast(page, '回收站已清空');
  await page.waitForFunction(() => document.querySelector('.asset-empty-text')?.textContent === '回收站为空');
  assert.equal((await api('GET', '/api/history/trash')).json.items.length, 0);

  // The sidebar entry leaves the trash and shows the library again.
  await page.click('#historyOpen');
  await page.waitForFunction((n) => !assetTrashOpen && document.getElementById('assetsCount').textContent === `${n} 张`, TOTAL - 1);
  assert.deepEqual(problems, []);
});

test('deleting the shown image moves the detail to the image now at its place', async () => {
  const { page, problems } = await wb.open();
  await openLibrary(page);
  const visible = await page.evaluate(() => filteredAssetItems().map((i) => i.filename));
  await page.locator(`.history-card[data-filename="${visible[2]}"]`).click();
  await page.waitForFunction((name) => assetCurrent?.filename === name, visible[2]);
  await page.click('#assetDelete');
  await page.waitForFunction(() => document.getElementById('deleteImageDialog').open);
  await page.click('#confirmDeleteImage');
  await expectToast(page, '图片已删除');
  await page.waitForFunction((name) => assetCurrent?.filename === name, visible[3]);
  assert.equal(await page.isDisabled('#assetPrevious'), false);
  const listed = (await api('GET', '/api/history')).json.items.map((i) => i.filename);
  assert.equal(listed.includes(visible[2]), false);
  await page.waitForFunction(() => !document.getElementById('deleteImageDialog').open);
  await page.keyboard.press('Escape');
  await page.waitForFunction((name) => document.getElementById('assetDetail').hidden
    && document.querySelector('.history-card') && !document.querySelector(`.history-card[data-filename="${name}"]`), visible[2]);
  assert.deepEqual(problems, []);
});

test('projects: create, add, filter, rename, remove and delete', async () => {
  const { page, problems } = await wb.open();
  await openLibrary(page);
  await page.click('#assetProjectMenuBtn');
  await page.waitForFunction(() => !document.getElementById('assetProjectMenu').hidden);
  assert.match(await page.locator('#assetProjectMenu').textContent(), /还没有项目夹/);
  await page.click('#assetProjectMenu >> text=+ 新建项目夹');
  await page.waitForFunction(() => document.getElementById('projectDialog').open);
  await page.fill('#projectNameInput', '   ');
  assert.equal(await page.isDisabled('#projectDialog .confirm-action'), true, 'spaces only');
  await page.fill('#projectNameInput', '');
  await page.keyboard.type('海'.repeat(49));
  assert.equal((await page.inputValue('#projectNameInput')).length, 48, 'a 49th character cannot be typed');
  await page.fill('#projectNameInput', '旅行');
  await wb.screenshot(page, 'library-project-dialog');
  await page.keyboard.press('Enter');
  await expectToast(page, '已创建「旅行」');
  await page.waitForFunction(() => AssetWorkspace.project !== '');
  await page.waitForFunction(() => document.querySelector('.asset-empty-text')?.textContent === '项目中还没有符合条件的图片');
  assert.equal(await page.locator('#assetProjectMenuBtn').textContent(), '旅行');

  // Back to all, select two and add them.
  await page.click('#assetScopeAll');
  await page.waitForFunction(() => AssetWorkspace.project === '' && document.querySelectorAll('#assetGallery .history-card').length > 0);
  await page.click('#assetSelectMode');
  const cards = page.locator('#assetGallery .selection-card');
  const names = [await cards.nth(0).getAttribute('data-filename'), await cards.nth(1).getAttribute('data-filename')];
  await cards.nth(0).click();
  await cards.nth(1).click();
  await page.click('#assetProjectAdd');
  await page.waitForFunction(() => document.getElementById('projectDialog').open
    && document.getElementById('projectDialogTitle').textContent === '添加到项目夹');
  await page.click('#projectDialog .project-choice');
  await expectToast(page, '已添加到「旅行」');
  await page.click('#assetCancelSelect');

  // Choose the project: only its two images.
  await page.click('#assetProjectMenuBtn');
  await page.click('#assetProjectMenu >> text=旅行');
  await page.waitForFunction(() => document.querySelectorAll('#assetGallery .history-card').length === 2);
  const total = (await api('GET', '/api/history')).json.items.length;
  assert.equal(await countText(page), `2 / ${total} 张`);

  // Rename.
  await page.click('#assetProjectMenuBtn');
  await page.click('#assetProjectMenu >> text=重命名「旅行」');
  await page.waitForFunction(() => document.getElementById('projectDialogTitle').textContent === '重命名项目夹');
  assert.equal(await page.isDisabled('#projectDialog .confirm-action'), true, 'an unchanged name');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.getElementById('projectDialog').open);
  await page.click('#assetProjectMenuBtn');
  await page.click('#assetProjectMenu >> text=重命名「旅行」');
  await page.waitForFunction(() => document.getElementById('projectDialog').open);
  await page.fill('#projectNameInput', '海边旅行');
  await page.click('#projectDialog .confirm-action');
  await expectToast(page, '已重命名为「海边旅行」');

  // Remove the shown image from the detail: the detail moves to the other one.
  await page.locator('#assetGallery .history-card').first().click();
  await page.waitForFunction(() => assetCurrent && document.querySelector('#assetProjectButton span').textContent === '移出项目夹');
  const removed = await page.evaluate(() => assetCurrent.filename);
  await page.click('#assetProjectButton');
  await expectToast(page, '已移出项目夹，原图保留在全部资产中');
  await page.waitForFunction((name) => assetCurrent && assetCurrent.filename !== name, removed);
  assert.ok(names.includes(await page.evaluate(() => assetCurrent.filename)));
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.querySelectorAll('#assetGallery .history-card').length === 1);

  // Delete the project: the gallery shows everything again.
  await page.click('#assetProjectMenuBtn');
  await page.click('#assetProjectMenu >> text=删除项目夹');
  await page.waitForFunction(() => document.getElementById('projectDialogTitle').textContent === '删除项目夹「海边旅行」？');
  await page.click('#projectDialog .danger-action');
  await expectToast(page, '已删除项目夹「海边旅行」');
  await page.waitForFunction(() => AssetWorkspace.project === '');
  assert.equal((await api('GET', '/api/projects')).json.projects.length, 0);
  assert.deepEqual(problems, []);
});

// The layout dialog: drawing, clamps, the checks on "完成" and what create mode then sends.
// Every model file the inventory lists as missing gets a one-byte stand-in, so the
// generation preflight passes.
async function placeholderModels() {
  const reply = await wb.backend.get('/api/settings', { 'X-Settings-Scope': 'preflight' });
  const items = reply.json?.inventory?.items || [];
  const root = reply.json?.inventory?.root || path.join(wb.backend.engineDir, 'models');
  for (const item of items) {
    if (item.size !== null) continue;
    const file = path.join(root, (item.folders && item.folders[0]) || 'checkpoints', ...String(item.name).split(/[\\/]/));
    await mkdir(path.dirname(file), { recursive: true });
    await writeFile(file, 'x');
  }
}

test('layout dialog: drawing, clamps, checks, and the layout the backend receives', async () => {
  await wb.backend.startEngine();
  await wb.backend.script({ step_delay: 0, steps: 1 });
  await placeholderModels();
  const bodies = [];
  const { page, problems } = await wb.open({
    before: async (p) => {
      p.on('request', (r) => {
        if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/generate') bodies.push(r.postDataJSON());
      });
    },
  });
  await page.evaluate(() => {
    const select = document.getElementById('createModel');
    select.value = 'moss_image';
    select.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await page.waitForFunction(() => !document.getElementById('mossLayoutField').hidden);
  // The field sits in the create panel's folded "画面处理" group.
  await page.evaluate(() => { const group = document.getElementById('mossLayoutField').closest('details'); if (group) group.open = true; });
  assert.equal(await page.locator('#mossLayoutField .moss-layout-status').textContent(), '安排画面内容的位置');
  await page.click('#mossLayoutOpen');
  await page.waitForFunction(() => document.getElementById('mossLayoutDialog').open);
  assert.equal(await page.locator('.moss-layout-empty').textContent(), '按住这里，拖出第一个框');
  const board = await page.locator('.moss-layout-board').boundingBox();
  const at = (fx, fy) => ({ x: board.x + board.width * fx, y: board.y + board.height * fy });
  const drag = async (from, to) => {
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move((from.x + to.x) / 2, (from.y + to.y) / 2, { steps: 2 });
    await page.mouse.move(to.x, to.y, { steps: 2 });
    await page.mouse.up();
  };
  const regions = () => page.evaluate(() => [...document.querySelectorAll('.moss-layout-region')].map((r) => ({
    left: parseFloat(r.style.left), top: parseFloat(r.style.top), width: parseFloat(r.style.width), height: parseFloat(r.style.height),
  })));
  const toastShown = async (text) => {
    await expectToast(page, text);
    await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
  };

  // Sixteen boxes at most.
  await page.click('.moss-layout-preset[data-preset="grid"]');
  assert.equal((await regions()).length, 4);
  await page.click('.moss-layout-clear');
  await toastShown('已清空所有区域');
  for (let i = 0; i < 16; i += 1) {
    const x = 0.05 + (i % 4) * 0.25;
    const y = 0.05 + Math.floor(i / 4) * 0.25;
    await drag(at(x, y), at(x + 0.1, y + 0.1));
  }
  assert.equal((await regions()).length, 16);
  await drag(at(0.2, 0.2), at(0.24, 0.24));
  await toastShown('最多可设置 16 个区域');
  await page.click('.moss-layout-clear');
  await toastShown('已清空所有区域');

  // A drawn box takes the focus to its caption; a tiny one is dropped.
  await drag(at(0.1, 0.1), at(0.4, 0.3));
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('moss-layout-caption')), true);
  await drag(at(0.6, 0.6), at(0.605, 0.603));
  assert.equal((await regions()).length, 1, 'a box under 0.02 is removed');

  // Empty caption, then a text box without its text: refused with the offending field focused.
  await page.click('.moss-layout-dialog .confirm-action');
  await toastShown('请为每个区域填写 1–80 字的内容');
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('moss-layout-caption')), true);
  await page.keyboard.type('一只蓝色花瓶');
  await drag(at(0.5, 0.5), at(0.9, 0.7));
  await page.click('.moss-layout-kinds [data-kind="text"]');
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('moss-layout-text')), true);
  await page.fill('.moss-layout-caption', '红底白字的招牌');
  await page.click('.moss-layout-dialog .confirm-action');
  await toastShown('文字区域需要 1–40 字的画面文字');
  await page.fill('.moss-layout-text', '欢迎光临');
  // Presets are refused once a box holds text.
  await page.click('.moss-layout-preset[data-preset="columns"]');
  await toastShown('已有区域写了内容，删除后再套用划分');

  // Clamps: dragged past the right edge it stops there; resized past its corner it keeps 0.02.
  let [first] = await regions();
  const centre = at((first.left + first.width / 2) / 100, (first.top + first.height / 2) / 100);
  await drag(centre, { x: board.x + board.width * 1.5, y: board.y + board.height * 1.5 });
  [first] = await regions();
  assert.ok(Math.abs(first.left + first.width - 100) < 1e-6 && Math.abs(first.top + first.height - 100) < 1e-6, JSON.stringify(first));
  const handle = await page.locator('.moss-layout-region').first().locator('.moss-layout-handle').boundingBox();
  await drag({ x: handle.x + handle.width / 2, y: handle.y + handle.height / 2 }, { x: board.x - 40, y: board.y - 40 });
  [first] = await regions();
  assert.deepEqual([first.width, first.height], [2, 2]);
  await wb.screenshot(page, 'layout-dialog');

  await page.click('.moss-layout-dialog .confirm-action');
  await page.waitForFunction(() => !document.getElementById('mossLayoutDialog').open);
  const field = await page.evaluate(() => ({
    badge: !document.querySelector('.moss-layout-badge').hidden,
    status: document.querySelector('#mossLayoutField .moss-layout-status').textContent,
    enhanceDisabled: document.getElementById('mossEnhance')?.disabled,
    enhanceChecked: document.getElementById('mossEnhance')?.checked,
    payload: MossLayout.payload(),
    stored: JSON.parse(localStorage.getItem('quorvel.workspace.settings.v1') || '{}').mossLayout,
  }));
  assert.deepEqual([field.badge, field.status, field.enhanceDisabled, field.enhanceChecked], [true, '共 2 个区域', true, false]);
  assert.equal(field.payload.regions.length, 2);
  assert.deepEqual(field.stored, field.payload);
  assert.deepEqual(field.payload.regions[1], { label: 'text', caption: '红底白字的招牌', text: '欢迎光临',
    x: field.payload.regions[1].x, y: field.payload.regions[1].y, width: field.payload.regions[1].width, height: field.payload.regions[1].height });
  for (const r of field.payload.regions) {
    assert.ok(r.x + r.width <= 1 && r.y + r.height <= 1 && r.width >= 0.02 && r.height >= 0.02, JSON.stringify(r));
    for (const v of [r.x, r.y, r.width, r.height]) assert.equal(Math.round(v * 10000) / 10000, v);
  }

  // Generate through the create panel: the request carries the layout, and the graph the
  // backend built from it holds both boxes.
  await page.fill('#prompt', '');
  await page.click('#generate');
  await page.waitForFunction(() => document.getElementById('generationStatus')?.textContent === '生成完成', null, { timeout: LIMITS.job });
  assert.equal(bodies.length, 1);
  assert.deepEqual(bodies[0].layout, field.payload);
  assert.equal(bodies[0].model, 'moss_image');
  assert.equal(bodies[0].enhance, false);
  const history = (await httpCall(wb.backend.enginePort, 'GET', '/history', { origin: false })).json;
  const graphs = Object.values(history).map((h) => h.prompt[2]).filter((g) => g['106']);
  assert.equal(graphs.length, 1);
  const items = JSON.parse(graphs[0]['106'].inputs.text).items;
  assert.equal(items.length, 2);
  assert.equal(items[1].text, '欢迎光临');

  // Clearing the layout gives the enhance switch back, unchecked.
  const released = await page.evaluate(() => {
    const saved = MossLayout.snapshot();
    MossLayout.clear();
    const input = document.getElementById('mossEnhance');
    const state = [input.disabled, input.checked, document.querySelector('.moss-layout-badge').hidden];
    MossLayout.restore(saved);
    return state;
  });
  assert.deepEqual(released, [false, false, true]);

  await page.evaluate(() => {
    const select = document.getElementById('createModel');
    select.value = 'z_image_turbo';
    select.dispatchEvent(new Event('change', { bubbles: true }));
  });
  assert.equal(await page.evaluate(() => MossLayout.payload()), undefined, 'only MOSS Image sends a layout');
  assert.deepEqual(problems, []);
});

test('a batch download into a default folder that takes no file says so as every save into it does', async (t) => {
  // Root is refused a new file only by a file system that makes none (sysfs); a user by the
  // folder's permission bits.
  let folder = '/sys/kernel';
  if (process.getuid() !== 0) {
    folder = await mkdtemp(path.join(os.tmpdir(), 'quorvel-refusing-'));
    await chmod(folder, 0o555);
    t.after(() => rm(folder, { recursive: true, force: true }));
  }
  const set = await wb.backend.post('/api/download-settings', { download_dir: folder, enabled: true });
  assert.equal(set.status, 200, set.text);
  t.after(() => wb.backend.post('/api/download-settings', { enabled: false }));
  const { page, problems } = await wb.open();
  await page.waitForFunction(() => UiControls.isAutoDownloadEnabled(), null, { timeout: LIMITS.action });
  await openLibrary(page);
  await page.click('#assetSelectMode');
  await page.waitForFunction(() => assetSelectionMode && !document.getElementById('assetBatchBar').hidden);
  const cards = page.locator('#assetGallery .selection-card');
  for (const i of [0, 1]) await cards.nth(i).click();
  const reply = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/assets/archive');
  await page.click('#assetBatchDownload');
  assert.equal((await reply).status(), 400);
  await expectToast(page, '保存失败，请检查默认下载目录权限或磁盘空间');
  await wb.screenshot(page, 'library-batch-folder-refuses');
  const refused = /^status 400: .*\/api\/assets\/archive$|^console: Failed to load resource: .* status of 400 \(Bad Request\)$/;
  assert.deepEqual(problems.filter((p) => !refused.test(p)), []);
  await page.close();
});
