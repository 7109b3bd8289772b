// The material browser `ReferenceLibrary` in Chromium over the real material routes: no page
// mounts it, so the test mounts it into an empty box and lists, filters, pages and picks.
// Screenshot: build/test-output/screenshots/reference-library.png.
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { gradientPng } from './lib/png_fixture.mjs';
import { startWorkbench } from './lib/workbench.mjs';

let wb;
const MARKUP = '<img src=x onerror=window.__injected=1>外套';

// Two indexed suits, 26 summer shirts and 4 winter coats (one named with markup) in the
// custom clothing folder.
before(async () => {
  wb = await startWorkbench();
  await wb.backend.post('/api/settings', { comfy_dir: wb.backend.engineDir });
  const library = path.join(wb.backend.engineDir, 'models', 'DVIL');
  const kind = path.join(library, 'costume');
  for (const dir of ['data', 'images', 'thumbs']) await mkdir(path.join(kind, dir), { recursive: true });
  const rows = [];
  for (const id of ['suit-1', 'suit-2']) {
    await writeFile(path.join(kind, 'images', `${id}.png`), gradientPng({ width: 60, height: 80, rgb: [40, 40, 40] }));
    await writeFile(path.join(kind, 'thumbs', `${id}.png`), gradientPng({ width: 30, height: 40, rgb: [40, 40, 40] }));
    rows.push({ id, title: `西装 ${id}`, 分类: '套装', 原图: `images/${id}.png`, 缩略图: `thumbs/${id}.png` });
  }
  await writeFile(path.join(kind, 'data', 'costume-zh.json'), JSON.stringify(rows));
  const custom = path.join(library, '自定义', '服装');
  await mkdir(path.join(custom, '夏装'), { recursive: true });
  await mkdir(path.join(custom, '冬装'), { recursive: true });
  for (let n = 1; n <= 26; n += 1) {
    await writeFile(path.join(custom, '夏装', `衬衫${String(n).padStart(2, '0')}-short sleeve.png`), gradientPng({ width: 60, height: 80, rgb: [200, 200 - n * 4, 90] }));
  }
  for (const name of ['大衣-long coat', '羽绒服-down coat', `${MARKUP}-coat`, '毛衣-knit']) {
    await writeFile(path.join(custom, '冬装', `${name}.png`), gradientPng({ width: 60, height: 80, rgb: [60, 90, 200] }));
  }
});
after(async () => { await wb?.close(); });

test('list, filter by category and words, page on and pick a material as a file', async () => {
  const { page, problems } = await wb.open({
    before: (p) => p.addInitScript(() => {
      window.__picked = [];
      window.__toasts = [];
      document.addEventListener('DOMContentLoaded', () => {
        const show = window.showToast;
        window.showToast = (text) => { window.__toasts.push(String(text)); return show(text); };
      });
    }),
  });
  // Listing alone: the page of the route, as numbers and lists.
  const first = await page.evaluate(() => window.ReferenceLibrary.list({ type: 'clothing', limit: 5 }));
  assert.equal(first.total, 32);
  assert.equal(first.items.length, 5);
  assert.equal(first.has_more, true);
  assert.deepEqual([...first.categories].sort(), ['冬装', '夏装', '套装'].sort());
  const searched = await page.evaluate(() => window.ReferenceLibrary.list({ type: 'clothing', q: 'COAT' }));
  assert.deepEqual(searched.items.map((i) => i.name).sort(), [MARKUP, '大衣', '羽绒服'].sort());
  await assert.rejects(page.evaluate(() => window.ReferenceLibrary.list({ type: 'shoes' })), /素材类型必须为 person、clothing、pose 或 hair/);

  await page.evaluate(() => {
    const box = document.createElement('div');
    box.id = 'libraryBox';
    box.style.cssText = 'position:fixed;inset:40px;z-index:9999;background:#17171a;overflow:auto;padding:12px';
    document.body.append(box);
    window.ReferenceLibrary.mount(box, { type: 'clothing', onPick: (file, item) => window.__picked.push({ name: file.name, type: file.type, size: file.size, id: item.id }) });
  });
  const items = () => page.$$eval('#libraryBox .reference-library-item', (b) => b.length);
  await page.waitForFunction(() => document.querySelectorAll('#libraryBox .reference-library-item').length === window.ReferenceLibrary.PAGE_SIZE);
  assert.equal(await page.isVisible('#libraryBox .reference-library-more'), true);
  const filters = await page.$$eval('#libraryBox .reference-library-filters button', (b) => b.map((x) => [x.textContent, x.getAttribute('aria-pressed')]));
  assert.equal(filters[0][0], '全部');
  assert.equal(filters[0][1], 'true');
  assert.deepEqual(filters.slice(1).map((f) => f[0]), first.categories);
  await page.click('#libraryBox .reference-library-more');
  await page.waitForFunction(() => document.querySelectorAll('#libraryBox .reference-library-item').length === 32);
  assert.equal(await page.isHidden('#libraryBox .reference-library-more'), true);

  // One category: four coats, the markup name shown as text.
  await page.click('#libraryBox .reference-library-filters button:text-is("冬装")');
  await page.waitForFunction(() => document.querySelectorAll('#libraryBox .reference-library-item').length === 4);
  assert.equal(await page.getAttribute('#libraryBox .reference-library-filters button:text-is("冬装")', 'aria-pressed'), 'true');
  const names = await page.$$eval('#libraryBox .reference-library-item span', (s) => s.map((x) => x.textContent));
  assert.ok(names.includes(MARKUP));
  assert.equal(await page.$$eval('#libraryBox .reference-library-item img:not([loading])', (b) => b.length), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  // Words narrow the list further.
  await page.fill('#libraryBox input[type="search"]', 'down');
  await page.waitForFunction(() => document.querySelectorAll('#libraryBox .reference-library-item').length === 1);
  await page.fill('#libraryBox input[type="search"]', '');
  await page.waitForFunction(() => document.querySelectorAll('#libraryBox .reference-library-item').length === 4);
  await page.waitForFunction(() => [...document.querySelectorAll('#libraryBox .reference-library-item img')].every((i) => i.complete && i.naturalWidth > 0));
  await wb.screenshot(page, 'reference-library');
  // A long name wraps inside its card.
  assert.ok(await page.$$eval('#libraryBox .reference-library-item', (cards) => cards.every((c) => c.scrollWidth <= c.clientWidth)));

  // Picking reads the picture and hands it over as a file.
  await page.evaluate((name) => [...document.querySelectorAll('#libraryBox .reference-library-item')].find((b) => b.textContent === name).click(), MARKUP);
  await page.waitForFunction(() => window.__picked.length === 1);
  const [picked] = await page.evaluate(() => window.__picked);
  assert.equal(picked.name, `${MARKUP}.png`);
  assert.equal(picked.type, 'image/png');
  assert.ok(picked.size > 0);
  assert.match(picked.id, /^__custom__\/冬装\//);
  assert.equal(await items(), 4);
  // The refused kind above is the only failed request.
  assert.deepEqual(problems.filter((p) => !p.includes('type=shoes') && !p.includes('status of 400')), []);
});
