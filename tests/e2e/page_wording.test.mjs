// What the pages say, in Chromium against the real backend and the stand-in engine: an
// out-of-memory failure on 模糊重绘 names only what that page offers, and the character
// studio's downloads take the download-name rule of the other saves.
// Screenshots go to build/test-output/screenshots/wording-*.png.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { gradientPng } from './lib/png_fixture.mjs';
import { LIMITS } from './lib/wait.mjs';
import { recordToastsAndPosts, startWorkbench } from './lib/workbench.mjs';

let wb;

before(async () => {
  wb = await startWorkbench();
  await wb.backend.startEngine();
});
after(async () => { await wb?.close(); });

// The page with its toasts recorded. Its model check is the real one: the engine folder holds
// every model file the inventory names.
async function open() {
  return wb.open({ before: recordToastsAndPosts });
}

const DOWNLOAD_NAME = /^quorvel-\d{4}-\d{2}-\d{2}-\d{6}\.png$/;

test('模糊重绘 out of graphics memory: the message names only what the page offers', async (t) => {
  const { page, problems } = await open();
  t.after(() => wb.backend.script({ fail_node: null }));
  assert.equal(await wb.backend.script({ fail_node: '613' }), 200);
  await page.click('#nav .nav-item[data-page="restore"]');
  await page.setInputFiles('#restorePerson', { name: '模糊.png', mimeType: 'image/png', buffer: gradientPng({ width: 320, height: 240 }) });
  await page.waitForFunction(() => !document.getElementById('restoreGenerate').disabled);
  const box = await page.locator('#restoreGenerate').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await page.waitForFunction(() => document.getElementById('restoreStatus').textContent === '生成失败', null, { timeout: LIMITS.job });
  const wording = '显存不足，请释放显存后重试。';
  assert.equal(await page.textContent('#restoreMessage'), wording);
  await page.waitForFunction((w) => window.__toasts.includes(`模糊重绘失败：${w}`), wording);
  assert.ok(!(await page.evaluate(() => window.__toasts.join('\n'))).includes('细节放大'), 'no switch the page does not have');
  await wb.screenshot(page, 'wording-restore-out-of-memory');
  assert.deepEqual(problems, []);
  await page.close();
});

test('character studio: the portrait downloads under the download-name rule', async () => {
  const { page, problems } = await open();
  await page.click('#nav .nav-item[data-page="character"]');
  await page.setInputFiles('#characterImportFile', { name: '角色.png', mimeType: 'image/png', buffer: gradientPng({ width: 300, height: 400 }) });
  await page.waitForSelector('#characterSheet .character-panel[data-panel="base"] img');
  assert.equal(await page.textContent('#characterDownload'), '下载半身照');
  const download = page.waitForEvent('download');
  const button = await page.locator('#characterDownload').boundingBox();
  await page.mouse.click(button.x + button.width / 2, button.y + button.height / 2);
  assert.match((await download).suggestedFilename(), DOWNLOAD_NAME);
  assert.deepEqual(problems, []);
  await page.close();
});
