// A browser storage that is full: what the user types or picks cannot be kept in it, so the
// page says so in Chinese instead of losing it silently, keeps working, and stores it all once
// there is room again. Done with the pointer and the keyboard; the storage is filled to arrange.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { newToast } from './lib/menu_reach.mjs';
import { wheelAndClick } from './lib/reach.mjs';
import { LIMITS, waitFor } from './lib/wait.mjs';
import { recordToastsAndPosts, startWorkbench } from './lib/workbench.mjs';

let wb;
before(async () => { wb = await startWorkbench(); });
after(async () => { await wb?.close(); });

const FULL = /浏览器存储空间已满/;
const click = (page, selector, what) => wheelAndClick(page, page.locator(selector), what);
const stored = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem(k) || 'null'), key);
const toasts = (page) => page.evaluate(() => window.__toasts.length);

test('a full storage is told, the page keeps working, and what was typed is stored once there is room', async () => {
  const { page, problems } = await wb.open({ before: recordToastsAndPosts });
  await page.evaluate(() => {
    localStorage.clear();
    const chunk = 'x'.repeat(1 << 18);
    for (let n = 0; ; n += 1) {
      try { localStorage.setItem(`fill.${n}`, chunk); } catch (_) { break; }
    }
    for (let n = 0; ; n += 1) {
      try { localStorage.setItem(`fill.small.${n}`, 'x'); } catch (_) { break; }
    }
  });
  const since = await toasts(page);
  await click(page, '#nav .nav-item[data-id="edit"]', '智能编辑');
  await click(page, '#prompt', 'the prompt box');
  await page.keyboard.type('把背景换成海边');
  await click(page, '#nav .nav-item[data-id="repaint"]', '局部重绘');
  await newToast(page, since, FULL, 'the workspace settings refused');
  assert.equal(await page.$eval('#nav .nav-item[data-id="repaint"]', (el) => el.classList.contains('active')), true, 'the click still switched the mode');

  await click(page, '#nav [data-page="img2img"]', '图生图');
  await page.waitForSelector('.outfit-page[data-kind="img2img"]:not([hidden])');
  await click(page, '.outfit-page[data-kind="img2img"] .mention-editor', 'the description');
  await page.keyboard.type('海边的灯塔');
  await wheelAndClick(page, page.locator('.outfit-page[data-kind="img2img"] [data-choice="batch"] [data-value="3"]'), '生成数量 3');
  assert.equal(await page.getAttribute('.outfit-page[data-kind="img2img"] [data-choice="batch"] [data-value="3"]', 'aria-pressed'), 'true');
  await wb.screenshot(page, 'page-storage-full');

  // Room again: the next change stores what was typed and picked before it too.
  await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('fill.')).forEach((k) => localStorage.removeItem(k)));
  await click(page, '.outfit-page[data-kind="img2img"] [data-choice="batch"] [data-value="2"]', '生成数量 2');
  await waitFor('the description and 生成数量 2 stored', async () => {
    const r = await stored(page, 'quorvel.tool.settings.img2img.v2');
    return r && r.extra_prompt === '海边的灯塔' && r.batch === 2;
  }, LIMITS.action);
  await click(page, '#nav .nav-item[data-id="edit"]', '智能编辑');
  await waitFor('the edit draft stored', async () => (await stored(page, 'quorvel.workspace.settings.v1'))?.drafts?.edit === '把背景换成海边', LIMITS.action);
  assert.deepEqual(problems.filter((p) => p.startsWith('page error')), []);
  await page.close();
});
