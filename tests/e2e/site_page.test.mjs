// The assembled site opens in the browser and its scripts run.
import test from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { openBrowser } from './lib/browser.mjs';
import { SITE_DIR } from './lib/paths.mjs';

test('the built page loads with its script in Chromium', async (t) => {
  // A bare file server keeps this check independent of the backend.
  const server = http.createServer((req, res) => {
    const pathname = new URL(req.url, 'http://site.invalid').pathname;
    const name = pathname === '/' ? 'index.html' : path.basename(pathname);
    fs.readFile(path.join(SITE_DIR, name), (err, data) => {
      res.writeHead(err ? 404 : 200);
      res.end(err ? '' : data);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  const browser = await openBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  assert.equal(await page.title(), '羽澄 Quorvel - AI 图像创作工作台');
  assert.equal(await page.evaluate(() => typeof window.UiControls.readableError), 'function');
});
