// The shell's windows under a real display (xvfb-run): the packaged pages, page calls,
// the hand-over, a second start, the exit flow, external links and quit signals.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { EXE } from '../e2e/lib/paths.mjs';
import { startBackend as startRealBackend } from '../e2e/lib/engine_backend.mjs';
import { OUTPUT_DIR, Shell, freePort, logGap, sleep, startBackend, until } from './lib/shell.mjs';

assert.ok(process.env.DISPLAY, 'the window suite needs a display (run it under xvfb-run)');

// Runs `expr` (a value or a promise) in a window's page and posts its outcome to the stand-in.
async function ask(shell, backend, label, tag, expr) {
  const script = `Promise.resolve().then(() => (${expr}))` +
    `.then((v) => ({ ok: true, v }), (e) => ({ ok: false, v: e && e.message !== undefined ? e.message : e }))` +
    `.then((r) => fetch('http://127.0.0.1:${shell.opts.port}/report', { method: 'POST', body: JSON.stringify({ tag: ${JSON.stringify(tag)}, ...r }) }))`;
  assert.equal(await shell.control(`eval ${label} ${script}`), 'ok');
  return until(() => backend.reports.find((r) => r.tag === tag), 10000, `the page's answer to ${tag}`);
}

// The shell and a stand-in backend on a free port, both stopped when test `t` ends.
async function startWorld(t, opts = {}) {
  const port = opts.port || await freePort();
  const backend = await startBackend(port);
  const shell = new Shell({ port, ...opts }).start();
  await shell.ready();
  t.after(async () => { await shell.stop(); await backend.close(); });
  return { shell, backend };
}

async function openBackendPage(w) {
  await until(async () => (await w.shell.flags()).main_window_shown, 20000, 'the main window');
  await w.shell.control(`eval main location.href = 'http://127.0.0.1:${w.shell.opts.port}/'`);
  await until(async () => (await w.shell.state('main'))?.url === `http://127.0.0.1:${w.shell.opts.port}/`, 10000,
    'the backend page');
  // The injected script runs at document start; give the page its load.
  await until(async () => (await ask(w.shell, w.backend, 'main', `api-${Date.now()}`,
    'typeof window.__quorvelOpenExitDialog === "function" && typeof window.quorvelDesktop.openExternal === "function"')).v === true,
  5000, 'the injected script');
}

test('both windows come up with the packaged pages and hand over in order', async (t) => {
  const w = await startWorld(t);
  fs.mkdirSync(OUTPUT_DIR, { recursive: true });
  const splash = await until(async () => {
    const s = await w.shell.state('splash');
    return s && s.visible ? s : null;
  }, 10000, 'the splash window');
  assert.match(splash.url, /^quorvel:\/\/localhost\/splash\.html\?version=\d+\.\d+\.\d+$/);
  assert.equal(splash.title, '正在打开羽澄 Quorvel');

  // Wrong window: the splash page passes the permission tables but not the caller check.
  // The window may show before its page has loaded: ask again until the page answers.
  let fromSplash = null;
  for (let i = 0; !fromSplash && i < 30; i++) {
    const tag = `splash-choose-${i}`;
    await w.shell.control(`eval splash window.__QUORVEL_IPC__.invoke('settings_choose_folder', {}).then(` +
      `() => ({ ok: true }), (e) => ({ ok: false, v: e })).then((r) => fetch('http://127.0.0.1:${w.shell.opts.port}/report', ` +
      `{ method: 'POST', body: JSON.stringify({ tag: '${tag}', ...r }) }))`);
    await sleep(60);
    fromSplash = w.backend.reports.find((r) => r.tag.startsWith('splash-choose'));
  }
  assert.ok(fromSplash, 'the splash page answered');
  assert.deepEqual([fromSplash.ok, fromSplash.v], [false, '无效请求']);
  await w.shell.control(`snapshot splash ${path.join(OUTPUT_DIR, 'splash.png')}`);

  await until(async () => (await w.shell.flags()).main_window_shown, 20000, 'the hand-over');
  const main = await w.shell.state('main');
  assert.equal(main.url, 'quorvel://localhost/launcher.html');
  assert.equal(main.visible, true);
  assert.equal(main.title, '羽澄 Quorvel - AI 图像创作工作台');
  await until(async () => (await w.shell.state('splash')) === null, 5000, 'the splash to close');
  const log = w.shell.log();
  assert.ok(logGap(log, 'Splash initialized', 'Main window shown') >= 650 + 140 - 5, log);

  // The launcher page's own call is answered; a backend-only command is refused there.
  const config = await ask(w.shell, w.backend, 'main', 'config', 'window.launcher.getConfig()');
  assert.equal(config.ok, true);
  assert.match(config.v.version, /^\d+\.\d+\.\d+$/);
  const update = await ask(w.shell, w.backend, 'main', 'update', 'window.quorvelDesktop.applyUpdate()');
  assert.deepEqual([update.ok, update.v], [false, '无效请求']);
  await sleep(300);
  await w.shell.control(`snapshot main ${path.join(OUTPUT_DIR, 'main.png')}`);
});

test('the backend page: own commands pass, launcher commands are refused by the tables, links go out as one argument', async (t) => {
  const w = await startWorld(t);
  await openBackendPage(w);
  const opened = await ask(w.shell, w.backend, 'main', 'opened', `window.__QUORVEL_IPC__.invoke('desktop_exit_opened', {})`);
  assert.deepEqual([opened.ok, opened.v], [true, null]);
  const start = await ask(w.shell, w.backend, 'main', 'start', `window.__QUORVEL_IPC__.invoke('launcher_start', {})`);
  assert.equal(start.ok, false);
  assert.match(String(start.v), /not allowed/);
  const drag = await ask(w.shell, w.backend, 'main', 'drag', `window.__QUORVEL_IPC__.invoke('plugin:window|start_dragging', {})`);
  assert.equal(drag.ok, false, 'remote pages cannot drag the window');

  await w.shell.control(`eval main document.getElementById('ext').click()`);
  const line = await until(() => fs.existsSync(w.shell.opened) && fs.readFileSync(w.shell.opened, 'utf8'), 5000, 'xdg-open');
  assert.equal(line, '1|https://example.com/a%20b?x=1&y=2\n');
  assert.equal((await w.shell.state('main')).url, `http://127.0.0.1:${w.shell.opts.port}/`, 'the page did not navigate');
});

test('downloads from the main window land in the chosen folder under a safe name', async (t) => {
  const w = await startWorld(t);
  const folder = path.join(w.shell.home, 'saved');
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(w.shell.configDir, 'download-settings.json'),
    JSON.stringify({ enabled: true, download_dir: folder }));
  await openBackendPage(w);
  await w.shell.control(`eval main document.getElementById('download').click()`);
  const saved = path.join(folder, 'report_1_.txt');
  await until(() => fs.existsSync(saved) && fs.readFileSync(saved, 'utf8') === 'downloaded bytes', 10000, 'the download');
  await w.shell.control(`eval main document.getElementById('download').click()`);
  await until(() => fs.existsSync(path.join(folder, 'report_1_ (1).txt')), 10000, 'the second download');
});

test('a second start brings the first forward and ends without side effects', async (t) => {
  const w = await startWorld(t);
  await until(async () => (await w.shell.flags()).main_window_shown, 20000, 'the hand-over');
  const second = spawnSync(EXE, [], { env: w.shell.env(), encoding: 'utf8', timeout: 20000 });
  assert.equal(second.status, 0, second.stderr);
  const log = w.shell.log();
  assert.equal(log.split('Desktop starting').length, 2, log);
  assert.equal((await w.shell.state('main')).visible, true);
  assert.equal(w.shell.child.exitCode, null, 'the first keeps running');
});

test('closing the main window: the page dialog cancels, minimises and exits', async (t) => {
  const w = await startWorld(t);
  await openBackendPage(w);
  const dialogButton = (id) => `document.getElementById('quorvel-exit-host').shadowRoot.getElementById('${id}').click()`;
  const dialogOpen = () => ask(w.shell, w.backend, 'main', `open-${Date.now()}-${Math.random()}`,
    `!!(document.getElementById('quorvel-exit-host') && document.getElementById('quorvel-exit-host').shadowRoot.getElementById('exitDialog').open)`);

  await w.shell.control('close main');
  await until(async () => (await dialogOpen()).v === true, 5000, 'the page dialog');
  assert.equal((await w.shell.flags()).exit_dialog_ack, true);
  await w.shell.control(`eval main ${dialogButton('cancel')}`);
  await until(async () => (await dialogOpen()).v === false, 5000, 'the dialog to close');
  await until(() => w.shell.log().includes('action=cancel'), 5000, 'the cancel choice');
  assert.equal((await w.shell.state('main')).visible, true);

  await w.shell.control('close main');
  await until(async () => (await dialogOpen()).v === true, 5000, 'the page dialog again');
  await w.shell.control(`eval main ${dialogButton('minimize')}`);
  await until(async () => (await w.shell.state('main'))?.minimized === true, 5000, 'the minimised window');

  await w.shell.control('close main');
  await until(async () => (await dialogOpen()).v === true, 5000, 'the page dialog a third time');
  await w.shell.control(`eval main ${dialogButton('exit')}`);
  const end = await w.shell.exited;
  assert.equal(end.code, 0);
  const log = w.shell.log();
  assert.match(log, /Exit dialog choice: action=exit force=false/);
  assert.match(log, /Quitting application \(WebKitGTK \d+\)/);
  assert.doesNotMatch(log, /falling back to native prompt/);
});

test('a frozen page gets the native question; confirming quits', async (t) => {
  const w = await startWorld(t, { confirm: 'confirm' });
  await openBackendPage(w);
  await w.shell.control(`eval main setTimeout(() => { for (;;) {} }, 0)`);
  await sleep(200);
  await w.shell.control('close main');
  const end = await w.shell.exited;
  assert.equal(end.code, 0);
  assert.equal(fs.readFileSync(w.shell.confirmFile + '.shown', 'utf8'), '要离开羽澄吗？\n');
  assert.match(w.shell.log(), /In-window exit dialog did not respond, falling back to native prompt/);
});

for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`${signal} runs the exit path`, async (t) => {
    const w = await startWorld(t);
    await until(async () => (await w.shell.flags()).main_window_shown, 20000, 'the hand-over');
    w.shell.child.kill(signal);
    const end = await w.shell.exited;
    assert.equal(end.code, 0);
    const log = w.shell.log();
    assert.match(log, new RegExp(`Received ${signal}, exiting`));
    assert.match(log, /Quitting application/);
  });
}

test('quitting stops a backend an earlier run left on the port', async () => {
  const leftover = await startRealBackend();
  const shell = new Shell({ port: leftover.port }).start();
  try {
    await shell.ready();
    await until(async () => (await shell.flags()).main_window_shown, 20000, 'the hand-over');
    shell.child.kill('SIGTERM');
    assert.equal((await shell.exited).code, 0);
    const code = await Promise.race([leftover.exited, sleep(10000).then(() => 'still running')]);
    assert.notEqual(code, 'still running', shell.log());
    assert.doesNotMatch(shell.log(), /Stop reused backend on quit/);
  } finally {
    await shell.stop();
    await leftover.stop?.();
  }
});
