// Download redirection to the default folder, against a stand-in for the backend's
// download routes (the page files themselves come from the built site); and the page's own
// exports into a real default folder through the real backend.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { openBrowser } from './lib/browser.mjs';
import { SITE_DIR } from './lib/paths.mjs';
import { gradientPng } from './lib/png_fixture.mjs';
import { pngHeader } from './lib/png_read.mjs';
import { waitFor } from './lib/wait.mjs';
import { recordToastsAndPosts, startOnCanvas, startWorkbench } from './lib/workbench.mjs';

const ZIP_BYTES = Buffer.from('PK\x03\x04 stand-in archive', 'latin1');
const state = { settings: { enabled: true, download_dir: '/home/user/下载' }, settingsReads: 0, saves: [], reply: null };

function body(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
  });
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://stand-in.invalid');
  const json = (status, value) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(value));
  };
  if (url.pathname === '/api/download-settings') {
    state.settingsReads += 1;
    return json(200, state.settings);
  }
  if (url.pathname === '/api/save-download' && req.method === 'POST') {
    const bytes = await body(req);
    state.saves.push({ type: req.headers['content-type'], name: req.headers['x-download-filename'], bytes });
    const [status, value] = state.reply || [200, { ok: true, filename: 'saved.png' }];
    return json(status, value);
  }
  if (url.pathname === '/files/pack.zip') {
    res.writeHead(200, { 'Content-Type': 'application/zip' });
    return res.end(ZIP_BYTES);
  }
  const name = url.pathname === '/' ? 'index.html' : path.basename(url.pathname);
  fs.readFile(path.join(SITE_DIR, name), (err, data) => {
    res.writeHead(err ? 404 : 200);
    res.end(err ? '' : data);
  });
});

let browser;
let base;
before(async () => {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await openBrowser();
});
after(async () => {
  await browser?.close();
  server.close();
});

async function openPage() {
  const page = await browser.newPage();
  await startOnCanvas(page);
  await page.addInitScript(() => {
    window.toasts = [];
    window.showToast = (text) => window.toasts.push(text);
    // The canvas script declares its own toast; the page's toasts are counted after it ran.
    document.addEventListener('DOMContentLoaded', () => { window.showToast = (text) => window.toasts.push(text); });
  });
  await page.goto(`${base}/`);
  await page.waitForFunction(() => UiControls.isAutoDownloadEnabled());
  return page;
}

// Adds an anchor to the page and clicks it, by pointer (`user`) or from code.
async function clickAnchor(page, { href, download, user }) {
  await page.evaluate(({ href: h, download: d }) => {
    const a = document.createElement('a');
    a.id = 'testAnchor';
    a.href = h;
    a.setAttribute('download', d);
    a.textContent = '保存';
    document.querySelector('.settings-content').prepend(a);
  }, { href, download });
  if (user) await page.click('#testAnchor');
  else await page.evaluate(() => document.getElementById('testAnchor').click());
}

const STAMPED = /^quorvel-\d{4}-\d{2}-\d{2}-\d{6}\.webp$/;

test('output images are saved through the JSON form and keep a download name as given', async () => {
  state.saves.length = 0;
  state.reply = null;
  const page = await openPage();
  await clickAnchor(page, { href: '/api/image?type=output&filename=a.png', download: 'quorvel-2026-01-02-030405.PNG', user: true });
  await page.waitForFunction(() => window.toasts.length === 1);
  assert.equal(await page.evaluate(() => window.toasts[0]), '已保存至默认下载目录：saved.png');
  assert.equal(state.saves[0].type, 'application/json');
  assert.deepEqual(JSON.parse(state.saves[0].bytes), { output_filename: 'a.png', subfolder: '', download_name: 'quorvel-2026-01-02-030405.PNG' });

  await page.evaluate(() => document.getElementById('testAnchor').remove());
  await clickAnchor(page, { href: '/api/image?type=output&filename=Quorvel_00001_.webp&subfolder=s1', download: '' });
  await page.waitForFunction(() => window.toasts.length === 2);
  const sent = JSON.parse(state.saves[1].bytes);
  assert.equal(sent.output_filename, 'Quorvel_00001_.webp');
  assert.equal(sent.subfolder, 's1');
  assert.match(sent.download_name, STAMPED);
  await page.close();
});

test('other addresses are fetched and posted as bytes under their final name', async () => {
  state.saves.length = 0;
  state.reply = null;
  const page = await openPage();
  await clickAnchor(page, { href: '/files/pack.zip', download: '精选.ZIP' });
  await page.waitForFunction(() => window.toasts.length === 1);
  assert.equal(state.saves[0].type, 'application/octet-stream');
  assert.equal(decodeURIComponent(state.saves[0].name), '精选.ZIP');
  assert.deepEqual(state.saves[0].bytes, ZIP_BYTES);
  await page.close();
});

test('a folder switched off on the backend falls back to the browser download without a toast', async () => {
  state.saves.length = 0;
  state.reply = [400, { error: '尚未启用默认下载目录' }];
  const page = await openPage();
  const readsBefore = state.settingsReads;
  const download = page.waitForEvent('download');
  await clickAnchor(page, { href: '/files/pack.zip', download: 'pack.zip', user: true });
  assert.equal((await download).suggestedFilename(), 'pack.zip');
  assert.equal(state.saves.length, 1);
  assert.ok(state.settingsReads > readsBefore, 'the preferences were read again');
  assert.deepEqual(await page.evaluate(() => [window.toasts, document.getElementById('testAnchor').dataset.bypassAutoSave]), [[], undefined]);
  await page.close();
});

test('other failures end in a toast; with the folder off the browser downloads as usual', async (t) => {
  state.saves.length = 0;
  state.reply = [500, { error: '磁盘已满，无法保存' }];
  const page = await openPage();
  await clickAnchor(page, { href: '/api/image?type=output&filename=b.png', download: '' });
  await page.waitForFunction(() => window.toasts.length === 1);
  assert.equal(await page.evaluate(() => window.toasts[0]), '磁盘已满，无法保存');

  // The backend's record changes too: the page reads it more than once at load, and a late
  // answer must not switch the folder back on.
  const saved = state.settings;
  state.settings = { enabled: false, download_dir: '/x' };
  t.after(() => { state.settings = saved; });
  await page.evaluate(() => UiControls.setDownloadSettings({ enabled: false, download_dir: '/x' }));
  const download = page.waitForEvent('download');
  await page.evaluate(() => document.getElementById('testAnchor').remove());
  await clickAnchor(page, { href: '/files/pack.zip', download: 'plain.zip', user: true });
  assert.equal((await download).suggestedFilename(), 'plain.zip');
  assert.equal(state.saves.length, 1);
  await page.close();
});

// A confirmed character with two finished expressions, as the studio keeps it in the session.
const OUTPUT = 'Quorvel_00001_.png';
const OUTPUT_URL = `/api/image?filename=${OUTPUT}&type=output`;
const CHARACTER = {
  version: 3, confirmed: true, description: '银色短发的旅行者', source: 'generated',
  images: Object.fromEntries(['base', 'turnaround', 'shot-1', 'shot-2'].map((id) => [id, { filename: OUTPUT, url: OUTPUT_URL }])),
  shots: [{ id: 'shot-1', presetId: 'expr-smile' }, { id: 'shot-2', presetId: 'expr-laugh' }],
};

test('the page\'s own exports into the default folder are called saved only once the file is there; a deleted folder says only why', async (t) => {
  const wb = await startWorkbench();
  t.after(() => wb.close());
  const folder = path.join(wb.backend.tmp, 'downloads');
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(wb.backend.engineDir, 'output', OUTPUT), gradientPng({ width: 96, height: 128 }));
  const setting = await wb.backend.post('/api/download-settings', { download_dir: folder, enabled: true });
  assert.equal(setting.status, 200, setting.text);
  const { page, problems } = await wb.open({ before: (p) => recordToastsAndPosts(p) });
  const downloads = [];
  page.on('download', (d) => downloads.push(d.suggestedFilename()));
  await page.waitForFunction(() => UiControls.isAutoDownloadEnabled());
  // A save waits at the page's door until the test lets it through to the backend.
  let release = null;
  let waiting = 0;
  await page.route('**/api/save-download', async (route) => {
    waiting += 1;
    await new Promise((resolve) => { release = resolve; });
    await route.continue();
  });
  const toastsFrom = async (count) => (await page.evaluate(() => window.__toasts.slice())).slice(count);
  const files = () => fs.readdirSync(folder).filter((n) => !n.startsWith('.')).sort();

  // Clicks `selector`, lets its save through once nothing was said and no file was there while
  // it waited, and answers what was said after the file landed.
  async function exportLanding(selector, name) {
    const said = (await page.evaluate(() => window.__toasts.length));
    const before = { waiting, files: files() };
    await page.click(selector);
    await waitFor(`${name}: the save to reach the backend's door`, async () => waiting > before.waiting);
    assert.deepEqual(await toastsFrom(said), [], `${name}: nothing is said before the file is written`);
    assert.deepEqual(files(), before.files);
    release();
    await waitFor(`${name}: a toast after the save`, async () => (await toastsFrom(said)).length > 0);
    return { toasts: await toastsFrom(said), files: files() };
  }

  await page.click('.settings-nav');
  await page.click('[data-settings-tab="general"]');
  const bundle = await exportLanding('#comfyExportBundle', 'bundle');
  const zip = bundle.files.find((n) => /^quorvel-diagnostics-\d{8}-\d{6}\.zip$/.test(n));
  assert.ok(zip, bundle.files.join(', '));
  assert.deepEqual(bundle.toasts, [`已保存至默认下载目录：${zip}`]);
  assert.equal(fs.readFileSync(path.join(folder, zip)).subarray(0, 2).toString('latin1'), 'PK');

  await page.evaluate((state) => { sessionStorage.setItem('quorvel.character-board.v1', JSON.stringify(state)); chLoadState(); }, CHARACTER);
  await page.click('#nav .nav-item[data-page="character"]');
  if (!(await page.isVisible('#characterCollage'))) await page.click('#characterAssetsToggle');
  const collage = await exportLanding('#characterCollage', 'collage');
  const png = collage.files.find((n) => /^quorvel-\d{4}-\d\d-\d\d-\d{6}\.png$/.test(n));
  assert.ok(png, collage.files.join(', '));
  assert.deepEqual(collage.toasts, [`已保存至默认下载目录：${png}`]);
  await wb.screenshot(page, 'page-downloads-collage-saved');

  // The canvas's image menu, 保存图片 on a result: the backend copies the output itself.
  await page.click('#nav .nav-item[data-id="create"]');
  await page.click('#resultThumbs .result-thumb');
  await page.waitForFunction(() => { const p = document.getElementById('preview'); return p.complete && p.naturalWidth > 0; });
  const box = await page.locator('#preview').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { button: 'right' });
  await page.locator('#imageContextMenu').waitFor({ state: 'visible' });
  const menuSave = await exportLanding('#imageContextMenu [data-context-action="save"]', 'menu save');
  const copied = menuSave.files.filter((n) => !collage.files.includes(n));
  assert.equal(copied.length, 1, menuSave.files.join(', '));
  assert.deepEqual(menuSave.toasts, [`已保存至默认下载目录：${copied[0]}`]);
  assert.deepEqual(pngHeader(fs.readFileSync(path.join(folder, copied[0]))).width, 96);

  // The folder deleted behind the page's back, before or after the settings page read the
  // download settings again (it does on each opening, and the backend then reports the folder
  // off): the reason, and never a word of success nor a save dialog.
  const openSettings = async () => {
    const read = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/download-settings' && r.request().method() === 'GET');
    await page.click('.settings-nav');
    await page.click('[data-settings-tab="general"]');
    await read;
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  };
  for (const readAfter of [false, true]) {
    fs.mkdirSync(folder, { recursive: true });
    if (!readAfter) await openSettings();
    fs.rmSync(folder, { recursive: true });
    if (readAfter) await openSettings();
    for (const [selector, open] of [['#comfyExportBundle', []], ['#characterCollage', ['#nav .nav-item[data-page="character"]']]]) {
      const what = `${selector}, the settings read ${readAfter ? 'after' : 'before'} the folder went`;
      for (const step of open) await page.click(step);
      const said = await page.evaluate(() => window.__toasts.length);
      const before = waiting;
      await page.click(selector);
      await waitFor(`${what}: the save to reach the backend's door`, async () => waiting > before);
      release();
      await waitFor(`${what}: the failure's toast`, async () => (await toastsFrom(said)).length > 0);
      assert.deepEqual(await toastsFrom(said), ['默认下载目录不存在，请在「设置 → 文件位置」中重新选择'], what);
    }
  }
  await wb.screenshot(page, 'page-downloads-folder-gone');
  assert.deepEqual(downloads, [], 'nothing went to the browser\'s own downloads');
  // The four refused saves, as the browser reports them, and nothing else.
  const refused = /^status 400: .*\/api\/save-download$|^console: Failed to load resource: .* status of 400 \(Bad Request\)$/;
  assert.deepEqual(problems.filter((p) => !refused.test(p)), []);
});
