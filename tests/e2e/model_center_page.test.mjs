// The model center tab in Chromium against the real backend: downloads from the online
// stand-in (a site copy whose source manifest has loopback sources with real digests) to done
// with their rows and banner, pause and continue, a failed task retried, the substitute dialog,
// `QuorvelModelCenter.openAndDownload`, and a local-network client's view.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { cp, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { eventually, placeModels, startBackend } from './lib/engine_backend.mjs';
import { openBrowser } from './lib/browser.mjs';
import { ROOT, SITE_DIR } from './lib/paths.mjs';
import { LIMITS } from './lib/wait.mjs';
import { SCREENSHOT_DIR, declineStartupOffer, startOnCanvas } from './lib/workbench.mjs';

const MiB = 1 << 20;
const FAST = 'z_image\\ae.safetensors';
const SLOW = 'z_image\\z_image_turbo_int8_convrot.safetensors';
const FLAKY = 'flux\\real_details.safetensors';
const TURBO = 'qwen_image\\qwen_image_2.1_turbo_int8_convrot.safetensors';
const MANUAL = 'model.onnx';
const OTHER = 'z_image\\zit_fdpo_v1.safetensors';

let tmp;
let online;
let backend;
let browser;

async function startOnline(dir) {
  const tls = path.join(dir, 'tls');
  execFileSync(path.join(ROOT, 'tests/standins/tls/make-certs'), [tls]);
  const root = path.join(dir, 'root');
  const child = spawn('/usr/bin/python3', [path.join(ROOT, 'tests/standins/online/main.py'), '--port', '0',
    '--cert', path.join(tls, 'server.pem'), '--key', path.join(tls, 'server.key'), '--root', root,
    '--generate', 'small.bin=1M', '--generate', 'slow.bin=8M'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  assert.ok(await eventually(async () => /listening on \d+/.test(out), 60000), 'the online stand-in did not start');
  return { origin: `https://127.0.0.1:${out.match(/listening on (\d+)/)[1]}`, root, ca: path.join(tls, 'ca.pem'), stop: () => child.kill('SIGKILL') };
}

const digestOf = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

before(async () => {
  tmp = await mkdtemp(path.join(os.tmpdir(), 'quorvel-model-center-'));
  online = await startOnline(path.join(tmp, 'online'));
  const small = digestOf(path.join(online.root, 'small.bin'));
  const slow = digestOf(path.join(online.root, 'slow.bin'));
  const source = (file, query) => [{ label: '魔搭 ModelScope', url: `${online.origin}/${file}?${query}` }];
  const site = path.join(tmp, 'site');
  await cp(SITE_DIR, site, { recursive: true });
  const manifest = JSON.parse(await readFile(path.join(site, 'model_sources.json'), 'utf8'));
  manifest.hosts = { allowed: ['127.0.0.1'], domestic: ['127.0.0.1'], multi_range: ['127.0.0.1'] };
  Object.assign(manifest.items, {
    [FAST]: { size: MiB, sha256: small, sources: source('small.bin', 'm=fast') },
    // The first attempt drips (every request of it); a continued download is served plainly.
    [SLOW]: { size: 8 * MiB, sha256: slow, sources: source('slow.bin', 'm=slow&drip=262144&times=5') },
    // Absent until the test places it: the first attempt fails, a retry succeeds.
    [FLAKY]: { size: MiB, sha256: small, sources: source('flaky.bin', 'm=flaky') },
    [OTHER]: { size: MiB, sha256: small, sources: source('small.bin', 'm=other') },
  });
  await writeFile(path.join(site, 'model_sources.json'), JSON.stringify(manifest));
  await mkdir(path.join(online.root, 'feed'), { recursive: true });
  const endpoints = path.join(tmp, 'endpoints.json');
  await writeFile(endpoints, JSON.stringify({ endpoints: {}, ca_file: online.ca }));
  backend = await startBackend({ env: { QUORVEL_SITE_DIR: site, QUORVEL_TEST_ENDPOINTS: endpoints } });
  // A file beside the substitute's folder with a near-identical name.
  await placeModels(path.join(backend.engineDir, 'models'), ['diffusion_models/mine/qwen_image_2.1_turbo_int8_convrot_copy.safetensors']);
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await backend?.stop();
  online?.stop();
  if (tmp) await rm(tmp, { recursive: true, force: true });
});

async function shot(page, name) {
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${name}.png`), fullPage: false });
}

/** A page on the model center tab, recording toasts and posted bodies. */
async function openModelCenter(prepare) {
  const page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.addInitScript(() => {
    window.__toasts = [];
    window.__posts = [];
    const fetchFn = window.fetch;
    window.fetch = (url, init = {}) => {
      if (init.method && init.method !== 'GET') window.__posts.push({ url: String(url), body: init.body ? JSON.parse(init.body) : null });
      return fetchFn(url, init);
    };
    document.addEventListener('DOMContentLoaded', () => {
      const toast = document.getElementById('toast');
      new MutationObserver(() => { if (toast.textContent) window.__toasts.push(toast.textContent); })
        .observe(toast, { childList: true, characterData: true, subtree: true });
    });
  });
  await startOnCanvas(page);
  await declineStartupOffer(page);
  if (prepare) await prepare(page);
  await page.goto(`http://127.0.0.1:${backend.port}/`);
  await page.waitForFunction(() => !document.documentElement.classList.contains('booting'));
  await page.click('.settings-nav');
  await page.click('[data-settings-tab="modelCenter"]');
  await page.waitForSelector('#modelCenterSummary:not([hidden])');
  return { page, problems };
}

const toasts = (page) => page.evaluate(() => window.__toasts);
const waitToast = (page, text) => page.waitForFunction((t) => window.__toasts.includes(t), text);

/** The model row of a name: its badge, size and action labels. */
const rowOf = (page, name) => page.evaluate((n) => {
  const row = [...document.querySelectorAll('#modelCenterList .mc-row[data-name]')].find((r) => r.dataset.name === n);
  if (!row) return null;
  return {
    badge: row.querySelector('.mc-badge').textContent,
    kind: row.querySelector('.mc-badge').dataset.kind,
    size: row.querySelector('.mc-size').textContent,
    text: row.querySelector('.mc-model').textContent,
    actions: [...row.querySelectorAll('.mc-actions button')].map((b) => b.textContent),
  };
}, name);

const clickRowAction = (page, name, label) => page.evaluate(([n, l]) => {
  const row = [...document.querySelectorAll('#modelCenterList .mc-row[data-name]')].find((r) => r.dataset.name === n);
  [...row.querySelectorAll('.mc-actions button')].find((b) => b.textContent === l).click();
}, [name, label]);

const taskRow = (page, name) => page.evaluate((n) => {
  const row = [...document.querySelectorAll('#modelCenterTasks .mc-task')].find((r) => r.dataset.name === n);
  if (!row) return null;
  return {
    state: row.dataset.state,
    column: row.querySelector('.mc-task-state').textContent,
    size: row.querySelector('.mc-task-size').textContent,
    action: row.querySelector('.mc-task-action')?.textContent || '',
    error: row.querySelector('.mc-task-error')?.textContent || '',
  };
}, name);

test('one download to done, pause and continue, a failed task retried', async () => {
  const { page, problems } = await openModelCenter();
  await shot(page, 'model-center-summary');
  const headline = await page.textContent('#modelCenterHeadline');
  assert.match(headline, /^缺少 \d+ 个必需模型$/);
  assert.match(await page.textContent('#modelCenterDisk'), /^模型所在盘(可用空间|剩余) /);
  assert.deepEqual(await page.$$eval('#modelCenterFigures .mc-figure-label', (n) => n.map((x) => x.textContent)), ['已就绪', '待处理', '已占空间', '待下载']);
  assert.match(await page.textContent('#modelCenterDownloadAll'), /^下载全部缺失 · /);
  assert.equal(await page.isHidden('#modelCenterDownloads'), true, 'no downloads card without tasks');
  assert.equal((await rowOf(page, MANUAL)).actions.includes('下载'), false, 'a file by hand has no download button');
  assert.deepEqual((await rowOf(page, FAST)).actions.slice(0, 1), ['下载']);

  // One download to done: queued or running rows, then the done tab and the item turning ready.
  await clickRowAction(page, FAST, '下载');
  await waitToast(page, '已加入 1 个下载任务');
  await page.waitForSelector('#modelCenterDownloads:not([hidden])');
  await page.waitForFunction(() => document.querySelector('[data-mc-tab="done"] .mc-tab-count').textContent === '1', null, { timeout: 60000 });
  await page.waitForFunction(() => document.querySelector('[data-mc-tab="done"]').classList.contains('is-active'));
  assert.deepEqual(await taskRow(page, FAST), { state: 'done', column: '已完成', size: '1.0 MB', action: '', error: '' });
  await page.waitForFunction((n) => [...document.querySelectorAll('#modelCenterList .mc-row[data-name]')]
    .some((r) => r.dataset.name === n && ['reload', 'ready'].includes(r.querySelector('.mc-badge').dataset.kind)), FAST);
  assert.ok(['待重启', '已就绪'].includes((await rowOf(page, FAST)).badge));
  await shot(page, 'model-center-done');

  // A slow download: the banner while it runs, then paused and continued.
  await clickRowAction(page, SLOW, '下载');
  await page.waitForFunction((n) => [...document.querySelectorAll('#modelCenterTasks .mc-task')]
    .some((r) => r.dataset.name === n && r.dataset.state === 'downloading' && / \/ /.test(r.querySelector('.mc-task-size').textContent)), SLOW, { timeout: LIMITS.job });
  await page.waitForSelector('#modelCenterBanner:not([hidden])');
  assert.match(await page.textContent('#modelCenterBannerProgress'), /^总进度 1 \/ 2（\d+%） · .+ \/ .+$/);
  assert.match(await page.textContent('#modelCenterBannerEta'), /^(预计剩余 \d{2}:\d{2}:\d{2}|4 线程加速 · 自动校验)$/);
  assert.deepEqual(await page.$$eval('#modelCenterGroupActions button', (b) => b.map((x) => x.textContent)), ['全部暂停', '清除已结束']);
  await shot(page, 'model-center-downloading');
  await page.evaluate((n) => [...document.querySelectorAll('#modelCenterTasks .mc-task')].find((r) => r.dataset.name === n).querySelector('.mc-task-action').click(), SLOW);
  await page.waitForFunction((n) => [...document.querySelectorAll('#modelCenterTasks .mc-task')]
    .some((r) => r.dataset.name === n && r.dataset.state === 'cancelled'), SLOW);
  const paused = await taskRow(page, SLOW);
  assert.match(paused.column, /^已暂停( · \d+%)?$/);
  assert.equal(paused.action, '继续下载');
  assert.equal(await page.isHidden('#modelCenterBanner'), true, 'no banner without active tasks');
  assert.deepEqual(await page.$$eval('#modelCenterGroupActions button', (b) => b.map((x) => x.textContent)), ['全部继续', '清除已结束']);
  await shot(page, 'model-center-paused');
  await page.click('#modelCenterGroupActions button:text-is("全部继续")');
  await waitToast(page, '已继续 1 个下载任务');
  await page.waitForFunction((n) => [...document.querySelectorAll('#modelCenterTasks .mc-task')]
    .some((r) => r.dataset.name === n && r.dataset.state === 'done'), SLOW, { timeout: 60000 });

  // A download that fails, shown with its error, then retried once its file exists.
  await clickRowAction(page, FLAKY, '下载');
  await page.waitForFunction((n) => [...document.querySelectorAll('#modelCenterTasks .mc-task')]
    .some((r) => r.dataset.name === n && r.dataset.state === 'failed'), FLAKY, { timeout: 60000 });
  const failed = await taskRow(page, FLAKY);
  assert.equal(failed.column, '下载失败');
  assert.equal(failed.action, '重试下载');
  assert.ok(failed.error.length > 0, 'the error is shown');
  assert.deepEqual(await page.$$eval('#modelCenterGroupActions button', (b) => b.map((x) => x.textContent)), ['重试失败', '清除已结束']);
  await shot(page, 'model-center-failed');
  await cp(path.join(online.root, 'small.bin'), path.join(online.root, 'flaky.bin'));
  await page.click('#modelCenterGroupActions button:text-is("重试失败")');
  await waitToast(page, '已重新加入 1 个失败任务');
  await page.waitForFunction((n) => [...document.querySelectorAll('#modelCenterTasks .mc-task')]
    .some((r) => r.dataset.name === n && r.dataset.state === 'done'), FLAKY, { timeout: 60000 });

  // Clearing the ended tasks hides the card.
  await page.click('#modelCenterGroupActions button:text-is("清除已结束")');
  await page.waitForSelector('#modelCenterDownloads', { state: 'hidden' });

  // A pressed "重新检查" spins at least 800 ms and announces the headline.
  await page.click('#modelCenterRefresh');
  assert.equal(await page.textContent('#modelCenterRefresh .mc-refresh-label'), '检查中…');
  await page.waitForFunction(() => window.__toasts.some((t) => t.startsWith('检查完成，')));
  assert.equal(await page.textContent('#modelCenterRefresh .mc-refresh-label'), '重新检查');
  assert.deepEqual(problems, []);
  await page.close();
});

test('the substitute dialog, and openAndDownload starting only the downloadable names', async () => {
  const { page, problems } = await openModelCenter();
  const before = await rowOf(page, TURBO);
  assert.ok(before.actions.includes('替代'), JSON.stringify(before));
  await clickRowAction(page, TURBO, '替代');
  await page.waitForSelector('#modelSubstituteDialog[open]');
  // The name as the list writes it, with forward slashes.
  assert.equal(await page.textContent('#modelSubstituteIntro'), `需要模型「${TURBO.replace(/\\/g, '/')}」。选一个已有的同类模型替代，不用改文件名：`);
  await page.waitForSelector('#modelSubstituteList .mc-candidate');
  assert.equal(await page.isDisabled('#modelSubstituteConfirm'), true);
  const candidate = await page.$$eval('#modelSubstituteList .mc-candidate', (list) => list.map((b) => [b.dataset.name, b.querySelector('.mc-candidate-meta').textContent]));
  const similar = candidate.find(([name]) => name.includes('turbo_int8_convrot_copy'));
  assert.ok(similar, JSON.stringify(candidate));
  assert.match(similar[1], / · 高度相似$/);
  await page.evaluate((n) => [...document.querySelectorAll('#modelSubstituteList .mc-candidate')].find((b) => b.dataset.name === n).click(), similar[0]);
  await shot(page, 'model-center-substitute');
  await page.click('#modelSubstituteConfirm');
  await waitToast(page, '已指定替代文件，生成时将自动使用');
  await page.waitForFunction((n) => [...document.querySelectorAll('#modelCenterList .mc-row[data-name]')]
    .some((r) => r.dataset.name === n && r.querySelector('.mc-badge').textContent === '已替代'), TURBO);
  const after = await rowOf(page, TURBO);
  assert.ok(after.text.includes(`替代：${similar[0].replace(/\\/g, '/')}`) || after.text.includes(`替代：${similar[0]}`), after.text);
  assert.deepEqual(after.actions.filter((a) => a !== '下载'), ['更换', '取消']);
  await clickRowAction(page, TURBO, '取消');
  await waitToast(page, '已取消指定');

  // From the canvas: one downloadable name and one by hand.
  await page.click('[data-settings-tab="general"]');
  const posts = await page.evaluate(async (names) => {
    window.__posts.length = 0;
    await window.QuorvelModelCenter.openAndDownload(names);
    return window.__posts.filter((p) => p.url.includes('/api/model-downloads'));
  }, [OTHER, MANUAL]);
  assert.equal(await page.isVisible('[data-settings-view="modelCenter"]'), true);
  assert.deepEqual(posts.map((p) => p.body), [{ action: 'start', names: [OTHER] }]);
  await waitToast(page, '已加入 1 个下载任务');
  assert.deepEqual(problems, []);
  await page.close();
});

test('a local-network client sees statuses and sizes without actions, and the note', async () => {
  const { page, problems } = await openModelCenter(async (p) => {
    await p.route('**/api/model-center', async (route) => {
      const response = await route.fetch();
      const json = await response.json();
      await route.fulfill({ response, json: { ...json, lan_client: true } });
    });
  });
  await page.waitForFunction(() => document.querySelector('#modelCenterNotes').textContent.includes('局域网设备仅支持查看'));
  assert.equal(await page.isHidden('#modelCenterDownloadAll'), true);
  assert.equal(await page.$$eval('#modelCenterList .mc-actions', (n) => n.length), 0);
  await page.waitForSelector('#modelCenterDownloads:not([hidden])');
  assert.equal(await page.$$eval('#modelCenterGroupActions button, #modelCenterTasks .mc-task-action', (n) => n.length), 0, 'no task or group actions');
  assert.equal(await page.$$eval('#modelCenterList .mc-row-head span', (n) => n.map((x) => x.textContent).join(',')).then((t) => t.includes('操作')), false);
  assert.ok((await rowOf(page, FAST)).badge.length > 0);
  await shot(page, 'model-center-lan');
  const started = await page.evaluate(async () => {
    window.__posts.length = 0;
    await window.QuorvelModelCenter.openAndDownload(['z_image\\ae.safetensors']);
    return window.__posts.length;
  });
  assert.equal(started, 0, 'nothing acts for a local-network client');
  assert.deepEqual(problems, []);
  await page.close();
});

test('with the desktop bridge, "打开目录" opens the models folder and a refusal is toasted', async () => {
  const { page, problems } = await openModelCenter(async (p) => {
    await p.addInitScript(() => {
      window.__opened = 0;
      window.quorvelDesktop = {
        openModelsFolder: async () => {
          window.__opened += 1;
          if (window.__opened > 1) throw new Error('文件夹不存在');
          return { ok: true };
        },
      };
    });
  });
  assert.equal(await page.getAttribute('#modelCenterOpenFolder', 'title'), '打开模型文件夹');
  await page.click('#modelCenterOpenFolder');
  await page.waitForFunction(() => window.__opened === 1);
  await page.click('#modelCenterOpenFolder');
  await waitToast(page, '文件夹不存在');
  assert.deepEqual(problems, []);
  await page.close();
});

test('a first read that fails offers "重新检查"; items waiting for a reload offer the engine restart', async () => {
  let failing = true;
  let restarts = 0;
  const { page, problems } = await (async () => {
    const page = await browser.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    await page.addInitScript(() => {
      window.__toasts = [];
      window.__refreshes = 0;
      document.addEventListener('zentiro:comfy-refresh', () => { window.__refreshes += 1; });
      document.addEventListener('DOMContentLoaded', () => {
        const toast = document.getElementById('toast');
        new MutationObserver(() => { if (toast.textContent) window.__toasts.push(toast.textContent); })
          .observe(toast, { childList: true, characterData: true, subtree: true });
      });
    });
    await startOnCanvas(page);
    await declineStartupOffer(page);
    await page.route('**/api/model-center', async (route) => {
      if (failing) return route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: '模型清单读取失败' }) });
      const response = await route.fetch();
      const json = await response.json();
      json.inventory.comfy_checked = true;
      json.inventory.items[0] = { ...json.inventory.items[0], size: 1000, needs_reload: true };
      return route.fulfill({ response, json });
    });
    await page.route('**/api/comfy-control', (route) => {
      restarts += 1;
      assert.deepEqual(route.request().postDataJSON(), { action: 'restart', force: false });
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true }) });
    });
    await page.goto(`http://127.0.0.1:${backend.port}/`);
    await page.waitForFunction(() => !document.documentElement.classList.contains('booting'));
    await page.click('.settings-nav');
    await page.click('[data-settings-tab="modelCenter"]');
    return { page, problems };
  })();
  await page.waitForSelector('#modelCenterRetry:not([hidden])');
  assert.equal(await page.textContent('#modelCenterLoadingTitle'), '暂时无法读取模型信息');
  assert.equal(await page.textContent('#modelCenterLoadingText'), '模型清单读取失败');
  assert.equal(await page.isHidden('#modelCenterSummary'), true);
  await shot(page, 'model-center-load-failed');
  failing = false;
  await page.click('#modelCenterRetry');
  await page.waitForSelector('#modelCenterSummary:not([hidden])');
  await waitToast(page, `检查完成，${await page.textContent('#modelCenterHeadline')}`);
  assert.equal(await page.isHidden('#modelCenterLoading'), true);
  assert.match(await page.textContent('#modelCenterNotes'), /^新下载模型需重启 ComfyUI 后生效。/);
  await page.click('#modelCenterRestart');
  await waitToast(page, '正在重启 ComfyUI，新模型生效中…');
  assert.equal(restarts, 1);
  assert.equal(await page.evaluate(() => window.__refreshes), 1);
  await shot(page, 'model-center-restart');
  assert.deepEqual(problems, []);
  await page.close();
});
