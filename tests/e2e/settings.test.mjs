// The settings page in Chromium against the real backend and the stand-in engine: every tab
// from its menu button at two widths, a reload on the same tab, the start-up offer and the
// engine controls, the in-page folder browser, the download folder, storage and its
// clean-ups (the dialog's buckets with favourites), a local-network view, the licence list, a
// failed start from the offer, a start with the folder field empty, and the AI assistant tab
// against the backend's prompt routes and the provider stand-in.
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readdir, readFile, utimes, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { eventually } from './lib/engine_backend.mjs';
import { flatPng } from './lib/png_fixture.mjs';
import { startProvider } from './lib/provider.mjs';
import { LIMITS } from './lib/wait.mjs';
import { startWorkbench, recordToastsAndPosts } from './lib/workbench.mjs';

let wb;
let provider;
// An upload as the backend names them: its content digest after the prefix.
const UPLOAD = 'quorvel_0123456789abcdef0123456789abcdef.png';

before(async () => {
  provider = await startProvider(await mkdtemp(path.join(os.tmpdir(), 'quorvel-provider-')));
  wb = await startWorkbench({ env: provider.env });
});
after(async () => {
  await wb?.close();
  await provider?.stop();
});

const TABS = ['general', 'modelCenter', 'paths', 'storage', 'promptApi', 'appearance', 'notifications', 'lan', 'licenses', 'updates', 'about'];

const recorder = recordToastsAndPosts;

async function openPage(options = {}) {
  const opened = await wb.open({
    startupOffer: options.startupOffer,
    async before(page) {
      await page.setViewportSize(options.viewport || { width: 1280, height: 800 });
      await recorder(page);
      if (options.route) await options.route(page);
    },
  });
  return opened;
}

const toasts = (page) => page.evaluate(() => window.__toasts);
const posts = (page, route) => page.evaluate((r) => window.__posts.filter((p) => p.url.includes(r)), route);

/**
 * Waits until `read` (run in the page) answers `expected`; on time-out fails with the last
 * answer. For page state redrawn by polls, where one read may fall between two draws.
 */
async function settlesTo(page, read, expected, timeout = LIMITS.condition) {
  let last;
  const done = await eventually(async () => {
    last = await page.evaluate(read);
    return JSON.stringify(last) === JSON.stringify(expected);
  }, timeout);
  if (!done) assert.deepEqual(last, expected);
}

async function openTab(page, id) {
  await page.click('.settings-nav');
  await page.click(`[data-settings-tab="${id}"]`);
  await page.waitForFunction((tab) => !document.querySelector(`[data-settings-view="${tab}"]`).hidden, id);
}

test('every tab opens from its menu button at 1280 and 760 px; a reload keeps the page and the tab', async () => {
  for (const viewport of [{ width: 1280, height: 800 }, { width: 760, height: 900 }]) {
    const { page, problems } = await openPage({ viewport });
    await page.click('.settings-nav');
    assert.equal(await page.isVisible('#settingsPage'), true);
    assert.equal(await page.isVisible('.workspace-head'), false);
    for (const id of TABS) {
      await page.click(`[data-settings-tab="${id}"]`);
      const visible = await page.$$eval('[data-settings-view]', (views) => views.filter((v) => !v.hidden).map((v) => v.dataset.settingsView));
      assert.deepEqual(visible, [id]);
      if (id === 'general') await page.waitForFunction(() => document.querySelector('#comfyChip').dataset.state !== 'checking');
      if (id === 'storage') await page.waitForSelector('#settingsImagesCard:not([hidden])');
      if (id === 'licenses') await page.waitForFunction(() => !document.querySelector('#settingsLicences').textContent.includes('正在加载'));
      await wb.screenshot(page, `settings-${id}-${viewport.width}`);
      const menu = await page.locator('.se-menu').boundingBox();
      const body = await page.locator('.se-body').boundingBox();
      if (viewport.width === 1280) {
        assert.equal(Math.round(menu.width), 208, 'the category column is 208 px wide');
        assert.ok(body.width <= 960, 'the content is at most 960 px wide');
        assert.ok(body.x >= menu.x + menu.width - 1, 'the content is right of the categories');
      } else {
        assert.ok(menu.height < 80, 'the categories are one row');
        assert.ok(body.y >= menu.y + menu.height - 1, 'the content is below the categories');
      }
    }
    await page.click('[data-settings-tab="appearance"]');
    await page.reload();
    await page.waitForFunction(() => !document.documentElement.classList.contains('booting'));
    await page.waitForSelector('#settingsPage:not([hidden])');
    assert.equal(await page.isVisible('[data-settings-view="appearance"]'), true);
    assert.deepEqual(problems, []);
    await page.close();
  }
});

test('the start-up offer at load starts the engine; the console fills and the status reads 已连接', async () => {
  const { page, problems } = await openPage({ startupOffer: true });
  // The offer waits for the settings read and a status read (engine and port probes).
  await page.waitForSelector('#comfyStartupDialog[open]', { timeout: LIMITS.job });
  assert.equal(await page.textContent('#comfyStartupTitle'), '启动 ComfyUI？');
  assert.equal(await page.textContent('#comfyStartupStart'), '启动 ComfyUI');
  await wb.screenshot(page, 'settings-startup-offer');
  const events = page.evaluate(() => new Promise((resolve) => {
    document.addEventListener('zentiro:comfy-start-settled', (e) => resolve(e.detail), { once: true });
  }));
  await page.click('#comfyStartupStart');
  assert.deepEqual(await events, { ok: true });
  await openTab(page, 'general');
  // The status and the log are redrawn by their 3 s polls: each check waits for its state, as
  // a busy machine may answer one poll late (or, for one poll, not within the engine's probe).
  await page.waitForFunction(() => document.querySelector('#comfyStatusBadge').textContent.includes('已连接'), null, { timeout: 60000 });
  await settlesTo(page, () => [document.querySelectorAll('#comfyLogText .se-log-line').length > 1, document.querySelector('#comfyLogMeta').textContent],
    [true, '正在显示当前运行信息']);
  await settlesTo(page, () => [document.querySelector('#comfyStatusBadge').textContent.includes('已连接'), document.querySelector('#openNativeComfy').disabled,
    ...[...document.querySelectorAll('[data-comfy]')].map((b) => [b.dataset.comfy, b.disabled, b.hidden])],
  [true, false, ['start', true, false], ['stop', false, false], ['force-stop', false, true], ['restart', false, false]]);
  const url = await page.evaluate(async () => (await (await fetch('/api/comfy-status')).json()).status.url);
  assert.equal(url, `http://127.0.0.1:${wb.backend.enginePort}/`);
  await wb.screenshot(page, 'settings-general-running');

  // The bundle is saved under the server's dated name.
  // The bundle asks the engine's interpreter for its version (up to 10 s on its own).
  const download = page.waitForEvent('download', { timeout: 60000 });
  await page.click('#comfyExportBundle');
  assert.match((await download).suggestedFilename(), /^quorvel-diagnostics-\d{8}-\d{6}\.zip$/);

  // A hung engine: force-stop shows; declining the forced stop sends nothing.
  await wb.backend.script({ hang: true });
  await page.waitForSelector('[data-comfy="force-stop"]:not([hidden])', { timeout: LIMITS.job });
  await wb.screenshot(page, 'settings-general-unresponsive');
  const before = (await posts(page, '/api/comfy-control')).length;
  await page.click('[data-comfy="stop"]');
  await page.waitForSelector('#pasteReplaceDialog[open]');
  assert.equal(await page.textContent('#pasteReplaceTitle'), '关闭无响应的 ComfyUI？');
  await page.click('#cancelPasteReplace');
  await page.waitForSelector('#pasteReplaceDialog', { state: 'hidden' });
  assert.equal((await posts(page, '/api/comfy-control')).length, before);
  await page.click('[data-comfy="force-stop"]');
  await page.click('#confirmPasteReplace');
  await page.waitForFunction(() => window.__toasts.includes('ComfyUI 已关闭'), null, { timeout: LIMITS.job });
  const sent = JSON.parse((await posts(page, '/api/comfy-control')).at(-1).body);
  assert.equal(sent.force, true);
  await wb.backend.script({ hang: false }).catch(() => {});
  assert.deepEqual(problems, []);
  await page.close();
});

test('the start-up offer closes itself once the engine is started another way', async () => {
  const engineState = async () => (await wb.backend.get('/api/comfy-status')).json.status.state;
  assert.ok(await eventually(async () => (await engineState()) === 'stopped', LIMITS.engineStart), 'the engine is stopped to begin with');
  const { page, problems } = await openPage({ startupOffer: true });
  await page.waitForSelector('#comfyStartupDialog[open]', { timeout: LIMITS.job });
  // Started from outside the page (another window, the desktop shell, a script).
  const started = await wb.backend.post('/api/comfy-control', { action: 'start' });
  assert.equal(started.status, 200, started.text);
  await page.waitForSelector('#comfyStartupDialog:not([open])', { state: 'attached', timeout: LIMITS.job })
    .catch(async (error) => { await wb.screenshot(page, 'settings-startup-offer-stays'); throw error; });
  assert.deepEqual(await page.evaluate(() => window.__posts.filter((p) => p.url.includes('/api/comfy-control'))), [], 'the page started nothing');
  assert.deepEqual(problems, []);
  await page.close();
  // The offer closes as soon as the engine is starting; a plain stop is refused until its
  // queue can be read, so the engine is let come up first.
  assert.ok(await eventually(async () => (await engineState()) === 'running', LIMITS.engineStart), 'the engine runs');
  const stopped = await wb.backend.post('/api/comfy-control', { action: 'stop' });
  assert.equal(stopped.status, 200, stopped.text);
  assert.ok(await eventually(async () => (await engineState()) === 'stopped', LIMITS.engineStart), 'the engine stopped again');
});

test('the in-page folder browser picks the engine folder; a folder without the engine restores the old values', async () => {
  const { page, problems } = await openPage();
  await openTab(page, 'paths');
  await page.waitForFunction(() => document.querySelector('#settingsComfyDir').value !== '');
  const old = await page.inputValue('#settingsComfyDir');
  const oldModels = await page.inputValue('#settingsModelsDir');
  const empty = path.join(wb.backend.tmp, 'not-an-engine');
  await mkdir(empty, { recursive: true });

  await page.click('#changeComfyFolder');
  await page.waitForSelector('#settingsFolderBrowser[open]');
  await page.evaluate((p) => seBrowseTo(p), wb.backend.tmp);
  await page.waitForSelector('.se-browser-entry:has-text("not-an-engine")');
  await wb.screenshot(page, 'settings-folder-browser');
  await page.click('.se-browser-entry:has-text("not-an-engine")');
  await page.waitForFunction((p) => document.querySelector('#settingsBrowserPath').textContent === p, empty);
  await page.click('#settingsBrowserSelect');
  await page.waitForFunction(() => window.__toasts.length > 0);
  const refusal = (await toasts(page))[0];
  assert.ok(refusal && refusal !== '文件夹已更新，重启 ComfyUI 后生效' && refusal !== 'ComfyUI 文件夹已保存', refusal);
  assert.equal(await page.inputValue('#settingsComfyDir'), old);
  assert.equal(await page.inputValue('#settingsModelsDir'), oldModels);
  assert.deepEqual(await posts(page, '/api/settings'), []);

  await page.click('#changeComfyFolder');
  await page.waitForSelector('#settingsFolderBrowser[open]');
  await page.evaluate((p) => seBrowseTo(p), wb.backend.engineDir);
  await page.waitForFunction((p) => document.querySelector('#settingsBrowserPath').textContent === p, wb.backend.engineDir);
  await page.click('#settingsBrowserSelect');
  await page.waitForFunction(() => window.__toasts.some((t) => t.includes('ComfyUI 文件夹已保存') || t.includes('文件夹已更新')));
  assert.equal(await page.inputValue('#settingsComfyDir'), wb.backend.engineDir);
  assert.equal(await page.inputValue('#settingsInputDir'), `${wb.backend.engineDir}/input`);
  assert.equal((await posts(page, '/api/settings')).length, 1);
  // The refused detection is the only failing request.
  assert.deepEqual(problems.filter((p) => !p.includes('/api/comfy-installation') && !p.endsWith('status of 400 (Bad Request)')), []);
  await page.close();
});

test('the download-folder switch: on without a folder picks one and saves enabled; off saves disabled', async () => {
  const { page, problems } = await openPage();
  await openTab(page, 'paths');
  const folder = path.join(wb.backend.tmp, 'downloads');
  await mkdir(folder, { recursive: true });
  await page.click('#settingsDownloadEnabled');
  await page.waitForSelector('#settingsFolderBrowser[open]');
  await page.evaluate((p) => seBrowseTo(p), folder);
  await page.waitForFunction((p) => document.querySelector('#settingsBrowserPath').textContent === p, folder);
  await page.click('#settingsBrowserSelect');
  await page.waitForFunction(() => window.__toasts.includes('已设为默认下载目录'));
  assert.equal(await page.isVisible('#pasteReplaceDialog'), false, 'no question when the switch started it');
  assert.equal(await page.inputValue('#settingsDownloadDir'), folder);
  assert.equal(await page.isChecked('#settingsDownloadEnabled'), true);
  await page.click('#settingsDownloadEnabled');
  await page.waitForFunction(() => window.__toasts.includes('已关闭默认目录，下载时将弹窗选择位置'));
  const saved = (await posts(page, '/api/download-settings')).map((p) => JSON.parse(p.body));
  assert.deepEqual(saved, [{ download_dir: folder, enabled: true }, { download_dir: folder, enabled: false }]);
  // Choosing a folder with the switch off asks first.
  await page.click('#settingsDownloadChoose');
  await page.waitForSelector('#settingsFolderBrowser[open]');
  await page.waitForFunction(() => !document.querySelector('#settingsBrowserSelect').disabled);
  await page.click('#settingsBrowserSelect');
  await page.waitForSelector('#pasteReplaceDialog[open]');
  assert.equal(await page.textContent('#pasteReplaceTitle'), '设为默认下载目录？');
  await page.click('#cancelPasteReplace');
  await page.waitForFunction(() => window.__toasts.includes('已更新下载目录（当前仍保留每次弹窗选择）'));
  assert.deepEqual(problems, []);
  await page.close();
});

test('storage figures from a small library, the temporary clean-up, and a local-network view without clean buttons', async () => {
  const output = path.join(wb.backend.engineDir, 'output');
  await mkdir(output, { recursive: true });
  for (let i = 0; i < 3; i += 1) await writeFile(path.join(output, `Quorvel_settings_${i}_.png`), flatPng({ width: 64, height: 48 }));
  const input = path.join(wb.backend.engineDir, 'input');
  await mkdir(input, { recursive: true });
  await writeFile(path.join(input, UPLOAD), flatPng({ width: 32, height: 32 }));
  // Uploads younger than a minute are kept from clean-ups.
  const hourAgo = new Date(Date.now() - 3600 * 1000);
  await utimes(path.join(input, UPLOAD), hourAgo, hourAgo);

  const { page, problems } = await openPage();
  await openTab(page, 'storage');
  await page.waitForSelector('#settingsImagesCard:not([hidden])');
  await page.waitForFunction(() => document.querySelector('#settingsImagesCount').textContent === '3 张图片');
  assert.match(await page.textContent('[data-settings-view="storage"] .se-view-subtitle'), /^羽澄当前共占用 \d/);
  assert.ok((await page.$$('.se-breakdown-row')).length >= 1);
  await wb.screenshot(page, 'settings-storage-figures');
  assert.equal(await page.isEnabled('#settingsCleanTemp'), true);
  await page.click('#settingsCleanTemp');
  await page.waitForSelector('#cleanTempDialog[open]');
  await page.click('#cleanTempConfirm');
  await page.waitForFunction(() => window.__toasts.some((t) => t.startsWith('已清理完成') || t === '没有可清理的内容'));
  assert.equal((await posts(page, '/api/uploads/clean')).length, 1);
  assert.deepEqual(JSON.parse((await posts(page, '/api/uploads/clean'))[0].body), { scope: 'all' });

  await page.click('#settingsCleanAssets');
  await page.waitForSelector('#cleanAssetsDialog[open]');
  assert.match(await page.textContent('#cleanAssetsSubmit'), /^移入回收站/);
  await page.check('#cleanAssetsPermanent');
  assert.match(await page.textContent('#cleanAssetsSubmit'), /^彻底删除/);
  await page.uncheck('#cleanAssetsPermanent');
  await page.check('#cleanAssetsDialog input[value=all]');
  assert.equal(await page.textContent('#cleanAssetsSubmit'), '移入回收站 (3 张)');
  await page.click('#cleanAssetsSubmit');
  await page.waitForFunction(() => window.__toasts.includes('已将 3 张图片移入回收站'));
  await page.waitForSelector('#settingsTrash:not([hidden])');
  await page.click('#settingsEmptyTrash');
  await page.waitForSelector('#pasteReplaceDialog[open]');
  await page.click('#confirmPasteReplace');
  await page.waitForFunction(() => window.__toasts.some((t) => t.startsWith('已清空回收站')));
  assert.deepEqual(problems, []);
  await page.close();

  // A reply marked for a local-network client removes every host-only control.
  const lan = await openPage({
    route: (p) => p.route('**/api/download-settings', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify({ enabled: false, download_dir: '', lan_client: true }),
    })),
  });
  await openTab(lan.page, 'storage');
  await lan.page.waitForSelector('#settingsImagesCard:not([hidden])');
  for (const id of ['#settingsCleanAssets', '#settingsCleanTemp', '#settingsEmptyTrash', '#changeComfyFolder', '[data-comfy]']) {
    assert.equal(await lan.page.$(id), null, `${id} is not in the page`);
  }
  await wb.screenshot(lan.page, 'settings-storage-lan');
  await lan.page.click('[data-settings-tab="paths"]');
  assert.equal(await lan.page.textContent('#settingsDownloadLan .se-note'), '局域网设备下载的图片会直接保存到你当前使用的设备上。');
  assert.equal(await lan.page.$('#settingsDownloadEnabled'), null);
  assert.equal(await lan.page.$$eval('[data-folder-key]', (b) => b.length), 0);
  await wb.screenshot(lan.page, 'settings-paths-lan');
  await lan.page.close();
});

test('licence groups from the shipped catalogue: 4, 11 and 7 entries in order; every credit a safe link', async () => {
  const catalogue = (await wb.backend.get('/models-catalog.json')).json;
  const { page, problems } = await openPage();
  await openTab(page, 'licenses');
  await page.waitForSelector('.se-licence-group');
  const groups = await page.$$eval('.se-licence-group', (gs) => gs.map((g) => [g.dataset.group, g.querySelector('summary span').textContent,
    g.querySelectorAll('.se-licence').length, g.open, g.querySelector('.se-disclosure-meta').textContent]));
  assert.deepEqual(groups, [['main', '作图模型', 4, true, '4 项'], ['lora', 'LoRA 风格与编辑', 11, false, '11 项'], ['helper', '插件与辅助模型', 7, false, '7 项']]);
  const mainNames = await page.$$eval('.se-licence-group[data-group=main] .se-licence strong', (n) => n.map((x) => x.textContent));
  assert.deepEqual(mainNames, catalogue.mainOrder);
  // Each entry: its name, the fee badge, its use; one link per credit, opened without opener.
  const entries = await page.$$eval('.se-licence', (items) => items.map((item) => ({
    name: item.querySelector('strong').textContent,
    fee: item.querySelector('.se-badge')?.textContent,
    kind: item.dataset.licenseKind,
    links: [...item.querySelectorAll('a')].map((a) => [a.textContent, a.getAttribute('href'), a.target, a.rel, a.getAttribute('aria-label')]),
  })));
  assert.equal(entries.length, 22);
  for (const entry of entries) {
    const model = catalogue.models.find((m) => m.name === entry.name);
    assert.ok(model, entry.name);
    assert.equal(entry.fee, model.fee);
    assert.equal(entry.kind, model.licenseKind || 'source');
    assert.deepEqual(entry.links, Object.entries(model.credits || {}).map(([label, href]) => [label, href, '_blank', 'noopener noreferrer', `${model.name}：${label}（新窗口）`]));
    for (const [, href] of entry.links) assert.match(href, /^https?:\/\//);
  }
  await page.click('.se-licence-group[data-group=helper] summary');
  await page.waitForFunction(() => document.querySelector('.se-licence-group[data-group=helper]').open);
  await wb.screenshot(page, 'settings-licenses-shipped');
  assert.deepEqual(problems, []);
  await page.close();
});

test('the licence list is there however its tab is shown: after a reload, and chosen from code', async () => {
  const { page, problems } = await openPage();
  await openTab(page, 'licenses');
  await page.waitForSelector('.se-licence-group');
  const entries = () => page.$$eval('[data-settings-view="licenses"] .se-licence', (items) => items.length);
  const count = await entries();
  assert.ok(count > 0);
  await page.reload();
  await page.waitForFunction(() => !document.documentElement.classList.contains('booting'));
  await page.waitForSelector('[data-settings-view="licenses"]:not([hidden])');
  await page.waitForFunction((n) => document.querySelectorAll('[data-settings-view="licenses"] .se-licence').length === n, count, { timeout: LIMITS.action })
    .catch(async (error) => { await wb.screenshot(page, 'settings-licenses-reload-failed'); throw error; });
  await wb.screenshot(page, 'settings-licenses-after-reload');
  await page.close();
  // Another page opening the settings at the tab, by code, as the other scripts may.
  const other = await openPage();
  await other.page.evaluate(() => { window.QuorvelSettings.open(); window.QuorvelSettings.selectTab('licenses'); });
  await other.page.waitForFunction((n) => document.querySelectorAll('[data-settings-view="licenses"] .se-licence').length === n, count, { timeout: LIMITS.action });
  assert.deepEqual([...problems, ...other.problems], []);
  await other.page.close();
});

test('licence credits that are not web addresses stay text, and so does markup in the catalogue', async () => {
  const notWeb = { 脚本: 'javascript:alert(1)', 数据: 'data:text/html,<b>x</b>', 本地: 'file:///etc/passwd', 无协议: '//example.invalid/x' };
  const model = (name, category, extra = {}) => ({ name, category, licenseKind: 'open', use: `${name} 的用途`, fee: 'free', credits: { 主页: 'https://example.invalid/' + encodeURIComponent(name) }, ...extra });
  const catalogue = {
    mainOrder: ['A1', 'A2', 'A3', 'A4', 'A5'],
    models: [
      ...['A1', 'A2', 'A3', 'A4'].map((n) => model(n, 'main')),
      ...Array.from({ length: 11 }, (_, i) => model(`L${i + 1}`, 'lora')),
      ...Array.from({ length: 6 }, (_, i) => model(`H${i + 1}`, 'helper', { credits: notWeb })),
      model('<img src=x onerror="window.__injected=1">', 'helper', { use: '<b>粗</b>', credits: notWeb }),
    ],
  };
  const { page } = await openPage({
    route: (p) => p.route('**/models-catalog.json', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(catalogue) })),
  });
  await openTab(page, 'licenses');
  await page.waitForSelector('.se-licence-group');
  const groups = await page.$$eval('.se-licence-group', (gs) => gs.map((g) => [g.dataset.group, g.querySelectorAll('.se-licence').length, g.open, g.querySelector('.se-disclosure-meta').textContent]));
  assert.deepEqual(groups, [['main', 4, true, '4 项'], ['lora', 11, false, '11 项'], ['helper', 7, false, '7 项']]);
  assert.equal(await page.$$eval('.se-licence-group[data-group=helper] a', (a) => a.length), 0);
  assert.deepEqual(await page.$$eval('.se-licence-group[data-group=helper] .se-licence:last-child .se-licence-credit', (c) => c.map((x) => x.textContent)),
    Object.entries(notWeb).map(([label, address]) => `${label}：${address}`));
  assert.equal(await page.$$eval('.se-licence-group img, .se-licence-group b', (n) => n.length), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  const link = await page.$eval('.se-licence-group[data-group=main] a', (a) => [a.rel, a.target, a.getAttribute('aria-label')]);
  assert.deepEqual(link, ['noopener noreferrer', '_blank', 'A1：主页（新窗口）']);
  await wb.screenshot(page, 'settings-licenses-catalogue');
  await page.close();

  // A catalogue that cannot be read says so.
  const missing = await openPage({
    route: (p) => p.route('**/models-catalog.json', (route) => route.fulfill({ status: 404, contentType: 'text/plain', body: 'missing' })),
  });
  await openTab(missing.page, 'licenses');
  await missing.page.waitForFunction(() => document.querySelector('#settingsLicences').textContent === '暂时无法加载模型许可清单，请刷新重试。');
  await missing.page.close();
});

// The provider stand-in's chat requests, newest last.
const chatCalls = async () => (await provider.log()).filter((r) => r.path.endsWith('/chat/completions'));

test('the AI tab saves a key without ever showing it, refreshes the models, tests the connection, and keeps rule drafts', async () => {
  const { page, problems } = await openPage();
  await openTab(page, 'promptApi');
  await page.waitForFunction(() => !document.querySelector('#promptSave').disabled);
  assert.equal(await page.inputValue('#promptProvider'), 'deepseek');
  assert.equal(await page.textContent('#promptModelSelectTrigger'), 'deepseek-flash');
  assert.equal(await page.getAttribute('#promptKey', 'placeholder'), '输入 API Key');
  assert.equal(await page.isVisible('#promptKeyBadge'), false);
  assert.equal(await page.isVisible('#settingsPromptUrlRow'), false);
  assert.equal(await page.getAttribute('#promptConsole', 'href'), 'https://platform.deepseek.com/api_keys');
  const secret = 'sk-test-0123456789';
  await page.fill('#promptKey', secret);
  assert.equal(await page.$eval('#promptSave', (b) => b.classList.contains('is-dirty')), true);
  await page.click('#promptSave');
  await page.waitForFunction(() => window.__toasts.includes('设置已保存 · 当前模型：deepseek-flash'));
  assert.equal(JSON.parse((await posts(page, '/api/prompt-settings'))[0].body).key, secret);
  assert.equal(await page.inputValue('#promptKey'), '');
  assert.equal(await page.isVisible('#promptKeyBadge'), true);
  assert.equal(await page.getAttribute('#promptKey', 'placeholder'), '已保存，留空保持不变');
  assert.equal(await page.$eval('#promptSave', (b) => b.classList.contains('is-dirty')), false);
  const leaks = await page.evaluate((k) => [document.documentElement.outerHTML.includes(k), JSON.stringify(localStorage).includes(k), JSON.stringify(sessionStorage).includes(k)], secret);
  assert.deepEqual(leaks, [false, false, false]);
  // The backend keeps it only in protected form.
  for (const name of await readdir(wb.backend.configDir)) {
    const text = await readFile(path.join(wb.backend.configDir, name), 'utf8').catch(() => '');
    assert.equal(text.includes(secret), false, `${name} holds the key`);
  }
  // The settings record the page reads back never carries it either.
  assert.equal(JSON.stringify((await wb.backend.get('/api/prompt-settings')).json).includes(secret), false);

  // The connection test with the field left empty uses the stored key.
  await provider.clearLog();
  await page.click('#promptTest');
  await page.waitForFunction(() => window.__toasts.includes('连接成功，模型 deepseek-flash 可正常使用'));
  assert.equal(await page.textContent('#promptTest'), '测试连接');
  const tested = (await chatCalls()).at(-1);
  assert.equal(tested.headers.Authorization, `Bearer ${secret}`);
  assert.equal(tested.body.model, 'deepseek-flash');

  // Switching to the custom provider shows its address and protocol rows and only the
  // manual model field (it has no list), and counts as unsaved; switching back hides them.
  await page.click('#promptProviderTrigger');
  await page.click('#promptProviderOptions button[data-value="custom"]');
  assert.equal(await page.isVisible('#settingsPromptUrlRow'), true);
  assert.equal(await page.isVisible('#settingsPromptProtocolRow'), true);
  assert.equal(await page.isVisible('#promptModel'), true);
  assert.equal(await page.isVisible('#promptModelSelectTrigger'), false);
  assert.equal(await page.isVisible('#promptKeyBadge'), false);
  assert.equal(await page.getAttribute('#promptKey', 'placeholder'), '输入 API Key', 'no key is stored for this provider');
  assert.equal(await page.$eval('#promptSave', (b) => b.classList.contains('is-dirty')), true);
  await wb.screenshot(page, 'settings-promptApi-custom');
  await page.click('#promptProviderTrigger');
  await page.click('#promptProviderOptions button[data-value="deepseek"]');
  assert.equal(await page.isVisible('#settingsPromptUrlRow'), false);
  assert.equal(await page.isVisible('#promptKeyBadge'), true);
  assert.equal(await page.getAttribute('#promptKey', 'placeholder'), '已保存，留空保持不变');
  assert.equal(await page.$eval('#promptSave', (b) => b.classList.contains('is-dirty')), false);

  // A typed key left unsaved is mentioned when the tab is left.
  await page.fill('#promptKey', 'typed');
  await page.click('[data-settings-tab="about"]');
  await page.waitForFunction(() => window.__toasts.some((t) => t.startsWith('刚才输入的 API Key 尚未保存')));
  assert.equal((await toasts(page)).join('').includes('typed'), false, 'the reminder quotes none of the key');
  await page.click('[data-settings-tab="promptApi"]');
  await page.fill('#promptKey', '');

  // The provider's list lacks the saved model: the first listed model is chosen, and said so.
  await page.click('#promptRefreshModels');
  await page.waitForFunction(() => window.__toasts.some((t) => t.startsWith('已更新 3 个官方可用模型')));
  assert.equal((await toasts(page)).at(-1), '已更新 3 个官方可用模型，原模型 deepseek-flash 不在最新列表中，已切换为 newer-chat，请点击“保存设置”');
  assert.equal(await page.textContent('#promptModelSelectTrigger'), 'newer-chat');
  assert.equal(await page.$eval('#promptSave', (b) => b.classList.contains('is-dirty')), true);
  assert.equal(await page.isEnabled('#promptRefreshModels'), true);
  await page.click('#promptSave');
  await page.waitForFunction(() => window.__toasts.includes('设置已保存 · 当前模型：newer-chat'));
  assert.equal(JSON.parse((await posts(page, '/api/prompt-settings')).at(-1).body).key, '');
  await provider.clearLog();
  await page.click('#promptTest');
  await page.waitForFunction(() => window.__toasts.includes('连接成功，模型 newer-chat 可正常使用'));
  assert.equal((await chatCalls()).at(-1).headers.Authorization, `Bearer ${secret}`, 'saving with the field empty kept the key');
  // A reload shows the saved state: badge, placeholder, the fetched list's model.
  await page.reload();
  await page.waitForFunction(() => !document.documentElement.classList.contains('booting'));
  await page.waitForFunction(() => !document.querySelector('#promptSave').disabled);
  assert.equal(await page.isVisible('[data-settings-view="promptApi"]'), true);
  assert.equal(await page.isVisible('#promptKeyBadge'), true);
  assert.equal(await page.textContent('#promptModelSelectTrigger'), 'newer-chat');
  assert.equal(await page.inputValue('#promptKey'), '');

  // Rules: a draft kept over close and reopen; "恢复默认" over the draft; a saved change and
  // saving the default back.
  await page.waitForSelector('.se-rule[data-agent="create"]');
  assert.ok((await page.$$eval('.se-rule', (rows) => rows.map((r) => r.textContent))).every((t) => t.endsWith('默认')));
  await page.click('.se-rule[data-agent="create"]');
  await page.waitForSelector('#settingsRuleEditor[open]');
  assert.equal(await page.textContent('#settingsRuleEditorTitle'), '文生图');
  await page.fill('#settingsRuleText', '我的新规则');
  assert.equal(await page.textContent('#settingsRuleCount'), '5 / 12000');
  await page.click('#settingsRuleClose');
  await page.waitForSelector('#settingsRuleEditor', { state: 'hidden' });
  assert.equal(await page.textContent('.se-rule[data-agent="create"]'), '文生图未保存默认');
  await page.waitForFunction(() => document.activeElement?.dataset?.agent === 'create');
  // Leaving the settings page for the canvas and coming back keeps the draft too.
  await page.click('#nav .nav-item[data-id="create"]');
  await page.waitForSelector('#settingsPage', { state: 'hidden' });
  await openTab(page, 'promptApi');
  await page.click('.se-rule[data-agent="create"]');
  await page.waitForSelector('#settingsRuleEditor[open]');
  assert.equal(await page.inputValue('#settingsRuleText'), '我的新规则');
  await wb.screenshot(page, 'settings-promptApi-rule-editor');
  await page.click('#settingsRuleRevert');
  assert.equal(await page.textContent('#settingsRuleEditorStatus'), '当前已是默认内容');
  assert.equal(await page.textContent('.se-rule[data-agent="create"]'), '文生图默认');
  await page.fill('#settingsRuleText', '只写画面，不写解释。');
  await page.click('#settingsRuleSave');
  await page.waitForFunction(() => document.querySelector('#settingsRuleEditorStatus').textContent === '已保存');
  assert.equal(await page.textContent('.se-rule[data-agent="create"]'), '文生图已修改');
  const saved = (await wb.backend.get('/api/prompt-agents')).json.agents.find((a) => a.id === 'create');
  assert.equal(saved.description, '只写画面，不写解释。');
  await page.click('#settingsRuleRevert');
  assert.equal(await page.textContent('#settingsRuleEditorStatus'), '已恢复默认内容，保存后生效');
  assert.equal(await page.textContent('.se-rule[data-agent="create"]'), '文生图未保存已修改');
  await page.click('#settingsRuleSave');
  await page.waitForFunction(() => document.querySelector('#settingsRuleEditorStatus').textContent === '已保存');
  await page.click('#settingsRuleClose');
  await page.waitForSelector('#settingsRuleEditor', { state: 'hidden' });
  assert.equal(await page.textContent('.se-rule[data-agent="create"]'), '文生图默认');
  await wb.screenshot(page, 'settings-promptApi-1280');
  assert.deepEqual(problems, []);
  await page.close();
});

test('window.promptComfyStartup answers false while another dialog is open', async () => {
  const { page } = await openPage();
  const answers = await page.evaluate(async () => {
    const other = document.getElementById('pasteReplaceDialog');
    other.showModal();
    const blocked = await window.promptComfyStartup({ state: 'stopped' });
    other.close();
    const running = await window.promptComfyStartup({ state: 'running', online: true });
    return [blocked, running, document.getElementById('comfyStartupDialog').open];
  });
  assert.deepEqual(answers, [false, false, false]);
  await page.close();
});

test('the clean-up dialog: 7 days preselected when only newer favourites hold it; the favourites switch redraws every count', async () => {
  const output = path.join(wb.backend.engineDir, 'output');
  await mkdir(output, { recursive: true });
  const day = 24 * 3600 * 1000;
  // [name, age in days, favourite]: kept buckets 0 / 1 / 2, with favourites 1 / 3 / 4.
  const files = [['Quorvel_fav_old_.png', 40, true], ['Quorvel_week_.png', 10, false], ['Quorvel_fav_week_.png', 10, true], ['Quorvel_new_.png', 0, false]];
  for (const [name, age] of files) {
    const file = path.join(output, name);
    await writeFile(file, flatPng({ width: 16, height: 16 }));
    const when = new Date(Date.now() - age * day - 60000);
    await utimes(file, when, when);
  }
  for (const [name, , favourite] of files.filter((f) => f[2])) {
    const marked = await wb.backend.post('/api/history/annotations', { filename: name, favorite: favourite });
    assert.equal(marked.status, 200, marked.text);
  }
  const { page, problems } = await openPage();
  await openTab(page, 'storage');
  await page.waitForFunction(() => document.querySelector('#settingsImagesCount').textContent === '4 张图片');
  await page.click('#settingsCleanAssets');
  await page.waitForSelector('#cleanAssetsDialog[open]');
  const dialog = () => page.evaluate(() => ({
    picked: document.querySelector('#cleanAssetsDialog input[name=cleanAssetsScope]:checked')?.value,
    counts: [...document.querySelectorAll('#cleanAssetsDialog .se-radio-meta')].map((m) => m.textContent.split(' · ')[0]),
    submit: document.querySelector('#cleanAssetsSubmit').textContent,
  }));
  assert.deepEqual(await dialog(), { picked: '7d', counts: ['0 张', '1 张', '2 张'], submit: '移入回收站 (1 张)' });
  await wb.screenshot(page, 'settings-clean-assets-kept');
  await page.click('#cleanAssetsDialog .se-switch');
  assert.equal(await page.isChecked('#cleanAssetsKeep'), false);
  assert.deepEqual(await dialog(), { picked: '7d', counts: ['1 张', '3 张', '4 张'], submit: '移入回收站 (3 张)' });
  await wb.screenshot(page, 'settings-clean-assets-all');
  await page.click('#cleanAssetsCancel');
  await page.waitForSelector('#cleanAssetsDialog', { state: 'hidden' });
  assert.deepEqual(await posts(page, '/api/assets/clean'), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test('a start from the offer whose reply reports a failed engine sends the settled event with its error and toasts it', async () => {
  // An engine that exits at once is reported as failed only when the reply is made after it
  // ended, so that reply is answered in the page; the status read before it is the backend's.
  const error = 'ComfyUI 已退出，请查看启动日志后重试';
  const { page, problems } = await openPage({
    startupOffer: true,
    route: (p) => p.route('**/api/comfy-control', (route) => route.fulfill({ json: { ok: true, status: { state: 'failed', online: false, error } } })),
  });
  await page.waitForSelector('#comfyStartupDialog[open]', { timeout: LIMITS.job });
  const events = page.evaluate(() => new Promise((resolve) => {
    document.addEventListener('zentiro:comfy-start-settled', (e) => resolve(e.detail), { once: true });
  }));
  await page.click('#comfyStartupStart');
  assert.deepEqual(await events, { ok: false, message: error });
  await page.waitForFunction((m) => window.__toasts.includes(`ComfyUI 启动失败：${m}`), error);
  assert.deepEqual((await posts(page, '/api/comfy-control')).map((p) => JSON.parse(p.body).action), ['start']);
  await page.waitForFunction(() => !document.getElementById('comfyStartupStart').disabled);
  assert.equal(await page.textContent('#comfyStartupStart'), '启动 ComfyUI');
  await page.waitForSelector('#comfyStartupDialog', { state: 'hidden' });
  await wb.screenshot(page, 'settings-startup-failed');
  assert.deepEqual(problems, []);
  await page.close();
});

test('starting from the general tab with the engine-folder field empty fills it from the saved settings, saves, then starts', async () => {
  const { page, problems } = await openPage();
  await openTab(page, 'general');
  await page.waitForFunction(() => document.querySelector('#settingsComfyDir').value !== '');
  await page.waitForSelector('[data-comfy="start"]:not([disabled])', { timeout: LIMITS.job });
  await page.evaluate(() => { document.getElementById('settingsComfyDir').value = ''; });
  await page.click('[data-comfy="start"]');
  await page.waitForFunction(() => window.__toasts.includes('正在启动 ComfyUI'), null, { timeout: 60000 });
  const sent = await page.evaluate(() => window.__posts.map((p) => [new URL(p.url, location.href).pathname, JSON.parse(p.body || '{}')]));
  const order = sent.map(([route]) => route).filter((r) => ['/api/comfy-installation', '/api/settings', '/api/comfy-control'].includes(r));
  assert.deepEqual(order, ['/api/comfy-installation', '/api/settings', '/api/comfy-control']);
  assert.equal(sent.find(([route]) => route === '/api/comfy-installation')[1].path, wb.backend.engineDir);
  assert.equal(sent.find(([route]) => route === '/api/settings')[1].comfy_dir, wb.backend.engineDir);
  assert.equal(sent.find(([route]) => route === '/api/comfy-control')[1].action, 'start');
  assert.equal(await page.inputValue('#settingsComfyDir'), wb.backend.engineDir);
  await page.waitForFunction(() => document.querySelector('#comfyStatusBadge').textContent.includes('已连接'), null, { timeout: 60000 });
  await wb.screenshot(page, 'settings-general-started-from-empty-field');
  assert.deepEqual(problems, []);
  await page.close();
});
