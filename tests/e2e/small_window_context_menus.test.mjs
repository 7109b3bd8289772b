// The image menu opened with a right click in small windows (640 × 400 at 200 % zoom, 800 × 600
// and 1024 × 640), in Chromium against the real backend: on the canvas with a result shown, its
// last entry (删除) and the last entry of its 发送到 list (智能抠图) are clicked with the pointer at
// their centres, the list reached by the wheel as a user does. Screenshots of each at its end go
// to build/test-output/screenshots/small-menu-context-*.png.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { MENU_SIZES, frames, shows } from './lib/menu_reach.mjs';
import { pointerClick, wheelAndClick } from './lib/reach.mjs';
import { resultItems } from './lib/fake_history.mjs';
import { openAt as openWorkbenchAt, openPage, tagOf } from './lib/small_window.mjs';
import { LIMITS, waitFor } from './lib/wait.mjs';
import { recordToastsAndPosts, startWorkbench } from './lib/workbench.mjs';

let wb;
before(async () => { wb = await startWorkbench(); });
after(async () => { await wb?.close(); });

const RESULTS = resultItems('edit');

/** Right-clicks the shown result on the canvas and waits for the image menu. */
async function openMenu(page, what) {
  const r = await page.locator('#preview').evaluate((el) => {
    const b = el.getBoundingClientRect();
    return { x: b.left + b.width / 2, y: b.top + b.height / 2 };
  });
  await page.mouse.click(r.x, r.y, { button: 'right' });
  await waitFor(`${what}: the image menu to open`, () => shows(page.locator('#imageContextMenu')), LIMITS.action);
  await frames(page);
}

/** Turns the wheel over `box` until it scrolls no further. */
async function wheelToEnd(page, box) {
  const c = await box.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: (Math.max(0, r.top) + Math.min(innerHeight, r.bottom)) / 2 };
  });
  await page.mouse.move(c.x, c.y);
  for (let turn = 0; turn < 20; turn += 1) {
    const at = await box.evaluate((el) => el.scrollTop);
    await page.mouse.wheel(0, 200);
    await frames(page);
    if (await box.evaluate((el) => el.scrollTop) === at) break;
  }
}

for (const size of MENU_SIZES) {
  test(`${tagOf(size)}: the canvas's right-click menu and its 发送到 list reach their ends`, async () => {
    const tag = tagOf(size);
    const { page, problems } = await openWorkbenchAt(wb, size, { items: RESULTS, before: recordToastsAndPosts });
    const snap = (name) => wb.screenshot(page, `small-menu-context-${name}-${tag}`);
    try {
      await openPage(page, 'edit', size);
      const wide = RESULTS.find((i) => i.url.endsWith('wide.png'));
      await wheelAndClick(page, page.locator(`#resultThumbs .result-thumb[data-filename="${wide.filename}"]`), `${tag}: a past result`);
      await page.hover('.workspace-head');
      await waitFor(`${tag}: the past result on the canvas`, () => page.evaluate(() => {
        const preview = document.getElementById('preview');
        return !preview.hidden && preview.complete && preview.naturalWidth > 0 && preview.getAttribute('src').includes('wide.png');
      }), LIMITS.action);

      const what = `${tag} the image menu`;
      await openMenu(page, what);
      const menu = page.locator('#imageContextMenu');
      await wheelToEnd(page, menu);
      await snap('menu');
      await pointerClick(page, menu.locator('[data-context-action="delete"]'), `${what}: 删除, its last entry`);
      await waitFor(`${what}: 删除 to ask before deleting`, () => page.evaluate(() => Boolean(document.querySelector('#deleteImageDialog[open]'))), LIMITS.action);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.querySelector('#deleteImageDialog[open]'));

      await openMenu(page, `${what} again`);
      const trigger = menu.locator('.context-submenu-trigger');
      await pointerClick(page, trigger, `${what}: 发送到`);
      const list = menu.locator('.context-submenu-panel');
      await waitFor(`${what}: the 发送到 list`, () => shows(list), LIMITS.action);
      await frames(page);
      await wheelToEnd(page, list);
      await snap('send');
      await pointerClick(page, list.locator('[data-context-send="background_removal"]'), `${what}: 发送到 智能抠图, its last entry`);
      await waitFor(`${what}: 智能抠图 to open the cut-out page`, () => page.evaluate(() => document.querySelector('#nav .nav-item[data-page="background_removal"]')?.classList.contains('active')), LIMITS.action);
    } catch (error) {
      await snap('failed');
      throw error;
    }
    assert.deepEqual(problems, []);
    await page.close();
  });
}
