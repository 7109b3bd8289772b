// What the small-window suites share: a page at a window size after a finished job (so the
// task pill shows), the sidebar entries and opening a page from them with the pointer.
import fs from 'node:fs';
import path from 'node:path';
import { gradientPng } from './png_fixture.mjs';
import { ROOT } from './paths.mjs';
import { servePictures } from './fake_history.mjs';
import { wheelAndClick } from './reach.mjs';

/** The tiny matting model of the cut-out tests (it keeps red) in `wb`'s engine, so a cut-out shows a result. */
export function installCutoutModel(wb) {
  const models = path.join(wb.backend.engineDir, 'models', 'background_removal');
  fs.mkdirSync(models, { recursive: true });
  fs.copyFileSync(path.join(ROOT, 'tests/unit/backend/imaging/cutout_models/red.onnx'), path.join(models, 'model.onnx'));
}

export const tagOf = (size) => `${size.width}x${size.height}`;

export const picture = (width, height) => ({ name: '图.png', mimeType: 'image/png', buffer: gradientPng({ width, height, rgb: [200, 60, 60] }) });

/**
 * A page of `wb` at `size` (device pixels per CSS pixel `scale`) in reduced motion, its
 * history answered with `items`, after a finished job, so the task pill shows. `before(page)`
 * arranges more before the page loads.
 */
export async function openAt(wb, size, { items = [], before } = {}) {
  const opened = await wb.open({
    async before(page) {
      await page.setViewportSize({ width: size.width, height: size.height });
      if (size.scale) {
        const cdp = await page.context().newCDPSession(page);
        await cdp.send('Emulation.setDeviceMetricsOverride', { width: size.width, height: size.height, deviceScaleFactor: size.scale, mobile: false });
      }
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await servePictures(page, wb.base, items);
      if (before) await before(page);
    },
  });
  await opened.page.evaluate(() => {
    const job = { id: 'small-window-job', kind: 'create', createdAt: Date.now() };
    document.dispatchEvent(new CustomEvent('quorvel:task-change', { detail: { kind: 'create', event: 'submitted', job } }));
    document.dispatchEvent(new CustomEvent('quorvel:task-change', { detail: { kind: 'create', event: 'terminal', job: { ...job, terminal: 'success' } } }));
  });
  await opened.page.waitForFunction(() => document.querySelector('.global-tasks .task-summary')?.textContent === '任务已结束');
  return opened;
}

/** The sidebar entry of a page: a tool, 资产, 设备 or 设置. */
export function entry(page, id) {
  if (id === 'assets') return page.locator('#historyOpen');
  if (id === 'device') return page.locator('#systemStatusToggle');
  if (id === 'settings') return page.locator('.settings-nav');
  return page.locator(`#nav .nav-item:is([data-page="${id}"], [data-id="${id}"])`);
}

/** Opens a page from the sidebar with the pointer (the bar wheeled to it when it scrolls). */
export async function openPage(page, id, size) {
  await wheelAndClick(page, entry(page, id), `${tagOf(size)}: the sidebar entry of ${id}`);
  await page.waitForFunction((name) => {
    if (name === 'assets' || name === 'settings') return document.querySelector(`.main.${name}-active`);
    return document.querySelector(`#nav .nav-item:is([data-page="${name}"], [data-id="${name}"])`)?.classList.contains('active');
  }, id);
}
