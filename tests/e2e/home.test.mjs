// The start page in Chromium against the real backend and the stand-in engine: opening at
// launch, the composer into create (asking before replacing a prompt of the user's own), the
// reference image's cap, the sample demos landing in their modes, the drawer's keys and focus,
// and the aurora's fallback, frames and pauses.
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { waitFor } from './lib/engine_backend.mjs';
import { copyPicture } from './lib/clipboard.mjs';
import { flatPng } from './lib/png_fixture.mjs';
import { LIMITS } from './lib/wait.mjs';
import { recordToastsAndPosts, startWorkbench } from './lib/workbench.mjs';

let wb;

async function placeholderModels() {
  const reply = await wb.backend.get('/api/settings', { 'X-Settings-Scope': 'preflight' });
  const items = reply.json?.inventory?.items || [];
  const root = reply.json?.inventory?.root || path.join(wb.backend.engineDir, 'models');
  for (const item of items) {
    if (item.size !== null) continue;
    const folder = (item.folders && item.folders[0]) || 'checkpoints';
    const file = path.join(root, folder, ...String(item.name).split(/[\\/]/));
    await mkdir(path.dirname(file), { recursive: true });
    await writeFile(file, 'x');
  }
}

// The motion tests look at whether frames are drawn, not at their size: a smaller window keeps
// the software-drawn aurora from taking a two-core machine's main thread whole.
const MOTION_VIEWPORT = { width: 720, height: 480 };

/** A page with fresh storage on its first load, in reduced motion unless options.motion;
 *  options.init runs in the page before its scripts. */
async function open(options = {}) {
  return wb.open({
    startOnHome: options.startOnHome ?? true,
    async before(page) {
      if (options.viewport) await page.setViewportSize(options.viewport);
      // The aurora drawn by software WebGL can take a small machine's main thread whole, so
      // only the tests about motion let it run.
      if (options.reducedMotion || !options.motion) await page.emulateMedia({ reducedMotion: 'reduce' });
      await page.addInitScript(({ preference }) => {
        if (!sessionStorage.getItem('__fresh')) {
          localStorage.clear();
          if (preference !== null) localStorage.setItem('zentiro.start-on-home.v1', preference);
          sessionStorage.setItem('__fresh', '1');
        }
      }, { preference: options.preference ?? null });
      await recordToastsAndPosts(page);
      if (options.init) await page.addInitScript(options.init);
    },
  });
}

const shown = (page) => page.evaluate(() => Boolean(window.QuorvelHome?.shown()));
const toasts = (page) => page.evaluate(() => window.__toasts);
const generatePosts = (page) => page.evaluate(() => window.__posts.filter((p) => p.url.endsWith('/api/generate')));
const waitToast = (page, text) => page.waitForFunction((t) => window.__toasts.includes(t), text);

before(async () => {
  wb = await startWorkbench();
  await wb.backend.startEngine();
  await placeholderModels();
});
after(async () => { await wb?.close(); });

test('first launch opens the start page; the preference "0" does not; a reload on it returns', async () => {
  const { page, problems } = await open();
  assert.equal(await shown(page), true);
  assert.equal(await page.getAttribute('#nav .nav-item:first-child', 'data-page'), 'home');
  assert.equal(await page.getAttribute('#nav .nav-item[data-page="home"]', 'aria-current'), 'page');
  assert.ok(await page.isVisible('#hmComposerInput'));
  assert.equal(await page.isVisible('#drop'), false, 'the canvas is covered');
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.hm-grid')).gridTemplateColumns.split(' ').length), 3);
  await page.waitForFunction(() => [...document.querySelectorAll('.hm-card img')].every((img) => img.complete && img.naturalWidth > 0));
  await wb.screenshot(page, 'home-1280');
  await page.reload();
  await page.waitForFunction(() => window.QuorvelHome);
  assert.equal(await shown(page), true, 'the reload returns to the start page');
  await page.click('#nav .nav-item[data-id="edit"]');
  assert.equal(await shown(page), false);
  assert.equal(await page.isVisible('#homePage'), false);
  await page.reload();
  await page.waitForFunction(() => window.QuorvelHome);
  assert.equal(await shown(page), false, 'a reload on edit stays on edit');
  // A reload cancels the status polls in flight; that is the test's doing, not the page's.
  assert.deepEqual(problems.filter((p) => !p.endsWith('net::ERR_ABORTED')), []);
  await page.close();

  const off = await open({ preference: '0' });
  assert.equal(await shown(off.page), false);
  assert.equal(await off.page.getAttribute('#nav .nav-item.active', 'data-id'), 'create');
  await off.page.close();
});

test('narrow windows: two columns at 1000 px, one at 700 px with the dock wrapped', async () => {
  for (const [width, columns] of [[1000, 2], [700, 1]]) {
    const { page, problems } = await open({ viewport: { width, height: 800 } });
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.hm-grid')).gridTemplateColumns.split(' ').length), columns);
    const composer = await page.locator('#hmComposer').boundingBox();
    assert.ok(composer.x >= 0 && composer.x + composer.width <= width, 'the composer stays inside the window');
    const dock = await page.locator('#hmDock').boundingBox();
    assert.ok(dock.x >= 0 && dock.x + dock.width <= width, 'the dock stays inside the window');
    await wb.screenshot(page, `home-${width}`);
    assert.deepEqual(problems, []);
    await page.close();
  }
});

test('an empty submit fills create with the ghost prompt and sends nothing; typed text generates after the preflight', async () => {
  const { page, problems } = await open();
  // The ghost turns to the next demo prompt every few seconds: the one expected is the one the
  // ghost shows when the click lands.
  await page.evaluate(() => document.addEventListener('click', () => {
    window.__ghostAtClick = document.getElementById('hmGhostText').textContent;
  }, { capture: true, once: true }));
  await page.click('#hmSubmit');
  await page.waitForFunction(() => document.querySelector('#nav .nav-item.active')?.dataset.id === 'create');
  const ghost = await page.evaluate(() => window.__ghostAtClick);
  assert.ok(await page.evaluate((text) => window.QuorvelHomeLogic.CREATE_MODEL_DEMOS.some((d) => d.prompt === text), ghost),
    `the ghost showed a demo prompt whole: ${ghost}`);
  assert.equal(await page.inputValue('#prompt'), ghost);
  assert.equal(await page.inputValue('#createModel'), 'z_image_turbo');
  assert.equal(await page.getAttribute('#ratios .ratio.active, #ratios .ratio[aria-pressed="true"]', 'data-ratio'), '3:4');
  assert.deepEqual(await generatePosts(page), []);
  assert.ok((await toasts(page)).includes('已选 Z-Image Turbo 并填入描述，点「生成」即可'));

  await page.click('#nav .nav-item[data-page="home"]');
  await page.fill('#hmComposerInput', '一只橘猫');
  assert.equal(await page.getAttribute('#hmSubmit', 'aria-label'), '开始生成');
  await page.press('#hmComposerInput', 'Enter');
  await waitFor('the composer to post one generation', async () => (await generatePosts(page)).length === 1);
  const body = JSON.parse((await generatePosts(page))[0].body);
  assert.equal(body.prompt, '一只橘猫');
  assert.equal(await page.inputValue('#hmComposerInput'), '');
  await page.waitForFunction(() => !running, null, { timeout: LIMITS.job });
  assert.deepEqual(problems, []);
  await page.close();
});

test('a prompt of the user\'s own in create is asked about; a demo prompt is not', async () => {
  const { page } = await open({ startOnHome: false, preference: '0' });
  await page.fill('#prompt', '我自己写的描述');
  await page.click('#nav .nav-item[data-page="home"]');
  await page.click('#hmSubmit');
  await page.waitForSelector('#pasteReplaceDialog[open]');
  assert.equal(await page.textContent('#pasteReplaceTitle'), '替换当前内容？');
  assert.equal(await page.textContent('#pasteReplaceDescription'), '文生图已有描述内容，继续后会替换。');
  await page.click('#cancelPasteReplace');
  await page.waitForFunction(() => !document.getElementById('pasteReplaceDialog').open);
  assert.equal(await shown(page), true, 'cancelled: still on the start page');
  await page.click('#hmSubmit');
  await page.click('#confirmPasteReplace');
  await page.waitForFunction(() => document.querySelector('#nav .nav-item.active')?.dataset.id === 'create');
  const demo = await page.inputValue('#prompt');
  assert.notEqual(demo, '我自己写的描述');
  await page.click('#nav .nav-item[data-page="home"]');
  await page.click('.hm-preset[data-create-preset="flux2_klein"]');
  await page.waitForFunction(() => document.querySelector('#nav .nav-item.active')?.dataset.id === 'create');
  assert.equal(await page.isVisible('#pasteReplaceDialog'), false, 'a demo prompt is replaced without asking');
  assert.equal(await page.inputValue('#createModel'), 'flux2_klein');
  await page.close();
});

test('a reference image: 25,000,000 px is refused with the validator\'s message; a small one locks the model chip', async () => {
  const { page } = await open();
  await page.setInputFiles('#hmReferenceFile', { name: 'huge.png', mimeType: 'image/png', buffer: flatPng({ width: 5000, height: 5000 }) });
  await waitToast(page, '图片超过 2000 万像素，请缩小后再上传');
  assert.equal(await page.isVisible('#hmReference'), false);
  await page.setInputFiles('#hmReferenceFile', { name: 'small.png', mimeType: 'image/png', buffer: flatPng({ width: 64, height: 48 }) });
  await page.waitForSelector('#hmReference:not([hidden])');
  assert.equal(await page.textContent('#hmModelChip .hm-chip-label'), '图生图融合');
  assert.equal(await page.getAttribute('#hmSubmit', 'aria-label'), '带入图生图');
  assert.equal(await page.isVisible('#hmAttach'), false);
  await page.click('#hmModelChip');
  await waitToast(page, '已选参考图，点右侧 ↑ 会进入图生图');
  await page.click('#hmReferenceRemove');
  assert.equal(await page.textContent('#hmModelChip .hm-chip-label'), 'Z-Image');
  await page.close();
});

// Until the page's one-at-a-time guard lets go (the drawer's button is usable again), the
// submit or demo that asked is still under way.
const settled = (page) => page.waitForFunction(() => !document.getElementById('hmDrawerPrimary').disabled);

/** A tool page already holding a picture of the user's, put there as a send-to would. */
async function toolHolds(page, kind, name) {
  await page.evaluate(async ([k, fileName]) => {
    const canvas = document.createElement('canvas');
    canvas.width = 80;
    canvas.height = 60;
    canvas.getContext('2d').fillRect(0, 0, 80, 60);
    const blob = await new Promise((r) => canvas.toBlob(r, 'image/png'));
    await window.quorvelImageTools[k].receive(new File([blob], fileName, { type: 'image/png' }));
  }, [kind, name]);
}

test('the composer\'s pasted picture and prompt: 取消 keeps both and says nothing; 带入 brings them into 图生图', async () => {
  const { page, problems } = await open();
  await toolHolds(page, 'img2img', '之前的参考图.png');
  await page.click('#nav .nav-item[data-page="home"]');
  await copyPicture(page, { width: 120, height: 90, colour: '#c84' });
  await page.click('#hmComposerInput');
  await page.keyboard.press('Control+V');
  await page.waitForSelector('#hmReference:not([hidden])');
  await page.keyboard.type('让产品放在木桌上，柔和窗光');
  assert.equal(await page.getAttribute('#hmSubmit', 'aria-label'), '带入图生图');
  const toastsBefore = (await toasts(page)).length;

  await page.click('#hmSubmit');
  await page.waitForSelector('#pasteReplaceDialog[open]');
  // The question is about the user's own picture, not a tutorial sample.
  assert.equal(await page.textContent('#pasteReplaceTitle'), '带入图生图？');
  assert.equal(await page.textContent('#pasteReplaceDescription'), '图生图里已上传的图片将被这张参考图替换。');
  assert.equal(await page.textContent('#confirmPasteReplace'), '带入图生图');
  await wb.screenshot(page, 'home-composer-replace-question');
  await page.click('#cancelPasteReplace');
  await page.waitForFunction(() => !document.getElementById('pasteReplaceDialog').open);
  await settled(page);
  assert.equal(await shown(page), true, 'still on the start page');
  assert.equal(await page.inputValue('#hmComposerInput'), '让产品放在木桌上，柔和窗光');
  assert.equal(await page.isVisible('#hmReference'), true, 'the picture stays attached');
  assert.equal(await page.evaluate(() => {
    const thumb = document.getElementById('hmReferenceThumb');
    return thumb.complete && thumb.naturalWidth;
  }), 120);
  assert.deepEqual((await toasts(page)).slice(toastsBefore), [], 'a cancel says nothing');
  assert.equal(await page.evaluate(() => window.QuorvelToolPages.img2img.files.outfitPerson?.name), '之前的参考图.png');
  await wb.screenshot(page, 'home-composer-kept');

  await page.click('#hmSubmit');
  await page.waitForSelector('#pasteReplaceDialog[open]');
  await page.click('#confirmPasteReplace');
  await waitToast(page, '已带入图生图，点右下角「生成」试试');
  await page.waitForSelector('.outfit-page[data-kind="img2img"]:not([hidden])');
  assert.deepEqual(await page.evaluate(() => {
    const t = window.QuorvelToolPages.img2img;
    return [t.currentPersonDims?.width, document.getElementById('img2imgExtraPrompt').value];
  }), [120, '让产品放在木桌上，柔和窗光']);
  await page.click('#nav .nav-item[data-page="home"]');
  assert.equal(await page.inputValue('#hmComposerInput'), '');
  assert.equal(await page.isVisible('#hmReference'), false);
  assert.deepEqual(problems, []);
  await page.close();
});

test('in the composer a copy with text is text, with its markup and a picture beside it; the model stays', async () => {
  const { page, problems } = await open();
  const chip = await page.textContent('#hmModelChip');
  const toastsBefore = (await toasts(page)).length;
  // An office program's copy of a table cell: text, its markup and a picture of it.
  await copyPicture(page, { width: 150, height: 90, text: '窗边的猫，暖色午后', html: '<table><tr><td>窗边的猫，暖色午后</td></tr></table>' });
  await page.click('#hmComposerInput');
  await page.keyboard.press('Control+V');
  // The text lands only when no picture took the paste (a picture's paste is cancelled).
  let typed = '';
  await waitFor(() => `the copied text in the composer (it holds "${typed}")`,
    async () => (typed = await page.inputValue('#hmComposerInput')) === '窗边的猫，暖色午后', LIMITS.action);
  assert.equal(await page.isVisible('#hmReference'), false, 'no reference picture');
  assert.equal(await page.isVisible('#hmAttach'), true, '参考图 is still offered');
  assert.equal(await page.textContent('#hmModelChip'), chip, 'the model chip is not switched to 图生图');
  assert.equal(await page.getAttribute('#hmSubmit', 'aria-label'), '开始生成');
  assert.deepEqual((await toasts(page)).slice(toastsBefore), []);
  await wb.screenshot(page, 'home-composer-paste-text');
  assert.deepEqual(problems, []);
  await page.close();
});

test('a demo card\'s 取消 leaves the tool as it was and toasts nothing', async () => {
  const { page, problems } = await open();
  const held = {
    img2img: () => window.QuorvelToolPages.img2img.files.outfitPerson?.name,
    reverse: () => rv.file?.name, // eslint-disable-line no-undef
  };
  // card, the tool it fills, the question it asks, whether the question comes before the tool opens
  const cases = [['img2img', 'img2img', '载入教程示例？', true], ['reverse', 'reverse', '更换图片？', false]];
  for (const [card, kind, question, asksFirst] of cases) {
    await toolHolds(page, kind, `${kind} 之前的图.png`);
    await page.click('#nav .nav-item[data-page="home"]');
    const toastsBefore = (await toasts(page)).length;
    await page.click(`[data-direct-try="${card}"]`);
    await page.waitForSelector('#pasteReplaceDialog[open]');
    assert.equal(await page.textContent('#pasteReplaceTitle'), question, card);
    await page.click('#cancelPasteReplace');
    await page.waitForFunction(() => !document.getElementById('pasteReplaceDialog').open);
    await settled(page);
    assert.deepEqual((await toasts(page)).slice(toastsBefore), [], `${card}: a cancel says nothing`);
    if (asksFirst) assert.equal(await shown(page), true, `${card}: still on the start page`);
    assert.equal(await page.evaluate(held[kind]), `${kind} 之前的图.png`, card);
    await wb.screenshot(page, `home-demo-cancelled-${card}`);
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test('the sample demos land in their modes with their file names; the expand ranges are 45 / 45 / 8 / 8', async () => {
  const { page, problems } = await open();
  const cases = [
    ['edit', 'edit', '耳机原图.webp', '示例已填入，点右下角「生成」试试'],
    ['repaint', 'repaint', '咖啡馆桌面样图.webp', '示例已载入，涂抹要改的位置后点「生成」'],
    ['expand', 'expand', '雪山木屋竖图.webp', '示例已填入，点右下角「生成」试试'],
  ];
  for (const [card, mode, name, toast] of cases) {
    await page.click('#nav .nav-item[data-page="home"]');
    await page.click(`[data-direct-try="${card}"]`);
    await waitToast(page, toast);
    // Two demos share a toast text: the mode and its file are waited for, not taken from the toast.
    await page.waitForFunction(([m, n]) => document.querySelector('#nav .nav-item.active')?.dataset.id === m
      && document.getElementById('fileName')?.textContent === n, [mode, name]).catch(() => {});
    assert.equal(await page.getAttribute('#nav .nav-item.active', 'data-id'), mode);
    assert.equal(await page.textContent('#fileName'), name);
    assert.ok((await page.inputValue('#prompt')).length > 0, `${card}: the prompt is filled`);
  }
  assert.deepEqual(await page.evaluate(() => ['Left', 'Right', 'Top', 'Bottom'].map((s) => document.getElementById(`expand${s}`).value)), ['45', '45', '8', '8']);
  assert.deepEqual(await page.evaluate(() => ({ ...expansionSnapshot })), { Top: '8', Bottom: '8', Left: '45', Right: '45' });
  await wb.screenshot(page, 'home-demo-expand');

  await page.click('#nav .nav-item[data-page="home"]');
  await page.click('[data-direct-try="moss_layout"]');
  await page.waitForFunction(() => document.querySelector('#nav .nav-item.active')?.dataset.id === 'create');
  assert.equal(await page.inputValue('#createModel'), 'moss_image');
  assert.ok((await toasts(page)).includes('已选 MOSS Image 并填入描述，点「生成」即可'));

  // The image tool pages take their samples (filled, not submitted) and open.
  const tools = [['retouch', '不锈钢螺栓原图.webp'], ['restore', '精华液低清样图.webp'], ['outfit', '示例模特.webp'], ['img2img', '示例产品主图.webp']];
  for (const [card, name] of tools) {
    await page.click('#nav .nav-item[data-page="home"]');
    await page.click(`[data-direct-try="${card}"]`);
    await page.waitForFunction(([kind, file]) => window.QuorvelToolPages[kind].files.outfitPerson?.name === file
      && !document.querySelector(`.outfit-page[data-kind="${kind}"]`).hidden, [card, name]);
    assert.equal(await page.getAttribute('#nav .nav-item.active', 'data-page'), card);
  }
  assert.equal(await page.evaluate(() => Boolean(window.QuorvelToolPages.outfit.files.outfitClothing)), true);
  assert.equal(await page.evaluate(() => window.__posts.filter((p) => /\/api\/(retouch|restore|outfit|img2img)$/.test(p.url)).length), 0);

  // The local tools take their samples: reverse prompting and the cut-out page open with them.
  for (const [card, kind, name] of [['reverse', 'reverse', '咖啡馆参考图.webp'], ['cutout', 'background_removal', '耳机静物原图.webp']]) {
    await page.click('#nav .nav-item[data-page="home"]');
    await page.click(`[data-direct-try="${card}"]`);
    await page.waitForFunction(([k, file]) => {
      const page = k === 'reverse' ? rv : co; // eslint-disable-line no-undef
      return page.file?.name === file && !document.querySelector(`section[data-kind="${k}"]`).hidden;
    }, [kind, name]);
    assert.equal(await page.getAttribute('#nav .nav-item.active', 'data-page'), kind);
  }
  await page.click('#nav .nav-item[data-page="home"]');
  // The character studio is there: its demo opens it.
  await page.click('[data-direct-try="character"]');
  await page.waitForFunction(() => document.querySelector('#nav .nav-item.active')?.dataset.page === 'character');
  assert.equal(await shown(page), false);
  assert.ok((await toasts(page)).includes('已打开角色造型，输入角色描述或导入参考图即可开始制作'));
  await page.click('#nav .nav-item[data-page="home"]');
  await page.click('.hm-card[data-card="edit"] .hm-stage');
  await page.waitForSelector('#hmDrawerPrimary:not([disabled])');
  await page.click('#hmDrawerClose');
  assert.deepEqual(problems, []);
  await page.close();
});

test('a failed sample read toasts once and leaves the drawer\'s button usable', async () => {
  const { page } = await open();
  await page.route('**/demo-assets/sample-product.webp', (route) => route.fulfill({ status: 500, body: '' }));
  await page.click('[data-direct-try="edit"]');
  await waitToast(page, '示例素材读取失败，请检查文件');
  assert.equal(await shown(page), true);
  await page.unroute('**/demo-assets/sample-product.webp');
  await page.click('.hm-card[data-card="edit"] .hm-stage');
  assert.equal(await page.isDisabled('#hmDrawerPrimary'), false);
  await page.click('#hmDrawerPrimary');
  await waitToast(page, '示例已填入，点右下角「生成」试试');
  await page.close();
});

test('drawer: focus goes to its close button and back to the card; comparison keys; Escape closes', async () => {
  const { page, problems } = await open();
  await page.focus('.hm-card[data-card="restore"]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#hmDrawer.is-open');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'hmDrawerClose');
  assert.equal(await page.textContent('#hmDrawerTitle'), '模糊重绘 & 细节放大：真实还原清晰轮廓与材质');
  assert.match(await page.textContent('#hmDrawerBadge'), /画质提升 · (需启动服务|本地引擎已就绪)/);
  assert.equal(await page.textContent('#hmDrawerPrimary'), '用精华液模糊图试试 ↗');
  assert.equal(await page.textContent('#hmDrawerRelated .hm-related-label'), '关联工具：');
  const drawer = await page.locator('#hmDrawer').boundingBox();
  assert.ok(drawer.width <= 504 && Math.round(1280 - drawer.x - drawer.width) === 10 && Math.round(drawer.y) === 10);
  await page.focus('#hmCompareHandle');
  const now = () => page.getAttribute('#hmCompareHandle', 'aria-valuenow');
  for (const [key, expected] of [['ArrowLeft', '46'], ['Shift+ArrowRight', '56'], ['Home', '5'], ['End', '95']]) {
    await page.keyboard.press(key);
    assert.equal(await now(), expected, key);
  }
  assert.equal(await page.evaluate(() => document.getElementById('hmCompareAfterLabel').classList.contains('is-hidden')), true);
  await wb.screenshot(page, 'home-drawer');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#hmDrawer', { state: 'hidden' });
  assert.equal(await page.evaluate(() => document.activeElement.dataset.card), 'restore');
  await page.click('.hm-card[data-card="cutout"] .hm-stage');
  await page.click('#hmDrawerBackdrop', { position: { x: 20, y: 20 } });
  await page.waitForSelector('#hmDrawer', { state: 'hidden' });
  assert.deepEqual(problems, []);
  await page.close();
});

test('without WebGL 2 the hero falls back and the page works; with it the canvas is drawn', async () => {
  const { page, problems } = await open({
    motion: true,
    viewport: MOTION_VIEWPORT,
    init: () => {
      const get = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function (kind, ...rest) { return kind === 'webgl2' ? null : get.call(this, kind, ...rest); };
    },
  });
  assert.equal(await page.evaluate(() => document.getElementById('hmAurora').classList.contains('is-fallback')), true);
  await page.click('#hmSubmit');
  await page.waitForFunction(() => document.querySelector('#nav .nav-item.active')?.dataset.id === 'create');
  assert.deepEqual(problems, []);
  await page.close();

  // The drawing buffer is kept so the test can read what the last frame drew.
  const gl = await open({
    motion: true,
    viewport: MOTION_VIEWPORT,
    init: () => {
      const get = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function (kind, attrs, ...rest) {
        return get.call(this, kind, kind === 'webgl2' ? { ...attrs, preserveDrawingBuffer: true } : attrs, ...rest);
      };
    },
  });
  // The aurora fades in over its intro, so how lit it is after some frames depends on the frame
  // rate: wait until it covers part of the hero, as a user sees it come up.
  const meanAlpha = () => gl.page.evaluate(() => {
    const source = document.getElementById('hmAuroraCanvas');
    const copy = document.createElement('canvas');
    copy.width = 64;
    copy.height = 32;
    const ctx = copy.getContext('2d');
    ctx.drawImage(source, 0, 0, 64, 32);
    const data = ctx.getImageData(0, 0, 64, 32).data;
    let sum = 0;
    for (let i = 3; i < data.length; i += 4) sum += data[i];
    return sum / (data.length / 4);
  });
  await gl.page.waitForFunction(() => window.QuorvelHome.auroraFrames() > 20);
  let lit = await meanAlpha();
  for (const started = Date.now(); lit <= 5 && Date.now() - started < 10000; lit = await meanAlpha()) {
    await gl.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  }
  assert.ok(lit > 5, `the aurora covers part of the hero (mean alpha ${lit})`);
  await gl.page.close();
});

test('aurora frames stop when the page is left, scrolled away or the tab hidden; reduced motion draws once', async () => {
  const { page } = await open({ motion: true, viewport: MOTION_VIEWPORT });
  const frames = () => page.evaluate(() => window.QuorvelHome.auroraFrames());
  const still = async () => {
    const a = await frames();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r)))));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    return (await frames()) === a;
  };
  const grows = async () => {
    const a = await frames();
    await page.waitForFunction((n) => window.QuorvelHome.auroraFrames() > n + 2, a);
  };
  await grows();
  await page.evaluate(() => document.querySelector('.home-page').scrollTo(0, 2000));
  await page.waitForFunction(() => document.querySelector('.home-page').scrollTop > 600);
  await waitFor('the aurora to stop once scrolled away', still);
  await page.evaluate(() => document.querySelector('.home-page').scrollTo(0, 0));
  await grows();
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await waitFor('the aurora to stop in a hidden page', still);
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await grows();
  await page.click('#nav .nav-item[data-id="create"]');
  await waitFor('the aurora to stop on another page', still);
  await page.close();

  const reduced = await open({ reducedMotion: true });
  // Start-up draws (the first size, the size observer's first answer, the still frame) may
  // land a frame apart on a slow machine: the count must settle, and stay put afterwards.
  const framesAfter = (count) => reduced.page.evaluate((n) => new Promise((resolve) => {
    let left = n;
    const step = () => { left -= 1; if (left > 0) requestAnimationFrame(step); else resolve(window.QuorvelHome.auroraFrames()); };
    requestAnimationFrame(step);
  }), count);
  await reduced.page.waitForFunction(() => window.QuorvelHome.auroraFrames() > 0);
  let first = await reduced.page.evaluate(() => window.QuorvelHome.auroraFrames());
  for (let tries = 0, settled = await framesAfter(6); settled !== first && tries < 10; tries += 1, settled = await framesAfter(6)) first = settled;
  assert.ok(first <= 4, `reduced motion draws only at start-up (${first} frames)`);
  assert.equal(await framesAfter(12), first, 'reduced motion draws once and stops');
  assert.equal(await reduced.page.evaluate(() => window.QuorvelHome.stageFrames()), 0, 'the card stages do not move without a pointer');
  await reduced.page.close();
});
