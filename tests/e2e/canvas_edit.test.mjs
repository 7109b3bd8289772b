// The editing modes of the main canvas and its view in Chromium against the real backend and
// the stand-in engine: the four editing requests as the backend received them (the engine's
// graphs carry their texts), continue and adjust, mask history, image limits, mode round
// trips, paste, the context menu, comparison, sending, the expansion guide and real wheel
// zoom. Screenshots go to build/test-output/screenshots.
import assert from 'node:assert/strict';
import { rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, before, test } from 'node:test';
import { copyPicture, copyText } from './lib/clipboard.mjs';
import { eventually, httpCall } from './lib/engine_backend.mjs';
import { gradientPng } from './lib/png_fixture.mjs';
import { LIMITS, waitFor } from './lib/wait.mjs';
import { startWorkbench } from './lib/workbench.mjs';

let wb;
before(async () => {
  wb = await startWorkbench();
  await wb.backend.startEngine();
});
after(async () => { await wb?.close(); });

const EDIT_ROUTES = ['/api/expand', '/api/remove', '/api/edit', '/api/repaint'];

// A flat grey PNG of any size, made fast enough for 25 MP.
function bigPng(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), 8 + data.length);
    return out;
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const stride = width * 3 + 1;
  const raw = Buffer.alloc(stride * height, 90);
  for (let y = 0; y < height; y += 1) raw[y * stride] = 0;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw, { level: 1 })), chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Opens the page with empty storage and a log of the editing POSTs (their JSON bodies).
async function open() {
  const posts = [];
  const opened = await wb.open({
    async before(page) {
      await page.addInitScript(() => {
        if (!sessionStorage.getItem('__fresh')) {
          localStorage.clear();
          sessionStorage.setItem('__fresh', '1');
        }
      });
      page.on('request', (request) => {
        const path = new URL(request.url()).pathname;
        if (request.method() === 'POST' && EDIT_ROUTES.includes(path)) posts.push({ path, body: JSON.parse(request.postData() || '{}') });
        if (request.method() !== 'GET') posts.push({ path, method: request.method(), raw: request.postData() || '' });
      });
    },
  });
  // Object addresses of opened images are the page's own.
  const problems = {
    get list() { return opened.problems.filter((p) => !p.startsWith('outside request: blob:')); },
  };
  return { ...opened, problems: problems.list, problemsLive: problems, posts };
}

async function chooseMode(page, id) {
  await page.click(`#nav .nav-item[data-id="${id}"]`);
  await page.waitForFunction((mode) => active.id === mode, id);
}

// Opens `buffer` as the source of the active mode through the file input.
async function openSource(page, buffer, name = 'source.png') {
  await page.setInputFiles('#file', { name, mimeType: 'image/png', buffer });
  await page.waitForFunction((n) => sourceFile && sourceFile.name === n, name);
  await page.waitForFunction(() => {
    const guide = document.getElementById('expandGuide');
    if (active.id === 'expand') return !guide.hidden && guide.getBoundingClientRect().width > 0;
    const p = document.getElementById('preview');
    return !p.hidden && p.complete && p.naturalWidth > 0 && !p.classList.contains('preview-loading');
  });
  // The import feedback animation has ended.
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
}

async function toastText(page, text) {
  await page.waitForFunction((t) => (document.getElementById('toast').textContent || '').includes(t), text);
}

// Paints one stroke across the mask overlay, from and to fractions of its box.
async function paint(page, [x0, y0], [x1, y1]) {
  const box = await page.locator('#maskOverlay').boundingBox();
  await page.mouse.move(box.x + box.width * x0, box.y + box.height * y0);
  await page.mouse.down();
  for (let i = 1; i <= 6; i += 1) {
    await page.mouse.move(box.x + box.width * (x0 + ((x1 - x0) * i) / 6), box.y + box.height * (y0 + ((y1 - y0) * i) / 6));
  }
  await page.mouse.up();
}

test('mask history: undo then redo gives the same mask, a clear can be undone, an empty mask is refused', async () => {
  const { page, problemsLive, posts } = await open();
  await chooseMode(page, 'remove');
  await openSource(page, gradientPng({ width: 400, height: 300 }));
  await page.locator('#maskOverlay').waitFor({ state: 'visible' });
  // The mask lies exactly on the picture.
  const [overlay, picture] = [await page.locator('#maskOverlay').boundingBox(), await page.locator('#preview').boundingBox()];
  for (const key of ["x", "y", "width", "height"]) assert.ok(Math.abs(overlay[key] - picture[key]) < 0.5, `mask ${key} ${overlay[key]} vs ${picture[key]}`);
  await paint(page, [0.2, 0.2], [0.6, 0.3]);
  await paint(page, [0.3, 0.7], [0.8, 0.5]);
  const full = await page.evaluate(() => exportMask('remove'));
  assert.equal(await page.evaluate(() => [maskActions.length, maskIndex].join()), '2,2');
  await page.locator('#drop').hover();
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+z');
  assert.equal(await page.evaluate(() => maskIndex), 0);
  await assert.rejects(page.evaluate(() => exportMask('remove')), /请先涂抹要移除的区域/);
  await page.keyboard.press('Control+Shift+z');
  await page.keyboard.press('Control+Shift+z');
  assert.equal(await page.evaluate(() => exportMask('remove')), full, 'the mask after redo is the same');
  // Clearing empties the mask; undoing the clear brings it back.
  await page.click('#clearMask');
  assert.equal(await page.evaluate(() => maskDirty), false);
  await page.keyboard.press('Control+z');
  assert.equal(await page.evaluate(() => exportMask('remove')), full);
  await page.keyboard.press('Control+Shift+z');
  const before = posts.length;
  await page.click('#generate', { force: true });
  await toastText(page, '请先涂抹要移除的区域');
  assert.equal(posts.filter((p) => p.path === '/api/remove').length, 0, 'an empty mask sends nothing');
  assert.equal(posts.length, before);
  assert.deepEqual(problemsLive.list, []);
  await page.close();
});

test('25 MP is refused in edit and accepted in expand, with the default padding', async () => {
  const { page, problemsLive } = await open();
  const huge = bigPng(5000, 5000);
  await chooseMode(page, 'edit');
  await page.setInputFiles('#file', { name: 'huge.png', mimeType: 'image/png', buffer: huge });
  await toastText(page, '图片超过 2000 万像素');
  assert.equal(await page.evaluate(() => sourceFile), null);
  await chooseMode(page, 'expand');
  await openSource(page, huge, 'huge.png');
  // 5000 × 5000 with 15 % each side would pass 39.5 MP: capped.
  assert.deepEqual(await page.evaluate(() => captureExpansionRanges()), { Top: '12', Bottom: '12', Left: '12', Right: '12' });
  assert.equal(await page.textContent('#expandDimensions'), '约 5120 × 5120 px');
  assert.deepEqual(problemsLive.list, []);
  await page.close();
});

test('a mode round trip keeps the source, the strokes and the undo position', async () => {
  const { page, problemsLive } = await open();
  await chooseMode(page, 'repaint');
  await openSource(page, gradientPng({ width: 360, height: 240 }), 'round.png');
  await paint(page, [0.1, 0.1], [0.5, 0.5]);
  await paint(page, [0.6, 0.2], [0.9, 0.8]);
  await page.locator('#drop').hover();
  await page.keyboard.press('Control+z');
  const mask = await page.evaluate(() => [maskActions.length, maskIndex].join());
  assert.equal(mask, '2,1');
  await chooseMode(page, 'edit');
  assert.equal(await page.evaluate(() => sourceFile), null, 'edit has its own (empty) source');
  await chooseMode(page, 'repaint');
  assert.equal(await page.evaluate(() => sourceFile && sourceFile.name), 'round.png');
  assert.equal(await page.evaluate(() => [maskActions.length, maskIndex].join()), mask);
  assert.equal(await page.textContent('#fileName'), 'round.png');
  await page.waitForFunction(() => maskSourceUrl === url);
  assert.equal(await page.evaluate(() => hasUnsavedWork()), true);
  assert.deepEqual(problemsLive.list, []);
  await page.close();
});

test('a pasted GIF is refused; a pasted PNG opens', async () => {
  const { page, problemsLive } = await open();
  await chooseMode(page, 'edit');
  const paste = (type, name) => page.evaluate(async ([t, n]) => {
    const canvas = document.createElement('canvas');
    canvas.width = 40;
    canvas.height = 30;
    canvas.getContext('2d').fillRect(0, 0, 40, 30);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    const data = new DataTransfer();
    data.items.add(new File([blob], n, { type: t }));
    document.body.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, [type, name]);
  await paste('image/gif', 'a.gif');
  await toastText(page, '请粘贴 JPG、PNG 或 WEBP 图片');
  assert.equal(await page.evaluate(() => sourceFile), null);
  await paste('image/png', 'b.png');
  await page.waitForFunction(() => sourceFile && sourceFile.name === 'b.png');
  assert.deepEqual(problemsLive.list, []);
  await page.close();
});

// The caret in the prompt box: a copied picture alone is the new source and leaves the text as it
// was; a copy that carries text (or only text) is the box's own paste.
test('Ctrl+V with the caret in the prompt box: a picture opens, text stays text', async () => {
  const { page, problemsLive } = await open();
  await chooseMode(page, 'edit');
  await page.click('#prompt');
  await page.keyboard.type('换成晚霞');
  const promptIs = (text) => waitFor(`the prompt box to read "${text}"`, async () => await page.inputValue('#prompt') === text);
  await copyText(page, '，远处有山');
  await page.keyboard.press('Control+V');
  await promptIs('换成晚霞，远处有山');
  await copyPicture(page, { width: 64, height: 48, text: '表格' });
  await page.keyboard.press('Control+V');
  await promptIs('换成晚霞，远处有山表格');
  assert.equal(await page.evaluate(() => sourceFile), null, 'a copy that carries text is not a picture');
  await copyPicture(page, { width: 64, height: 48 });
  await page.keyboard.press('Control+V');
  await waitFor('the picture pasted in the prompt box to open as the source', () => page.evaluate(() => sourceFile !== null));
  assert.equal(await page.inputValue('#prompt'), '换成晚霞，远处有山表格', 'the text is untouched');
  assert.deepEqual(problemsLive.list, []);
  await page.close();
});

test('real wheel zoom around the pointer and Ctrl+0 back to fit', async () => {
  const { page, problemsLive } = await open();
  await chooseMode(page, 'edit');
  await openSource(page, gradientPng({ width: 800, height: 500 }));
  const box = await page.locator('#preview').boundingBox();
  await page.mouse.move(box.x + box.width * 0.75, box.y + box.height * 0.5);
  await page.mouse.wheel(0, -5000);
  await page.waitForFunction(() => canvasZoom > 1);
  const zoom = await page.evaluate(() => canvasZoom);
  assert.ok(Math.abs(zoom - Math.exp(240 * 0.0015)) < 1e-6, `one wheel step is clamped to ±240 (zoom ${zoom})`);
  const after = await page.locator('#preview').boundingBox();
  assert.ok(after.width > box.width * 1.3);
  assert.ok(await page.evaluate(() => panX < 0), 'the pan moved to keep the point under the pointer');
  assert.notEqual(await page.textContent('#zoomMenu > summary'), '适应画布');
  await page.keyboard.press('Control+0');
  await page.waitForFunction(() => canvasZoom === 1 && panX === 0 && panY === 0);
  const fitted = await page.locator('#preview').boundingBox();
  assert.ok(Math.abs(fitted.width - box.width) < 1);
  assert.equal(await page.textContent('#zoomMenu > summary'), '适应画布');
  // The space bar arms the hand tool; a drag pans.
  await page.keyboard.down('Space');
  await page.waitForFunction(() => spaceHeld);
  await page.mouse.move(box.x + 100, box.y + 100);
  await page.mouse.down();
  await page.mouse.move(box.x + 160, box.y + 130, { steps: 4 });
  await page.mouse.up();
  await page.keyboard.up('Space');
  await page.waitForFunction(() => Math.round(panX) === 60 && Math.round(panY) === 30);
  await wb.screenshot(page, 'canvas-edit-zoom');
  assert.deepEqual(problemsLive.list, []);
  await page.close();
});

// Writes an edit result into the engine's output folder so the history lists it.
async function writeOutput(name, png) {
  await writeFile(path.join(wb.backend.engineDir, 'output', name), png);
}

// Shows the first edit result of the strip on the canvas.
async function showFirstEditResult(page) {
  await page.waitForSelector('#resultThumbs .result-thumb');
  await page.click('#resultThumbs .result-thumb');
  await page.waitForFunction(() => {
    const p = document.getElementById('preview');
    return removeResult && !removeEditing && p.complete && p.naturalWidth > 0 && !p.classList.contains('preview-loading');
  });
}

test('context menu: the flip near the right edge, favourite once, delete', async () => {
  await writeOutput('Quorvel_edit_00071_.png', gradientPng({ width: 640, height: 400, rgb: [200, 90, 40] }));
  const { page, problemsLive, posts } = await open();
  await chooseMode(page, 'edit');
  await showFirstEditResult(page);
  const box = await page.locator('#preview').boundingBox();
  await page.mouse.click(box.x + 20, box.y + 20, { button: 'right' });
  const menu = page.locator('#imageContextMenu');
  await menu.waitFor({ state: 'visible' });
  assert.equal(await menu.evaluate((m) => m.classList.contains('submenu-left')), false);
  assert.equal(await page.locator('[data-context-action="delete"]').isVisible(), true, 'a history image can be deleted');
  await page.hover('.context-submenu-trigger');
  await wb.screenshot(page, 'canvas-edit-context-menu');
  await page.keyboard.press('Escape');
  await menu.waitFor({ state: 'hidden' });
  // Close to the window's right edge the send submenu opens to the left (the picture zoomed
  // in fills the canvas up to the settings panel).
  await page.keyboard.press('Control+=');
  await page.keyboard.press('Control+=');
  await page.keyboard.press('Control+=');
  const drop = await page.locator('#drop').boundingBox();
  await page.mouse.click(drop.x + drop.width - 6, box.y + 20, { button: 'right' });
  await menu.waitFor({ state: 'visible' });
  assert.equal(await menu.evaluate((m) => m.classList.contains('submenu-left')), true);
  const place = await menu.boundingBox();
  assert.ok(place.x + place.width <= 1280 - 12 + 0.5, 'the menu stays 12 px inside the window');
  // Favourite: the first time posts the annotation, the second time sends nothing.
  await page.click('[data-context-favorite]');
  await toastText(page, '已添加到我的收藏');
  const annotations = () => posts.filter((p) => p.path === '/api/history/annotations');
  assert.equal(annotations().length, 1);
  assert.deepEqual(JSON.parse(annotations()[0].raw), { filename: 'Quorvel_edit_00071_.png', favorite: true });
  await page.mouse.click(box.x + 20, box.y + 20, { button: 'right' });
  await page.click('[data-context-favorite]');
  await toastText(page, '图片已在我的收藏中');
  assert.equal(annotations().length, 1, 'an image already in the favourites sends nothing');
  // Delete through the dialog: the file goes to the trash and leaves the strip.
  await page.mouse.click(box.x + 20, box.y + 20, { button: 'right' });
  await page.click('[data-context-action="delete"]');
  await page.locator('#deleteImageDialog').waitFor({ state: 'visible' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cancelDeleteImage');
  await page.click('#confirmDeleteImage');
  await toastText(page, '图片已删除');
  const deletes = posts.filter((p) => p.path === '/api/history' && p.method === 'DELETE');
  assert.equal(deletes.length, 1);
  assert.equal(JSON.parse(deletes[0].raw).filename, 'Quorvel_edit_00071_.png');
  await page.waitForFunction(() => !results.some((r) => r.filename === 'Quorvel_edit_00071_.png'));
  assert.equal(await page.locator('#resultThumbs .result-thumb[data-filename="Quorvel_edit_00071_.png"]').count(), 0);
  const listed = await wb.backend.get('/api/history?kind=edit');
  assert.equal(listed.json.items.some((i) => i.filename === 'Quorvel_edit_00071_.png'), false);
  assert.deepEqual(problemsLive.list, []);
  await page.close();
});

test('context menu: a WEBP is copied to the clipboard as PNG', async () => {
  const { page, problemsLive } = await open();
  await wb.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: wb.base });
  await page.evaluate(async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 30;
    canvas.height = 20;
    const context = canvas.getContext('2d');
    context.fillStyle = '#3a7';
    context.fillRect(0, 0, 30, 20);
    const webp = await new Promise((resolve) => canvas.toBlob(resolve, 'image/webp'));
    const address = URL.createObjectURL(webp);
    openImageContextMenu(new MouseEvent('contextmenu', { clientX: 200, clientY: 200 }), { url: address, filename: 'pic.webp' });
    document.querySelector('[data-context-action="copy"]').click();
  });
  await page.waitForFunction(() => /图片已复制|失败/.test(document.getElementById('toast').textContent));
  const copied = await page.evaluate(async () => {
    const items = await navigator.clipboard.read();
    const blob = await items[0].getType('image/png');
    const head = [...new Uint8Array(await blob.slice(0, 8).arrayBuffer())];
    const bitmap = await createImageBitmap(blob);
    return { toast: document.getElementById('toast').textContent, types: items[0].types, head, size: [bitmap.width, bitmap.height] };
  });
  assert.equal(copied.toast, '图片已复制');
  assert.deepEqual(copied.types, ['image/png']);
  assert.deepEqual(copied.head, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.deepEqual(copied.size, [30, 20]);
  assert.deepEqual(problemsLive.list, []);
  await page.close();
});

// The graph the stand-in engine received for a job.
async function receivedGraph(jobId) {
  const reply = await httpCall(wb.backend.enginePort, 'GET', `/history/${jobId}`, { origin: false });
  const entry = reply.json && reply.json[jobId];
  return entry ? JSON.stringify(entry.prompt) : '';
}

// Runs the active mode's generate and waits for its finished result on the canvas.
async function runAndWait(page, posts, route, toast) {
  const before = posts.filter((p) => p.path === route && p.body).length;
  await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
  await page.click('#generate');
  await toastText(page, toast);
  const sent = posts.filter((p) => p.path === route && p.body);
  assert.equal(sent.length, before + 1, `one ${route} request`);
  return sent[sent.length - 1].body;
}

const isPngDataUrl = (value) => typeof value === 'string' && value.startsWith('data:image/png;base64,');

test('each editing mode sends its request body and shows its result', async () => {
  const { page, problemsLive, posts } = await open();
  const source = gradientPng({ width: 400, height: 300 });
  const replies = [];
  page.on('response', async (response) => {
    if (EDIT_ROUTES.includes(new URL(response.url()).pathname)) replies.push(await response.json().catch(() => ({})));
  });

  await chooseMode(page, 'edit');
  await openSource(page, source, 'edit-source.png');
  await page.fill('#prompt', '把<b>天空</b>换成晚霞');
  await wb.screenshot(page, 'canvas-edit-mode-edit');
  const edit = await runAndWait(page, posts, '/api/edit', '生成完成');
  assert.deepEqual(Object.keys(edit).sort(), ['feather', 'image', 'max_edge', 'negative', 'prompt', 'quality', 'strength', 'upscale', 'upscale_scale'].sort());
  assert.equal(edit.prompt, '把<b>天空</b>换成晚霞');
  assert.equal(edit.negative, '');
  assert.equal(edit.strength, 0.7);
  assert.equal(edit.quality, 1);
  assert.equal(edit.upscale, false);
  assert.equal(edit.upscale_scale, 4);
  assert.ok(isPngDataUrl(edit.image));
  await page.waitForFunction(() => removeResult && !removeEditing && removeResult.kind === 'edit' && removeResult.source_url);
  assert.equal(await page.textContent('#editRemove'), '继续编辑');

  await chooseMode(page, 'expand');
  await openSource(page, source, 'expand-source.png');
  await page.fill('#prompt', '延伸草地');
  await wb.screenshot(page, 'canvas-edit-mode-expand');
  const expand = await runAndWait(page, posts, '/api/expand', '扩图完成');
  assert.deepEqual({ ...expand, image: isPngDataUrl(expand.image) },
    { top: 15, bottom: 15, left: 11, right: 11, prompt: '延伸草地', max_edge: 1536, strength: 0.7, feather: 6, image: true });
  await page.waitForFunction(() => showExpansionResult && expansionResult && expansionResult.expansion && expansionResult.expansion.left === 11);
  assert.equal(await page.locator('#continueExpansion').isVisible(), true);

  await chooseMode(page, 'remove');
  await openSource(page, source, 'remove-source.png');
  await paint(page, [0.2, 0.3], [0.7, 0.6]);
  await wb.screenshot(page, 'canvas-edit-mode-remove');
  const remove = await runAndWait(page, posts, '/api/remove', '移除完成');
  assert.deepEqual(Object.keys(remove).sort(), ['image', 'mask']);
  assert.ok(isPngDataUrl(remove.image) && isPngDataUrl(remove.mask));
  await page.waitForFunction(() => removeResult && !removeEditing && removeResult.kind === 'remove');

  await chooseMode(page, 'repaint');
  await openSource(page, source, 'repaint-source.png');
  await paint(page, [0.4, 0.4], [0.6, 0.5]);
  await page.fill('#prompt', '白色郁金香');
  await wb.screenshot(page, 'canvas-edit-mode-repaint');
  const repaint = await runAndWait(page, posts, '/api/repaint', '重绘完成，可查看原图对比或继续重绘');
  assert.equal(repaint.prompt, '白色郁金香');
  assert.equal(repaint.max_edge, 1536);
  assert.equal(repaint.feather, 8);
  assert.equal(repaint.strength, 0.7);
  assert.ok(isPngDataUrl(repaint.mask));

  // The masks are white strokes on opaque black at the source's size.
  const mask = await page.evaluate(async (address) => {
    const bitmap = await createImageBitmap(await (await fetch(address)).blob());
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext('2d');
    context.drawImage(bitmap, 0, 0);
    const data = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
    let white = 0;
    let opaque = true;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 3] !== 255) opaque = false;
      if (data[i] > 200) white += 1;
    }
    return { size: [bitmap.width, bitmap.height], white, opaque };
  }, remove.mask);
  assert.deepEqual(mask.size, [400, 300]);
  assert.ok(mask.opaque);
  assert.ok(mask.white > 1000, `the stroke is in the mask (${mask.white} px)`);

  // What the engine was given carries the texts the page sent.
  const graphs = await Promise.all(replies.map((r) => receivedGraph(r.prompt_id)));
  assert.ok(graphs.some((g) => g.includes('把<b>天空</b>换成晚霞')), 'the edit prompt reached the engine');
  assert.ok(graphs.some((g) => g.includes('延伸草地')), 'the expand prompt reached the engine');
  assert.ok(graphs.some((g) => g.includes('白色郁金香')), 'the repaint prompt reached the engine');
  for (const reply of replies) assert.ok(reply.prompt_id && reply.source_url, 'every reply names its job and source');
  assert.deepEqual(problemsLive.list, []);
  await page.close();
});

test('continue and adjust: the strokes come back, and the result becomes the new source', async () => {
  const { page, problemsLive, posts } = await open();
  await chooseMode(page, 'remove');
  await openSource(page, gradientPng({ width: 400, height: 300 }), 'adjust.png');
  await paint(page, [0.2, 0.2], [0.5, 0.5]);
  await paint(page, [0.6, 0.6], [0.8, 0.7]);
  await runAndWait(page, posts, '/api/remove', '移除完成');
  await page.waitForFunction(() => removeResult && !removeEditing);
  assert.equal(await page.evaluate(() => maskActions.length), 0, 'a finished run clears the mask history');
  // Adjust: back to the source with the run's two strokes.
  await page.click('#adjustExpansion');
  await page.waitForFunction(() => removeEditing && maskActions.length === 2 && maskIndex === 2);
  await page.waitForFunction(() => maskSourceUrl === url);
  const adjusted = await page.evaluate(() => exportMask('remove'));
  assert.ok(adjusted.startsWith('data:image/png'));
  assert.equal(await page.evaluate(() => sourceFile.name), 'adjust.png');
  // Run again, then continue from the result: it becomes the source, with an empty mask.
  await runAndWait(page, posts, '/api/remove', '移除完成');
  await page.waitForFunction(() => removeResult && !removeEditing);
  const resultName = await page.evaluate(() => removeResult.filename);
  await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
  await page.click('#editRemove');
  await toastText(page, '可以继续涂抹');
  assert.equal(await page.evaluate(() => sourceFile.name), resultName);
  assert.equal(await page.evaluate(() => [removeEditing, maskActions.length, maskDirty].join()), 'true,0,false');
  assert.equal(await page.textContent('#fileName'), resultName);

  // Expand: continue takes the result as the new source with fresh padding.
  await chooseMode(page, 'expand');
  await openSource(page, gradientPng({ width: 300, height: 300 }), 'grow.png');
  await runAndWait(page, posts, '/api/expand', '扩图完成');
  await page.waitForFunction(() => showExpansionResult);
  const grown = await page.evaluate(() => expansionResult.filename);
  await page.click('#continueExpansion');
  await toastText(page, '已将结果作为新原图，可继续调整扩图范围');
  assert.equal(await page.evaluate(() => sourceFile.name), grown);
  assert.equal(await page.evaluate(() => expansionEditing && !showExpansionResult), true);
  assert.deepEqual(problemsLive.list, []);
  await page.close();
});

test('comparison: the split view, the before image on its left part, holding the original', async () => {
  const { page, problemsLive, posts } = await open();
  await chooseMode(page, 'edit');
  await openSource(page, gradientPng({ width: 400, height: 300, rgb: [120, 60, 200] }), 'before.png');
  await page.fill('#prompt', '换成海边');
  await runAndWait(page, posts, '/api/edit', '生成完成');
  await page.waitForFunction(() => compareEnabled && document.getElementById('compareBefore').complete && document.getElementById('compareBefore').naturalWidth > 0);
  // Split view: the handle in the middle, the before image on the left half.
  await page.click('#compareMode .view-mode-menu > summary');
  await page.click('#showCompare');
  await page.locator('#compareLayer').waitFor({ state: 'visible' });
  const layer = await page.locator('#compareLayer').boundingBox();
  const picture = await page.locator('#preview').boundingBox();
  assert.ok(Math.abs(layer.x - picture.x) < 0.5 && Math.abs(layer.width - picture.width) < 0.5, 'the comparison follows the picture');
  await page.locator('#compareHandle').focus();
  await page.keyboard.press('Shift+ArrowRight');
  assert.equal(await page.evaluate(() => compareSplit), 0.6);
  await page.keyboard.press('Home');
  assert.equal(await page.evaluate(() => compareSplit), 0);
  assert.equal(await page.locator('#compareBeforeLabel').isVisible(), false, 'the before label hides below 15 %');
  await page.keyboard.press('End');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('Shift+ArrowLeft');
  await page.keyboard.press('Shift+ArrowLeft');
  await page.keyboard.press('Shift+ArrowLeft');
  await page.keyboard.press('Shift+ArrowLeft');
  assert.equal(await page.evaluate(() => compareSplit), 0.59);
  await wb.screenshot(page, 'canvas-edit-compare-split');
  const sourceName = await page.evaluate(() => imageUrlFilename(removeResult.source_url));
  await page.mouse.click(layer.x + layer.width * 0.2, layer.y + layer.height / 2, { button: 'right' });
  await page.locator('#imageContextMenu').waitFor({ state: 'visible' });
  assert.equal(await page.evaluate(() => contextImage.filename), sourceName, 'the left part offers the before image');
  await page.keyboard.press('Escape');
  await page.mouse.click(layer.x + layer.width * 0.9, layer.y + layer.height / 2, { button: 'right' });
  assert.equal(await page.evaluate(() => contextImage.filename), await page.evaluate(() => removeResult.filename));
  await page.keyboard.press('Escape');
  // A short press on hold latches the original and returns the split view to single.
  await page.click('#holdOriginal');
  await page.waitForFunction(() => originalHeld && compareView === 'single');
  assert.equal(await page.evaluate(() => document.getElementById('preview').style.clipPath), 'inset(0px 0px 0px 100%)');
  await page.click('#holdOriginal');
  await page.waitForFunction(() => !originalHeld);
  // Side by side fits each picture into half the canvas.
  await page.click('#compareMode .view-mode-menu > summary');
  await page.click('#showReference');
  await page.locator('#referenceView').waitFor({ state: 'visible' });
  const drop = await page.locator('#drop').boundingBox();
  const after = await page.locator('#referenceAfter').boundingBox();
  assert.ok(after.width <= drop.width / 2 - 80 + 0.5);
  await wb.screenshot(page, 'canvas-edit-compare-side-by-side');
  assert.deepEqual(problemsLive.list, []);
  await page.close();
});

test('the comparison stays with its result: another mode starts single, text-to-image and a new source show none', async () => {
  await writeOutput('Quorvel_00091_.png', gradientPng({ width: 300, height: 300, rgb: [200, 160, 40] }));
  const { page, problemsLive, posts } = await open();
  await chooseMode(page, 'edit');
  await openSource(page, gradientPng({ width: 320, height: 240, rgb: [150, 60, 90] }), 'compare-edit.png');
  await page.fill('#prompt', '换成夜景');
  await runAndWait(page, posts, '/api/edit', '生成完成');
  await chooseMode(page, 'expand');
  await openSource(page, gradientPng({ width: 400, height: 300, rgb: [40, 90, 150] }), 'compare-expand.png');
  await runAndWait(page, posts, '/api/expand', '扩图完成');
  await page.waitForFunction(() => compareEnabled && !document.getElementById('compareMode').hidden);
  await page.click('#compareMode .canvas-compare-button[data-mode="reference"]');
  await page.locator('#referenceView').waitFor({ state: 'visible' });
  const shown = () => page.evaluate(() => {
    const seen = (id) => { const el = document.getElementById(id); return Boolean(el && !el.hidden && el.getClientRects().length); };
    return { sideBySide: seen('referenceView'), split: seen('compareLayer'), buttons: seen('compareMode') };
  });
  const none = { sideBySide: false, split: false, buttons: false };
  // Text-to-image: no comparison, neither on arrival nor on a result picked from its strip.
  await chooseMode(page, 'create');
  assert.deepEqual(await shown(), none, 'create');
  await page.click('#resultThumbs .result-thumb[data-filename="Quorvel_00091_.png"]');
  await page.waitForFunction(() => selectedResult === 'Quorvel_00091_.png' && !document.getElementById('preview').classList.contains('preview-loading'));
  assert.deepEqual(await shown(), none, 'a create result');
  await wb.screenshot(page, 'canvas-compare-create-after-expand');
  // Back in expand the result offers its comparison again, in the single view.
  await chooseMode(page, 'expand');
  await page.waitForFunction(() => !document.getElementById('compareMode').hidden);
  assert.deepEqual(await shown(), { sideBySide: false, split: false, buttons: true }, 'expand again');
  await page.click('#compareMode .canvas-compare-button[data-mode="reference"]');
  await page.locator('#referenceView').waitFor({ state: 'visible' });
  // Another editing mode's result starts in the single view; a new source shows none.
  await chooseMode(page, 'edit');
  await page.waitForFunction(() => removeResult && removeResult.kind === 'edit' && !document.getElementById('compareMode').hidden);
  assert.deepEqual(await shown(), { sideBySide: false, split: false, buttons: true }, 'the edit result');
  await openSource(page, gradientPng({ width: 320, height: 240, rgb: [120, 40, 90] }), 'new-source.png');
  assert.deepEqual(await shown(), none, 'a new source');
  assert.deepEqual(problemsLive.list, []);
  await page.close();
  // The text-to-image result goes again: later tests expect an empty text-to-image canvas.
  await rm(path.join(wb.backend.engineDir, 'output', 'Quorvel_00091_.png'));
  assert.ok(await eventually(async () => !(await wb.backend.get('/api/history')).text.includes('Quorvel_00091_.png')), 'the result left the history');
});

test('sending an image to another mode, and the expansion guide: drag, Alt, keys and undo', async () => {
  await writeOutput('Quorvel_edit_00081_.png', gradientPng({ width: 500, height: 250, rgb: [30, 130, 160] }));
  const { page, problemsLive } = await open();
  await chooseMode(page, 'edit');
  await page.waitForSelector('#resultThumbs .result-thumb[data-filename="Quorvel_edit_00081_.png"]');
  await page.click('#resultThumbs .result-thumb[data-filename="Quorvel_edit_00081_.png"]');
  await page.waitForFunction(() => removeResult && removeResult.filename === 'Quorvel_edit_00081_.png');
  const box = await page.locator('#preview').boundingBox();
  await page.mouse.click(box.x + 30, box.y + 30, { button: 'right' });
  await page.hover('.context-submenu-trigger');
  await page.click('#imageContextMenu [data-context-send="expand"]');
  await toastText(page, '图片已发送到画面扩展');
  assert.equal(await page.evaluate(() => [active.id, sourceFile.name].join()), 'expand,Quorvel_edit_00081_.png');
  // 500 × 250: 15 % of the short edge is 37.5 px → 8 % across, 15 % down.
  assert.deepEqual(await page.evaluate(() => captureExpansionRanges()), { Top: '15', Bottom: '15', Left: '8', Right: '8' });
  await page.waitForFunction(() => document.getElementById('expandGuideImage').getBoundingClientRect().width > 0);
  const image = await page.locator('#expandGuideImage').boundingBox();
  const east = await page.locator('.crop-handle[data-handle="e"]').boundingBox();
  // The east handle follows the pointer in whole percent of the source's on-screen width.
  await page.mouse.move(east.x + east.width / 2, east.y + east.height / 2);
  await page.mouse.down();
  await page.mouse.move(east.x + east.width / 2 + image.width * 0.3, east.y + east.height / 2, { steps: 5 });
  await page.mouse.up();
  assert.equal(await page.evaluate(() => readExpansionRanges().right), 38);
  await wb.screenshot(page, 'canvas-edit-expand-dragged');
  // Alt moves the west edge with it.
  const east2 = await page.locator('.crop-handle[data-handle="e"]').boundingBox();
  const image2 = await page.locator('#expandGuideImage').boundingBox();
  await page.keyboard.down('Alt');
  await page.mouse.move(east2.x + east2.width / 2, east2.y + east2.height / 2);
  await page.mouse.down();
  await page.mouse.move(east2.x + east2.width / 2 + image2.width * 0.1, east2.y + east2.height / 2, { steps: 3 });
  await page.mouse.up();
  await page.keyboard.up('Alt');
  assert.deepEqual(await page.evaluate(() => readExpansionRanges()), { top: 15, bottom: 15, left: 18, right: 48 });
  // Keys on a focused handle, then undo every step back to the padding.
  await page.locator('.crop-handle[data-handle="n"]').focus();
  await page.keyboard.press('Shift+ArrowUp');
  assert.equal(await page.evaluate(() => readExpansionRanges().top), 25);
  assert.equal(await page.evaluate(() => hasUnsavedWork()), true);
  await page.locator('#drop').hover();
  await page.evaluate(() => document.activeElement.blur());
  for (let i = 0; i < 3; i += 1) await page.keyboard.press('Control+z');
  assert.deepEqual(await page.evaluate(() => readExpansionRanges()), { top: 15, bottom: 15, left: 8, right: 8 });
  await page.keyboard.press('Control+Shift+z');
  assert.equal(await page.evaluate(() => readExpansionRanges().right), 38);
  assert.deepEqual(problemsLive.list, []);
  await page.close();
});

test('leaving expand for any other mode hides the guide, its handles and "取消"; create keeps none of its state', async () => {
  const { page, problemsLive } = await open();
  await chooseMode(page, 'expand');
  await openSource(page, gradientPng({ width: 400, height: 300, rgb: [40, 120, 90] }), 'wide.png');
  assert.equal(await page.locator('#cancelExpansion').isVisible(), true);
  for (const mode of ['create', 'edit', 'remove', 'repaint']) {
    await chooseMode(page, mode);
    const state = await page.evaluate(() => {
      const shown = (id) => { const el = document.getElementById(id); return Boolean(el && el.getClientRects().length && getComputedStyle(el).visibility !== 'hidden'); };
      const empty = document.getElementById('empty').getBoundingClientRect();
      const top = document.elementFromPoint(empty.left + empty.width / 2, empty.top + empty.height / 2);
      return {
        guide: shown('expandGuide'), handles: [...document.querySelectorAll('#expandGuide .crop-handle')].some((h) => h.getClientRects().length > 0 && !document.getElementById('expandGuide').hidden),
        cancel: shown('cancelExpansion'), empty: shown('empty'), emptyOnTop: Boolean(top && top.closest('#empty')),
      };
    });
    assert.deepEqual(state, { guide: false, handles: false, cancel: false, empty: true, emptyOnTop: true }, mode);
    if (mode === 'remove') await wb.screenshot(page, 'canvas-remove-empty');
    if (mode === 'create') {
      assert.deepEqual(await page.evaluate(() => [url, sourceFile, expansionEditing, hasUnsavedWork()]), [null, null, true, false]);
    }
  }
  // Back in expand the kept source and its guide return.
  await chooseMode(page, 'expand');
  await page.waitForFunction(() => !document.getElementById('expandGuide').hidden && sourceFile && sourceFile.name === 'wide.png');
  assert.equal(await page.locator('#cancelExpansion').isVisible(), true);
  assert.deepEqual(problemsLive.list, []);
  await page.close();
});

test('the canvas "发送到" list opens inside the window and its items can be clicked', async () => {
  const { page, problemsLive } = await open();
  await chooseMode(page, 'edit');
  await openSource(page, gradientPng({ width: 400, height: 300, rgb: [150, 80, 60] }), 'send.png');
  const trigger = page.locator('#drop .canvas-send-trigger');
  await trigger.click();
  const list = page.locator('#drop .canvas-send-options');
  await list.waitFor({ state: 'visible' });
  const box = await list.boundingBox();
  const viewport = page.viewportSize();
  assert.ok(box.y >= 0 && box.x >= 0 && box.y + box.height <= viewport.height && box.x + box.width <= viewport.width,
    `the list lies inside the window: ${JSON.stringify(box)}`);
  await wb.screenshot(page, 'canvas-send-menu-open');
  const item = list.locator('[data-context-send="expand"]');
  await item.scrollIntoViewIfNeeded();
  await item.click({ trial: true });
  await item.click();
  await toastText(page, '图片已发送到画面扩展');
  assert.equal(await page.evaluate(() => active.id), 'expand');
  assert.deepEqual(problemsLive.list, []);
  await page.close();
});

test('"发送到" names each target in its toast as the sidebar does', async () => {
  const { page, problemsLive } = await open();
  await chooseMode(page, 'edit');
  await openSource(page, gradientPng({ width: 400, height: 300, rgb: [60, 140, 90] }), 'targets.png');
  const targets = await page.$$eval('#drop .canvas-send-options [data-context-send]', (items) => items.map((i) => i.dataset.contextSend));
  assert.equal(targets.length, 14);
  const seen = [];
  for (const target of targets) {
    if (await page.evaluate(() => active.id) !== 'edit' || !(await page.isVisible('#drop'))) await chooseMode(page, 'edit');
    await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
    await page.click('#drop .canvas-send-trigger');
    const item = page.locator(`#drop .canvas-send-options [data-context-send="${target}"]`);
    await item.scrollIntoViewIfNeeded();
    await item.click();
    await page.waitForFunction(() => (document.getElementById('toast').textContent || '').startsWith('图片已发送到'), null, { timeout: LIMITS.action })
      .catch(async (error) => { await wb.screenshot(page, `canvas-send-${target}-failed`); throw error; });
    seen.push([target, await page.textContent('#toast')]);
  }
  const label = {
    img2img: '图生图', character: '角色造型', reverse: '图片反推', edit: '智能编辑', expand: '画面扩展', remove: '元素移除', repaint: '局部重绘',
    retouch: '万物精修', restore: '模糊重绘', upscale: '细节放大', outfit: '人物换装', head_swap: '头部替换', color: '画面调色', background_removal: '智能抠图',
  };
  assert.deepEqual(seen, targets.map((target) => [target, `图片已发送到${label[target]}`]));
  assert.deepEqual(problemsLive.list, []);
  await page.close();
});

test('the size badge follows "原图" while holding, keeps clear of the file chip, and the comparison buttons switch views', async () => {
  const { page, problemsLive, posts } = await open();
  await chooseMode(page, 'edit');
  await openSource(page, gradientPng({ width: 320, height: 200, rgb: [90, 60, 180] }), 'badge.png');
  const badge = () => page.evaluate(() => {
    const b = document.querySelector('#drop .canvas-size-badge');
    return b.hidden ? null : `${b.querySelector('.canvas-size-label').textContent} ${b.querySelector('.canvas-size-value').textContent}`;
  });
  assert.equal(await badge(), '原图 320 × 200 px');
  const overlap = () => page.evaluate(() => {
    const a = document.querySelector('#drop .canvas-size-badge').getBoundingClientRect();
    const b = document.getElementById('imageActions').getBoundingClientRect();
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  });
  assert.equal(await page.locator('#imageActions').isVisible(), true);
  assert.equal(await overlap(), false, 'the badge leaves the file-name chip readable');
  await page.fill('#prompt', '换成海边');
  await runAndWait(page, posts, '/api/edit', '生成完成');
  await page.waitForFunction(() => compareEnabled && document.getElementById('compareBefore').complete && document.getElementById('compareBefore').naturalWidth > 0);
  await page.waitForFunction(() => (document.querySelector('#drop .canvas-size-label').textContent || '') === '生成结果');
  const resultSize = await page.evaluate(() => { const p = document.getElementById('preview'); return `${p.naturalWidth} × ${p.naturalHeight} px`; });
  assert.equal(await badge(), `生成结果 ${resultSize}`);
  await wb.screenshot(page, 'canvas-edit-badge-result');
  // The toolbar's two comparison buttons drive the view menu; a second press returns to single.
  const pressed = () => page.evaluate(() => [compareView, ...[...document.querySelectorAll('#drop .canvas-compare-button')].map((b) => `${b.dataset.mode}:${b.getAttribute('aria-pressed')}`)].join());
  await page.click('#drop .canvas-compare-button[data-mode="compare"]');
  await page.waitForFunction(() => compareView === 'compare');
  assert.equal(await pressed(), 'compare,compare:true,reference:false');
  await page.click('#drop .canvas-compare-button[data-mode="reference"]');
  await page.waitForFunction(() => compareView === 'reference');
  assert.equal(await pressed(), 'reference,compare:false,reference:true');
  await page.locator('#referenceView').waitFor({ state: 'visible' });
  await page.click('#drop .canvas-compare-button[data-mode="reference"]');
  await page.waitForFunction(() => compareView === 'single');
  assert.equal(await pressed(), 'single,compare:false,reference:false');
  // Holding the original: the badge names it and gives the source's size.
  await page.click('#holdOriginal');
  await page.waitForFunction(() => originalHeld);
  await page.waitForFunction(() => document.querySelector('#drop .canvas-size-label').textContent === '原图');
  assert.equal(await badge(), '原图 320 × 200 px');
  await wb.screenshot(page, 'canvas-edit-badge-held');
  await page.click('#holdOriginal');
  await page.waitForFunction(() => !originalHeld);
  await page.waitForFunction(() => document.querySelector('#drop .canvas-size-label').textContent === '生成结果');
  // The strip describes the fresh result with its time.
  const description = await page.getAttribute('#resultThumbs .result-thumb.active', 'aria-description');
  assert.match(description, /^编辑 · \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.deepEqual(problemsLive.list, []);
  await page.close();
});
