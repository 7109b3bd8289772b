// The workbench page served by the real backend: skeleton, script order, published
// objects, icon sprites, boot classes and the two layouts.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startWorkbench } from './lib/workbench.mjs';

// The fixed script order; scripts of tools not built yet are absent, the rest keep this order.
const SCRIPT_ORDER = ['tools-registry.js', 'ui-controls.js', 'history-view.js', 'generation-recovery.js',
  'generation-stage.js', 'workspace-history.js', 'app.js', 'asset-fullscreen.js', 'device-status.js',
  'creation-tools.js', 'moss-layout.js', 'reference-library.js', 'mention-prompt.js', 'outfit.js', 'color-editor.js',
  'background-removal.js', 'mingcute.js', 'reverse.js', 'character.js', 'home.js', 'settings.js', 'system-tools.js',
  'canvas-actions.js', 'generation-preflight.js', 'create-settings-groups.js'];
const SHEET_ORDER = ['style.css', 'outfit.css', 'settings.css', 'ui-controls.css', 'mention-prompt.css', 'moss-layout.css',
  'generation-stage.css', 'reference-library.css', 'appearance.css', 'focus-visibility.css', 'reverse.css', 'home.css', 'character.css'];

const IDS = `documentName nav historyOpen systemStatusToggle systemStatusPanel systemComfyState systemGpu systemVram
  systemVramBar systemMemory systemMemoryBar systemCpu systemCpuBar assetsPage assetGallery assetsCount assetSearch
  assetSelectMode assetBatchBar assetSelectedCount assetSelectAll assetBatchDownload assetBatchDelete assetCancelSelect
  assetFilter historyContent assetDetail assetBack assetDownload assetDelete assetPreview assetPrevious assetNext
  assetDetailThumbs assetCopyPrompt assetDetailPrompt assetDetailMeta assetReuse title subtitle generationProgress
  progressStage progressValue progressTrack progressFill replace replaceRepaint editRemove cancelExpansion
  continueExpansion adjustExpansion actionMenu viewPrompt downloadResult drop compareMode empty emptyTitle emptyDesc upload
  expandGuide expandGuideImage preview referenceView referenceBeforeFrame referenceBefore referenceAfterFrame
  referenceAfter compareLayer compareBeforeViewport compareBefore compareBeforeLabel compareAfterLabel compareHandle
  maskOverlay brushCursor imageActions fileName removeImage file outputSizeControl outputSizeButton outputSizeValue
  outputSizeDetails baseSizeDetail scaleDetailRow scaleDetail finalSizeDetail resultToolbar resultThumbs canvasStatus
  settingsTitle promptLabel prompt count enhancePrompt textImageSettings removeSettings maskedAdvanced editUpscaleField
  editQualityAdvanced editQualityField editRepaintAdvanced repaintQualityField repaintFeatherField expandSettings
  expandDimensions expandAdvanced generationStatus generate stopGeneration createModel ratios photoSize megapixels
  highMpHint batchOptions batch photographyStyle upscale upscaleScaleOptions upscaleScale transparent seedRandom seed cfg
  maskPaint maskErase brushSize clearMask editUpscale editScaleRow editQuality repaintQuality maskedStrength
  repaintFeather expandTop expandBottom expandLeft expandRight expandQuality expandStrength expandFeather
  thumbnailPreview thumbnailPreviewImage imageContextMenu pasteReplaceDialog cancelPasteReplace confirmPasteReplace
  reuseSettingsDialog batchDeleteDialog deleteImageDialog toast promptDialog promptMeta promptDetails copyPrompt donePrompt
  closePrompt discardMaskDialog cancelDiscardMask confirmDiscardMask closeDiscardMask pasteReplaceTitle
  pasteReplaceDescription discardMaskTitle discardMaskDescription promptTitle`.split(/\s+/).filter(Boolean);

let wb;
before(async () => { wb = await startWorkbench(); });
after(async () => { await wb?.close(); });

test('the page loads with no errors, scripts and sheets in their order, and publishes its objects', async () => {
  const { page, problems } = await wb.open();
  await page.waitForLoadState('load');
  assert.equal(await page.title(), '羽澄 Quorvel - AI 图像创作工作台');
  // Adjacent scripts, and adjacent sheets, are served joined (data-parts names them in order);
  // the page's order is the order of the parts.
  const order = await page.evaluate(() => {
    const scripts = (root) => [...root.querySelectorAll('script[src]')]
      .flatMap((s) => (s.dataset.parts ? s.dataset.parts.split(' ') : [new URL(s.src).pathname.slice(1)]));
    return {
      head: scripts(document.head),
      body: scripts(document.body),
      sheetFiles: document.querySelectorAll('link[rel="stylesheet"]').length,
      sheets: [...document.querySelectorAll('link[rel="stylesheet"]')]
        .flatMap((l) => (l.dataset.parts ? l.dataset.parts.split(' ') : [new URL(l.href).pathname.slice(1)])),
      tags: [...document.querySelectorAll('script[src], link[href]:not([rel="expect"])')].map((e) => new URL(e.src || e.href).search),
      firstSheetAfterHeadScripts: document.head.querySelector('script[src]')
        .compareDocumentPosition(document.head.querySelector('link[rel="stylesheet"]')) === Node.DOCUMENT_POSITION_FOLLOWING,
    };
  });
  assert.deepEqual(order.head, ['stored-record.js', 'appearance.js', 'focus-visibility.js']);
  assert.ok(order.firstSheetAfterHeadScripts, 'the accent script runs before any style sheet');
  assert.deepEqual(order.body, SCRIPT_ORDER.filter((s) => order.body.includes(s)), 'body scripts keep the fixed order');
  for (const mine of ['tools-registry.js', 'ui-controls.js', 'workspace-history.js', 'app.js', 'mingcute.js', 'create-settings-groups.js']) {
    assert.ok(order.body.includes(mine), mine);
  }
  assert.deepEqual(order.sheets, SHEET_ORDER.filter((s) => order.sheets.includes(s)));
  assert.equal(order.sheetFiles, 1, 'the sheets come in one file');
  for (const search of order.tags) assert.match(search, /^\?v=[0-9a-f]+$/, 'every file is requested under a version tag');

  const published = await page.evaluate(() => ['QuorvelTools', 'UiControls', 'applySharedMenu', 'QuorvelQueue',
    'workspaceHistoryProviders', 'ZentiroAppearance'].filter((name) => !window[name]));
  assert.deepEqual(published, []);
  assert.equal(await page.evaluate(() => typeof UiControls === 'object' && UiControls === window.UiControls), true);
  const classes = await page.evaluate(() => [...document.documentElement.classList]);
  assert.ok(!classes.includes('booting') && !classes.includes('restoring-history'), classes.join(' '));
  // A late failure would come with the start-up requests: all of them have ended.
  await page.waitForLoadState('networkidle');
  assert.deepEqual(problems, []);
});

test('every skeleton id exists once, the navigation starts empty and the Chinese texts are in place', async () => {
  const { page } = await wb.open();
  const missing = await page.evaluate((ids) => ids.filter((id) => document.querySelectorAll(`[id="${id}"]`).length !== 1), IDS);
  assert.deepEqual(missing, []);
  const raw = await (await fetch(`${wb.base}/`)).text();
  assert.match(raw, /<nav id="nav" class="nav" aria-label="编辑工具"><\/nav>/);
  assert.match(raw, /<html lang="zh-CN" class="restoring-history booting">/);
  // The device status script fills the badge once the page runs; the skeleton starts it checking.
  assert.match(raw, /<span id="systemComfyState" class="system-comfy-state" data-state="checking">正在检查<\/span>/);
  const texts = await page.evaluate(() => ({
    empty: document.getElementById('emptyDesc').textContent,
    output: document.getElementById('outputSizeValue').textContent,
    count: document.getElementById('count').textContent,
    photoSize: document.getElementById('photoSize').value,
    // The library keeps its primary kinds in the bar and moves the others into "更多类型".
    filters: [...document.querySelectorAll('#assetFilter [data-filter], #assetFilterMoreMenu [data-filter]')]
      .map((b) => `${b.dataset.filter}:${b.textContent}`),
    context: [...document.querySelectorAll('#imageContextMenu [data-context-send]')].map((b) => b.dataset.contextSend),
    models: [...document.querySelectorAll('#createModel option')].map((o) => `${o.value}:${o.dataset.description}`),
    feed: document.querySelector('meta[name="quorvel-update-feed"]').content,
  }));
  assert.equal(texts.empty, '在右侧输入画面描述', 'the canvas starts in create mode');
  assert.equal(texts.output, '768 × 1376 px');
  assert.equal(texts.count, '0 / 1000');
  assert.equal(texts.photoSize, '1080x1920');
  assert.deepEqual([...texts.filters].sort(), ['all:全部', 'create:文生图', 'character_board:角色设定板', 'edit:编辑', 'expand:扩图',
    'remove:移除', 'repaint:重绘', 'color:画面调色', 'background_removal:智能抠图',
    // The image tool pages add their own filters.
    'img2img:图生图', 'retouch:万物精修', 'restore:模糊重绘', 'upscale:细节放大', 'outfit:人物换装', 'head_swap:头部替换'].sort());
  assert.deepEqual(texts.context, ['img2img', 'character', 'reverse', 'edit', 'expand', 'remove', 'repaint', 'retouch',
    'restore', 'upscale', 'outfit', 'head_swap', 'color', 'background_removal']);
  assert.deepEqual(texts.models, ['z_image_turbo:写实出图快', 'moss_image:构图表现好', 'flux2_klein:画面细节好', 'qwen_image_2_1:中文理解好']);
  assert.match(texts.feed, /quorvel-patches\/latest\.json$/);
});

test('every icon reference resolves to a symbol and old sprite references were switched', async () => {
  const { page } = await wb.open();
  const result = await page.evaluate(() => {
    const uses = [...document.querySelectorAll('use')].filter((u) => !u.closest('symbol'));
    const refs = uses.map((u) => u.getAttribute('href'));
    return {
      count: refs.length,
      unresolved: refs.filter((r) => !r || !r.startsWith('#') || !document.getElementById(r.slice(1))),
      // The asset library's heart is the page's own drawing, not a MingCute icon.
      legacy: refs.filter((r) => !r.startsWith('#ming-') && r !== '#favorite-heart'),
      history: [...document.querySelectorAll('#historyOpen use')].map((u) => u.getAttribute('href')),
      quick: document.querySelector('.quick-compare use').getAttribute('href'),
    };
  });
  assert.ok(result.count > 20);
  assert.deepEqual(result.unresolved, []);
  assert.deepEqual(result.legacy, []);
  assert.deepEqual(result.history, ['#ming-photo-album', '#ming-photo-album-fill']);
  assert.equal(result.quick, '#ming-canvas-eye');
});

test('icons of navigation buttons built by earlier scripts get their line and filled forms', async () => {
  const { page, problems } = await wb.open({
    async before(p) {
      // A canvas script that adds navigation and send buttons the way the tools do.
      await p.route(/\/app\.js(\?|$)/, (route) => route.fulfill({ contentType: 'text/javascript', body: `
        for (const id of ['create', 'reverse', 'upscale', 'retouch', 'restore']) {
          const b = document.createElement('button');
          b.className = 'nav-item'; b.dataset.id = id;
          b.innerHTML = '<svg><use href="#spark"/></svg><span>x</span>';
          document.getElementById('nav').append(b);
        }
        const send = document.createElement('button'); send.dataset.assetSend = 'edit';
        document.querySelector('.asset-action-grid').append(send);
        window.addEventListener('load', () => document.documentElement.classList.remove('booting', 'restoring-history'));
      ` }));
    },
  });
  const icons = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#nav .nav-item')].map((b) => [
    b.dataset.id || b.dataset.page, [...b.querySelectorAll('use')].map((u) => u.getAttribute('href').replace('#ming-', ''))])));
  assert.deepEqual(icons, {
    home: ['home-4', 'home-4-fill'],
    create: ['sparkles-2', 'sparkles-2-fill'],
    reverse: ['search-ai-line', 'search-ai-fill'],
    upscale: ['zoom-in', 'zoom-in'],
    retouch: ['brush-2-ai', 'brush-2-ai'],
    restore: ['hd', 'hd-fill'],
    // The image tool pages' own buttons (made before the icon script runs).
    img2img: ['pic-2', 'pic-2-fill'],
    outfit: ['t-shirt', 't-shirt-fill'],
    head_swap: ['faceid', 'faceid-fill'],
    character: ['user-2', 'user-2-fill'],
    color: ['palette', 'palette-fill'],
    background_removal: ['pen', 'pen-fill'],
  });
  assert.equal(await page.evaluate(() => document.querySelector('[data-asset-send] use').getAttribute('href')), '#ming-image-edit');
  assert.equal(await page.evaluate(() => document.querySelector('[data-context-send="head_swap"] use').getAttribute('href')), '#ming-faceid');
  assert.deepEqual(problems, []);
});

test('before any script runs the page shows only the dark background', async () => {
  const page = await wb.browser.newPage();
  await page.route(/\.js(\?|$)/, (route) => route.abort());
  await page.goto(`${wb.base}/`);
  const state = await page.evaluate(() => ({
    background: getComputedStyle(document.body).backgroundColor,
    hidden: ['.sidebar', '.main', '#empty'].map((s) => getComputedStyle(document.querySelector(s)).visibility),
  }));
  assert.equal(state.background, 'rgb(12, 12, 15)');
  assert.deepEqual(state.hidden, ['hidden', 'hidden', 'hidden']);
  await page.close();
});

test('no frame is drawn while the page scripts still run: the first frame sees the parsed page', async () => {
  const { page, problems } = await wb.open({
    async before(p) {
      await p.addInitScript(() => {
        window.__frames = [];
        // The render-blocking marker is the last element after every script: a frame that
        // cannot find it was drawn while the scripts still ran.
        const look = () => {
          window.__frames.push(document.getElementById('quorvel-page-parsed') ? 'parsed' : document.readyState);
          if (window.__frames.length < 3) requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      });
    },
  });
  await page.waitForLoadState('load');
  await page.waitForFunction(() => window.__frames.length >= 3);
  assert.deepEqual(await page.evaluate(() => window.__frames), ['parsed', 'parsed', 'parsed']);
  assert.deepEqual(problems, []);
  await page.close();
});

test('a load writes nothing to the console: no warning, no error', async () => {
  const messages = [];
  const { page, problems } = await wb.open({
    async before(p) {
      p.on('console', (m) => { if (m.type() === 'warning' || m.type() === 'error') messages.push(`${m.type()}: ${m.text()}`); });
    },
  });
  await page.waitForLoadState('load');
  // The page's own start-up reads have settled.
  await page.waitForLoadState('networkidle');
  assert.deepEqual(messages, []);
  assert.deepEqual(problems, []);
  await page.close();
});

test('desktop and narrow layouts, with screenshots', async () => {
  const { page, problems } = await wb.open();
  await page.setViewportSize({ width: 1280, height: 800 });
  const desktop = await page.evaluate(() => {
    const r = (s) => document.querySelector(s).getBoundingClientRect();
    return { sidebar: r('.sidebar').width, settings: r('.settings').width, topbar: getComputedStyle(document.querySelector('.topbar')).display };
  });
  assert.equal(desktop.sidebar, 64);
  assert.equal(desktop.settings, 300);
  assert.equal(desktop.topbar, 'none');
  await wb.screenshot(page, 'skeleton-desktop');
  await page.setViewportSize({ width: 760, height: 900 });
  const narrow = await page.evaluate(() => {
    const r = (s) => document.querySelector(s).getBoundingClientRect();
    return {
      sidebar: [r('.sidebar').width, r('.sidebar').height],
      settingsBelowCanvas: r('.settings').top >= r('.canvas-panel').bottom - 1,
      history: getComputedStyle(document.documentElement).getPropertyValue('--canvas-history-height').trim(),
    };
  });
  assert.deepEqual(narrow.sidebar, [760, 58]);
  assert.ok(narrow.settingsBelowCanvas);
  assert.equal(narrow.history, '61px');
  await wb.screenshot(page, 'skeleton-narrow');
  assert.deepEqual(problems, []);
});
