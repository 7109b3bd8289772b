// Shared controls and page-wide behaviours of the workbench page, driven by pointer and keyboard.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import { pauseClock, startWorkbench } from './lib/workbench.mjs';

// The colour of one screen pixel (from a 1 x 1 PNG screenshot).
async function pixel(page, { x, y }) {
  const png = await page.screenshot({ clip: { x, y, width: 1, height: 1 }, animations: 'disabled' });
  const chunks = [];
  for (let offset = 8; offset < png.length;) {
    const length = png.readUInt32BE(offset);
    if (png.toString('latin1', offset + 4, offset + 8) === 'IDAT') chunks.push(png.subarray(offset + 8, offset + 8 + length));
    offset += 12 + length;
  }
  const row = zlib.inflateSync(Buffer.concat(chunks));
  return [row[1], row[2], row[3]];
}

let wb;
before(async () => { wb = await startWorkbench(); });
after(async () => { await wb?.close(); });

test('sliders keep their fill and accessible text; ratio cards drive their select', async () => {
  const { page, problems } = await wb.open();
  await page.click('#nav [data-id="edit"]'); // the strength slider belongs to the edit mode
  const slider = () => page.evaluate(() => {
    const input = document.getElementById('maskedStrength');
    return [input.value, input.getAttribute('aria-valuetext'), input.closest('.slider-track').style.getPropertyValue('--slider-fill-width')];
  });
  assert.deepEqual(await slider(), ['0.7', '0.70', 'calc(46.6667% + 0.4px)']);
  await page.focus('#maskedStrength');
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await slider(), ['0.71', '0.71', 'calc(47.3333% + 0.32px)']);
  assert.equal(await page.getAttribute('#brushSize', 'aria-valuetext'), '64 px');
  assert.equal(await page.getAttribute('#megapixels', 'aria-valuetext'), '1.0 MP');

  const cards = await page.evaluate(() => [...document.querySelectorAll('#ratios .ratio')].map((c) => `${c.dataset.ratio}${c.classList.contains('active') ? '*' : ''}`));
  assert.deepEqual(cards, ['1:1', '2:3', '3:2', '3:4', '4:3', '9:16*', '16:9', '21:9']);
  await page.evaluate(() => {
    const select = document.createElement('select');
    select.id = 'testRatio';
    select.innerHTML = '<option>原始比例</option><option selected>1:1</option><option>16:9</option><option>自定义宽高</option>';
    window.ratioEvents = [];
    select.addEventListener('change', () => window.ratioEvents.push(select.value));
    document.querySelector('.settings-content').append(select);
    window.syncTestRatio = UiControls.mountRatioCards(select);
    applySharedMenu(select);
  });
  assert.equal(await page.evaluate(() => document.getElementById('testRatioTrigger')), null, 'ratio selects never become shared menus');
  await page.click('.ratios [data-ratio="16:9"]:not(#ratios *)');
  assert.deepEqual(await page.evaluate(() => [window.ratioEvents, document.getElementById('testRatio').value,
    document.querySelector('.ratios [data-ratio="16:9"]:not(#ratios *)').getAttribute('aria-pressed')]), [['16:9'], '16:9', 'true']);
  const labels = await page.evaluate(() => [...document.querySelectorAll('#testRatio + .ratios .ratio-label')].map((l) => l.textContent));
  assert.deepEqual(labels, ['原图比例', '1:1', '16:9', '自定义']);
  assert.deepEqual(problems, []);
});

test('quick compare: a short press latches, a second click releases, a long press holds only while pressed', async () => {
  const { page } = await wb.open();
  await page.clock.install();
  // Time moves only by runFor, so a slow machine cannot turn a short press into a long one.
  // The clock belongs to the browser context the other tests share: it runs again at the end.
  await pauseClock(page);
  try {
    await quickCompareSteps(page);
  } finally {
    await page.clock.resume();
  }
});

async function quickCompareSteps(page) {
  await page.evaluate(() => {
    // The canvas shows its comparison control only with a comparable result.
    document.getElementById('compareMode').hidden = false;
    window.comparePhases = [];
    window.compare = UiControls.bindQuickCompare(document.getElementById('holdOriginal'), {
      onChange: (held, info) => window.comparePhases.push(`${info.phase}:${held}`),
    });
  });
  const box = await page.locator('#holdOriginal').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.clock.runFor(200);
  await page.mouse.up();
  assert.deepEqual(await page.evaluate(() => [window.comparePhases, compare.isHeld(), compare.isLatched()]), [['down:true', 'latch:true'], true, true]);
  await page.evaluate(() => document.getElementById('actionMenu').removeAttribute('hidden'));
  await page.evaluate(() => { document.getElementById('actionMenu').open = true; });
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => compare.isLatched()), true, 'Escape leaves the latch while a details is open');
  await page.evaluate(() => { document.getElementById('actionMenu').open = false; });
  // The comparison control sits in the canvas toolbar, which grew with the shown menu.
  const moved = await page.locator('#holdOriginal').boundingBox();
  await page.mouse.move(moved.x + moved.width / 2, moved.y + moved.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  await page.mouse.down();
  await page.clock.runFor(400);
  assert.equal(await page.evaluate(() => compare.isHeld()), true);
  await page.mouse.up();
  assert.deepEqual(await page.evaluate(() => [window.comparePhases.slice(2), compare.isHeld()]), [['off:false', 'down:true', 'release:false'], false]);
  await page.focus('#holdOriginal');
  await page.keyboard.down('Enter');
  await page.clock.runFor(100);
  await page.keyboard.up('Enter');
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => window.comparePhases.slice(5)), ['down:true', 'latch:true', 'escape:false']);
}

test('generate and stop pair, prompt counter and clear button', async () => {
  const { page } = await wb.open();
  const state = (options) => page.evaluate((o) => {
    const button = document.getElementById('generate');
    const stop = document.getElementById('stopGeneration');
    button.disabled = false;
    UiControls.setGenerationState(button, stop, o);
    return [button.querySelector('.generation-label').textContent, button.disabled, button.className.includes('is-generating'),
      stop.hidden, stop.disabled, stop.getAttribute('aria-label')];
  }, options);
  assert.deepEqual(await state({}), ['生成', false, false, true, true, '正在提交任务']);
  assert.deepEqual(await state({ busy: true, queueable: true, queueCount: 2, cancellable: true }), ['加入队列 (2)', false, false, false, false, '停止生成']);
  assert.deepEqual(await state({ busy: true, stopping: true, queueable: true }), ['生成中', true, true, false, true, '正在停止…']);
  assert.deepEqual(await state({ outcome: 'error' }), ['重试', false, false, true, true, '正在提交任务']);
  assert.deepEqual(await state({ outcome: 'waiting' }), ['检查任务', false, false, true, true, '正在提交任务']);

  const prompt = () => page.evaluate(() => [document.getElementById('count').textContent, document.querySelector('.prompt-clear-btn').hidden]);
  assert.deepEqual(await prompt(), ['0 / 1000', true]);
  await page.evaluate(() => { document.getElementById('prompt').value = '海边的灯塔'; });
  assert.deepEqual(await prompt(), ['5 / 1000', false]);
  await page.click('.prompt-clear-btn');
  assert.deepEqual(await prompt(), ['0 / 1000', true]);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'prompt');
  const bare = await page.evaluate(() => {
    const field = document.createElement('div');
    field.className = 'field';
    field.innerHTML = '<label>描述</label><textarea></textarea><span class="prompt-counter"></span>';
    document.body.append(field);
    UiControls.mountPromptClear(field.querySelector('textarea'));
    return [field.querySelector('.prompt-counter').textContent, field.firstElementChild.className];
  });
  assert.deepEqual(bare, ['0 / 1000', 'label-row']);
});

test('image files are checked by type, size and pixel count', async () => {
  const { page } = await wb.open();
  const results = await page.evaluate(async () => {
    const canvas = Object.assign(document.createElement('canvas'), { width: 40, height: 30 });
    const png = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    const check = (file, max) => UiControls.validateImageFile(file, max).then((r) => `${r.width}x${r.height}`, (e) => e.message);
    return [
      await check(new File([png], 'a.PNG', { type: 'image/png' })),
      await check(new File([png], 'photo.JPEG', { type: '' })),
      await check(new File([png], 'a.gif', { type: 'image/gif' })),
      await check(new File([new Uint8Array(18 * 1024 * 1024 + 1)], 'a.png', { type: 'image/png' })),
      await check(new File([new Uint8Array(10)], 'a.png', { type: 'image/png' })),
      await check(new File([png], 'a.png', { type: 'image/png' }), 1000),
    ];
  });
  assert.deepEqual(results, ['40x30', '40x30', '请选择 JPG、PNG 或 WEBP 图片', '请选择小于 18 MB 的图片',
    '这张图片无法读取，请重新保存图片后再试', '图片超过 0 万像素，请缩小后再上传']);
});

test('the floating tooltip follows pointer and keyboard focus, never mouse focus', async () => {
  const { page } = await wb.open();
  const tip = () => page.evaluate(() => {
    const t = document.getElementById('workspaceControlTip');
    return { visible: t.classList.contains('visible'), text: t.textContent, placement: t.dataset.placement };
  });
  await page.hover('#zoomIn');
  assert.deepEqual(await tip(), { visible: true, text: '放大（Ctrl + +）', placement: 'bottom' });
  assert.equal(await page.getAttribute('#zoomIn', 'aria-describedby'), 'workspaceControlTip');
  await page.evaluate(() => { document.getElementById('zoomIn').dataset.uiTip = '放大一点'; });
  await page.waitForFunction(() => document.getElementById('workspaceControlTip').textContent === '放大一点');
  await page.mouse.move(640, 400);
  assert.equal((await tip()).visible, false);
  assert.equal(await page.getAttribute('#zoomIn', 'aria-describedby'), null);
  // Two fixed buttons with tips, one near the top edge and one near the bottom edge.
  await page.evaluate(() => {
    for (const [id, tip, text, edge] of [['topTip', '顶部提示', '顶', { top: '10px' }], ['bottomTip', '底部提示', '底', { bottom: '2px' }]]) {
      const b = document.createElement('button');
      b.id = id;
      b.dataset.uiTip = tip;
      b.textContent = text;
      Object.assign(b.style, { position: 'fixed', ...edge, left: '300px' });
      document.body.append(b);
    }
  });
  await page.hover('#bottomTip');
  assert.deepEqual(await tip(), { visible: true, text: '底部提示', placement: 'top' });
  await page.click('#topTip');
  assert.equal((await tip()).visible, false, 'a mouse press and focus show no tip');
  await page.mouse.move(5, 600);
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Tab');
  assert.deepEqual(await tip(), { visible: true, text: '顶部提示', placement: 'bottom' });
  await page.keyboard.press('Escape');
  assert.equal((await tip()).visible, false);

  await page.evaluate(() => {
    const dialog = document.getElementById('promptDialog');
    dialog.showModal();
    document.getElementById('copyPrompt').dataset.uiTip = '复制到剪贴板';
  });
  await page.hover('#copyPrompt');
  // Where tip and dialog overlap, the screen shows the tip's colour, not the dialog's.
  const point = await page.evaluate(() => {
    const tipBox = document.getElementById('workspaceControlTip').getBoundingClientRect();
    const dialogBox = document.getElementById('promptDialog').getBoundingClientRect();
    return { x: Math.round(tipBox.left + tipBox.width / 2), y: Math.round((tipBox.top + Math.min(tipBox.bottom, dialogBox.bottom)) / 2) };
  });
  assert.deepEqual(await pixel(page, point), [42, 42, 48]);
});

test('a pressed control keeps its tip hidden until the pointer leaves it, even when its content is rebuilt', async () => {
  const { page, problems } = await wb.open();
  await page.click('#nav [data-id="edit"]'); // without an image the generate button explains why it waits
  const visible = () => page.evaluate(() => document.getElementById('workspaceControlTip').classList.contains('visible'));
  const box = await page.locator('#generate').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.waitForFunction(() => document.getElementById('workspaceControlTip').textContent === '请先导入图片');
  assert.equal(await visible(), true);
  await page.mouse.down();
  await page.mouse.up();
  assert.equal(await visible(), false);
  // A click re-renders the button (its label and state); the pointer now lies over new children.
  await page.evaluate(() => {
    const button = document.getElementById('generate');
    button.innerHTML = button.innerHTML;
    button.dataset.uiTip = '正在生成中，请稍候';
  });
  await page.mouse.move(box.x + box.width / 2 + 2, box.y + box.height / 2);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  assert.equal(await visible(), false, 'the tip stays away after the click');
  // Leaving and coming back shows it again.
  await page.mouse.move(5, 5);
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.waitForFunction(() => document.getElementById('workspaceControlTip').classList.contains('visible'));
  // A button that gains its tip only with the click (the busy generate button) keeps it away too.
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.id = 'busyLater';
    b.innerHTML = '<span>生成</span>';
    Object.assign(b.style, { position: 'fixed', left: '300px', top: '300px', width: '120px', height: '40px' });
    b.addEventListener('click', () => { b.dataset.uiTip = '当前有任务运行'; b.innerHTML = '<span>加入队列</span>'; });
    document.body.append(b);
  });
  await page.mouse.move(5, 5);
  await page.mouse.move(360, 320);
  await page.mouse.down();
  await page.mouse.up();
  await page.mouse.move(362, 320);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  assert.equal(await visible(), false, 'a tip the click gave stays away while the pointer rests there');
  await page.mouse.move(5, 5);
  await page.mouse.move(360, 320);
  await page.waitForFunction(() => document.getElementById('workspaceControlTip').textContent === '当前有任务运行'
    && document.getElementById('workspaceControlTip').classList.contains('visible'));
  assert.deepEqual(problems, []);
  await page.close();
});

test('"恢复默认参数" sits in the settings head and brings the mode\'s defaults back', async () => {
  const { page, problems } = await wb.open({
    async before(p) {
      await p.addInitScript(() => {
        if (!sessionStorage.getItem('__fresh')) { localStorage.clear(); sessionStorage.setItem('__fresh', '1'); }
      });
    },
  });
  const reset = page.locator('.settings-head .parameter-reset');
  assert.equal(await reset.count(), 1);
  assert.equal(await reset.getAttribute('aria-label'), '恢复默认参数');
  const values = () => page.evaluate(() => [document.getElementById('megapixels').value, document.getElementById('cfg').value,
    document.querySelector('#ratios .ratio.active')?.dataset.ratio, document.getElementById('seedRandom').checked]);
  const defaults = await values();
  await page.click('#ratios [data-ratio="16:9"]');
  await page.evaluate(() => {
    const mp = document.getElementById('megapixels');
    mp.value = String(Number(mp.max) || 2);
    mp.dispatchEvent(new Event('input', { bubbles: true }));
  });
  assert.notDeepEqual(await values(), defaults);
  await reset.click();
  await page.waitForFunction(() => (document.getElementById('toast').textContent || '').includes('已恢复默认参数'));
  assert.deepEqual(await values(), defaults);
  assert.deepEqual(problems, []);
  await page.close();
});

test('settings selects become floating menus with arrow keys and Escape', async () => {
  const { page } = await wb.open();
  await page.evaluate(() => {
    document.getElementById('textImageSettings').hidden = false;
    window.modelEvents = [];
    document.getElementById('createModel').addEventListener('change', (e) => window.modelEvents.push(e.target.value));
    document.querySelector('#textImageSettings details').open = true;
  });
  const trigger = page.locator('#createModelTrigger');
  assert.equal(await trigger.textContent(), 'Z-Image Turbo');
  assert.equal(await page.evaluate(() => document.querySelector('label[for="createModelTrigger"]')?.textContent), '生成模型');
  await trigger.focus();
  await page.keyboard.press('ArrowDown');
  const menu = await page.evaluate(() => {
    const m = document.getElementById('createModelOptions');
    return { hidden: m.hidden, focused: document.activeElement.dataset.value, expanded: document.getElementById('createModelTrigger').getAttribute('aria-expanded'),
      items: [...m.querySelectorAll('[role="menuitemradio"]')].map((b) => `${b.querySelector('.tool-select-option-name').textContent}/${b.querySelector('.tool-select-option-description').textContent}/${b.getAttribute('aria-checked')}`) };
  });
  assert.deepEqual(menu, { hidden: false, focused: 'z_image_turbo', expanded: 'true', items: ['Z-Image Turbo/写实出图快/true',
    'MOSS Image/构图表现好/false', 'FLUX.2 Klein 9B/画面细节好/false', 'Qwen Image 2.1 Turbo/中文理解好/false'] });
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.value), 'qwen_image_2_1', 'moves cyclically');
  await page.keyboard.press('Home');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => [window.modelEvents, document.getElementById('createModelOptions').hidden,
    document.activeElement.id, document.getElementById('createModelTrigger').textContent]), [['moss_image'], true, 'createModelTrigger', 'MOSS Image']);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('createModelOptions').hidden, document.activeElement.id]), [true, 'createModelTrigger']);

  // Near the bottom of the window the menu opens above its trigger.
  await page.evaluate(() => {
    const t = document.getElementById('createModelTrigger');
    Object.assign(t.style, { position: 'fixed', top: `${innerHeight - 50}px`, left: '400px', width: '240px' });
  });
  await trigger.evaluate((el) => el.click());
  const placed = await page.evaluate(() => [document.getElementById('createModelOptions').getBoundingClientRect().bottom,
    document.getElementById('createModelTrigger').getBoundingClientRect().top]);
  assert.ok(placed[0] <= placed[1], `menu bottom ${placed[0]} above trigger top ${placed[1]}`);
  await page.mouse.click(200, 200);
  assert.equal(await page.evaluate(() => document.getElementById('createModelOptions').hidden), true, 'a press outside closes');

  // A trigger scrolled out of its panel closes the menu instead of floating.
  await page.evaluate(() => {
    const t = document.getElementById('createModelTrigger');
    t.removeAttribute('style');
    const panel = document.querySelector('.settings-content');
    const filler = document.createElement('div');
    filler.style.height = '2000px';
    filler.style.flex = 'none'; // the panel is a flex column: keep the filler from shrinking
    panel.append(filler);
    t.scrollIntoView();
  });
  await trigger.evaluate((el) => el.click());
  assert.equal(await page.evaluate(() => document.getElementById('createModelOptions').hidden), false);
  await page.evaluate(() => { document.querySelector('.settings-content').scrollTop += 1500; });
  await page.waitForFunction(() => document.getElementById('createModelOptions').hidden);
  await page.evaluate(() => {
    const select = document.getElementById('createModel');
    select.options[2].hidden = true;
    select.disabled = true;
  });
  await page.waitForFunction(() => document.getElementById('createModelTrigger').disabled
    && document.querySelectorAll('#createModelOptions button').length === 3);
});

test('canvas pop-up menus: one open at a time, Escape returns to the summary, arrows move among items', async () => {
  const { page } = await wb.open();
  await page.evaluate(() => { document.getElementById('compareMode').hidden = false; });
  await page.click('#zoomMenu > summary');
  assert.equal(await page.evaluate(() => document.getElementById('zoomMenu').open), true);
  await page.click('#viewModeMenu > summary');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('zoomMenu').open, document.getElementById('viewModeMenu').open]), [false, true]);
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'showEdited');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'showReference');
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('viewModeMenu').open, document.activeElement.parentElement.id]), [false, 'viewModeMenu']);
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('viewModeMenu').open, document.activeElement.id]), [true, 'showReference']);
  await page.evaluate(() => document.dispatchEvent(new Event('quorvel:mode-change')));
  assert.equal(await page.evaluate(() => document.getElementById('viewModeMenu').open), false);
  await page.evaluate(() => UiControls.updateComparison(document.getElementById('compareMode'), 'compare', false));
  assert.deepEqual(await page.evaluate(() => [document.getElementById('viewModeLabel').textContent,
    document.getElementById('showCompare').getAttribute('aria-pressed')]), ['滑动对比', 'true']);
});

test('focus rings show after keyboard use only', async () => {
  const { page } = await wb.open();
  const ring = () => page.evaluate(() => document.documentElement.classList.contains('tab-key-focus'));
  await page.evaluate(() => setMode(modes.find((m) => m.id === 'edit'))); // the strength slider shows in edit
  assert.equal(await ring(), false);
  await page.keyboard.press('Tab');
  assert.equal(await ring(), true);
  await page.mouse.click(500, 300);
  assert.equal(await ring(), false);
  await page.click('#prompt');
  await page.keyboard.press('ArrowDown');
  assert.equal(await ring(), false, 'arrows inside a text field are typing, not navigation');
  await page.focus('#maskedStrength');
  await page.keyboard.press('ArrowDown');
  assert.equal(await ring(), true);
  const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  await page.mouse.click(500, 300);
  await page.click('#upload');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('upload')).outlineStyle), 'none');
  assert.ok(outline);
});

test('the accent colour persists across a reload and is applied before the style sheets', async () => {
  const { page } = await wb.open();
  // Create mode, where the generate button is enabled without an image, is kept for the reload.
  await page.evaluate(() => { setMode(modes[0]); saveSettings(); });
  await page.evaluate(() => ZentiroAppearance.set({ color: 'pink' }));
  await page.reload();
  await page.waitForFunction(() => !document.documentElement.classList.contains('booting'));
  const accent = await page.evaluate(() => [document.documentElement.style.getPropertyValue('--accent'),
    getComputedStyle(document.querySelector('.generation-button')).backgroundColor, ZentiroAppearance.get().color]);
  assert.deepEqual(accent, ['#ff91bb', 'rgb(255, 145, 187)', 'pink']);
  await page.evaluate(() => ZentiroAppearance.set({ color: 'green' }));
});

test('undo and redo keys reach the last active provider, not text fields or the start page', async () => {
  const { page } = await wb.open();
  await page.evaluate(() => {
    window.undoLog = [];
    const provider = (name, active) => ({ active: () => active(), canUndo: () => true, canRedo: () => name !== 'b',
      undo: () => undoLog.push(`${name}:undo`), redo: () => undoLog.push(`${name}:redo`) });
    window.bActive = true;
    workspaceHistoryProviders.push(provider('a', () => true), provider('b', () => window.bActive));
  });
  await page.mouse.click(500, 300);
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+y');
  await page.evaluate(() => { window.bActive = false; });
  await page.keyboard.press('Control+Shift+z');
  await page.focus('#prompt');
  await page.keyboard.press('Control+z');
  await page.evaluate(() => { document.activeElement.blur(); document.querySelector('.main').classList.add('home-active'); });
  await page.keyboard.press('Control+z');
  assert.deepEqual(await page.evaluate(() => window.undoLog), ['b:undo', 'a:redo']);
});

test('settings groups regroup the panels and hide a group whose fields are all hidden', async () => {
  const { page } = await wb.open();
  const groups = await page.evaluate(() => [...document.querySelectorAll('#textImageSettings > .create-settings-group')].map((g) =>
    `${g.querySelector('summary span').textContent}${g.open ? '+' : ''}:${[...g.querySelector('.create-settings-group-content').children].map((c) => c.id).join(',')}`));
  // The layout field comes before the detail-upscale field, in the open group: a collapsed group would hide it.
  assert.deepEqual(groups, ['生成模型+:createModelField', '画面设置+:ratioField,megapixelsField,batchField,mossLayoutField',
    '画面处理:photographyStyleField,zEnhanceField,fluxEnhanceField,mossEnhanceField,upscaleField,upscaleScaleRow,transparentField', '种子设置:seedField']);
  await page.evaluate(() => {
    const model = document.getElementById('createModel');
    model.value = 'moss_image';
    model.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await page.waitForFunction(() => document.getElementById('mossLayoutField').getClientRects().length > 0);
  assert.equal(await page.locator('#mossLayoutField').isVisible(), true, 'the layout field shows for MOSS without opening a group');
  assert.equal(await page.evaluate(() => document.querySelector('.create-picture-processing') !== null), true);
  const hidden = await page.evaluate(() => {
    // Every field the canvas may show (an earlier test may have left another model stored); "input" re-checks the groups
    // without the canvas's own model sync (which listens to "change").
    for (const id of ['photographyStyleField', 'zEnhanceField', 'fluxEnhanceField', 'mossEnhanceField', 'upscaleField', 'mossLayoutField', 'transparentField']) document.getElementById(id).hidden = true;
    document.getElementById('createModel').dispatchEvent(new Event('input'));
    return document.querySelector('.create-picture-processing').hidden;
  });
  assert.equal(hidden, true);
  const advanced = await page.evaluate(() => ['expandAdvanced', 'editQualityAdvanced', 'editRepaintAdvanced'].map((id) => {
    const d = document.getElementById(id);
    return `${d.classList.contains('shared-advanced-group')}:${d.querySelector('summary').textContent}:${d.querySelector('.advanced-fields').classList.contains('create-settings-group-content')}`;
  }));
  assert.deepEqual(advanced, Array(3).fill('true:高级设置:true'));
  assert.equal(await page.evaluate(() => document.querySelector('#removeSettings > .create-settings-group summary').textContent), '涂抹设置');
});

test('the queue bar lists queued runs and the next run starts when the job finishes', async () => {
  const { page } = await wb.open();
  const bar = () => page.evaluate(() => {
    const b = document.querySelector('.gen-queue-bar');
    return b.hidden ? null : [b.querySelector('.gen-queue-head span').textContent, ...[...b.querySelectorAll('.gen-queue-chip span')].map((s) => s.textContent)];
  });
  await page.evaluate(() => {
    window.jobs = [{ id: 'running' }];
    window.GenerationRecovery = { list: () => window.jobs };
    window.started = [];
    QuorvelQueue.mountBar(document.querySelector('.settings-footer'), 'create');
    QuorvelQueue.enqueue({ kind: 'create', label: '文生图', summary: '海边', run: async () => started.push('create') });
    QuorvelQueue.enqueue({ kind: 'outfit', label: '人物换装', run: async () => started.push('outfit') });
  });
  assert.deepEqual(await bar(), ['队列共 2 项（本页 1 项）', '1. 文生图 · 海边']);
  await page.evaluate(() => {
    window.jobs = [];
    document.dispatchEvent(new CustomEvent('quorvel:task-change', { detail: { kind: 'create', event: 'finish', job: null } }));
  });
  await page.waitForFunction(() => window.started.length === 2);
  assert.deepEqual(await page.evaluate(() => window.started), ['create', 'outfit']);
  assert.equal(await bar(), null);
});

test('scrolling panels show the bottom cue only with more than 6 px left below', async () => {
  const { page } = await wb.open();
  const cue = (extra) => page.evaluate(async (px) => {
    const panel = document.querySelector('.settings-content');
    panel.style.flex = 'none';
    panel.style.padding = '0';
    panel.style.height = '200px';
    panel.replaceChildren(Object.assign(document.createElement('div'), { style: `height:${200 + px}px;flex:none` }));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return panel.classList.contains('has-scroll-bottom');
  }, extra);
  assert.equal(await cue(10), true);
  assert.equal(await cue(5), false);
});

test('pasted HTML gives its one image address; other image types become tagged PNG files', async () => {
  const { page } = await wb.open();
  const found = await page.evaluate(() => {
    const paste = (values) => {
      const data = new DataTransfer();
      for (const [type, value] of Object.entries(values)) data.setData(type, value);
      const record = UiControls.clipboardImage({ clipboardData: data, target: document.body });
      return record && record.url;
    };
    return [
      paste({ 'text/html': '<p><img src="https://example.test/one.png"></p>' }),
      paste({ 'text/html': '<img src="https://example.test/a.png"><img src="https://example.test/b.png">', 'text/uri-list': 'https://example.test/list.webp' }),
      paste({ 'text/html': '<img src="https://example.test/a.png"><img src="https://example.test/b.png">', 'text/plain': 'https://example.test/text.gif' }),
      paste({ 'text/html': '<img src="data:image/png;base64,AAAA">' }),
    ];
  });
  assert.deepEqual(found, ['https://example.test/one.png', 'https://example.test/list.webp', 'https://example.test/text.gif', null]);
  const converted = await page.evaluate(async () => {
    const gif = Uint8Array.from(atob('R0lGODlhAgABAIAAAP8AAAAA/ywAAAAAAgABAAACAkQBADs='), (c) => c.charCodeAt(0));
    const file = await UiControls.resolveClipboardImage(new File([gif], 'x.gif', { type: 'image/gif' }));
    const bytes = new Uint8Array(await file.arrayBuffer());
    return [file.name, file.type, String.fromCharCode(...bytes.subarray(37, 41))];
  });
  assert.deepEqual(converted, ['粘贴图片.png', 'image/png', 'iCCP']);
});

test('the mask provider reads the canvas state by name and drives its mask undo', async () => {
  const { page } = await wb.open({
    async before(p) {
      // A canvas script with just the state and mask functions the provider reads.
      await p.route(/\/app\.js(\?|$)/, (route) => route.fulfill({ contentType: 'text/javascript', body: `
        let active = { id: 'remove' };
        let removeEditing = true;
        let sourceFile = { name: 'a.png' };
        let running = false;
        let maskActions = [{ mode: 'paint' }, { mode: 'paint' }];
        let maskIndex = 2;
        const maskLog = [];
        function maskUndo() { maskIndex -= 1; maskLog.push('undo'); }
        function maskRedo() { maskIndex += 1; maskLog.push('redo'); }
        window.canvasState = { get log() { return maskLog; }, setRunning(v) { running = v; }, setMode(id) { active = { id }; } };
        window.addEventListener('load', () => document.documentElement.classList.remove('booting', 'restoring-history'));
      ` }));
    },
  });
  await page.mouse.click(500, 300);
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+Shift+z');
  await page.evaluate(() => canvasState.setRunning(true));
  await page.keyboard.press('Control+z');
  await page.evaluate(() => { canvasState.setRunning(false); canvasState.setMode('edit'); });
  await page.keyboard.press('Control+z');
  assert.deepEqual(await page.evaluate(() => canvasState.log), ['undo', 'undo', 'redo']);
});
