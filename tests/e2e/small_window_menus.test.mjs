// The menus of the viewers in small windows (640 × 400 at 200 % zoom, 800 × 600 and 1024 × 640),
// in Chromium against the real backend: the canvas's, the six image tools' and the three local
// tools' 发送到, zoom and view menus, the canvas's 更多操作 and model picker. Each is opened with
// the pointer, wheeled over to its end, and its last entry (a zoom menu's first too, as it opens
// upwards) is clicked with the pointer at its centre: the entry must show inside the window with
// nothing over it (a click another element would take fails), and the click must do what the
// entry does.
// The asset library's, start page's and settings' menus are in small_window_page_menus.test.mjs.
// Screenshots of each menu at its end go to build/test-output/screenshots/small-menu-*.png.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { MENU_SIZES, frames, newToast, pickFromMenu, selectMenuLast, shows, toastCount } from './lib/menu_reach.mjs';
import { cameToRest, wheelAndClick, wheelIntoReach } from './lib/reach.mjs';
import { resultItems } from './lib/fake_history.mjs';
import { installCutoutModel, openAt as openWorkbenchAt, openPage, picture, tagOf } from './lib/small_window.mjs';
import { LIMITS, waitFor } from './lib/wait.mjs';
import { recordToastsAndPosts, startWorkbench } from './lib/workbench.mjs';

let wb;
before(async () => {
  wb = await startWorkbench();
  installCutoutModel(wb);
});
after(async () => { await wb?.close(); });


const TOOL_PAGES = [['img2img', 'img2img'], ['retouch', 'retouch'], ['restore', 'restore'], ['upscale', 'upscaleTool'], ['outfit', 'outfit'], ['head_swap', 'headSwap']];
const RESULTS = [...['create', 'edit', 'remove'], ...TOOL_PAGES.map(([kind]) => kind)].flatMap((kind) => resultItems(kind));

/** A page at `size` whose toasts are recorded, a favourite answered as saved. */
const openAt = (size) => openWorkbenchAt(wb, size, {
  items: RESULTS,
  async before(page) {
    await recordToastsAndPosts(page);
    await page.route(`${wb.base}/api/history/annotations`, (route) => route.fulfill({ json: { ok: true } }));
  },
});

const shot = (page, size) => (name) => wb.screenshot(page, `small-menu-${name}-${tagOf(size)}`);

/**
 * A canvas send menu ("发送到", its list `list`): its last entry, 智能抠图, takes the picture
 * to the cut-out page.
 */
async function sendMenuLast(page, size, { trigger, list, name, what }) {
  await waitFor(`${what}: 发送到 shown with the picture`, () => shows(trigger), LIMITS.action);
  await wheelIntoReach(page, trigger, `${what}: 发送到`);
  const label = await pickFromMenu(page, { shot: shot(page, size), trigger, menu: list, item: list.locator('button:visible').last(), name, what: `${what} 发送到` });
  assert.equal(label, '智能抠图', `${what}: the send menu ends with 智能抠图`);
  // The page's cross-fade to the cut-out page ended: it covers the page while it runs.
  await waitFor(`${what}: 智能抠图 to open the cut-out page with the picture`, () => page.evaluate(() => document.querySelector('#nav .nav-item[data-page="background_removal"], #nav .nav-item[data-id="background_removal"]')?.classList.contains('active')
    && !document.getElementById('cutoutFrame')?.hidden && !document.documentElement.classList.contains('send-transition')), LIMITS.action);
}

/**
 * A zoom menu: its first entry (适应画布; it opens upwards, so that end is the far one), which
 * closes the menu with the view still fitted, then its last (200 %), which leaves the fit.
 */
async function zoomMenuEnds(page, size, { menu, name, what }) {
  const summary = menu.locator(':scope > summary');
  const list = menu.locator(':scope > .zoom-options');
  await waitFor(`${what}: the zoom bar`, () => shows(summary), LIMITS.action);
  await pickFromMenu(page, { shot: shot(page, size), trigger: summary, menu: list, item: list.locator('[data-zoom="fit"]'), toStart: true, name, what: `${what} zoom` });
  await waitFor(`${what}: 适应画布 to close the menu, the view fitted`, async () => !(await menu.evaluate((d) => d.open)) && (await summary.textContent()) === '适应画布', LIMITS.action);
  await pickFromMenu(page, { shot: shot(page, size), trigger: summary, menu: list, item: list.locator('[data-zoom="2"]'), what: `${what} zoom` });
  await waitFor(`${what}: 200% to leave the fitted view`, async () => (await summary.textContent()) !== '适应画布', LIMITS.action);
}

/** A view menu: its last entry, 并排对比, takes the side-by-side view. */
async function viewMenuLast(page, size, { menu, name, what }) {
  const list = menu.locator(':scope > .view-mode-options');
  const item = list.locator('[data-view="reference"]');
  await waitFor(`${what}: the view menu`, () => shows(menu.locator(':scope > summary')), LIMITS.action);
  await pickFromMenu(page, { shot: shot(page, size), trigger: menu.locator(':scope > summary'), menu: list, item, name, what: `${what} view` });
  await waitFor(`${what}: 并排对比 pressed`, async () => (await item.getAttribute('aria-pressed')) === 'true', LIMITS.action);
  await wheelAndClick(page, menu.locator(':scope > summary'), `${what}: the view menu again`);
  await wheelAndClick(page, list.locator('[data-view="single"]'), `${what}: 单图视图`);
}

/** The past result of `kind` shown from the strip `strip`, the pointer then on `away`, off the strip. */
async function showPastResult(page, strip, kind, away, what) {
  const wide = RESULTS.find((i) => i.kind === kind && i.url.endsWith('wide.png'));
  await wheelAndClick(page, page.locator(`${strip} .result-thumb[data-filename="${wide.filename}"]`), `${what}: a past result`);
  await page.hover(away);
  await page.waitForSelector('#thumbnailPreview', { state: 'hidden' });
}

for (const size of MENU_SIZES) {
  test(`${tagOf(size)}: canvas menus: 发送到, zoom, view, 更多操作 and the model picker reach their ends`, async () => {
    const tag = tagOf(size);
    const { page, problems } = await openAt(size);
    await openPage(page, 'create', size);
    await selectMenuLast(page, { shot: shot(page, size), select: page.locator('#createModel'), name: 'create-model', what: `${tag} 文生图: the model picker` });

    for (const mode of ['edit', 'remove']) {
      const what = `${tag} ${mode}`;
      await openPage(page, mode, size);
      if (mode === 'edit') await zoomMenuEnds(page, size, { menu: page.locator('#zoomMenu'), name: 'canvas-zoom-empty', what: `${what} without a picture` });
      // Arranged: a picture opened in the mode (the file picker is no part of this test).
      await page.setInputFiles('#file', picture(1600, 900));
      await page.waitForFunction(() => !document.getElementById('imageActions').hidden && !document.querySelector('#drop > .canvas-actions .canvas-send-menu').hidden);
      await zoomMenuEnds(page, size, { menu: page.locator('#zoomMenu'), name: `canvas-zoom-${mode}`, what });
      // Last, as it takes the picture to another page.
      await sendMenuLast(page, size, {
        trigger: page.locator('#drop > .canvas-actions .canvas-send-trigger'), list: page.locator('#drop > .canvas-actions .canvas-send-options'), name: `canvas-send-${mode}`, what,
      });
    }

    const what = `${tag} edit with a result`;
    await openPage(page, 'edit', size);
    await showPastResult(page, '#resultThumbs', 'edit', '.workspace-head', what);
    await waitFor(`${what}: the past result on the canvas`, () => page.evaluate(() => {
      const preview = document.getElementById('preview');
      return !preview.hidden && preview.complete && preview.naturalWidth > 0 && preview.getAttribute('src').includes('wide.png')
        && !preview.classList.contains('preview-loading');
    }), LIMITS.action);
    await viewMenuLast(page, size, { menu: page.locator('#compareMode .view-mode-menu'), name: 'canvas-view', what });
    const more = page.locator('#actionMenu');
    if (await shows(more)) {
      const list = more.locator(':scope > .action-menu-popover');
      const since = await toastCount(page);
      const label = await pickFromMenu(page, { shot: shot(page, size), trigger: more.locator(':scope > summary'), menu: list, item: list.locator('button:visible').last(), name: 'canvas-more', what: `${what} 更多操作` });
      assert.equal(label, '查看提示词');
      await waitFor(`${what}: 查看提示词 to show the prompt dialog or say why not`, () => page.evaluate((n) => Boolean(document.querySelector('#promptDialog[open]'))
        || window.__toasts.slice(n).some((t) => t.includes('提示词')), since), LIMITS.action);
      if (await page.evaluate(() => Boolean(document.querySelector('#promptDialog[open]')))) await page.keyboard.press('Escape');
    }
    assert.deepEqual(problems, []);
    await page.close();
  });
}

for (const size of MENU_SIZES) {
  test(`${tagOf(size)}: tool page menus: 发送到, zoom and view of the six image tools reach their ends`, async () => {
    const tag = tagOf(size);
    const { page, problems } = await openAt(size);
    for (const [kind, prefix] of TOOL_PAGES) {
      const what = `${tag} ${kind}`;
      await openPage(page, kind, size);
      // Arranged: a picture opened (the file picker is no part of this test); the zoom works on it.
      await page.setInputFiles(`#${prefix}Person`, picture(1600, 900));
      await zoomMenuEnds(page, size, { menu: page.locator(`#${prefix}ZoomMenu`), name: `tool-zoom-${kind}`, what });
      await showPastResult(page, `#${prefix}History`, kind, `.outfit-page[data-kind="${kind}"] .outfit-header`, what);
      await page.waitForFunction((p) => {
        const img = document.getElementById(`${p}Result`);
        return img.complete && img.naturalWidth > 0 && img.getAttribute('src') === '/fake/wide.png';
      }, prefix);
      await viewMenuLast(page, size, { menu: page.locator(`#${prefix}Viewer .view-mode-menu`), name: `tool-view-${kind}`, what });
      // Last, as it takes the picture to another page.
      const bar = `#${prefix}Viewer > .canvas-actions`;
      await sendMenuLast(page, size, {
        trigger: page.locator(`${bar} .canvas-send-trigger`), list: page.locator(`${bar} .canvas-send-options`), name: `tool-send-${kind}`, what,
      });
    }

    // 图生图's @ picker with two references: its last entry puts 图片2 into the description.
    const what = `${tag} img2img @`;
    await openPage(page, 'img2img', size);
    await page.setInputFiles('#img2imgPerson', picture(300, 400));
    await page.setInputFiles('#img2imgHair', picture(200, 200));
    await page.waitForFunction(() => Boolean(window.QuorvelToolPages.img2img.files.outfitHair));
    const mentions = page.locator('#img2imgExtraPromptMentions');
    await pickFromMenu(page, {
      shot: shot(page, size),
      async open() {
        const description = page.locator('.outfit-page[data-kind="img2img"] .mention-editor');
        await wheelAndClick(page, description, `${what}: the description`);
        // A description partly out of its panel is scrolled into view a frame after the click
        // focuses it, and a scroll of the panel closes the picker: type once it has moved.
        await cameToRest(description, `${what}: the description focused`);
        await page.keyboard.type('@');
      },
      menu: mentions, item: mentions.locator('.mention-option').last(), name: 'tool-mentions', what,
    });
    await waitFor(`${what}: 图片2 in the description`, async () => (await page.inputValue('#img2imgExtraPrompt')).includes('图片2'), LIMITS.action);
    assert.deepEqual(problems, []);
    await page.close();
  });
}

const LOCAL_TOOLS = [['color', 'color'], ['background_removal', 'cutout'], ['reverse', 'reverse']];

for (const size of MENU_SIZES) {
  test(`${tagOf(size)}: local tool menus: 发送到 and zoom of 调色, 抠图 and 图片反推 reach their ends`, async () => {
    const tag = tagOf(size);
    const { page, problems } = await openAt(size);
    for (const [kind, prefix] of LOCAL_TOOLS) {
      const what = `${tag} ${kind}`;
      await openPage(page, kind, size);
      await page.setInputFiles(`#${prefix}File`, picture(1600, 900));
      if (kind === 'background_removal') {
        // 抠图 sends its cut-out: cut with a click on 开始抠图.
        await page.waitForFunction(() => !document.getElementById('cutoutRun').disabled);
        await wheelAndClick(page, page.locator('#cutoutRun'), `${what}: 开始抠图`);
        await waitFor(`${what}: the cut-out`, () => page.evaluate(() => Boolean(co.brush && co.selected) && !co.cutting), LIMITS.job);
      }
      await waitFor(`${what}: the picture and its 发送到`, () => page.evaluate((p) => {
        const send = document.getElementById(`${p}Send`);
        return Boolean(send && send.getClientRects().length && !send.disabled) && !document.getElementById(`${p}Frame`).hidden;
      }, prefix), LIMITS.action);
      // The viewer laid out around the picture, so the wheel turns below land where they aim.
      await frames(page);
      await zoomMenuEnds(page, size, { menu: page.locator(`#${prefix}ZoomMenu`), name: `local-zoom-${kind}`, what });
      const list = page.locator(`#${prefix}Send ~ .local-send-menu`);
      await wheelIntoReach(page, page.locator(`#${prefix}Send`), `${what}: 发送到`);
      const since = await toastCount(page);
      const label = await pickFromMenu(page, { shot: shot(page, size),
        trigger: page.locator(`#${prefix}Send`), menu: list, item: list.locator('button').last(), name: `local-send-${kind}`, what: `${what} 发送到`,
      });
      assert.equal(label, '收藏', `${what}: the send menu ends with 收藏`);
      await newToast(page, since, /收藏/, `${what}: 收藏`);
    }
    assert.deepEqual(problems, []);
    await page.close();
  });
}
