// The shell's windows under a real display (xvfb-run): the packaged pages, page calls,
// the hand-over, a second start, the exit flow, external links and quit signals.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { EXE } from '../e2e/lib/paths.mjs';
import { httpCall, startBackend as startRealBackend } from '../e2e/lib/engine_backend.mjs';
import { pngPixels } from '../e2e/lib/png_read.mjs';
import {
  OUTPUT_DIR, Shell, alive, askPage, descendants, freePort, freezePage, logGap, noneLeft, portFree, processName, sleep, startBackend,
  startRealWorld, until,
} from './lib/shell.mjs';

assert.ok(process.env.DISPLAY, 'the window suite needs a display (run it under xvfb-run)');

// The shell and a stand-in backend on a free port, both stopped when test `t` ends.
async function startWorld(t, opts = {}) {
  const port = opts.port || await freePort();
  const backend = await startBackend(port);
  const shell = new Shell({ port, ...opts }).start();
  // Stopped also when it never gets ready: else it keeps the file running.
  t.after(async () => { await shell.stop(); await backend.close(); });
  await shell.ready();
  return { shell, backend };
}

async function openBackendPage(w) {
  await until(async () => (await w.shell.flags()).main_window_shown, 20000, 'the main window');
  await w.shell.control(`eval main location.href = 'http://127.0.0.1:${w.shell.opts.port}/'`);
  await until(async () => (await w.shell.state('main'))?.url === `http://127.0.0.1:${w.shell.opts.port}/`, 10000,
    'the backend page');
  // The injected script runs at document start; give the page its load.
  await until(async () => (await askPage(w.shell, w.backend, 'main',
    'typeof window.__quorvelOpenExitDialog === "function" && typeof window.quorvelDesktop.openExternal === "function"')).v === true,
  5000, 'the injected script');
}

test('both windows come up with the packaged pages and hand over in order', async (t) => {
  const w = await startWorld(t);
  fs.mkdirSync(OUTPUT_DIR, { recursive: true });
  const splash = await until(async () => {
    const s = await w.shell.state('splash');
    return s && s.visible ? s : null;
  }, 60000, 'the splash window');
  assert.match(splash.url, /^quorvel:\/\/localhost\/splash\.html\?version=\d+\.\d+\.\d+$/);
  assert.equal(splash.title, '正在打开羽澄 Quorvel');

  // Wrong window: the splash page passes the permission tables but not the caller check.
  // The window shows before its page has loaded and, on an idle machine, closes some 800 ms
  // later: the call is made again at every look until the page has made it and answered.
  const fromSplash = await until(async () => {
    await w.shell.control(`eval splash window.__QUORVEL_IPC__ && window.__QUORVEL_IPC__.invoke('settings_choose_folder', {}).then(` +
      `() => ({ ok: true }), (e) => ({ ok: false, v: e })).then((r) => fetch('http://127.0.0.1:${w.shell.opts.port}/report', ` +
      `{ method: 'POST', body: JSON.stringify({ tag: 'splash-choose', ...r }) }))`);
    return w.backend.reports.find((r) => r.tag === 'splash-choose');
  }, 30000, 'the splash page to answer');
  assert.deepEqual([fromSplash.ok, fromSplash.v], [false, '无效请求']);
  await w.shell.control(`snapshot splash ${path.join(OUTPUT_DIR, 'splash.png')}`);

  await until(async () => (await w.shell.flags()).main_window_shown, 60000, 'the hand-over');
  const main = await w.shell.state('main');
  assert.equal(main.url, 'quorvel://localhost/launcher.html');
  assert.equal(main.visible, true);
  assert.equal(main.title, '羽澄 Quorvel - AI 图像创作工作台');
  await until(async () => (await w.shell.state('splash')) === null, 30000, 'the splash to close');
  const log = w.shell.log();
  assert.ok(logGap(log, 'Splash initialized', 'Main window shown') >= 650 + 140 - 5, log);

  // The launcher page's own call is answered; a backend-only command is refused there.
  const config = await askPage(w.shell, w.backend, 'main', 'window.launcher.getConfig()');
  assert.equal(config.ok, true);
  assert.match(config.v.version, /^\d+\.\d+\.\d+$/);
  const update = await askPage(w.shell, w.backend, 'main', 'window.quorvelDesktop.applyUpdate()');
  assert.deepEqual([update.ok, update.v], [false, '无效请求']);
  await sleep(300);
  await w.shell.control(`snapshot main ${path.join(OUTPUT_DIR, 'main.png')}`);
});

test('the backend page: own commands pass, launcher commands are refused by the tables, links go out as one argument', async (t) => {
  const w = await startWorld(t);
  await openBackendPage(w);
  const opened = await askPage(w.shell, w.backend, 'main', `window.__QUORVEL_IPC__.invoke('desktop_exit_opened', {})`);
  assert.deepEqual([opened.ok, opened.v], [true, null]);
  const start = await askPage(w.shell, w.backend, 'main', `window.__QUORVEL_IPC__.invoke('launcher_start', {})`);
  assert.equal(start.ok, false);
  assert.match(String(start.v), /not allowed/);
  const drag = await askPage(w.shell, w.backend, 'main', `window.__QUORVEL_IPC__.invoke('plugin:window|start_dragging', {})`);
  assert.equal(drag.ok, false, 'remote pages cannot drag the window');

  await w.shell.control(`eval main document.getElementById('ext').click()`);
  const line = await until(() => fs.existsSync(w.shell.opened) && fs.readFileSync(w.shell.opened, 'utf8'), 20000, 'xdg-open');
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

// Downloads the page makes of its own data: a link to a blob: or a data: address, clicked.
const LISTEN_SETTLED = `(() => {
  window.__settled = window.__settled || [];
  if (!window.__listening) {
    window.__listening = true;
    window.addEventListener('quorvel:download-settled', (e) => window.__settled.push(e.detail));
  }
  return true;
})()`;
const clickLink = (href, name) => `(() => {
  const a = document.createElement('a');
  a.href = ${href};
  a.download = ${JSON.stringify(name)};
  document.body.append(a);
  a.click();
  a.remove();
  return a.href;
})()`;
const BLOB_LINK = clickLink(`URL.createObjectURL(new Blob(['blob bytes'], { type: 'image/png' }))`, '图:1.png');
const DATA_LINK = clickLink(`'data:text/plain,data%20bytes'`, 'notes');

test('downloads of the page\'s own data land in the default folder, or where the save dialog says', async (t) => {
  const w = await startWorld(t);
  const folder = path.join(w.shell.home, 'saved');
  const chosen = path.join(w.shell.home, 'chosen');
  fs.mkdirSync(folder);
  fs.mkdirSync(chosen);
  const settings = path.join(w.shell.configDir, 'download-settings.json');
  fs.writeFileSync(settings, JSON.stringify({ enabled: true, download_dir: folder }));
  await openBackendPage(w);
  const settled = async () => (await askPage(w.shell, w.backend, 'main', 'window.__settled')).v;

  await askPage(w.shell, w.backend, 'main', LISTEN_SETTLED);
  const blobUrl = (await askPage(w.shell, w.backend, 'main', BLOB_LINK)).v;
  await until(() => fs.existsSync(path.join(folder, '图_1.png')), 10000, 'the blob download in the default folder');
  await askPage(w.shell, w.backend, 'main', DATA_LINK);
  await until(() => fs.existsSync(path.join(folder, 'notes.png')), 10000, 'the data download in the default folder');
  assert.equal(fs.readFileSync(path.join(folder, '图_1.png'), 'utf8'), 'blob bytes');
  assert.equal(fs.readFileSync(path.join(folder, 'notes.png'), 'utf8'), 'data bytes');
  assert.equal((await w.shell.state('main')).url, `http://127.0.0.1:${w.shell.opts.port}/`, 'the page stayed');
  const first = await until(async () => { const s = await settled(); return s.length === 2 ? s : null; }, 10000, 'two reports');
  const fromBlob = first.find((d) => d.url === blobUrl);
  assert.deepEqual([fromBlob.saved, fromBlob.file, fromBlob.path], [true, '图_1.png', path.join(folder, '图_1.png')]);
  assert.deepEqual(w.shell.saveProposals(), [], 'no dialog with a default folder');

  // Without a default folder the save dialog asks; a cancel leaves no file and says so.
  fs.writeFileSync(settings, JSON.stringify({ enabled: false, download_dir: folder }));
  w.shell.saveAnswer(chosen);
  await w.shell.control(`eval main document.getElementById('download').click()`);
  await until(() => fs.existsSync(path.join(chosen, 'report_1_.txt')), 10000, 'the download where the dialog said');
  assert.equal(fs.readFileSync(path.join(chosen, 'report_1_.txt'), 'utf8'), 'downloaded bytes');
  w.shell.saveAnswer('cancelled');
  await askPage(w.shell, w.backend, 'main', BLOB_LINK);
  await until(async () => (await settled()).length === 4, 10000, 'the cancelled download\'s report');
  await askPage(w.shell, w.backend, 'main', DATA_LINK);
  const all = await until(async () => { const s = await settled(); return s.length === 5 ? s : null; }, 10000, 'five reports');
  assert.deepEqual(all.slice(2).map((d) => [d.saved, d.cancelled]), [[true, false], [false, true], [false, true]]);
  assert.deepEqual(fs.readdirSync(chosen), ['report_1_.txt'], 'nothing more in the chosen folder');
  assert.deepEqual(fs.readdirSync(folder).sort(), ['notes.png', '图_1.png'], 'nothing more in the default folder');
  const proposals = w.shell.saveProposals();
  assert.equal(proposals.length, 3);
  assert.equal(path.basename(proposals[0]), 'report_1_.txt');
  assert.equal(path.dirname(proposals[1]), chosen, 'the next proposal is where the user saved last');
  assert.match(w.shell.log(), /Download cancelled: 图:1\.png|Download cancelled: 图_1\.png/);
});

test('the save dialog opens as the main window\'s modal child', async (t) => {
  const w = await startWorld(t, { systemSaveDialog: true });
  const chosen = path.join(w.shell.home, 'chosen.txt');
  const args = path.join(w.shell.home, 'zenity-args.txt');
  // A stand-in zenity: notes its arguments and answers a chosen file.
  fs.writeFileSync(path.join(w.shell.bin, 'zenity'),
    `#!/bin/sh\nprintf '%s\\n' "$@" > '${args}'\necho '${chosen}'\n`, { mode: 0o755 });
  await openBackendPage(w);
  await w.shell.control(`eval main document.getElementById('download').click()`);
  await until(() => fs.existsSync(chosen) && fs.readFileSync(chosen, 'utf8') === 'downloaded bytes', 10000, 'the download where zenity said');
  const given = fs.readFileSync(args, 'utf8').split('\n');
  assert.ok(given.includes('--modal'), given.join(' '));
  const parent = given.find((a) => a.startsWith('--attach='))?.slice('--attach='.length);
  assert.match(parent ?? '', /^\d+$/, given.join(' '));
  // The id names the main window on the display.
  const named = spawnSync('xprop', ['-id', parent, '_NET_WM_NAME'], { encoding: 'utf8', timeout: 10000 });
  assert.equal(named.status, 0, named.stderr);
  assert.match(named.stdout, /羽澄 Quorvel - AI 图像创作工作台/);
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
  const dialogOpen = () => askPage(w.shell, w.backend, 'main',
    `!!(document.getElementById('quorvel-exit-host') && document.getElementById('quorvel-exit-host').shadowRoot.getElementById('exitDialog').open)`);

  await w.shell.control('close main');
  await until(async () => (await dialogOpen()).v === true, 20000, 'the page dialog');
  assert.equal((await w.shell.flags()).exit_dialog_ack, true);
  await w.shell.control(`eval main ${dialogButton('cancel')}`);
  await until(async () => (await dialogOpen()).v === false, 20000, 'the dialog to close');
  await until(() => w.shell.log().includes('action=cancel'), 20000, 'the cancel choice');
  assert.equal((await w.shell.state('main')).visible, true);

  await w.shell.control('close main');
  await until(async () => (await dialogOpen()).v === true, 20000, 'the page dialog again');
  await w.shell.control(`eval main ${dialogButton('minimize')}`);
  await until(async () => (await w.shell.state('main'))?.minimized === true, 20000, 'the minimised window');

  await w.shell.control('close main');
  await until(async () => (await dialogOpen()).v === true, 20000, 'the page dialog a third time');
  await w.shell.control(`eval main ${dialogButton('exit')}`);
  const end = await w.shell.ended();
  assert.equal(end.code, 0);
  const log = w.shell.log();
  assert.match(log, /Exit dialog choice: action=exit force=false/);
  assert.match(log, /Quitting application \(WebKitGTK \d+\)/);
  assert.doesNotMatch(log, /falling back to native prompt/);
});

test('a frozen page gets the native question; confirming quits and leaves no process of the run', async (t) => {
  const w = await startWorld(t, { confirm: 'confirm' });
  await openBackendPage(w);
  await freezePage(w.shell, w.backend, 'main');
  const run = descendants(w.shell.child.pid);
  assert.ok(run.some((pid) => /^WebKitWebProces/.test(processName(pid))), `the page's process is among ${run.map(processName)}`);
  await w.shell.control('close main');
  const end = await w.shell.ended();
  assert.equal(end.code, 0);
  assert.equal(fs.readFileSync(w.shell.confirmFile + '.shown', 'utf8'), '要离开羽澄吗？\n');
  assert.match(w.shell.log(), /In-window exit dialog did not respond, falling back to native prompt/);
  // The spinning page's process goes with the program (within the quit's own budget), not seconds later.
  await noneLeft(run, 1200);
});

test('a program killed outright takes its frozen page\'s process with it', async (t) => {
  const w = await startWorld(t);
  await openBackendPage(w);
  await freezePage(w.shell, w.backend, 'main');
  const run = descendants(w.shell.child.pid);
  assert.ok(run.some((pid) => /^WebKitWebProces/.test(processName(pid))), `the page's process is among ${run.map(processName)}`);
  // No exit of its own runs: the program cannot end what it started, something else must.
  w.shell.child.kill('SIGKILL');
  await w.shell.ended(10000, 'the killed program to end');
  await noneLeft(run, 10000);
});

test('a page that freezes while its exit dialog is open gets the native question at the next close', async (t) => {
  const w = await startWorld(t, { confirm: 'confirm' });
  await openBackendPage(w);
  await w.shell.control('close main');
  await until(async () => (await askPage(w.shell, w.backend, 'main',
    `!!(document.getElementById('quorvel-exit-host') && document.getElementById('quorvel-exit-host').shadowRoot.getElementById('exitDialog').open)`)).v,
  5000, 'the page dialog');
  assert.equal((await w.shell.flags()).exit_dialog_ack, true);
  await freezePage(w.shell, w.backend, 'main');
  await w.shell.control('close main');
  const end = await w.shell.ended(20000, 'the program to end after the native question');
  assert.equal(end.code, 0);
  assert.equal(fs.readFileSync(w.shell.confirmFile + '.shown', 'utf8'), '要离开羽澄吗？\n');
  assert.match(w.shell.log(), /falling back to native prompt/);
});

for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`${signal} runs the exit path: the backend and the engine end and free their ports`, async (t) => {
    const w = await startRealWorld();
    t.after(() => w.shell.stop());
    assert.ok(w.backend > 0, 'a backend child runs');
    const started = await httpCall(w.port, 'POST', '/api/comfy-control', { body: { action: 'start' } });
    assert.equal(started.status, 200, started.text);
    await until(async () => (await httpCall(w.port, 'GET', '/api/comfy-status')).json?.status?.state === 'running',
      30000, 'the engine to run');
    const engine = JSON.parse(fs.readFileSync(path.join(w.shell.configDir, 'comfy-process.json'), 'utf8')).pid;
    assert.ok(alive(engine), 'the engine runs');
    assert.equal(await portFree(w.comfyPort), false, 'the engine serves its port');
    const run = descendants(w.shell.child.pid);

    w.shell.child.kill(signal);
    const end = await w.shell.ended();
    assert.equal(end.code, 0);
    const log = w.shell.log();
    assert.match(log, new RegExp(`Received ${signal}, exiting`));
    assert.match(log, /Quitting application/);
    assert.equal(alive(w.backend), false, 'the backend ended with the program');
    await until(() => !alive(engine), 5000, 'the engine to end');
    // WebKit's helper processes end when they find their link to the program closed, a moment
    // after it exits; on a busy machine that moment can come after the engine's end.
    await noneLeft(run, 10000);
    assert.equal(await portFree(w.port), true, 'the backend port is free');
    assert.equal(await portFree(w.comfyPort), true, 'the engine port is free');
  });
}

test('the main window shows only packaged and backend pages: about:blank does not load in it', async (t) => {
  const w = await startWorld(t);
  await openBackendPage(w);
  const backendUrl = `http://127.0.0.1:${w.shell.opts.port}/`;
  for (const [i, how] of ['location.href = "about:blank"', 'location.replace("about:blank")'].entries()) {
    const before = (await askPage(w.shell, w.backend, 'main', '(window.__doc = window.__doc || Math.random())')).v;
    await w.shell.control(`eval main ${how}`);
    // The navigation has run once the page is a new document; it must be the backend page again.
    await until(async () => {
      // A probe sent while the documents change places may be lost with its document: ask again.
      const probe = await askPage(w.shell, w.backend, 'main',
        '({ href: location.href, doc: window.__doc })', 1500).catch(() => null);
      return probe && probe.v.doc !== before && probe.v.href === backendUrl;
    }, 15000, `the window back on the backend page after ${how}`);
    assert.equal((await w.shell.state('main')).url, backendUrl);
  }
  // Frames inside the page still start as about:blank and about:srcdoc.
  const frames = await askPage(w.shell, w.backend, 'main', `new Promise((resolve) => {
    const f = document.createElement('iframe');
    f.srcdoc = '<p id="inside">inside</p>';
    f.onload = () => resolve(f.contentDocument.getElementById('inside').textContent);
    document.body.appendChild(f);
  })`);
  assert.deepEqual([frames.ok, frames.v], [true, 'inside']);
  assert.equal((await w.shell.state('main')).url, backendUrl);
});

test('a command from a foreign origin in the main window is refused and the call settles', async (t) => {
  const w = await startWorld(t);
  await openBackendPage(w);
  // A sandboxed frame inside the workbench page has an origin of its own, while the window's
  // address still passes the caller check. It has no page API: it calls the shell's message
  // channel itself and tells the page what came back.
  const framed = `<script>
const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvel;
const tell = (r) => parent.postMessage(r, '*');
if (!channel) tell({ reached: false });
else Promise.resolve(channel.postMessage(JSON.stringify({ cmd: 'settings_open_external_url', args: { url: 'https://example.com/' } })))
  .then((v) => tell({ reached: true, ok: true, v }), (e) => tell({ reached: true, ok: false, v: String(e) }));
<\/script>`;
  const answer = await askPage(w.shell, w.backend, 'main', `new Promise((resolve) => {
    window.addEventListener('message', (e) => resolve(e.data), { once: true });
    const f = document.createElement('iframe');
    f.sandbox = 'allow-scripts';
    f.srcdoc = ${JSON.stringify(framed)};
    document.body.appendChild(f);
  })`);
  assert.equal(answer.ok, true, JSON.stringify(answer));
  if (answer.v.reached) {
    const settled = answer.v.ok ? JSON.parse(answer.v.v) : { ok: false, value: answer.v.v };
    assert.equal(settled.ok, false, `refused: ${JSON.stringify(answer.v)}`);
  }
  assert.equal(fs.existsSync(w.shell.opened), false, 'nothing was opened');
  // The page's own call still passes.
  const own = await askPage(w.shell, w.backend, 'main', `window.__QUORVEL_IPC__.invoke('desktop_exit_opened', {})`);
  assert.deepEqual([own.ok, own.v], [true, null]);
});

test('a right-click on the page shows no menu of the web view', async (t) => {
  const w = await startWorld(t);
  await openBackendPage(w);
  await askPage(w.shell, w.backend, 'main',
    '(window.__menus = 0, document.addEventListener("contextmenu", () => { window.__menus += 1; }), true)');
  assert.equal(await w.shell.control('click main 3 400 300'), 'ok');
  await until(async () => (await askPage(w.shell, w.backend, 'main', 'window.__menus')).v === 1,
    5000, 'the page to get the right-click');
  // A menu of the view would pop up right after the page's event: one more round trip first.
  await askPage(w.shell, w.backend, 'main', 'true');
  assert.equal((await w.shell.state('main')).menu_shown, false, 'no Back/Forward/Stop/Reload menu');
});

// A short tone, played as sound and as a video, which starts the web view's media stack.
const PLAY_MEDIA = `new Promise((resolve) => {
  const n = 800, b = new ArrayBuffer(44 + n), d = new DataView(b);
  const put = (o, t) => [...t].forEach((c, i) => d.setUint8(o + i, c.charCodeAt(0)));
  put(0, 'RIFF'); d.setUint32(4, 36 + n, true); put(8, 'WAVEfmt '); d.setUint32(16, 16, true); d.setUint16(20, 1, true);
  d.setUint16(22, 1, true); d.setUint32(24, 8000, true); d.setUint32(28, 8000, true); d.setUint16(32, 1, true);
  d.setUint16(34, 8, true); put(36, 'data'); d.setUint32(40, n, true);
  for (let i = 0; i < n; i++) d.setUint8(44 + i, 128 + Math.round(60 * Math.sin(i / 4)));
  const src = URL.createObjectURL(new Blob([b], { type: 'audio/wav' }));
  const video = document.createElement('video'); video.src = src; document.body.appendChild(video);
  video.play().catch(() => {});
  const audio = new Audio(src);
  audio.addEventListener('ended', () => resolve('ended')); audio.addEventListener('error', () => resolve('error'));
  audio.play().catch((e) => resolve(String(e)));
})`;

test('the terminal stays quiet: what the web views print goes to the desktop log', async (t) => {
  const w = await startWorld(t);
  await openBackendPage(w);
  const played = await askPage(w.shell, w.backend, 'main', PLAY_MEDIA);
  assert.equal(played.ok, true, JSON.stringify(played));
  await askPage(w.shell, w.backend, 'main', 'true');
  assert.equal(w.shell.errors, '', 'nothing on standard error');
  // Whatever the web views printed (missing helpers or media plug-ins) is in the log, one line each.
  for (const line of w.shell.log().split('\n').filter((l) => l.includes('[web view]'))) {
    assert.match(line, /^\d{4}-\d\d-\d\dT[\d:.]+Z \[web view\] \S/);
  }
});

test('quitting stops a backend an earlier run left on the port', async () => {
  const leftover = await startRealBackend();
  const shell = new Shell({ port: leftover.port }).start();
  try {
    await shell.ready();
    await until(async () => (await shell.flags()).main_window_shown, 20000, 'the hand-over');
    shell.child.kill('SIGTERM');
    assert.equal((await shell.ended()).code, 0);
    const code = await Promise.race([leftover.exited, sleep(10000).then(() => 'still running')]);
    assert.notEqual(code, 'still running', shell.log());
    assert.doesNotMatch(shell.log(), /Stop reused backend on quit/);
  } finally {
    await shell.stop();
    await leftover.stop?.();
  }
});

test('until the page paints, the main window shows its own background, the page\'s #09090B', async (t) => {
  const port = await freePort();
  const backend = await startBackend(port);
  const shell = new Shell({ port });
  // The device check waits for the test (within its own time limit), so the launcher page
  // cannot report ready, and the hand-over cannot show the window, before the page is frozen.
  const release = path.join(shell.home, 'gpu-tool.release');
  fs.writeFileSync(path.join(shell.bin, 'nvidia-smi'), `#!/bin/sh\nwhile [ ! -e '${release}' ]; do sleep 0.05; done\nexit 1\n`,
    { mode: 0o755 });
  shell.start();
  t.after(async () => { await shell.stop(); await backend.close(); });
  await shell.ready();
  // The main window's page process is held in a loop by the first script it runs (in its
  // first, empty document, before the launcher page): it says so once, then never paints. A
  // script sent before the view can run it is dropped, so one goes out at every poll.
  const freeze = `(() => { navigator.sendBeacon('http://127.0.0.1:${port}/report', JSON.stringify({ tag: 'frozen' })); ` +
    'for (;;) {} })()';
  await until(async () => {
    await shell.control(`eval main ${freeze}`);
    return backend.reports.some((r) => r.tag === 'frozen');
  }, 30000, 'the main window\'s page to freeze');
  assert.equal((await shell.flags()).main_window_shown, false, 'the page froze while the window was still hidden');
  fs.writeFileSync(release, '');
  // Nothing reports ready now: the hand-over shows the window at its deadline.
  await until(async () => (await shell.flags()).main_window_shown, 30000, 'the hand-over');
  fs.mkdirSync(OUTPUT_DIR, { recursive: true });
  const file = path.join(OUTPUT_DIR, 'main-before-first-paint.png');
  await until(async () => (await shell.control(`picture main ${file}`)) === 'ok', 10000, 'a picture of the main window');
  const picture = pngPixels(fs.readFileSync(file));
  assert.ok(picture.width >= 850 && picture.height >= 620, `the whole window: ${picture.width} × ${picture.height}`);
  const colours = new Map();
  for (let y = 0; y < picture.height; y += 1) {
    for (let x = 0; x < picture.width; x += 1) {
      const hex = '#' + picture.pixel(x, y).slice(0, 3).map((v) => v.toString(16).padStart(2, '0')).join('').toUpperCase();
      colours.set(hex, (colours.get(hex) || 0) + 1);
    }
  }
  assert.deepEqual([...colours.keys()], ['#09090B'], `colours of the unpainted window: ${JSON.stringify([...colours])}`);
  // Opaque: written without alpha, or with every pixel's alpha full.
  assert.ok(picture.channels === 3 || picture.pixel(picture.width >> 1, picture.height >> 1)[3] === 255, 'opaque');
});
