// Two tabs of one browser over the real backend: what one tab types or picks is not erased by
// a click in the other, and a setting picked in one reaches the other while it is open.
// Everything is done with the pointer and the keyboard; the storage is only cleared to arrange.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { wheelAndClick } from './lib/reach.mjs';
import { LIMITS, waitFor } from './lib/wait.mjs';
import { startWorkbench } from './lib/workbench.mjs';

let wb;
before(async () => { wb = await startWorkbench(); });
after(async () => { await wb?.close(); });

const opened = [];

// A tab on the workbench; the first of a test starts from empty storage.
async function tab({ fresh = false } = {}) {
  const { page, problems } = await wb.open();
  if (fresh) {
    await page.evaluate(() => { localStorage.clear(); sessionStorage.clear(); });
    await reload(page);
  }
  opened.push({ page, problems });
  return page;
}

async function reload(page) {
  await page.reload();
  await page.waitForFunction(() => !document.documentElement.classList.contains('booting'), null, { timeout: LIMITS.pageLoad })
    .catch((error) => { throw new Error(`waited for the reloaded workbench to boot: ${error.message}`); });
}

// Closes this test's tabs; none of them may have thrown.
async function closeTabs() {
  for (const { page, problems } of opened.splice(0)) {
    await page.close();
    assert.deepEqual(problems.filter((p) => p.startsWith('page error')), []);
  }
}

const click = (page, selector, what) => wheelAndClick(page, page.locator(selector), what);

// Opens the folded group a control sits in, with the pointer, as a user does.
async function unfold(page, selector, what) {
  const folded = await page.$eval(selector, (el) => {
    const group = el.closest('details:not([open])');
    if (!group) return false;
    group.querySelector(':scope > summary').dataset.unfold = 'here';
    return true;
  });
  if (folded) await click(page, 'summary[data-unfold="here"]', `the group of ${what}`);
  await page.$$eval('[data-unfold]', (els) => els.forEach((el) => el.removeAttribute('data-unfold')));
}

async function type(page, selector, text, what) {
  await click(page, selector, what);
  await page.keyboard.type(text);
}

const toolPage = (kind) => `.outfit-page[data-kind="${kind}"]`;

async function openTool(page, kind, name) {
  await click(page, `#nav [data-page="${kind}"]`, name);
  await page.waitForSelector(`${toolPage(kind)}:not([hidden])`);
}

// Two tabs from empty storage, both on the tool page `kind`.
async function twoToolTabs(kind, name) {
  const a = await tab({ fresh: true });
  const b = await tab();
  await openTool(a, kind, name);
  await openTool(b, kind, `${name} in the other tab`);
  return [a, b];
}

// A reload re-opens the tool page the tab was on.
async function reloadTool(page, kind) {
  await reload(page);
  await page.waitForSelector(`${toolPage(kind)}:not([hidden])`);
}

async function stored(page, key) {
  return page.evaluate((k) => JSON.parse(localStorage.getItem(k) || 'null'), key);
}

test('a prompt typed in 智能编辑 survives a sidebar click in another tab and reaches it', async () => {
  const b = await tab({ fresh: true });
  const a = await tab();
  await click(a, '#nav .nav-item[data-id="edit"]', '智能编辑');
  await type(a, '#prompt', '把背景换成海边', 'the prompt box');
  await a.close();
  await click(b, '#nav .nav-item[data-id="repaint"]', '局部重绘');
  const record = await stored(b, 'quorvel.workspace.settings.v1');
  assert.equal(record.drafts.edit, '把背景换成海边', 'the stored record keeps the other tab\'s draft');
  assert.equal(record.mode, 'repaint');
  const c = await tab();
  await click(c, '#nav .nav-item[data-id="edit"]', '智能编辑');
  assert.equal(await c.inputValue('#prompt'), '把背景换成海边', 'a new tab opens the draft');
  await click(b, '#nav .nav-item[data-id="edit"]', '智能编辑 in the open tab');
  assert.equal(await b.inputValue('#prompt'), '把背景换成海边', 'the open tab took the draft over');
  // Typing here while the other tab types in the same mode: each keeps what it typed.
  await type(c, '#prompt', '，加上落日', 'the prompt box of the new tab');
  await waitFor('the new tab\'s words in the open tab', async () => (await b.inputValue('#prompt')) === '把背景换成海边，加上落日');
  await wb.screenshot(b, 'page-tabs-edit-draft');
  await closeTabs();
});

test('图生图: a description typed in one tab survives 生成数量 2 in another', async () => {
  const [a, b] = await twoToolTabs('img2img', '图生图');
  await type(a, `${toolPage('img2img')} .mention-editor`, '海边的灯塔', 'the description');
  await click(b, `${toolPage('img2img')} [data-choice="batch"] [data-value="2"]`, '生成数量 2');
  assert.deepEqual(await stored(b, 'quorvel.tool.settings.img2img.v2').then((r) => [r.extra_prompt, r.batch]), ['海边的灯塔', 2]);
  await reloadTool(a, 'img2img');
  assert.equal(await a.inputValue('#img2imgExtraPrompt'), '海边的灯塔');
  assert.equal(await a.$eval(`${toolPage('img2img')} .mention-editor`, (el) => el.textContent), '海边的灯塔');
  assert.equal(await a.$eval(`${toolPage('img2img')} [data-choice="batch"] [data-value="2"]`, (el) => el.getAttribute('aria-pressed')), 'true');
  // The open tab has the description typed in the other one; a new one typed there comes back.
  assert.equal(await b.inputValue('#img2imgExtraPrompt'), '海边的灯塔');
  await type(b, `${toolPage('img2img')} .mention-editor`, '和渔船', 'the description in the other tab');
  await waitFor('the description to come back to the first tab', async () => (await a.inputValue('#img2imgExtraPrompt')) === '海边的灯塔和渔船');
  assert.equal(await a.$eval(`${toolPage('img2img')} .mention-editor`, (el) => el.textContent), '海边的灯塔和渔船');
  await wb.screenshot(a, 'page-tabs-img2img');
  await closeTabs();
});

test('人物换装: 换装说明 typed in one tab survives 细节放大 in another', async () => {
  const [a, b] = await twoToolTabs('outfit', '人物换装');
  await type(a, '#outfitExtraPrompt', '只换上衣', '换装说明');
  await click(b, `${toolPage('outfit')} label[for="outfitUpscale"] .switch`, '细节放大');
  assert.equal(await b.isChecked('#outfitUpscale'), true);
  await reloadTool(a, 'outfit');
  assert.equal(await a.inputValue('#outfitExtraPrompt'), '只换上衣');
  assert.equal(await a.isChecked('#outfitUpscale'), true);
  assert.equal(await b.inputValue('#outfitExtraPrompt'), '只换上衣', 'the open tab has the other tab\'s text');
  // Typing in one tab while the other changes a setting: the typing stays, the setting comes in.
  await type(a, '#outfitExtraPrompt', '，保留下装', '换装说明');
  await click(b, `${toolPage('outfit')} [data-choice="scale"] [data-value="2"]`, '2 倍');
  await waitFor('2 倍 to reach the typing tab',
    () => a.$eval(`${toolPage('outfit')} [data-choice="scale"] [data-value="2"]`, (el) => el.getAttribute('aria-pressed') === 'true'));
  await a.keyboard.type('和鞋子');
  assert.equal(await a.inputValue('#outfitExtraPrompt'), '只换上衣，保留下装和鞋子');
  await waitFor('the typing to reach the other tab', async () => (await b.inputValue('#outfitExtraPrompt')) === '只换上衣，保留下装和鞋子');
  await closeTabs();
});

test('人物换装: two tabs typing in 换装说明 at once: neither has the text under its caret replaced', async () => {
  const [a, b] = await twoToolTabs('outfit', '人物换装');
  await type(a, '#outfitExtraPrompt', '只换上衣', '换装说明');
  await waitFor('the text to reach the other tab', async () => (await b.inputValue('#outfitExtraPrompt')) === '只换上衣');
  // The first tab keeps its caret in the box while the other types there too.
  await type(b, '#outfitExtraPrompt', '，保留下装', '换装说明 in the other tab');
  await waitFor('the other tab\'s text stored', async () => (await stored(b, 'quorvel.tool.settings.outfit'))?.extra_prompt === '只换上衣，保留下装');
  await a.keyboard.type('和鞋子');
  assert.equal(await a.inputValue('#outfitExtraPrompt'), '只换上衣和鞋子', 'the typing tab\'s text is its own');
  assert.equal(await b.inputValue('#outfitExtraPrompt'), '只换上衣，保留下装', 'so is the other\'s');
  await closeTabs();
});

test('the picture ratio picked in one tab survives a model pick in another', async () => {
  const a = await tab({ fresh: true });
  const b = await tab();
  await unfold(a, '#ratios', 'the ratios');
  await click(a, '#ratios .ratio[data-ratio="16:9"]', 'ratio 16:9');
  await unfold(b, '#createModelTrigger', 'the model menu');
  await click(b, '#createModelTrigger', 'the model menu');
  await click(b, '#createModelOptions [data-value="flux2_klein"]', 'FLUX.2 Klein');
  assert.equal(await b.inputValue('#createModel'), 'flux2_klein');
  const record = await stored(b, 'quorvel.workspace.settings.v1');
  assert.equal(record.ratio, '16:9');
  assert.equal(record.fields.createModel, 'flux2_klein');
  const c = await tab();
  assert.equal(await c.$eval('#ratios .ratio[data-ratio="16:9"]', (el) => el.getAttribute('aria-pressed')), 'true');
  assert.equal(await c.inputValue('#createModel'), 'flux2_klein');
  // Each open tab has what the other picked.
  assert.equal(await b.$eval('#ratios .ratio[data-ratio="16:9"]', (el) => el.getAttribute('aria-pressed')), 'true');
  await waitFor('the model to reach the first tab', async () => (await a.inputValue('#createModel')) === 'flux2_klein');
  assert.equal(await a.textContent('#createModelTrigger'), 'FLUX.2 Klein 9B');
  await closeTabs();
});

test('the edit mode\'s detail upscale and the accent colour follow another tab', async () => {
  const a = await tab({ fresh: true });
  const b = await tab();
  for (const page of [a, b]) await click(page, '#nav .nav-item[data-id="edit"]', '智能编辑');
  await unfold(a, '#editUpscale', '细节放大');
  await click(a, 'label[for="editUpscale"] .switch', '细节放大');
  await click(a, '#editScaleRow [data-edit-scale="2"]', '2 倍');
  await waitFor('the upscale switch and 2 倍 to reach the other tab', () => b.evaluate(() => document.getElementById('editUpscale').checked
    && !document.getElementById('editScaleRow').hidden
    && document.querySelector('[data-edit-scale="2"]').getAttribute('aria-pressed') === 'true'));
  // The other tab picks 4 倍: its switch stays on.
  await unfold(b, '#editUpscale', '细节放大');
  await click(b, '#editScaleRow [data-edit-scale="4"]', '4 倍');
  assert.deepEqual(await stored(b, 'quorvel.edit.upscale'), { enabled: true, scale: 4 });
  await waitFor('4 倍 to reach the first tab',
    () => a.$eval('[data-edit-scale="4"]', (el) => el.getAttribute('aria-pressed') === 'true'));

  for (const page of [a, b]) {
    await click(page, '.settings-nav', '设置');
    await click(page, '[data-settings-tab="appearance"]', '外观');
  }
  await click(a, '.se-swatch[data-color="blue"]', 'the blue swatch');
  const accent = (page) => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
  await waitFor('the blue accent in the other tab', async () => (await accent(b)) === '#78a6ff');
  assert.equal(await b.$eval('.se-swatch[data-color="blue"]', (el) => el.getAttribute('aria-pressed')), 'true');
  await wb.screenshot(b, 'page-tabs-accent');
  await closeTabs();
});
