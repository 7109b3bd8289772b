// The assembled site, served by the real backend, opens in the browser and its scripts run.
import test from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser } from './lib/browser.mjs';
import { startBackend } from './lib/engine_backend.mjs';

test('the backend serves the built page and its script runs in Chromium', async (t) => {
  const backend = await startBackend();
  t.after(() => backend.stop());
  const browser = await openBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage();
  // The download preferences route comes with the asset library; until then a stand-in answers.
  if ((await backend.get('/api/download-settings')).status === 404) {
    await page.route(/\/api\/download-settings$/, (route) => route.fulfill({ contentType: 'application/json', body: '{"enabled":false,"download_dir":""}' }));
  }
  const failed = [];
  page.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
  const response = await page.goto(`http://127.0.0.1:${backend.port}/`);
  assert.equal(response.status(), 200);
  assert.equal(await page.title(), '羽澄 Quorvel - AI 图像创作工作台');
  assert.equal(await page.evaluate(() => typeof window.UiControls.readableError), 'function');
  assert.deepEqual(failed, [], 'every file the page asks for is served');
});
