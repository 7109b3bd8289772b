// The menus of the pages without a viewer in small windows (640 × 400 at 200 % zoom, 800 × 600
// and 1024 × 640), in Chromium against the real backend: the asset library's 项目夹 menu with
// fourteen projects and its 更多类型, the start page's model and ratio menus, and every picker of
// the settings page. Each is opened with the pointer, wheeled over to its end, and its last entry
// is clicked with the pointer at its centre: the entry must show inside the window with nothing
// over it, and the click must do what the entry does. Screenshots of each menu at its end go to
// build/test-output/screenshots/small-menu-*.png.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { MENU_SIZES, pickFromMenu, selectMenuLast } from './lib/menu_reach.mjs';
import { wheelAndClick } from './lib/reach.mjs';
import { openAt as openWorkbenchAt, openPage, tagOf } from './lib/small_window.mjs';
import { LIMITS, waitFor } from './lib/wait.mjs';
import { startWorkbench } from './lib/workbench.mjs';

let wb;
before(async () => { wb = await startWorkbench(); });
after(async () => { await wb?.close(); });

const openAt = (size) => openWorkbenchAt(wb, size);
const shot = (page, size) => (name) => wb.screenshot(page, `small-menu-${name}-${tagOf(size)}`);

/** Closes the project dialog with Escape, to the end of its closing animation. */
async function closeDialog(page, what) {
  await page.keyboard.press('Escape');
  await waitFor(`${what}: the dialog to close`, () => page.evaluate(() => {
    const dialog = document.getElementById('projectDialog');
    return !dialog.open && !dialog.classList.contains('closing');
  }), LIMITS.action);
}

const PROJECTS = Array.from({ length: 14 }, (_, i) => `项目夹${i + 1}`);

for (const size of MENU_SIZES) {
  test(`${tagOf(size)}: asset library menus: 项目夹 with 14 projects and 更多类型 reach their ends`, async () => {
    const tag = tagOf(size);
    const { page, problems } = await openAt(size);
    // Arranged: fourteen projects in the library.
    await page.evaluate(async (names) => {
      const post = (body) => fetch('/api/projects', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }).then((r) => r.json());
      const { projects } = await fetch('/api/projects').then((r) => r.json());
      for (const name of names) if (!projects.some((p) => p.name === name)) await post({ action: 'create', name });
    }, PROJECTS);
    const loaded = page.waitForResponse((r) => r.url() === `${wb.base}/api/projects` && r.request().method() === 'GET', { timeout: LIMITS.action });
    await openPage(page, 'assets', size);
    await loaded;
    const trigger = page.locator('#assetProjectMenuBtn');
    const menu = page.locator('#assetProjectMenu');
    const what = `${tag} 项目夹`;

    // Without a project chosen: + 新建项目夹 at the end opens the dialog.
    let label = await pickFromMenu(page, { shot: shot(page, size), trigger, menu, item: menu.locator('button').last(), name: 'projects', what });
    assert.equal(label, '+ 新建项目夹');
    await waitFor(`${what}: the new-project dialog`, () => page.evaluate(() => document.getElementById('projectDialog').open), LIMITS.action);
    await closeDialog(page, what);

    // The last project chosen from the menu's end.
    await pickFromMenu(page, { shot: shot(page, size), trigger, menu, item: menu.locator('button', { hasText: '项目夹14' }), what });
    await waitFor(`${what}: 项目夹14 chosen`, async () => (await trigger.textContent()).includes('项目夹14'), LIMITS.action);

    // With a project chosen: 删除项目夹 and + 新建项目夹 at the end.
    await pickFromMenu(page, { shot: shot(page, size), trigger, menu, item: menu.locator('button', { hasText: '删除项目夹' }), name: 'projects-chosen', what });
    await waitFor(`${what}: the delete dialog`, () => page.evaluate(() => document.getElementById('projectDialog').open
      && document.getElementById('projectDialog').textContent.includes('删除项目夹「项目夹14」')), LIMITS.action);
    await closeDialog(page, what);
    label = await pickFromMenu(page, { shot: shot(page, size), trigger, menu, item: menu.locator('button').last(), what });
    assert.equal(label, '+ 新建项目夹');
    await waitFor(`${what}: the new-project dialog`, () => page.evaluate(() => document.getElementById('projectDialog').open), LIMITS.action);
    await closeDialog(page, what);

    // 更多类型: its last kind becomes the filter.
    const more = page.locator('#assetFilterMoreMenu');
    if (await page.locator('#assetFilterMoreBtn').count()) {
      const kind = await pickFromMenu(page, { shot: shot(page, size),
        trigger: page.locator('#assetFilterMoreBtn'), menu: more, item: more.locator('button').last(), name: 'asset-kinds', what: `${tag} 更多类型`,
      });
      await waitFor(`${tag} 更多类型: ${kind} chosen`, async () => (await page.locator('#assetFilterMoreBtn').textContent()).includes(kind), LIMITS.action);
    }
    assert.deepEqual(problems, []);
    await page.close();
  });
}

for (const size of MENU_SIZES) {
  test(`${tagOf(size)}: start page and settings menus: the composer's model and ratio menus and the settings pickers reach their ends`, async () => {
    const tag = tagOf(size);
    const { page, problems } = await openAt(size);
    await openPage(page, 'home', size);
    await page.waitForFunction(() => window.QuorvelHome?.shown());
    for (const [chip, menu, name] of [['#hmModelChip', '#hmModelMenu', 'home-model'], ['#hmRatioChip', '#hmRatioMenu', 'home-ratio']]) {
      const list = page.locator(menu);
      const item = list.locator('button').last();
      await pickFromMenu(page, { shot: shot(page, size), trigger: page.locator(chip), menu: list, item, name, what: `${tag} ${name}` });
      await waitFor(`${tag} ${name}: the last entry chosen`, async () => (await item.getAttribute('aria-checked')) === 'true', LIMITS.action);
    }

    await openPage(page, 'settings', size);
    const tabs = await page.$$eval('.se-menu-item[data-settings-tab]', (items) => items.map((b) => b.dataset.settingsTab));
    for (const tab of tabs) {
      await wheelAndClick(page, page.locator(`.se-menu-item[data-settings-tab="${tab}"]`), `${tag}: the settings category ${tab}`);
      await page.waitForFunction((id) => document.querySelector(`.se-menu-item[data-settings-tab="${id}"]`).classList.contains('active'), tab);
      const selects = await page.$$eval(`[data-settings-view="${tab}"] select[data-shared-menu="true"]`, (list) => list.map((s) => s.id).filter(Boolean));
      for (const id of selects) {
        // A choice in one picker may change another's (a provider's models): each is taken as it is then.
        const offers = await page.evaluate((name) => Boolean(document.getElementById(`${name}Trigger`)?.getClientRects().length)
          && document.querySelectorAll(`#${name}Options > button:not(:disabled)`).length > 1, id);
        if (offers) await selectMenuLast(page, { shot: shot(page, size), select: page.locator(`#${id}`), name: `settings-${id}`, what: `${tag} 设置 ${tab}: ${id}` });
      }
    }
    assert.deepEqual(problems, []);
    await page.close();
  });
}
