// The settings page's program updates, local-network tab and graphics-memory row in Chromium
// against the real backend: the online stand-in serves the update feed and the program file
// (the site copy's meta names it), the stand-in engine answers the free-memory request.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync, spawn } from 'node:child_process';
import { cp, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { eventually } from './lib/engine_backend.mjs';
import { LIMITS } from './lib/wait.mjs';
import { ROOT, SITE_DIR } from './lib/paths.mjs';
import { systemPython } from './lib/standin.mjs';
import { startWorkbench, recordToastsAndPosts } from './lib/workbench.mjs';

let tmp;
let online;
let wb;

async function startOnline(dir) {
  const tls = path.join(dir, 'tls');
  execFileSync(path.join(ROOT, 'tests/standins/tls/make-certs'), [tls]);
  const root = path.join(dir, 'root');
  await mkdir(path.join(root, 'quorvel-patches'), { recursive: true });
  await mkdir(path.join(root, 'files'), { recursive: true });
  const log = path.join(dir, 'online.jsonl');
  const child = spawn(systemPython, [path.join(ROOT, 'tests/standins/online/main.py'), '--port', '0',
    '--cert', path.join(tls, 'server.pem'), '--key', path.join(tls, 'server.key'), '--root', root, '--log', log],
  { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  assert.ok(await eventually(async () => /listening on \d+/.test(out), LIMITS.backendStart), 'the online stand-in did not start');
  const port = Number(out.match(/listening on (\d+)/)[1]);
  return { child, port, root, tls, log, origin: `https://127.0.0.1:${port}` };
}

async function feedRequests() {
  const text = await readFile(online.log, 'utf8').catch(() => '');
  return text.split('\n').filter(Boolean).map((line) => JSON.parse(line)).filter((r) => r.path === '/quorvel-patches/latest.json').length;
}

// A program-like file: the ELF head, then a fixed pattern.
function programBytes(size) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i += 1) bytes[i] = (i * 131 + 7) & 0xff;
  Buffer.from([0x7f, 0x45, 0x4c, 0x46]).copy(bytes);
  return bytes;
}

const PROGRAM = programBytes(3 * 1024 * 1024);
const CHANGES = ['新增：模型中心', { type: 'fix', title: '下载', text: '断点续传不再丢失进度' }, '[优化] 启动更快', '<img src=x onerror="window.__pwned=1">说明'];

/** The feed offers `version` (1.3.0 unless given); `query` slows the program's download. */
async function offer(query = '', version = '1.3.0') {
  await writeFile(path.join(online.root, 'files', 'quorvel-1.3.0'), PROGRAM);
  await writeFile(path.join(online.root, 'quorvel-patches', 'latest.json'), JSON.stringify({
    releases: [{
      version, file: `../files/quorvel-1.3.0${query}`, size: PROGRAM.length,
      sha256: createHash('sha256').update(PROGRAM).digest('hex'), released_at: '2026-12-01', changes: CHANGES,
    }],
  }));
}

// A copy of the built site (the backend serves no links), with version 1.2.0 and the stand-in as its feed.
async function makeSite(dir) {
  const site = path.join(dir, 'site');
  await cp(SITE_DIR, site, { recursive: true });
  const page = await readFile(path.join(SITE_DIR, 'index.html'), 'utf8');
  const feed = `${online.origin}/quorvel-patches/latest.json`;
  const changed = page.replace(/<meta name="quorvel-update-feed" content="[^"]*">/, `<meta name="quorvel-update-feed" content="${feed}">`);
  assert.notEqual(changed, page, 'the page names its feed');
  await writeFile(path.join(site, 'index.html'), changed);
  await writeFile(path.join(site, 'version.json'), JSON.stringify({ version: '1.2.0' }));
  return site;
}

before(async () => {
  tmp = await mkdtemp(path.join(os.tmpdir(), 'quorvel-system-tools-'));
  online = await startOnline(tmp);
  await offer('', '1.2.0');
  const site = await makeSite(tmp);
  const endpoints = path.join(tmp, 'endpoints.json');
  await writeFile(endpoints, JSON.stringify({ endpoints: {}, ca_file: path.join(online.tls, 'ca.pem') }));
  wb = await startWorkbench({
    backend: { env: { QUORVEL_SITE_DIR: site, QUORVEL_TEST_ENDPOINTS: endpoints, QUORVEL_UPDATE_DIR: path.join(tmp, 'updates') } },
  });
});

after(async () => {
  await wb?.close();
  online?.child.kill('SIGKILL');
  if (tmp) await rm(tmp, { recursive: true, force: true });
});

const recorder = recordToastsAndPosts;

const toasts = (page) => page.evaluate(() => window.__toasts);
const posts = (page, route) => page.evaluate((r) => window.__posts.filter((p) => p.url.endsWith(r)), route);
const waitToast = (page, text) => page.waitForFunction((t) => window.__toasts.includes(t), text);

async function openTab(page, tab) {
  await page.click('.settings-nav');
  await page.click(`[data-settings-tab="${tab}"]`);
  await page.waitForSelector(`[data-settings-view="${tab}"]:not([hidden])`);
}

const dialogText = (page, id) => page.$eval(`#${id}`, (n) => n.textContent);

test('a visible check: up to date, then a feed that fails; no marks', async () => {
  const { page, problems } = await wb.open({ before: recorder });
  await openTab(page, 'updates');
  await page.waitForFunction(() => document.getElementById('programVersion').textContent === 'v1.2.0');
  await page.click('#programUpdateCheck');
  await waitToast(page, '羽澄工作台已是最新版本（v1.2.0）');
  assert.equal((await page.textContent('#programUpdateCheck')).trim(), '检查更新');
  assert.equal(await page.$('[data-has-update]'), null);
  await wb.screenshot(page, 'system-tools-updates-tab-latest');

  await rm(path.join(online.root, 'quorvel-patches', 'latest.json'));
  await page.click('#programUpdateCheck');
  await waitToast(page, '更新源暂时不可用（HTTP 404）');
  assert.equal(await page.$eval('#programUpdateCheck', (b) => b.disabled), false);
  assert.equal(await page.$eval('#onlineUpdateDialog', (d) => d.open), false);
  assert.deepEqual(problems.filter((p) => !p.includes('/api/update/check') && !p.includes('502')), []);
  await page.close();
  await offer();
});

test('a newer release marks the settings button, the updates tab and the start page; no dialog opens by itself', async () => {
  const { page, problems } = await wb.open({
    startOnHome: true,
    before: async (p) => {
      await recorder(p);
      await p.addInitScript(() => localStorage.setItem('zentiro.start-on-home.v1', '1'));
    },
  });
  await page.waitForSelector('.settings-nav[data-has-update]');
  await page.waitForSelector('[data-settings-tab="updates"][data-has-update]', { state: 'attached' });
  await page.waitForSelector('#homeUpdates:not([hidden])[data-available]');
  assert.equal((await page.textContent('#homeUpdates')).trim(), '新版本 v1.3.0');
  assert.equal(await page.$eval('#onlineUpdateDialog', (d) => d.open), false);
  await wb.screenshot(page, 'system-tools-home-update-mark');

  await page.click('#homeUpdates');
  await page.waitForSelector('#onlineUpdateDialog[open]');
  assert.equal(await dialogText(page, 'onlineUpdateTitle'), 'v1.3.0 版本就绪');
  assert.equal(await dialogText(page, 'onlineUpdateBadge'), 'v1.2.0 → v1.3.0');
  assert.equal(await dialogText(page, 'onlineUpdateMeta'), '3.1 MB · 2026-12-01 · 自动替换重启 · 保留模型与资产');
  const groups = await page.$$eval('#onlineUpdateChangelog .st-changelog-group', (list) => list.map((g) => [
    g.querySelector('.st-changelog-title')?.textContent || '', [...g.querySelectorAll('li')].map((li) => li.textContent),
  ]));
  assert.deepEqual(groups, [
    ['新功能', ['模型中心']], ['优化', ['启动更快']], ['修复', ['下载：断点续传不再丢失进度']],
    ['更新内容', ['<img src=x onerror="window.__pwned=1">说明']],
  ]);
  assert.equal(await page.$$eval('#onlineUpdateChangelog img', (l) => l.length), 0, 'change texts are never parsed as markup');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'onlineUpdateDismiss');
  await wb.screenshot(page, 'system-tools-update-release-dialog');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#onlineUpdateDialog:not([open])', { state: 'attached' });

  await openTab(page, 'updates');
  assert.equal(await page.textContent('#programVersion'), 'v1.2.0');
  assert.equal(await page.textContent('#programUpdateHint'), '发现新版本 v1.3.0');
  assert.equal((await page.textContent('#programUpdateCheck')).trim(), '立即更新');
  await wb.screenshot(page, 'system-tools-updates-tab-found');
  assert.deepEqual(problems, []);
  await page.close();
});

test('cancelling a slow download, then the download to its end in an ordinary browser', async () => {
  await offer('?drip=300000');
  const { page, problems } = await wb.open({ before: recorder });
  await openTab(page, 'updates');
  await page.waitForFunction(() => document.querySelector('#programUpdateCheck')?.textContent.trim() === '立即更新');
  await page.click('#programUpdateCheck');
  await page.waitForSelector('#onlineUpdateDialog[open]');
  await page.click('#onlineUpdateAction');
  await page.waitForSelector('#onlineUpdateDialog[data-state="downloading"]');
  await page.waitForFunction(() => /^[1-9]\d*% · [\d.]+ [KM]B\/s$/.test(document.getElementById("onlineUpdateStatus").textContent));
  await wb.screenshot(page, 'system-tools-update-downloading');
  await page.click('#onlineUpdateDismiss');
  await page.waitForFunction(() => document.getElementById('onlineUpdateStatus').textContent === '已取消下载');
  assert.equal(await page.$eval('#onlineUpdateDialog', (d) => d.open), true, 'the dialog stays until the download is cancelled');
  assert.equal((await posts(page, '/api/update/cancel')).length, 1);
  assert.equal((await page.textContent('#onlineUpdateAction')).trim(), '更新');
  await wb.screenshot(page, 'system-tools-update-cancelled');

  await offer();
  await page.click('#onlineUpdateAction');
  await page.waitForFunction(() => document.getElementById('onlineUpdateStatus').textContent === '已下载并校验完成，请在桌面客户端中重启应用更新', null, { timeout: LIMITS.job });
  assert.equal(await page.textContent('#onlineUpdateDismiss'), '关闭');
  assert.equal(await page.$eval('#onlineUpdateAction', (b) => b.hidden), true);
  await wb.screenshot(page, 'system-tools-update-browser-done');
  await page.click('#onlineUpdateDismiss');
  await page.waitForSelector('#onlineUpdateDialog:not([open])', { state: 'attached' });
  assert.equal(await page.textContent('#programUpdateHint'), 'v1.3.0 已下载就绪');
  assert.deepEqual(problems, []);
  await page.close();
});

test('an update downloaded earlier opens the ready dialog without asking the feed; a failed hand-over offers "重试"', async () => {
  const feedBefore = await feedRequests();
  const { page, problems } = await wb.open({
    before: async (p) => {
      await recorder(p);
      await p.addInitScript(() => {
        window.__applies = 0;
        window.quorvelDesktop = { applyUpdate: async () => { window.__applies += 1; throw new Error('替换程序时出错'); } };
      });
    },
  });
  await openTab(page, 'updates');
  await page.waitForFunction(() => document.getElementById('programUpdateHint').textContent === 'v1.3.0 已下载就绪');
  await page.waitForSelector('.settings-nav[data-has-update]');
  assert.equal((await page.textContent('#programUpdateCheck')).trim(), '立即更新');
  await page.click('#programUpdateCheck');
  await page.waitForSelector('#onlineUpdateDialog[open][data-state="done"]');
  assert.equal(await dialogText(page, 'onlineUpdateStatus'), '100% · 已下载就绪，点击更新自动替换重启');
  assert.equal(await dialogText(page, 'onlineUpdateMeta'), '已下载并校验完成 · 保留所有模型与资产');
  assert.equal(await dialogText(page, 'onlineUpdateBadge'), 'v1.2.0 → v1.3.0');
  await wb.screenshot(page, 'system-tools-update-ready-dialog');
  assert.equal(await feedRequests(), feedBefore, 'the feed is not asked');

  await page.click('#onlineUpdateAction');
  await page.waitForSelector('#onlineUpdateDialog[data-state="error"]');
  assert.equal(await dialogText(page, 'onlineUpdateStatus'), '替换程序时出错');
  assert.equal((await page.textContent('#onlineUpdateAction')).trim(), '重试');
  assert.equal(await page.evaluate(() => window.__applies), 1);
  await wb.screenshot(page, 'system-tools-update-apply-failed');
  await page.click('#onlineUpdateAction');
  await page.waitForFunction(() => window.__applies === 2);
  assert.deepEqual(problems, []);
  await page.close();
});

test('local network: on, the code, a new code, copying, the firewall path without the bridge, off', async () => {
  const { page, problems } = await wb.open({ before: recorder });
  await wb.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: wb.base });
  await openTab(page, 'lan');
  await page.waitForSelector('#lanEnabled:not(:disabled)');
  assert.equal(await page.$eval('#lanBody', (b) => b.hidden), true);
  await wb.screenshot(page, 'system-tools-lan-off');
  await page.click('#lanEnabled');
  await page.waitForSelector('#lanBody:not([hidden])');
  await page.waitForFunction(() => /^已开启/.test(document.getElementById('lanStatus').textContent));
  const code = await page.textContent('#lanCode');
  assert.match(code, /^[A-Z0-9]{4,16}$/);
  assert.equal(await page.textContent('#lanDevices'), '暂无设备连接');
  await wb.screenshot(page, 'system-tools-lan-on');

  await page.click('#lanCopyCode');
  await waitToast(page, '访问码已复制');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code);
  if (await page.$eval('#lanAddressLine', (n) => !n.hidden)) {
    await page.click('#lanCopyAddress');
    await waitToast(page, '地址已复制');
    assert.match(await page.evaluate(() => navigator.clipboard.readText()), /^http:\/\/[\d.]+:\d+$/);
  } else {
    assert.equal(await page.$eval('#lanNoAddress', (n) => n.hidden), false);
  }

  await page.click('#lanRegenerate');
  await page.waitForFunction((old) => document.getElementById('lanCode').textContent !== old, code);
  const fresh = await page.textContent('#lanCode');
  assert.equal((await wb.backend.get('/api/lan-access')).json.code, fresh);
  const stored = JSON.stringify(await page.evaluate(() => ({ ...localStorage, ...sessionStorage })));
  assert.ok(!stored.includes(fresh), 'the access code never goes into storage');

  // A blocked port (the reply as Windows would give it): the button posts allow_firewall.
  await page.route('**/api/lan-access', async (route) => {
    const reply = await route.fetch();
    const body = await reply.json();
    await route.fulfill({ response: reply, json: { ...body, firewall_blocked: true } });
  });
  await page.click('[data-settings-tab="about"]');
  await page.click('[data-settings-tab="lan"]');
  await page.waitForSelector('#lanFirewall:not([hidden])');
  await wb.screenshot(page, 'system-tools-lan-firewall');
  await page.click('#lanFirewallAllow');
  await waitToast(page, '已放行防火墙端口，局域网设备现在可以正常访问');
  assert.deepEqual((await posts(page, '/api/lan-access')).map((p) => JSON.parse(p.body)),
    [{ enabled: true }, { regenerate: true }, { allow_firewall: true }]);
  await page.unroute('**/api/lan-access');

  await page.click('#lanEnabled');
  await page.waitForSelector('#lanBody[hidden]', { state: 'attached' });
  assert.equal(await page.textContent('#lanStatus'), '');
  assert.equal((await wb.backend.get('/api/lan-access')).json.enabled, false);
  assert.deepEqual(problems, []);
  await page.close();
});

test('freeing graphics memory is refused during a job, then done from the device panel', async () => {
  await wb.backend.startEngine();
  const { page, problems } = await wb.open({ before: recorder });
  await page.click('#systemStatusToggle');
  await page.waitForSelector('#systemStatusPanel [data-free-vram]');
  assert.equal(await page.$eval('#systemVramAlert', (n) => n.hidden), true);
  await wb.screenshot(page, 'system-tools-device-panel');

  const real = await page.evaluateHandle(() => window.GenerationRecovery);
  await page.evaluate(() => { window.GenerationRecovery = { list: () => [{ kind: 'create', id: 'job-1' }] }; });
  await page.evaluate(() => window.QuorvelFreeVram(document.querySelector('#systemStatusPanel [data-free-vram]')));
  assert.ok((await toasts(page)).includes('正在出图，请等完成后再释放显存'));
  assert.equal((await posts(page, '/api/comfy-free-memory')).length, 0);
  await page.evaluate((r) => { window.GenerationRecovery = r; }, real);

  await page.evaluate(() => { window.__freed = 0; document.addEventListener('quorvel:vram-freed', () => { window.__freed += 1; }); });
  await page.click('#systemStatusPanel [data-free-vram]');
  await page.waitForFunction(() => window.__freed === 1);
  assert.equal((await posts(page, '/api/comfy-free-memory')).length, 1);
  const last = (await toasts(page)).at(-1);
  assert.match(last, /^(显存已释放：|显存已清理，当前占用 |已通知 ComfyUI 卸载模型并释放显存)/);
  assert.equal(await page.$eval('#systemStatusPanel [data-free-vram]', (b) => [b.disabled, b.textContent].join()), 'false,释放显存');
  assert.deepEqual(problems, []);
  await page.close();
});
