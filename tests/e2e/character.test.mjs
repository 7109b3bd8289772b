// The character studio in Chromium against the real backend and the stand-in engine: portrait,
// confirmation, turnaround and shots with 2× through the real clicks, queueing, stop and retry,
// a cancelled redo, a reload mid-chain, saving, continued editing, deletion, the collage, an
// imported portrait with a transparent corner, and markup shown as text.
import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { enginePost, waitFor } from './lib/engine_backend.mjs';
import { encodePng, pngHeader } from './lib/png_read.mjs';
import { LIMITS } from './lib/wait.mjs';
import { startWorkbench } from './lib/workbench.mjs';

let wb;
let page;
let problems;
const received = [];

// Every model file (and companion file) the inventory lists as missing gets a one-byte
// stand-in, so the preflight passes for every workflow, the realism upscale included.
async function placeholderModels() {
  const reply = await wb.backend.get('/api/settings', { 'X-Settings-Scope': 'preflight' });
  const items = reply.json?.inventory?.items || [];
  const root = reply.json?.inventory?.root || path.join(wb.backend.engineDir, 'models');
  for (const item of items) {
    if (item.size !== null && !(item.missing_companions || []).length) continue;
    const folder = (item.folders && item.folders[0]) || 'checkpoints';
    const file = path.join(root, folder, ...String(item.name).split(/[\\/]/));
    await mkdir(path.dirname(file), { recursive: true });
    await writeFile(file, 'x');
    for (const companion of item.missing_companions || []) await writeFile(path.join(path.dirname(file), companion), 'x');
  }
  const left = (await wb.backend.get('/api/settings', { 'X-Settings-Scope': 'preflight' })).json?.inventory?.items
    ?.filter((i) => i.size === null).map((i) => [i.name, i.missing_companions]);
  if (left?.length) console.log('still missing', JSON.stringify(left));
}

const script = (fields) => enginePost(wb.backend.enginePort, '/__standin/script', fields);
const state = () => page.evaluate(() => window.QuorvelCharacter.state());
const run = () => page.evaluate(() => ({ busy: chRun.busy, current: chRun.current, notice: chRun.notice, queued: [...chRun.queued] }));
const idle = () => page.waitForFunction(() => !chRun.busy && !chRun.restoring, null, { timeout: 60000 });
const toasts = () => page.evaluate(() => window.__toasts.slice());
const routePosts = (route) => received.filter((r) => r.url.endsWith(route));
const shot = (s, title) => s.shots.find((x) => x.title === title);
// Opens a settings group of the panel (they start closed) by its summary.
const openGroup = (title) => page.evaluate((t) => {
  for (const group of document.querySelectorAll('.character-settings .create-settings-group')) {
    if (group.querySelector('summary').textContent.trim() === t) group.open = true;
  }
}, title);
const openShots = () => openGroup('补充表情与角度');
// Reloads the page; requests the reload itself cut off are not page faults.
async function reload() {
  const before = problems.length;
  await page.reload();
  await page.waitForFunction(() => !document.documentElement.classList.contains('booting'));
  const kept = problems.slice(before).filter((p) => !/net::ERR_ABORTED$/.test(p));
  problems.splice(before, problems.length - before, ...kept);
}

// The later tests start in the studio itself: no question open and no saved board previewed
// (its settings are inert then), so a failure in one test does not carry over to the next.
async function backToStudio() {
  if (await page.isVisible('#pasteReplaceDialog')) {
    await page.click('#cancelPasteReplace');
    await page.waitForSelector('#pasteReplaceDialog', { state: 'hidden' });
  }
  if (await page.evaluate(() => Boolean(chRun.selectedBoard))) await page.click('#characterBack');
  await page.waitForFunction(() => !chRun.selectedBoard && !document.querySelector('.character-settings').inert);
  await idle();
}

// A new character from the usual description, its base picture made (replacing what is on
// the page after the question the studio asks).
async function newCharacterWithBase() {
  const asks = await page.evaluate(() => chHasContent());
  await page.click('#characterNew');
  if (asks) await page.click('#confirmPasteReplace');
  await page.waitForFunction(() => !window.QuorvelCharacter.state().images.base);
  await page.fill('#characterDescription', '银色短发的旅行者，深绿色外套，黑色长裤，白色运动鞋，身高175cm');
  await page.click('#characterRun');
  await page.waitForFunction(() => window.QuorvelCharacter.state().images.base);
  await idle();
}

// A confirmed character without shots: the one on the page when it is one, else a new one.
async function freshConfirmedCharacter() {
  await backToStudio();
  const s = await state();
  if (s.confirmed && s.images.turnaround && !s.shots.length) return;
  await newCharacterWithBase();
  await page.click('#characterConfirm');
  await page.waitForFunction(() => window.QuorvelCharacter.state().images.turnaround);
  await idle();
}

async function openPage() {
  ({ page, problems } = await wb.open({
    async before(p) {
      await p.addInitScript(() => {
        window.__toasts = [];
        document.addEventListener('DOMContentLoaded', () => {
          const toast = document.getElementById('toast');
          new MutationObserver(() => { if (toast.textContent) window.__toasts.push(toast.textContent); })
            .observe(toast, { childList: true, characterData: true, subtree: true });
        });
      });
      p.on('request', (r) => {
        if (r.method() === 'POST' && new URL(r.url()).pathname.startsWith('/api/')) {
          let body = null;
          try { body = JSON.parse(r.postData() || 'null'); } catch (_) { body = null; }
          received.push({ url: new URL(r.url()).pathname, body });
        }
      });
    },
  }));
}

before(async () => {
  wb = await startWorkbench();
  await wb.backend.startEngine();
  await placeholderModels();
  await openPage();
});
after(async () => { await wb?.close(); });

test('the sidebar button opens the studio by the page-open convention', async () => {
  const nav = await page.evaluate(() => {
    const items = [...document.querySelectorAll('#nav .nav-item')];
    const button = document.querySelector('#nav [data-page="character"]');
    return { label: button?.getAttribute('aria-label'), index: items.indexOf(button), count: items.length };
  });
  assert.equal(nav.label, '角色造型');
  await page.click('#nav [data-page="character"]');
  const shown = await page.evaluate(() => ({
    hidden: document.getElementById('characterPage').hidden,
    main: document.querySelector('.main').classList.contains('outfit-active'),
    active: [...document.querySelectorAll('.nav-item.active')].map((b) => b.dataset.page || b.dataset.id).join(),
    canvasHidden: getComputedStyle(document.querySelector('.editor-layout')).display === 'none',
    run: document.getElementById('characterRun').textContent,
    runDisabled: document.getElementById('characterRun').disabled,
    groups: [...document.querySelectorAll('.character-settings .create-settings-group summary')].map((s) => s.textContent.trim()),
    runLast: document.querySelector('.character-settings').lastElementChild.classList.contains('character-run'),
    sheet: document.getElementById('characterSheet').getBoundingClientRect().toJSON(),
  }));
  assert.deepEqual([shown.hidden, shown.main, shown.active, shown.canvasHidden], [false, true, 'character', true]);
  assert.equal(shown.run, '生成半身照');
  assert.equal(shown.runDisabled, true, 'nothing to run without a description');
  assert.deepEqual(shown.groups, ['生成设置', '补充表情与角度', '角色原图', '画面处理']);
  assert.equal(shown.runLast, true, 'the run buttons sit below the settings groups');
  assert.ok(Math.abs(shown.sheet.width / shown.sheet.height - 2.25) < 0.02, 'the sheet keeps 1800 : 800');
  await wb.screenshot(page, 'character-empty');
});

test('portrait, confirmation, turnaround and two shots with 2×: four shot steps with the bodies the backend received', async () => {
  await page.fill('#characterDescription', '银色短发的旅行者，深绿色外套，黑色长裤，白色运动鞋，身高175cm');
  await page.click('#characterRun');
  await page.waitForFunction(() => chRun.busy);
  await idle();
  let s = await state();
  assert.ok(s.images.base?.url.startsWith('/api/image?'));
  assert.equal(s.confirmed, false);
  const portrait = routePosts('/api/generate').at(-1).body;
  assert.deepEqual({ ...portrait, prompt: undefined }, {
    source_page: 'character', model: 'z_image_turbo', prompt: undefined, ratio: '3:4', megapixels: 1, batch: 1, cfg: 1, seed: '-1',
  });
  assert.match(portrait.prompt, /。角色设定：银色短发的旅行者，深绿色外套，黑色裤腰。纯净均匀的纯白色/);
  assert.equal(await page.isVisible('#characterConfirm'), true);
  await wb.screenshot(page, 'character-portrait');

  await page.click('#characterConfirm');
  await page.waitForFunction(() => chRun.busy);
  await idle();
  s = await state();
  assert.equal(s.confirmed, true);
  assert.ok(s.images.turnaround?.url);
  const turn = routePosts('/api/img2img').at(-1).body;
  assert.equal(turn.aspect_ratio, '3:2');
  assert.equal(turn.size_mode, '总像素');
  assert.equal(turn.output_reference, s.images.base.filename, 'the backend reads the portrait itself');
  assert.equal(turn.fallback_reference, s.images.base.filename);
  assert.match(turn.extra_prompt, /（全身穿搭设定：银色短发的旅行者，深绿色外套，黑色长裤，白色运动鞋，身高175cm）/);
  assert.equal(await page.textContent('#characterRun'), '重新生成三视图');

  const before = received.length;
  assert.equal(await page.isVisible('#characterChips'), true, 'confirming opened the shot controls');
  await openGroup('画面处理');
  await page.check('#characterHdInput');
  assert.equal(await page.textContent('#characterBatch'), '一键生成 4 项常用表情');
  await page.click('#characterChips [data-preset="expr-smile"]');
  assert.equal(await page.textContent('#characterBatch'), '生成「微笑」');
  await page.click('#characterTabs [data-tab="angle"]');
  assert.equal(await page.textContent('#characterBatch'), '一键生成 4 项常用角度', 'another tab starts without a selection');
  await page.click('#characterTabs [data-tab="expression"]');
  await page.click('#characterChips [data-preset="expr-smile"]');
  await page.click('#characterChips [data-preset="expr-angry"]');
  assert.equal(await page.textContent('#characterBatch'), '生成已选 2 项');
  assert.equal(await page.getAttribute('#characterBatch', 'title'), '将依次生成：微笑、愤怒');
  await page.click('#characterBatch');
  await page.waitForFunction(() => chRun.busy);
  await page.waitForSelector('[data-generation-slot]', { state: 'detached' }).catch(() => {});
  await wb.screenshot(page, 'character-shot-running');
  await idle();
  s = await state();
  const steps = received.slice(before).filter((r) => /\/api\/(img2img|upscale|generate)$/.test(r.url));
  assert.deepEqual(steps.map((r) => r.url), ['/api/img2img', '/api/upscale', '/api/img2img', '/api/upscale']);
  assert.match(steps[0].body.extra_prompt, /^极近景头部面部大特写.*自然温和的微笑/);
  assert.equal(steps[0].body.aspect_ratio, '1:1');
  assert.equal(steps[1].body.upscale_scale, 2);
  assert.equal(steps[1].body.upscale_mode, 'realism');
  assert.equal(steps[1].body.output_reference, s.images[shot(s, '微笑').id].filename);
  for (const title of ['微笑', '愤怒']) assert.ok(s.images[shot(s, title).id]?.hd?.url, `${title} has its 2× version`);
  assert.equal(s.retry, null);
  await page.waitForFunction(() => [...document.querySelectorAll('#characterAssetStrip .character-card-image')].every((i) => i.complete && i.naturalWidth > 0));
  const strip = await page.evaluate(() => ({
    cards: [...document.querySelectorAll('#characterAssetStrip .character-card[data-shot]')].map((c) => c.querySelector('.character-card-title').textContent),
    count: document.getElementById('characterAssetsCount').textContent,
    imgs: [...document.querySelectorAll('#characterAssetStrip .character-card-image')].map((i) => i.complete && i.naturalWidth > 0),
  }));
  assert.deepEqual(strip.cards, ['微笑', '愤怒']);
  assert.equal(strip.count, '共 2 张');
  assert.deepEqual(strip.imgs, [true, true]);
  assert.ok((await toasts()).includes('角色扩展资产已完成，可在画板下方预览'));
  await wb.screenshot(page, 'character-shots');
});

test('a shot launched during a shot chain is queued; the same one again is already queued', async () => {
  await openShots();
  await openGroup('画面处理');
  await page.uncheck('#characterHdInput');
  await script({ step_delay: 0.4 });
  try {
    await page.click('#characterTabs [data-tab="expression"]');
    await page.click('#characterChips [data-preset="expr-cry"]');
    await page.click('#characterBatch');
    await page.waitForFunction(() => chRun.busy && chRun.jobId);
    await page.fill('#characterCustom', '雨中回眸');
    await page.press('#characterCustom', 'Enter');
    await page.waitForFunction(() => window.__toasts.some((t) => t.startsWith('已加入队列：')));
    assert.ok((await toasts()).includes('已加入队列：雨中回眸'));
    const queuedId = (await state()).shots.find((x) => x.title === '雨中回眸').id;
    await page.evaluate((id) => chLaunch([id]), queuedId);
    assert.ok((await toasts()).includes('已在生成队列中'));
    const card = await page.textContent(`#characterAssetStrip [data-shot="${queuedId}"] .character-card-title`);
    assert.equal(card, '排队中 · 雨中回眸');
    await wb.screenshot(page, 'character-queued');
  } finally {
    await script({ step_delay: null });
  }
  await idle();
  const s = await state();
  assert.ok(s.images[shot(s, '委屈落泪').id] && s.images[shot(s, '雨中回眸').id]);
});

test('stopping at step 2 of 4 keeps the finished image and leaves steps 2 to 4 to retry', async () => {
  await openShots();
  await openGroup('画面处理');
  await page.check('#characterHdInput');
  await script({ step_delay: 0.3 });
  try {
    await page.click('#characterTabs [data-tab="expression"]');
    await page.click('#characterChips [data-preset="expr-surprise"]');
    await page.click('#characterChips [data-preset="expr-cold"]');
    await page.click('#characterBatch');
    await page.waitForFunction(() => chRun.busy && chRun.current?.hd === true && chRun.jobId, null, { timeout: LIMITS.job });
    await page.click('#characterStop');
    await idle();
  } finally {
    await script({ step_delay: null });
  }
  let s = await state();
  const surprise = shot(s, '惊讶');
  const cold = shot(s, '冷漠');
  assert.ok(s.images[surprise.id]?.url, 'step 1 kept');
  assert.ok(!s.images[surprise.id].hd);
  assert.deepEqual(s.retry, [{ id: surprise.id, hd: true }, { id: cold.id }, { id: cold.id, hd: true }]);
  assert.equal(await page.getAttribute('#characterRun', 'data-outcome'), 'error');
  // The run button names what a click runs: the two stopped expressions, not the turnaround.
  assert.equal(await page.textContent('#characterRun'), '继续生成 2 项扩展资产');
  const run = await page.locator('#characterRun').boundingBox();
  const panel = await page.locator('.character-settings').boundingBox();
  assert.ok(run.x >= panel.x && run.x + run.width <= panel.x + panel.width, `the run button inside its panel: ${JSON.stringify([run, panel])}`);
  assert.equal(await page.evaluate(() => { const b = document.getElementById('characterRun'); return b.scrollWidth <= b.clientWidth; }), true, 'its label fits');
  await wb.screenshot(page, 'character-stopped');
  const before = received.length;
  await page.click('#characterRun');
  await page.waitForFunction(() => chRun.busy);
  await idle();
  const ran = received.slice(before).filter((r) => ['/api/img2img', '/api/upscale', '/api/generate'].includes(r.url));
  assert.deepEqual(ran.map((r) => r.url), ['/api/upscale', '/api/img2img', '/api/upscale'], 'the stopped steps, and no turnaround');
  assert.ok(!ran.some((r) => String(r.body?.extra_prompt || '').includes('全身三视图')), 'no turnaround prompt was sent');
  s = await state();
  assert.equal(s.retry, null);
  assert.ok(s.images[surprise.id].hd && s.images[cold.id].hd);
});

test('a cancelled redo of a shot keeps its old image and no retry', async () => {
  await page.uncheck('#characterHdInput');
  let s = await state();
  const smile = shot(s, '微笑');
  const old = s.images[smile.id].url;
  await script({ step_delay: 0.4 });
  try {
    await page.hover(`#characterAssetStrip [data-shot="${smile.id}"]`);
    await page.click(`#characterAssetStrip [data-card-redo="${smile.id}"]`);
    await page.waitForFunction(() => chRun.busy && chRun.jobId);
    await page.click('#characterStop');
    await idle();
  } finally {
    await script({ step_delay: null });
  }
  s = await state();
  assert.equal(s.images[smile.id].url, old);
  assert.equal(s.retry, null);
  assert.ok((await toasts()).includes('已取消生成，已恢复上一版图片'));
});

test('the progress overlay covers the panel being generated, on screen, while progress redraws the sheet', async () => {
  await backToStudio();
  await newCharacterWithBase();
  await script({ step_delay: 0.3 });
  try {
    await page.click('#characterConfirm');
    await page.waitForFunction(() => chRun.busy && chRun.current?.id === 'turnaround' && chRun.jobId, null, { timeout: LIMITS.job });
    // Progress redraws the sheet: a few redraws of the panel's label go by first.
    await page.evaluate(() => new Promise((resolve) => {
      let redraws = 0;
      const observer = new MutationObserver(() => { if (++redraws >= 3) { observer.disconnect(); resolve(); } });
      observer.observe(document.getElementById('characterSheet'), { childList: true, subtree: true });
    }));
    await page.waitForFunction(() => chRun.busy && chRun.current?.id === 'turnaround');
    const seen = await page.evaluate(() => {
      const panel = document.querySelector('#characterSheet [data-panel="turnaround"]');
      const overlay = document.querySelector('.gen-stage-overlay');
      const p = panel.getBoundingClientRect();
      const o = overlay ? overlay.getBoundingClientRect() : { left: 0, top: 0, right: 0, bottom: 0 };
      return {
        slot: panel.hasAttribute('data-generation-slot'),
        onPanel: Boolean(overlay && panel.contains(overlay) && overlay.isConnected),
        shown: Boolean(overlay && !overlay.hidden && getComputedStyle(overlay).opacity === '1'),
        covers: Math.abs(o.left - p.left) <= 2 && Math.abs(o.top - p.top) <= 2 && Math.abs(o.right - p.right) <= 2 && Math.abs(o.bottom - p.bottom) <= 2,
        emptyText: panel.querySelector('.character-panel-empty')?.textContent || '',
        label: panel.querySelector('.character-panel-label')?.textContent,
      };
    });
    await wb.screenshot(page, 'character-turnaround-running');
    assert.deepEqual(seen, { slot: true, onPanel: true, shown: true, covers: true, emptyText: '', label: '生成中 · 全身三视图' });
    assert.equal(await page.evaluate(() => window.ZentiroGenerationStage.getState().owner), 'character');
    await idle();
    const turnaround = (await state()).images.turnaround?.url;
    assert.ok(turnaround);
    // Regenerating it: the overlay's own cancel stops the run and keeps the image there was.
    await page.hover('#characterSheet [data-view="1"]');
    await page.click('#characterSheet [data-redo="turnaround"]');
    await page.waitForFunction(() => chRun.busy && chRun.jobId && !window.ZentiroGenerationStage.getState().cancelDisabled, null, { timeout: LIMITS.job });
    await page.click('#characterSheet [data-panel="turnaround"] .gen-stage-cancel');
    await idle();
    assert.equal((await state()).images.turnaround?.url, turnaround);
    assert.ok((await toasts()).includes('已取消生成，已恢复上一版图片'));
  } finally {
    await script({ step_delay: null });
  }
});

test('a reload in the middle of a chain resumes it', async () => {
  await openShots();
  await script({ step_delay: 0.3 });
  try {
    await page.click('#characterTabs [data-tab="expression"]');
    await page.click('#characterChips [data-preset="expr-shy"]');
    await page.click('#characterChips [data-preset="expr-think"]');
    await page.click('#characterBatch');
    await page.waitForFunction(() => chRun.busy && chRun.jobId);
    await reload();
    assert.equal(await page.isVisible('#characterPage'), true, 'the studio reopens');
    await page.waitForFunction(() => chRun.busy);
  } finally {
    await script({ step_delay: null });
  }
  await idle();
  const s = await state();
  assert.ok(s.images[shot(s, '害羞').id] && s.images[shot(s, '沉思').id], 'both steps finished after the reload');
  assert.equal(await page.isVisible('#characterAssetStrip'), true, 'a character with shots opens its asset strip after a reload');
});

test('saving twice keeps one board; snapshots follow deletions; continue editing brings the board back', async () => {
  await page.click('#characterSave');
  await page.waitForFunction(() => window.__toasts.includes('角色已保存到资产与底部缩略图'), null, { timeout: LIMITS.job });
  await page.click('#characterSave');
  await page.waitForFunction(() => window.__toasts.includes('当前角色设定板及扩展资产已保存'));
  assert.equal(await page.textContent('#characterSave'), '已保存');
  const history = await wb.backend.get('/api/history?kind=character_board');
  const boards = (history.json?.items || []).filter((i) => /^Quorvel_character_board_/.test(i.filename));
  assert.equal(boards.length, 1, 'one board file');
  let s = await state();
  const file = s.archivedBoardFile;
  assert.equal(boards[0].filename, file);
  const png = await readFile(path.join(wb.backend.engineDir, 'output', file));
  const head = pngHeader(png);
  const sizes = await page.evaluate(async () => {
    const size = async (r) => { const i = await chLoadImage(r.url); return { width: i.naturalWidth, height: i.naturalHeight }; };
    const st = window.QuorvelCharacter.state();
    return [await size(QuorvelCharacterLogic.bestRecord(st.images.base)), await size(QuorvelCharacterLogic.bestRecord(st.images.turnaround))];
  });
  const layout = await page.evaluate((sz) => QuorvelCharacterLogic.composeLayout(sz[0], sz[1]), sizes);
  assert.deepEqual([head.width, head.height], [layout.width, layout.height]);
  await waitFor('the board to be stored with every shot', async () => (await wb.backend.get('/api/character-boards')).json?.boards?.[file]?.shots?.length === s.shots.length);
  await page.waitForSelector(`#characterBoards [data-board="${file}"]`);
  await wb.screenshot(page, 'character-saved');

  // Every shot deleted through manage mode: the snapshot stores an empty list.
  await page.click('#characterManage');
  await page.click('#characterSelectAll');
  await page.click('#characterDeleteSelected');
  await page.click('#confirmPasteReplace');
  await page.waitForFunction(() => window.__toasts.some((t) => /^已删除 \d+ 项资产/.test(t)), null, { timeout: LIMITS.job });
  assert.ok((await toasts()).includes(`已删除 ${s.shots.length} 项资产及原图`));
  await waitFor('the board to be stored without shots', async () => {
    const b = (await wb.backend.get('/api/character-boards')).json?.boards?.[file];
    return Array.isArray(b?.shots) && b.shots.length === 0;
  });
  assert.equal((await state()).shots.length, 0);

  // A new character, then the saved board previewed and continued.
  await page.click('#characterNew');
  await page.click('#confirmPasteReplace');
  await page.waitForFunction(() => !window.QuorvelCharacter.state().images.base);
  await page.click(`#characterBoards [data-board="${file}"]`);
  assert.equal(await page.textContent('#characterBoardTitle'), '历史设定板');
  // The board takes its size only once its file has loaded.
  await page.waitForFunction(() => {
    const img = document.getElementById('characterPreviewImage');
    return img.complete && img.naturalWidth > 0 && img.getBoundingClientRect().width > 0;
  });
  assert.equal(await page.isVisible('#characterPreviewImage'), true);
  await wb.screenshot(page, 'character-preview');
  await page.click('#characterContinue');
  await page.waitForFunction(() => window.QuorvelCharacter.state().images.turnaround);
  s = await state();
  assert.equal(s.confirmed, true);
  assert.equal(s.images.base.filename, `${file}#base`);
  assert.equal(s.images.turnaround.filename, `${file}#turnaround`);
  assert.equal(s.archivedBoardFile, file);
  assert.equal(s.description, '银色短发的旅行者，深绿色外套，黑色长裤，白色运动鞋，身高175cm');
  assert.equal(await page.textContent('#characterSave'), '已保存');
  await wb.screenshot(page, 'character-continued');

  // After a reload the portrait and turnaround are cut again from the saved board.
  await reload();
  await page.waitForFunction(() => window.QuorvelCharacter.state().images.turnaround?.url.startsWith('blob:'));
  s = await state();
  assert.ok(s.images.base.url.startsWith('blob:'));
  assert.equal(s.images.turnaround.filename, `${file}#turnaround`);
  assert.equal(s.confirmed, true);
  const panels = await page.evaluate(() => [...document.querySelectorAll('#characterSheet .character-panel-image')].map((i) => i.getAttribute('src').slice(0, 5)));
  assert.deepEqual(panels, ['blob:', 'blob:']);
});

test('the collage of two expressions is 2542 × 1392', async () => {
  await freshConfirmedCharacter();
  await openShots();
  await page.click('#characterTabs [data-tab="expression"]');
  await page.click('#characterChips [data-preset="expr-smile"]');
  await page.click('#characterChips [data-preset="expr-laugh"]');
  await page.click('#characterBatch');
  await page.waitForFunction(() => chRun.busy);
  await idle();
  const download = page.waitForEvent('download');
  await page.click('#characterCollage');
  const file = await download;
  // Both exports take the download name of the other saves.
  assert.match(file.suggestedFilename(), /^quorvel-\d{4}-\d{2}-\d{2}-\d{6}\.png$/);
  const bytes = await readFile(await file.path());
  const head = pngHeader(bytes);
  assert.deepEqual([head.width, head.height], [2542, 1392]);
  assert.equal(await page.textContent('#characterDownload'), '下载设定板');
  const board = page.waitForEvent('download');
  await page.click('#characterDownload');
  assert.match((await board).suggestedFilename(), /^quorvel-\d{4}-\d{2}-\d{2}-\d{6}\.png$/);
});

test('an imported portrait with a transparent corner gives a white board; markup stays text', async () => {
  const w = 300;
  const h = 400;
  const png = encodePng({ width: w, height: h, colorType: 6, pixel: (x, y) => (x < 40 && y < 40 ? [0, 0, 0, 0] : [40, 90, 160, 255]) });
  await backToStudio();
  await page.click('#characterNew');
  await page.click('#confirmPasteReplace').catch(() => {});
  await page.waitForFunction(() => !window.QuorvelCharacter.state().images.base);
  await page.fill('#characterDescription', '<img src=x onerror="window.__hacked=1">少女');
  await page.setInputFiles('#characterImportFile', { name: '<b>角色</b>.png', mimeType: 'image/png', buffer: png });
  await page.waitForFunction(() => window.QuorvelCharacter.state().images.base);
  assert.equal(await page.textContent('#characterImportName'), '<b>角色</b>.png');
  assert.equal(await page.locator('#characterImportName b').count(), 0);
  await page.click('#characterConfirm');
  await page.waitForFunction(() => chRun.busy);
  await idle();
  const turn = routePosts('/api/img2img').at(-1).body;
  assert.ok(turn.person?.startsWith('data:image/png;base64,'), 'an imported portrait goes as a data URL');
  const pixel = await page.evaluate(async () => {
    const blob = await chComposeBoard();
    const image = await chLoadImage(URL.createObjectURL(blob));
    const { ctx } = chCanvasOf(image.naturalWidth, image.naturalHeight);
    ctx.drawImage(image, 0, 0);
    return Array.from(ctx.getImageData(1, 1, 1, 1).data);
  });
  assert.deepEqual(pixel, [255, 255, 255, 255]);
  await openShots();
  await page.fill('#characterCustom', '<b>粗体</b>');
  await page.click('#characterCustomRun');
  await page.waitForFunction(() => chRun.busy);
  await idle();
  const title = await page.evaluate(() => {
    const cards = [...document.querySelectorAll('#characterAssetStrip .character-card-title')];
    return { text: cards.map((c) => c.textContent), bold: document.querySelectorAll('#characterAssetStrip b').length, hacked: window.__hacked };
  });
  assert.ok(title.text.includes('<b>粗体</b>'));
  assert.equal(title.bold, 0);
  assert.equal(title.hacked, undefined);
  await wb.screenshot(page, 'character-imported');

  // A detail shot sends the preset's region of the turnaround instead of the portrait.
  await page.click('#characterTabs [data-tab="detail"]');
  await page.click('#characterChips [data-preset="det-shoes"]');
  await page.click('#characterBatch');
  await page.waitForFunction(() => chRun.busy);
  await idle();
  const detail = routePosts('/api/img2img').at(-1).body;
  const turnSize = await page.evaluate(async () => {
    const i = await chLoadImage(QuorvelCharacterLogic.bestRecord(window.QuorvelCharacter.state().images.turnaround).url);
    return { width: i.naturalWidth, height: i.naturalHeight };
  });
  const crop = pngHeader(Buffer.from(detail.person.split(',')[1], 'base64'));
  assert.deepEqual([crop.width, crop.height], [Math.round(turnSize.width / 3), Math.round(turnSize.height * 0.99) - Math.round(turnSize.height * 0.58)]);
  assert.equal(detail.hair, undefined);
  assert.equal(detail.aspect_ratio, '1:1');
  assert.match(detail.extra_prompt, /^严格按照参考图中的局部区域/);
  assert.deepEqual(problems.filter((p) => !/status 404: .*\/api\/thumbnail/.test(p)), []);
});
