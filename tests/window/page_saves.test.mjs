// The workbench's own saves in the desktop window, under Xvfb with the real backend: the
// canvas's 保存图片, the colour editor's save, the diagnostics export and the character
// studio's collage each land a file where the save dialog (scripted) says, and the page says
// it saved only then; a cancelled dialog leaves no file and the page says nothing of a save.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pngHeader } from '../e2e/lib/png_read.mjs';
import {
  OUTPUT_DIR, askPage, clickOn as clickOnPage, startWorkbench, until,
} from './lib/shell.mjs';

assert.ok(process.env.DISPLAY, 'the window suite needs a display (run it under xvfb-run)');

const OUTPUT = 'Quorvel_00001_.png';
const OUTPUT_URL = `/api/image?filename=${OUTPUT}&type=output`;

// A confirmed character with two finished expressions, as the studio keeps it in the session.
const CHARACTER = {
  version: 3, confirmed: true, description: '银色短发的旅行者', source: 'generated',
  images: {
    base: { filename: OUTPUT, url: OUTPUT_URL },
    turnaround: { filename: OUTPUT, url: OUTPUT_URL },
    'shot-1': { filename: OUTPUT, url: OUTPUT_URL },
    'shot-2': { filename: OUTPUT, url: OUTPUT_URL },
  },
  shots: [{ id: 'shot-1', presetId: 'expr-smile' }, { id: 'shot-2', presetId: 'expr-laugh' }],
};

// What the page says and what the window tells it, recorded in the page.
const RECORD = `(() => {
  window.__toasts = [];
  window.__settled = [];
  const toast = document.getElementById('toast');
  new MutationObserver(() => { if (toast.textContent) window.__toasts.push(toast.textContent); })
    .observe(toast, { childList: true, characterData: true, subtree: true });
  window.addEventListener('quorvel:download-settled', (e) => window.__settled.push(e.detail));
  return true;
})()`;

test('the page\'s own saves land where the save dialog says; a cancelled save leaves nothing and says nothing', async (t) => {
  const { shell, reports } = await startWorkbench(t, OUTPUT);
  const ask = (expr, limit) => askPage(shell, reports, 'main', expr, limit);
  const saved = path.join(shell.home, 'saved');
  fs.mkdirSync(saved);
  const files = () => fs.readdirSync(saved).sort();
  const toasts = async () => (await ask('window.__toasts')).v;
  const settled = async () => (await ask('window.__settled')).v;

  const clickOn = (selector, limit) => clickOnPage(shell, reports, 'main', selector, { limit });
  // The window's report of the `count`-th download, as the page heard it.
  async function nextSettled(count, what) {
    const all = await until(async () => { const s = await settled(); return s.length >= count ? s : null; }, 60000, what);
    return all[count - 1];
  }
  const toastShown = (text, what) => until(async () => (await toasts()).some((x) => x.includes(text)), 10000, what);

  await ask(RECORD);
  // Arranged: a character in the session, as the studio keeps it.
  await ask(`(sessionStorage.setItem('quorvel.character-board.v1', ${JSON.stringify(JSON.stringify(CHARACTER))}), chLoadState(), true)`);
  shell.saveAnswer(saved);

  // 1. The canvas's 保存图片 of a result (a backend address).
  await clickOn('#nav .nav-item[data-id="create"]');
  await clickOn('#resultThumbs .result-thumb');
  await clickOn('#downloadResult');
  const canvas = await nextSettled(1, 'the canvas save');
  assert.equal(canvas.saved, true, JSON.stringify(canvas));
  assert.match(canvas.file, /^quorvel-\d{4}-\d\d-\d\d-\d{6}\.png$/);
  assert.deepEqual(pngHeader(fs.readFileSync(path.join(saved, canvas.file))).width, 96);
  await toastShown(`已保存：${canvas.file}`, 'the canvas save\'s toast');

  // 2. The colour editor's 保存图片 (a picture made in the page).
  await clickOn('#nav .nav-item[data-page="color"]');
  await ask(`(async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 40;
    canvas.height = 30;
    const g = canvas.getContext('2d');
    g.fillStyle = '#d9a066';
    g.fillRect(0, 0, 40, 30);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    return window.quorvelImageTools.color.receive(new File([blob], 'photo.png', { type: 'image/png' }));
  })()`);
  await clickOn('#colorSave');
  const colour = await nextSettled(2, 'the colour editor\'s save');
  assert.equal(colour.saved, true, JSON.stringify(colour));
  assert.match(colour.url, /^blob:/);
  assert.deepEqual([pngHeader(fs.readFileSync(colour.path)).width, path.dirname(colour.path)], [40, saved]);
  await toastShown('图片已保存', 'the colour save\'s toast');

  // A cancelled dialog: no file anywhere, and the page does not say it saved.
  shell.saveAnswer('cancelled');
  const before = { files: files(), saidSaved: (await toasts()).filter((x) => x.includes('图片已保存')).length };
  await clickOn('#colorSave');
  const cancelled = await nextSettled(3, 'the cancelled save');
  assert.deepEqual([cancelled.saved, cancelled.cancelled], [false, true]);
  // The page heard of it (its listener runs before the recorder's): any toast is already there.
  assert.equal((await toasts()).filter((x) => x.includes('图片已保存')).length, before.saidSaved, 'no "saved" for a cancel');
  assert.deepEqual(files(), before.files);
  const proposed = shell.saveProposals()[2];
  assert.equal(fs.existsSync(proposed), false, 'nothing at the proposed place');
  assert.match(shell.log(), /Download cancelled: quorvel-/);
  shell.saveAnswer(saved);

  // 3. The diagnostics export (a bundle fetched into the page).
  await clickOn('.settings-nav');
  await clickOn('[data-settings-tab="general"]');
  await clickOn('#comfyExportBundle');
  const bundle = await nextSettled(4, 'the diagnostics export');
  assert.equal(bundle.saved, true, JSON.stringify(bundle));
  assert.match(bundle.file, /^quorvel-diagnostics-\d{8}-\d{6}\.zip$/);
  assert.equal(fs.readFileSync(bundle.path).subarray(0, 2).toString('latin1'), 'PK');
  await toastShown('已导出排查包（已自动脱敏密钥）', 'the export\'s toast');

  // 4. The character studio's collage (composed in the page).
  await clickOn('#nav .nav-item[data-page="character"]');
  if (!(await ask('!document.getElementById("characterCollage").hidden && document.getElementById("characterCollage").offsetParent !== null')).v) {
    await clickOn('#characterAssetsToggle');
  }
  await clickOn('#characterCollage');
  const collage = await nextSettled(5, 'the collage export');
  assert.equal(collage.saved, true, JSON.stringify(collage));
  assert.ok(pngHeader(fs.readFileSync(collage.path)).width > 0);
  await toastShown('角色扩展拼图已导出', 'the collage\'s toast');

  assert.equal(files().length, 4, files().join(', '));
  fs.mkdirSync(OUTPUT_DIR, { recursive: true });
  await shell.control(`snapshot main ${path.join(OUTPUT_DIR, 'page-saves-collage.png')}`);
});
