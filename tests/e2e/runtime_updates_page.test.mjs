// The updates tab's engine and plugin rows in Chromium. The plugin list runs against the real
// backend with a site copy whose component manifest names one single-file plugin served by the
// online stand-in. The engine row's main flow runs against the real backend too: the engine
// folder is a git working copy of a local bare origin (v0.45.0 checked out, v0.46.3 on origin)
// and the release notes come from the online stand-in. The staged progress and the refusals are
// answered in the page by a scripted stand-in that the test moves from state to state.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { cp, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { eventually, startBackend, waitFor } from './lib/engine_backend.mjs';
import { LIMITS } from './lib/wait.mjs';
import { openBrowser } from './lib/browser.mjs';
import { ROOT, SITE_DIR } from './lib/paths.mjs';
import { systemPython } from './lib/standin.mjs';
import { SCREENSHOT_DIR, declineStartupOffer, startOnCanvas } from './lib/workbench.mjs';

const RELEASE = 'https://release.quorvel.test';
let tmp;
let online;
let backend;
let browser;
let originRepo;

// git with a fixed identity, so the machine's own configuration does not matter.
const git = (cwd, ...args) => execFileSync('git', ['-c', 'user.name=Quorvel Test', '-c', 'user.email=test@quorvel.test',
  '-c', 'init.defaultBranch=master', '-c', 'advice.detachedHead=false', ...args], { cwd, stdio: ['ignore', 'pipe', 'pipe'] }).toString().trim();
const RELEASE_NOTES = '- 修复 <b>节点</b> 加载\n- 新增 <img src=x onerror=alert(1)> 选项';

// A bare origin with one commit per release tag: each writes the version file only, so the
// engine's own files stay untracked in the working copy and no dependency sync runs.
async function makeOrigin(dir) {
  const seed = path.join(dir, 'seed');
  await mkdir(seed, { recursive: true });
  git(seed, 'init', '-q');
  for (const tag of ['v0.44.0', 'v0.45.0', 'v0.46.3', 'v0.47.0-rc1']) {
    await writeFile(path.join(seed, 'comfyui_version.py'), `__version__ = "${tag.slice(1).replace(/-.*/, '')}"\n`);
    git(seed, 'add', '.');
    git(seed, 'commit', '-q', '-m', `release ${tag}`);
    git(seed, 'tag', tag);
  }
  const bare = path.join(dir, 'ComfyUI.git');
  git(dir, 'clone', '-q', '--bare', seed, bare);
  return bare;
}

// Turns the engine folder into a working copy of `origin` at v0.45.0 that knows only the tags
// up to it, as an installation cloned before the newer release.
function cloneInto(engineDir, origin) {
  git(engineDir, 'init', '-q');
  git(engineDir, 'remote', 'add', 'origin', origin);
  git(engineDir, 'fetch', '-q', '--no-tags', 'origin', 'tag', 'v0.44.0', 'tag', 'v0.45.0');
  git(engineDir, 'checkout', '-q', 'v0.45.0');
}

before(async () => {
  tmp = await mkdtemp(path.join(os.tmpdir(), 'quorvel-runtime-page-'));
  const tls = path.join(tmp, 'tls');
  execFileSync(path.join(ROOT, 'tests/standins/tls/make-certs'), [tls]);
  const root = path.join(tmp, 'root');
  await mkdir(root, { recursive: true });
  const digests = JSON.parse(execFileSync(systemPython, [path.join(ROOT, 'tests/e2e/lib/component_fixture.py'), root]).toString());
  online = spawn(systemPython, [path.join(ROOT, 'tests/standins/online/main.py'), '--port', '0',
    '--cert', path.join(tls, 'server.pem'), '--key', path.join(tls, 'server.key'), '--root', root], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  online.stdout.on('data', (d) => { out += d; });
  assert.ok(await eventually(async () => /listening on \d+/.test(out), LIMITS.backendStart), 'the online stand-in did not start');
  const origin = `https://127.0.0.1:${out.match(/listening on (\d+)/)[1]}`;
  const site = path.join(tmp, 'site');
  await cp(SITE_DIR, site, { recursive: true });
  await writeFile(path.join(site, 'runtime_components.json'), JSON.stringify({
    schema: 1, updated: '2026-11-25', min_comfyui_version: 'v0.0.1', protected_packages: [],
    components: [{
      id: 'single', name: '遮罩<b>合并</b>脚本', target: 'single_node.py', kind: 'custom_node', version: '1.0.0', verify_paths: [],
      features: ['局部消除', '遮罩合并'], sha256: digests.single, sources: [`${RELEASE}/plugins/single-v1.0.0.py`],
    }],
  }));
  await mkdir(path.join(root, 'releases', 'tags'), { recursive: true });
  await writeFile(path.join(root, 'releases', 'tags', 'v0.46.3'), JSON.stringify({
    tag_name: 'v0.46.3', prerelease: false, draft: false, published_at: '2026-12-10T08:00:00Z', body: RELEASE_NOTES,
  }));
  originRepo = await makeOrigin(tmp);
  const endpoints = path.join(tmp, 'endpoints.json');
  await writeFile(endpoints, JSON.stringify({
    endpoints: { [RELEASE]: origin }, ca_file: path.join(tls, 'ca.pem'),
    // The local origin counts as the upstream, so the release notes are asked for; no mirrors.
    comfy_upstream: originRepo, comfy_mirror_prefixes: [], comfy_release_api: `${RELEASE}/releases/tags`,
  }));
  backend = await startBackend({ env: { QUORVEL_SITE_DIR: site, QUORVEL_TEST_ENDPOINTS: endpoints } });
  cloneInto(backend.engineDir, originRepo);
  assert.equal((await backend.post('/api/settings', { comfy_dir: backend.engineDir })).status, 200);
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await backend?.stop();
  online?.kill('SIGKILL');
  if (tmp) await rm(tmp, { recursive: true, force: true });
});

async function shot(page, name) {
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${name}.png`) });
}

/** The engine version routes as the backend answers them, moved by the test. */
function engineStandIn() {
  const s = {
    current: 'v0.4.0',
    lan: false,
    task: { state: 'idle', mode: 'update', percent: 0, message: '', warning: '', restarted: false },
    posts: [],
    status() {
      return {
        supported: true, reason: '', current_version: s.current, current_commit: 'abcdef12', lan_client: s.lan, can_rollback: true,
        previous_snapshot: { id: 'a', tag: 'v0.3.0', commit: 'c3c3c3c3c3', short_commit: 'c3c3c3c3', created_at: '2026-12-13 19:00' },
        snapshots: [
          { id: 'a', tag: 'v0.3.0', commit: 'c3c3c3c3c3', short_commit: 'c3c3c3c3', created_at: '2026-12-13 19:00' },
          { id: 'b', tag: 'v0.2.0', commit: 'c2c2c2c2c2', short_commit: 'c2c2c2c2', created_at: '2026-12-01 08:30' },
          { id: 'c', tag: 'c1c1c1c1', commit: 'c1c1c1c1c1', short_commit: 'c1c1c1c1', created_at: '' },
        ],
        // v0.3.0 is the commit of the previous snapshot, listed once.
        recent_stable_tags: [['v0.3.0', 'c3c3c3c3c3'], ['v0.2.9', 'c29c29c29c'], ['v0.2.8', 'c28c28c28c'], ['v0.2.7', 'c27c27c27c'],
          ['v0.2.6', 'c26c26c26c']].map(([tag, commit]) => ({ tag, commit, short_commit: commit.slice(0, 8) })),
        task: s.task,
      };
    },
    set(task) { s.task = { ...s.task, ...task }; },
    async install(page) {
      await page.route('**/api/comfy-update/**', async (route) => {
        const url = new URL(route.request().url());
        const json = (body) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
        const name = url.pathname.split('/').pop();
        if (route.request().method() === 'POST') s.posts.push({ name, body: route.request().postDataJSON?.() ?? null });
        if (name === 'status') return json(s.status());
        if (name === 'check') {
          return json({ available: s.current !== 'v0.5.0', latest_version: 'v0.5.0', current_version: s.current, published_at: '2026-12-10T08:00:00Z',
            notes: '- 修复 <b>节点</b> 加载\n- 新增 <img src=x onerror=alert(1)> 选项' });
        }
        if (name === 'apply') {
          const body = route.request().postDataJSON();
          s.set({ state: 'stopping', mode: body.mode, percent: 15, message: '正在检查并停止 ComfyUI…', warning: '', restarted: false });
          return json({ ok: true, task: s.task });
        }
        if (name === 'reset') {
          s.set({ state: 'idle', percent: 0, message: '', warning: '' });
          return json(s.task);
        }
        return route.fulfill({ status: 404, body: '' });
      });
    },
  };
  return s;
}

async function openUpdates(prepare) {
  const page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('dialog', (d) => { problems.push(`a page dialog opened: ${d.message()}`); d.dismiss(); });
  await page.addInitScript(() => {
    window.__toasts = [];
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
  await page.click('[data-settings-tab="updates"]');
  return { page, problems };
}

const engineState = async () => (await backend.get('/api/comfy-status')).json.status.state;

// Stops the engine the backend runs. A version switch still under way would start it again, and
// an engine just (re)started refuses a plain stop until it answers: both are waited out first.
async function stopEngine() {
  const switchState = async () => (await backend.get('/api/comfy-update/status')).json.task.state;
  assert.ok(await eventually(async () => ['idle', 'done', 'error'].includes(await switchState()), 60000), 'the switch ended');
  assert.ok(await eventually(async () => (await engineState()) !== 'starting', LIMITS.engineStart), 'the engine came up');
  if ((await engineState()) === 'running') {
    const stopped = await backend.post('/api/comfy-control', { action: 'stop' });
    assert.equal(stopped.status, 200, JSON.stringify(stopped.json));
  }
  assert.ok(await eventually(async () => (await engineState()) !== 'running'));
}

const waitToast = (page, text) => page.waitForFunction((t) => window.__toasts.includes(t), text);
const text = (page, selector) => page.textContent(selector);
const steps = (page, id) => page.$$eval(`#${id} .rt-step`, (list) => list.map((li) => (li.classList.contains('is-done') ? 'done' : li.classList.contains('is-active') ? 'active' : '')));

test('engine on the real backend: check, update to v0.46.3 from origin, the reset on 完成, rollback choices, a rollback closed by Escape', async () => {
  await backend.startEngine();
  const posts = [];
  const { page, problems } = await openUpdates((p) => {
    p.on('request', (r) => {
      if (r.method() === 'POST' && r.url().includes('/api/comfy-update/')) posts.push(new URL(r.url()).pathname.split('/').pop());
    });
  });
  const head = () => git(backend.engineDir, 'rev-parse', 'HEAD');
  const tagCommit = (tag) => git(originRepo, 'rev-parse', `${tag}^{commit}`);
  await page.waitForFunction(() => document.querySelector('#comfyVersionPill').textContent === 'v0.45.0');
  assert.equal(await text(page, '#comfyUpdateHint'), '当前为稳定正式版');
  assert.equal(await page.isHidden('#comfyRollback'), true, 'nothing to roll back to before the first switch');
  await shot(page, 'updates-engine-real-row');

  // Check: origin lists v0.46.3 and its notes arrive as plain text.
  await page.click('#comfyCheckUpdate');
  await page.waitForSelector('#comfyUpdateDialog[open]');
  assert.equal(await text(page, '#comfyUpdateTitle'), 'ComfyUI 更新');
  assert.equal(await text(page, '#comfyUpdateMeta'), '正式版 · 2026-12-10');
  assert.equal(await text(page, '#comfyUpdateBadge'), 'v0.45.0 → v0.46.3');
  await page.click('#comfyNotesFold .rt-fold-toggle');
  assert.equal(await text(page, '#comfyUpdateNotes'), RELEASE_NOTES);
  assert.equal(await page.$$eval('#comfyUpdateNotes *', (n) => n.length), 0, 'the notes are never parsed as markup');
  await shot(page, 'updates-engine-real-dialog-update');

  // Update: the tag is fetched from origin, checked out, and the engine comes back.
  await page.click('#comfyUpdateSubmit');
  await page.waitForFunction(() => document.querySelector('#comfyUpdateTitle').textContent === '更新完成', null, { timeout: 60000 });
  await waitToast(page, '已更新至 v0.46.3');
  assert.deepEqual(await steps(page, 'comfyUpdateSteps'), ['done', 'done', 'done', 'done']);
  assert.equal(await text(page, '#comfyUpdateNote'), 'ComfyUI 已自动重启，可继续创作。');
  assert.equal(await page.isHidden('#comfyUpdateCancel'), true);
  await page.waitForFunction(() => document.querySelector('#comfyUpdatePercent').textContent === '100%');
  await shot(page, 'updates-engine-real-dialog-done');
  assert.equal(head(), tagCommit('v0.46.3'));
  assert.equal(git(backend.engineDir, 'tag', '--list', 'v0.46.3'), 'v0.46.3', 'the release was fetched from origin');
  assert.ok(await eventually(async () => (await engineState()) === 'running', LIMITS.engineStart), 'the engine came back');
  await page.click('#comfyUpdateSubmit');
  await page.waitForSelector('#comfyUpdateDialog:not([open])', { state: 'attached' });
  assert.ok(await eventually(async () => (await backend.get('/api/comfy-update/status')).json.task.state === 'idle'), '完成 reset the task');
  assert.equal(posts.filter((name) => name === 'reset').length, 1);
  await page.waitForFunction(() => document.querySelector('#comfyVersionPill').textContent === 'v0.46.3');
  await page.waitForFunction(() => document.querySelector('#comfyUpdateHint').textContent === '可随时回撤至 v0.45.0');
  assert.equal(await page.isVisible('#comfyRollback'), true);

  // Rollback: the version before the update first, then the other local release.
  await page.click('#comfyRollback');
  await page.waitForSelector('#comfyUpdateDialog[open]');
  assert.equal(await text(page, '#comfyUpdateTitle'), '回撤 ComfyUI 版本');
  await page.click('#comfyVersionFold .rt-fold-toggle');
  const choices = await page.$$eval('#comfyVersionChoices .rt-choice', (list) => list.map((l) => [l.querySelector('.rt-choice-label').textContent, l.querySelector('.rt-choice-note').textContent]));
  assert.equal(choices.length, 2, JSON.stringify(choices));
  assert.equal(choices[0][0], 'v0.45.0');
  assert.match(choices[0][1], /^上一版本 · \d{4}-\d\d-\d\d \d\d:\d\d$/);
  assert.deepEqual(choices[1], ['v0.44.0', '本地正式版']);
  assert.equal(await text(page, '#comfyUpdateBadge'), 'v0.46.3 → v0.45.0');
  assert.match(await text(page, '#comfyUpdatePoints li:first-child'), /^恢复至 v0\.45\.0（\d{4}-\d\d-\d\d \d\d:\d\d 备份），并自动同步对应依赖$/);
  await shot(page, 'updates-engine-real-dialog-rollback');
  await page.click('#comfyUpdateSubmit');
  await page.waitForFunction(() => document.querySelector('#comfyUpdateTitle').textContent === '回撤完成', null, { timeout: 60000 });
  await page.keyboard.press('Escape');
  await page.waitForSelector('#comfyUpdateDialog:not([open])', { state: 'attached' });
  await waitToast(page, '已回撤至 v0.45.0');
  assert.equal(head(), tagCommit('v0.45.0'));
  await page.waitForFunction(() => document.querySelector('#comfyVersionPill').textContent === 'v0.45.0');
  assert.equal(posts.filter((name) => name === 'reset').length, 1, 'Escape does not post the reset');
  assert.equal((await backend.get('/api/comfy-update/status')).json.task.state, 'done');
  assert.deepEqual(problems, []);
  await page.close();
  // The rollback started the engine again; the later tests find it stopped, as before this one.
  await stopEngine();
});

test('engine on the real backend: a rollback returns to the commit it left, a local one past the last release included, with the edit the update set aside', async () => {
  // A commit of the user's on top of v0.45.0 that also moved the version file on: no tag names it,
  // and the version it reports (v0.45.1) is no release at all.
  const dir = backend.engineDir;
  await writeFile(path.join(dir, 'comfyui_version.py'), '__version__ = "0.45.1"\n');
  await writeFile(path.join(dir, 'local_patch.py'), 'PATCH = 1\n');
  git(dir, 'add', 'comfyui_version.py', 'local_patch.py');
  git(dir, 'commit', '-q', '-m', 'local patch');
  const local = git(dir, 'rev-parse', 'HEAD');
  // And an edit of it not committed: the update sets it aside.
  await writeFile(path.join(dir, 'local_patch.py'), 'PATCH = 2  # my edit\n');
  const posts = [];
  const { page, problems } = await openUpdates((p) => {
    p.on('request', (r) => {
      if (r.method() === 'POST' && r.url().endsWith('/api/comfy-update/apply')) posts.push(r.postDataJSON());
    });
  });
  await page.waitForFunction(() => document.querySelector('#comfyVersionPill').textContent === 'v0.45.1');
  await page.click('#comfyCheckUpdate');
  await page.waitForSelector('#comfyUpdateDialog[open]');
  await page.click('#comfyUpdateSubmit');
  await page.waitForFunction(() => document.querySelector('#comfyUpdateTitle').textContent === '更新完成', null, { timeout: 60000 });
  // The done dialog says what was set aside, where, and when it comes back.
  const stash = git(dir, 'stash', 'list', '-1', '--format=%s').replace(/^.*(quorvel-before-update-\d{8}_\d{6})$/, '$1');
  assert.match(stash, /^quorvel-before-update-\d{8}_\d{6}$/, git(dir, 'stash', 'list'));
  const setAside = `已更新至 v0.46.3。本地修改（local_patch.py）已存入 ComfyUI 目录的 Git 储藏「${stash}」，切换回 v0.45.1 时会自动放回。`;
  assert.equal(await text(page, '#comfyUpdateState'), setAside);
  await waitToast(page, setAside);
  const label = await page.locator('#comfyUpdateState').boundingBox();
  const dialog = await page.locator('#comfyUpdateDialog').boundingBox();
  assert.ok(label.x >= dialog.x && label.x + label.width <= dialog.x + dialog.width, 'the long message stays inside the dialog');
  await page.waitForFunction(() => document.querySelector('#comfyUpdatePercent').textContent === '100%');
  await shot(page, 'updates-engine-real-dialog-done-set-aside');
  await page.click('#comfyUpdateSubmit');
  await page.waitForSelector('#comfyUpdateDialog:not([open])', { state: 'attached' });
  await page.waitForFunction(() => document.querySelector('#comfyVersionPill').textContent === 'v0.46.3');

  await page.click('#comfyRollback');
  await page.waitForSelector('#comfyUpdateDialog[open]');
  await page.click('#comfyVersionFold .rt-fold-toggle');
  const choices = await page.$$eval('#comfyVersionChoices .rt-choice', (list) => list.map((l) => [l.querySelector('.rt-choice-label').textContent, l.querySelector('.rt-choice-note').textContent]));
  assert.equal(choices[0][0], 'v0.45.1', JSON.stringify(choices));
  assert.match(choices[0][1], /^上一版本 · /);
  assert.equal(await text(page, '#comfyUpdateBadge'), 'v0.46.3 → v0.45.1', 'the badge shows the label, not the commit');
  assert.match(await text(page, '#comfyUpdatePoints li:first-child'), /^恢复至 v0\.45\.1（\d{4}-\d\d-\d\d \d\d:\d\d 备份），并自动同步对应依赖$/);
  await shot(page, 'updates-engine-real-dialog-rollback-local');
  await page.click('#comfyUpdateSubmit');
  await page.waitForFunction(() => /^回撤(完成|未完成)$/.test(document.querySelector('#comfyUpdateTitle').textContent), null, { timeout: 60000 });
  assert.equal(await text(page, '#comfyUpdateTitle'), '回撤完成', await text(page, '#comfyUpdateState'));
  assert.deepEqual(posts[posts.length - 1], { mode: 'rollback', target: local }, 'the rollback names the recorded commit');
  assert.equal(git(dir, 'rev-parse', 'HEAD'), local, 'back on the commit the update left');
  assert.equal(await readFile(path.join(dir, 'local_patch.py'), 'utf8'), 'PATCH = 2  # my edit\n', 'the local file is back, with the edit');
  assert.equal(git(dir, 'stash', 'list'), '', 'the stash was put back and dropped');
  const back = '已回撤至 v0.45.1。之前在 v0.45.1 上的本地修改（local_patch.py）已放回。';
  assert.equal(await text(page, '#comfyUpdateState'), back);
  await waitToast(page, back);
  await page.click('#comfyUpdateSubmit');
  await page.waitForSelector('#comfyUpdateDialog:not([open])', { state: 'attached' });
  assert.deepEqual(problems, []);
  await page.close();
  // The later tests find the release the first test left.
  git(dir, 'checkout', '-q', '-f', 'v0.45.0');
});

test('engine, scripted: the staged progress, the opener during a switch, a refused start with its retry', async () => {
  const engine = engineStandIn();
  const { page, problems } = await openUpdates((p) => engine.install(p));
  await page.waitForFunction(() => document.querySelector('#comfyVersionPill').textContent === 'v0.4.0');
  assert.equal(await text(page, '#comfyUpdateHint'), '可随时回撤至 v0.3.0');
  assert.equal(await page.isVisible('#comfyRollback'), true);
  await shot(page, 'updates-engine-row');

  // Check: a release is found and the dialog opens with its notes as plain text.
  await page.click('#comfyCheckUpdate');
  await page.waitForSelector('#comfyUpdateDialog[open]');
  assert.equal(await text(page, '#comfyUpdateTitle'), 'ComfyUI 更新');
  assert.equal(await text(page, '#comfyUpdateMeta'), '正式版 · 2026-12-10');
  assert.equal(await text(page, '#comfyUpdateBadge'), 'v0.4.0 → v0.5.0');
  assert.equal(await page.isHidden('#comfyVersionFold'), true);
  assert.equal(await page.isHidden('#comfyNotesFoldBody'), true);
  await page.click('#comfyNotesFold .rt-fold-toggle');
  assert.equal(await text(page, '#comfyUpdateNotes'), '- 修复 <b>节点</b> 加载\n- 新增 <img src=x onerror=alert(1)> 选项');
  assert.equal(await page.$$eval('#comfyUpdateNotes *', (n) => n.length), 0, 'the notes are never parsed as markup');
  assert.equal(await text(page, '#comfyUpdateCancel'), '稍后再说');
  assert.equal(await text(page, '#comfyUpdateSubmit .rt-submit-label'), '立即更新');
  await shot(page, 'updates-engine-dialog-update');
  assert.equal(await text(page, '#comfyCheckUpdate .rt-check-label'), '立即更新');

  // Update: the staged progress follows the server's task.
  await page.click('#comfyUpdateSubmit');
  await page.waitForFunction(() => document.querySelector('#comfyUpdateTitle').textContent === '正在更新 ComfyUI');
  // The dialog shows the switch before its request has reached the stand-in.
  assert.ok(await eventually(async () => engine.posts.some((p) => p.name === 'apply')), 'the apply request arrives');
  assert.deepEqual(engine.posts.find((p) => p.name === 'apply').body, { mode: 'update', target: 'v0.5.0' });
  assert.equal(await page.isDisabled('#comfyUpdateCancel'), true);
  engine.set({ state: 'fetching', percent: 30, message: '正在拉取正式版 v0.5.0…' });
  await page.waitForFunction(() => document.querySelector('#comfyUpdateState').textContent === '正在拉取正式版 v0.5.0…');
  assert.deepEqual(await steps(page, 'comfyUpdateSteps'), ['done', 'active', '', '']);
  await page.waitForFunction(() => parseInt(document.querySelector('#comfyUpdatePercent').textContent, 10) >= 30);
  assert.ok(parseInt(await text(page, '#comfyUpdatePercent'), 10) <= 65);
  assert.equal(await text(page, '#comfyUpdateSubmit .rt-submit-label'), '正在更新…');
  // The preflight's opener does not start a check while a switch runs.
  const checksBefore = engine.posts.filter((p) => p.name === 'check').length;
  await page.evaluate(() => window.QuorvelRuntimeUpdates.openComfyUpdate());
  assert.equal(engine.posts.filter((p) => p.name === 'check').length, checksBefore);
  await shot(page, 'updates-engine-dialog-progress');
  engine.current = 'v0.5.0';
  engine.set({ state: 'done', percent: 100, message: '已更新至 v0.5.0（已同步依赖）', restarted: true });
  await page.waitForFunction(() => document.querySelector('#comfyUpdateTitle').textContent === '更新完成');
  await waitToast(page, '已更新至 v0.5.0（已同步依赖）');
  assert.deepEqual(await steps(page, 'comfyUpdateSteps'), ['done', 'done', 'done', 'done']);
  assert.equal(await text(page, '#comfyUpdateNote'), 'ComfyUI 已自动重启，可继续创作。');
  assert.equal(await page.isHidden('#comfyUpdateCancel'), true);
  await page.waitForFunction(() => document.querySelector('#comfyUpdatePercent').textContent === '100%');
  await shot(page, 'updates-engine-dialog-done');
  await page.click('#comfyUpdateSubmit');
  await page.waitForSelector('#comfyUpdateDialog:not([open])', { state: 'attached' });
  await waitFor('完成 to post the reset', async () => engine.posts.some((p) => p.name === 'reset'));
  assert.equal(engine.posts.filter((p) => p.name === 'reset').length, 1, '完成 posts the reset');
  await page.waitForFunction(() => document.querySelector('#comfyVersionPill').textContent === 'v0.5.0');

  // Rollback: the previous snapshot, the other snapshots, then tags up to six choices.
  await page.click('#comfyRollback');
  await page.waitForSelector('#comfyUpdateDialog[open]');
  assert.equal(await text(page, '#comfyUpdateTitle'), '回撤 ComfyUI 版本');
  assert.equal(await text(page, '#comfyUpdateMeta'), '恢复到先前使用的稳定版本');
  assert.equal(await page.isHidden('#comfyNotesFold'), true);
  await page.click('#comfyVersionFold .rt-fold-toggle');
  const choices = await page.$$eval('#comfyVersionChoices .rt-choice', (list) => list.map((l) => [l.querySelector('.rt-choice-label').textContent, l.querySelector('.rt-choice-note').textContent]));
  assert.deepEqual(choices, [
    ['v0.3.0', '上一版本 · 2026-12-13 19:00'], ['v0.2.0', '历史备份 · 2026-12-01 08:30'], ['c1c1c1c1', '历史备份'],
    ['v0.2.9', '本地正式版'], ['v0.2.8', '本地正式版'], ['v0.2.7', '本地正式版'],
  ]);
  assert.equal(await text(page, '#comfyUpdatePoints li:first-child'), '恢复至 v0.3.0（2026-12-13 19:00 备份），并自动同步对应依赖');
  assert.equal(await text(page, '#comfyUpdateBadge'), 'v0.5.0 → v0.3.0');
  await shot(page, 'updates-engine-dialog-rollback');
  await page.click('#comfyVersionChoices .rt-choice:nth-child(2)');
  assert.equal(await text(page, '#comfyUpdateBadge'), 'v0.5.0 → v0.2.0');
  await page.click('#comfyUpdateSubmit');
  await page.waitForFunction(() => document.querySelector('#comfyUpdateTitle').textContent === '正在回撤 ComfyUI');
  assert.ok(await eventually(async () => engine.posts.filter((p) => p.name === 'apply').length === 2), 'the rollback request arrives');
  assert.deepEqual(engine.posts.filter((p) => p.name === 'apply')[1].body, { mode: 'rollback', target: 'c2c2c2c2c2' },
    'a rollback names the commit of its choice');
  // Escape does nothing while switching.
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#comfyUpdateDialog'), true);
  engine.current = 'v0.2.0';
  engine.set({ state: 'done', percent: 100, message: '已回撤至 v0.2.0', restarted: false, warning: '' });
  await page.waitForFunction(() => document.querySelector('#comfyUpdateTitle').textContent === '回撤完成');
  assert.equal(await text(page, '#comfyUpdateNote'), '已完成版本切换，随时可继续使用。');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#comfyUpdateDialog:not([open])', { state: 'attached' });
  await page.waitForFunction(() => window.__toasts.includes('已回撤至 v0.2.0'));
  assert.equal(engine.posts.filter((p) => p.name === 'reset').length, 1, 'Escape does not post the reset');

  // A start refused by the server shows the error with a retry.
  await page.click('#comfyRollback');
  await page.waitForSelector('#comfyUpdateDialog[open]');
  await page.route('**/api/comfy-update/apply', (route) => route.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify({ error: '正在生成图片或有任务排队，请等待任务完成后再更新' }) }));
  await page.click('#comfyUpdateSubmit');
  await page.waitForFunction(() => document.querySelector('#comfyUpdateTitle').textContent === '回撤未完成');
  assert.equal(await text(page, '#comfyUpdateState'), '正在生成图片或有任务排队，请等待任务完成后再更新');
  assert.equal(await text(page, '#comfyUpdateSubmit .rt-submit-label'), '重试回撤');
  assert.equal(await text(page, '#comfyUpdateCancel'), '关闭');
  await shot(page, 'updates-engine-dialog-error');
  assert.deepEqual(problems, []);
  await page.close();
});

test('engine, scripted: when a switch ends the plugin status is read again, for a switch picked up at load too', async () => {
  const engine = engineStandIn();
  engine.current = 'v0.45.0';
  // The plugin status as the backend would give it for the engine version the stand-in holds.
  const outdated = () => engine.current !== 'v0.46.3';
  let reads = 0;
  const pluginStatus = async (route) => {
    reads += 1;
    const response = await route.fetch();
    const json = await response.json();
    await route.fulfill({ response, json: { ...json, comfyui_outdated: outdated(), min_comfyui_version: 'v0.46.3', needs_attention: outdated() } });
  };
  const OLD = '当前版本低于最低要求 v0.46.3，建议立即升级';
  const marks = (page) => page.evaluate(() => [document.querySelector('.settings-nav').hasAttribute('data-has-update'),
    document.querySelector('[data-settings-tab="updates"]').hasAttribute('data-has-update')]);
  const waitHint = (page, hint) => page.waitForFunction((h) => document.querySelector('#comfyUpdateHint').textContent === h, hint, { timeout: LIMITS.job });
  // The reads a page makes by itself: when the tab shows and 1.5 s after the load.
  const firstReads = async () => assert.ok(await eventually(async () => reads >= 2), 'the plugin status was read at the start');

  // A switch already running when the page loads.
  engine.set({ state: 'fetching', mode: 'update', percent: 50, message: '正在获取 v0.46.3…' });
  let opened = await openUpdates(async (p) => { await engine.install(p); await p.route('**/api/runtime-components/status', pluginStatus); });
  let page = opened.page;
  await waitHint(page, '正在获取 v0.46.3…');
  await page.waitForFunction(() => document.querySelector('.settings-nav').hasAttribute('data-has-update'), null, { timeout: LIMITS.job });
  await firstReads();
  engine.current = 'v0.46.3';
  engine.set({ state: 'done', percent: 100, message: '已更新至 v0.46.3', restarted: true });
  await waitToast(page, '已更新至 v0.46.3');
  await waitHint(page, '可随时回撤至 v0.3.0');
  assert.deepEqual(await marks(page), [false, false], 'the attention marks went with it');
  assert.deepEqual(opened.problems, []);
  await page.close();

  // A switch started in the page: the row leaves the old warning behind once it is done.
  engine.current = 'v0.45.0';
  engine.set({ state: 'idle', percent: 0, message: '', restarted: false });
  reads = 0;
  opened = await openUpdates(async (p) => { await engine.install(p); await p.route('**/api/runtime-components/status', pluginStatus); });
  page = opened.page;
  await waitHint(page, OLD);
  await firstReads();
  assert.deepEqual(await marks(page), [true, true]);
  await page.click('#comfyCheckUpdate');
  await page.waitForSelector('#comfyUpdateDialog[open]');
  await page.click('#comfyUpdateSubmit');
  await page.waitForFunction(() => document.querySelector('#comfyUpdateTitle').textContent === '正在更新 ComfyUI');
  engine.current = 'v0.46.3';
  engine.set({ state: 'done', percent: 100, message: '已更新至 v0.46.3', restarted: true });
  await page.waitForFunction(() => document.querySelector('#comfyUpdateTitle').textContent === '更新完成', null, { timeout: LIMITS.job });
  await page.click('#comfyUpdateSubmit');
  await waitHint(page, '可随时回撤至 v0.3.0');
  assert.deepEqual(await marks(page), [false, false]);
  await shot(page, 'updates-engine-after-switch');
  assert.deepEqual(opened.problems, []);
  await page.close();
});

test('plugins: "待同步 +1", then a sync to done and the reset', async () => {
  // With the engine stopped the sync has nothing to restart.
  await stopEngine();
  const engine = engineStandIn();
  const { page, problems } = await openUpdates((p) => engine.install(p));
  await page.waitForFunction(() => document.querySelector('#rcPill').textContent === '待同步 +1');
  assert.equal(await text(page, '#rcHint'), '本次更新需同步 1 个插件');
  assert.equal(await text(page, '#rcOpen'), '一键同步');
  await shot(page, 'updates-plugin-row');
  await page.click('#rcOpen');
  await page.waitForSelector('#runtimeComponentsDialog[open]');
  assert.match(await text(page, '#rcDialogMeta'), /^待同步 1 项 · 已就绪 0\/1( · .+)?$/);
  assert.equal(await text(page, '#rcDialogBadge'), '待同步 +1');
  const rows = await page.$$eval('#rcList .rt-component', (list) => list.map((li) => li.textContent));
  assert.deepEqual(rows, ['遮罩<b>合并</b>脚本插件局部消除 · 遮罩合并待安装']);
  assert.equal(await text(page, '#rcCancel'), '稍后再说');
  assert.equal(await page.isVisible('#rcSubmit'), true);
  await shot(page, 'updates-plugin-dialog');
  await page.click('#rcSubmit');
  await page.waitForFunction(() => document.querySelector('#rcSubmit .rt-submit-label').textContent === '完成', null, { timeout: 60000 });
  assert.equal(await text(page, '#rcState'), '已同步 1 个插件');
  assert.equal(await text(page, '#rcNote'), '插件已同步就绪。');
  assert.deepEqual(await steps(page, 'rcSteps'), ['done', 'done', 'done', 'done']);
  assert.equal(await text(page, '#rcPercent'), '100%');
  await shot(page, 'updates-plugin-done');
  await page.click('#rcSubmit');
  await page.waitForSelector('#runtimeComponentsDialog:not([open])', { state: 'attached' });
  await page.waitForFunction(() => document.querySelector('#rcPill').textContent === '1/1');
  assert.equal(await text(page, '#rcHint'), '全部插件已就绪');
  assert.equal((await backend.get('/api/runtime-components/status')).json.task.state, 'idle', 'the finished task was reset');

  // The preflight's opener shows the dialog again.
  await page.click('[data-settings-tab="general"]');
  await page.evaluate(() => window.QuorvelRuntimeUpdates.openPluginSync());
  await page.waitForSelector('#runtimeComponentsDialog[open]');
  assert.equal(await page.isVisible('[data-settings-view="updates"]'), true);
  assert.equal(await text(page, '#rcDialogBadge'), '全部就绪');
  assert.equal(await page.isHidden('#rcSubmit'), true);
  assert.deepEqual(problems, []);
  await page.close();
});

// Reads the plugin status as a local-network client would get it, with `task` over the host's.
const lanPluginStatus = (task) => async (route) => {
  const response = await route.fetch();
  const json = await response.json();
  await route.fulfill({ response, json: { ...json, lan_client: true, task: task ? { ...json.task, ...task } : json.task } });
};

test('a local-network client sees both rows without actions, and the openers do nothing', async () => {
  // The host's last sync is closed, whatever an earlier test left.
  assert.equal((await backend.post('/api/runtime-components/reset', {})).status, 200);
  const engine = engineStandIn();
  engine.lan = true;
  const { page, problems } = await openUpdates(async (p) => {
    await engine.install(p);
    await p.route('**/api/runtime-components/status', lanPluginStatus(null));
  });
  await page.waitForFunction(() => document.querySelector('#comfyUpdateHint').textContent === '仅支持在主电脑上更新 ComfyUI');
  assert.equal(await page.isHidden('#comfyCheckUpdate'), true);
  assert.equal(await page.isHidden('#comfyRollback'), true);
  await page.waitForFunction(() => /^(主机有 \d+ 个插件待同步|全部插件已就绪)$/.test(document.querySelector('#rcHint').textContent));
  assert.equal(await text(page, '#rcOpen'), '查看详情');
  await shot(page, 'updates-lan');
  await page.click('#rcOpen');
  await page.waitForSelector('#runtimeComponentsDialog[open]');
  assert.equal(await page.isHidden('#rcSubmit'), true, 'no sync for a local-network client');
  assert.equal(await text(page, '#rcCancel'), '关闭');
  await page.click('#rcCancel');
  await page.waitForSelector('#runtimeComponentsDialog:not([open])', { state: 'attached' });
  const posted = engine.posts.length;
  await page.click('[data-settings-tab="general"]');
  await page.evaluate(async () => {
    await window.QuorvelRuntimeUpdates.openComfyUpdate();
    await window.QuorvelRuntimeUpdates.openPluginSync();
  });
  assert.equal(await page.isVisible('[data-settings-view="general"]'), true, 'the openers did not switch tabs');
  assert.equal(engine.posts.length, posted, 'no check was asked for');
  assert.deepEqual(problems, []);
  await page.close();
});

test('a local-network client shown a finished sync of the host can only close it', async () => {
  const engine = engineStandIn();
  engine.lan = true;
  const posts = [];
  const { page, problems } = await openUpdates(async (p) => {
    await engine.install(p);
    await p.route('**/api/runtime-components/status', lanPluginStatus({ state: 'done', percent: 100, message: '已同步 1 个插件', restarted: false }));
    p.on('request', (r) => { if (r.method() === 'POST' && r.url().includes('/api/runtime-components/')) posts.push(r.url()); });
  });
  await page.waitForFunction(() => /^(主机有 \d+ 个插件待同步|全部插件已就绪)$/.test(document.querySelector('#rcHint').textContent));
  await page.click('#rcOpen');
  await page.waitForSelector('#runtimeComponentsDialog[open]');
  assert.equal(await text(page, '#rcState'), '已同步 1 个插件');
  assert.equal(await page.isHidden('#rcSubmit'), true, 'no 完成 that a local-network client could not carry out');
  assert.equal(await page.isVisible('#rcCancel'), true);
  assert.equal(await text(page, '#rcCancel'), '关闭');
  await shot(page, 'updates-lan-plugin-done');
  await page.click('#rcCancel');
  await page.waitForSelector('#runtimeComponentsDialog:not([open])', { state: 'attached' });
  assert.deepEqual(posts, [], 'the task of the host is left to the host');
  assert.deepEqual(problems, []);
  await page.close();
});
