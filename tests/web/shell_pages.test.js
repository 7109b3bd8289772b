'use strict';
// The shell's own pages (shell/pages): bridge, splash, launcher and the injected main-window script.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./lib/load_script');

const PAGES = 'shell/pages/';

function withIpc(calls, answer = () => null) {
  return {
    __QUORVEL_IPC__: {
      invoke(cmd, args) {
        calls.push([cmd, args]);
        return Promise.resolve(answer(cmd, args));
      },
    },
  };
}

test('bridge: commands go through the IPC object with their arguments', async () => {
  const calls = [];
  const win = loadScripts([PAGES + 'bridge.js'], withIpc(calls));
  await win.quorvelDesktop.chooseFolder(42);
  await win.quorvelDesktop.openExternal();
  await win.quorvelDesktop.allowLanFirewall('abc');
  await win.quorvelDesktop.allowLanFirewall(0);
  await win.quorvelDesktop.allowLanFirewall('8800');
  await win.launcher.start();
  win.launcher.bootStage();
  assert.deepEqual(JSON.parse(JSON.stringify(calls)), [
    ['settings_choose_folder', { defaultPath: '' }],
    ['settings_open_external_url', { url: '' }],
    ['settings_allow_lan_firewall', { port: 8796 }],
    ['settings_allow_lan_firewall', { port: 8796 }],
    ['settings_allow_lan_firewall', { port: 8800 }],
    ['launcher_start', {}],
    ['launcher_boot_stage', { stage: '' }],
  ]);
});

test('bridge: without the IPC object calls reject with the Chinese text, boot stages stay silent', async () => {
  const win = loadScripts([PAGES + 'bridge.js']);
  await assert.rejects(win.launcher.getConfig(), (e) => e.message === '桌面通信未就绪');
  assert.equal(win.launcher.bootStage('ready'), undefined);
});

test('bridge: an existing desktop object keeps its other members', () => {
  const win = loadScripts([PAGES + 'bridge.js'], { quorvelDesktop: { mine: 1, openExternal: 'old' } });
  assert.equal(win.quorvelDesktop.mine, 1);
  assert.equal(typeof win.quorvelDesktop.openExternal, 'function');
});

test('bridge: a subscription made before the page API exists takes effect when it appears', async () => {
  const win = loadScripts([PAGES + 'bridge.js']);
  const got = [];
  win.splashProgress.onChange((payload) => got.push(payload));
  let listener = null;
  win.__QUORVEL__ = { event: { listen(name, cb) { assert.equal(name, 'splash:progress'); listener = cb; return Promise.resolve(); } } };
  await new Promise((r) => setTimeout(r, 40));
  assert.ok(listener, 'subscribed within a few polls');
  listener({ event: 'splash:progress', payload: { value: 50 } });
  assert.deepEqual(got, [{ value: 50 }]);
});

test('splash: accepted values only rise, the creep stays below the ceiling', () => {
  const { QuorvelSplash: S } = loadScripts([PAGES + 'bridge.js', PAGES + 'splash.js']);
  const st = S.createProgress();
  S.accept(st, { value: 45 });
  assert.equal(st.target, 45);
  assert.equal(st.ceiling, 57);
  const out = S.accept(st, { value: 30, label: ' 正在连接 ', version: '  ' });
  assert.equal(st.target, 45, 'a lower value is ignored for the bar');
  assert.deepEqual(JSON.parse(JSON.stringify(out)), { label: '正在连接' });
  S.accept(st, { value: 88 });
  assert.equal(st.ceiling, 94);
  let now = 0;
  for (let i = 0; i < 2000; i++) S.step(st, (now += 16));
  assert.equal(st.shown, 94, 'creeps to the ceiling and no further');
  assert.deepEqual(JSON.parse(JSON.stringify(S.accept(st, { value: 'x' }))), {});
});

test('splash: 100 runs to the end quickly and stops the loop', () => {
  const { QuorvelSplash: S } = loadScripts([PAGES + 'bridge.js', PAGES + 'splash.js']);
  const st = S.createProgress();
  S.accept(st, { value: 100 });
  let now = 0;
  let frames = 0;
  while (S.step(st, (now += 16))) frames++;
  assert.equal(st.shown, 100);
  assert.ok(frames * 16 < 1000, `reached 100 in ${frames * 16} ms`);
  assert.deepEqual(JSON.parse(JSON.stringify(S.display(12.345))), { percent: '12%', width: '12.35%' });
});

test('launcher: readable errors', () => {
  const { QuorvelLauncher: L } = loadScripts([PAGES + 'launcher.js']);
  const cases = [
    ["Error invoking remote method 'launcher_start': Error: connect ECONNREFUSED 127.0.0.1:8795", '无法连接本地服务，请稍后重试。'],
    [new Error('Request timed out'), '请求超时，请稍后重试。'],
    ['Something went wrong', '操作失败，请稍后重试。'],
    ['TypeError: 端口被占用', '端口被占用'],
    ['', '操作失败，请稍后重试。'],
    [null, '操作失败，请稍后重试。'],
  ];
  for (const [input, want] of cases) assert.equal(L.readableError(input), want, String(input));
  assert.equal(L.readableError('x', '请重新选择运行环境文件夹。'), '请重新选择运行环境文件夹。');
});

test('launcher: device lines, notes and the driver button', () => {
  const { QuorvelLauncher: L } = loadScripts([PAGES + 'launcher.js']);
  const plain = (v) => JSON.parse(JSON.stringify(v));
  assert.deepEqual(plain(L.deviceView({ gpu: { name: 'RTX 4060', memoryMB: 8192 }, memoryGB: 32, platform: 'linux' })),
    { gpu: 'RTX 4060 · 8.0 GB', memory: '32 GB', driver: false, note: '', level: '' });
  assert.equal(L.deviceView({ gpu: { name: 'X', memoryMB: 6144 }, memoryGB: 32 }).note, '显存或内存偏小，建议优先使用轻量模型。');
  const low = L.deviceView({ gpu: { name: 'X', memoryMB: 8192 }, memoryGB: 14.9 });
  assert.equal(low.memory, '15 GB');
  assert.equal(low.level, 'warn');
  assert.deepEqual(plain(L.deviceView(null)),
    { gpu: '未识别', memory: '未识别', driver: true, note: '未识别到 NVIDIA 显卡，可先安装驱动或继续进入。', level: 'warn' });
  const blocked = L.deviceView({ canContinue: false, message: '显卡不支持' });
  assert.equal(blocked.level, 'error');
  assert.equal(blocked.note, '显卡不支持');
  assert.equal(L.versionText(' v1.1.0 '), 'V1.1.0');
  assert.equal(L.versionText('v'), '');
  assert.equal(L.shouldAutoEnter({ deviceKey: 'k', root: '/r', needsOnboarding: true }, null), false);
  assert.equal(L.shouldAutoEnter({ deviceKey: 'k', root: '/r' }, { canContinue: false }), false);
  assert.equal(L.shouldAutoEnter({ deviceKey: 'k', root: '/r' }, null), true);
});

test('main window: which links go to the system browser', () => {
  const { QuorvelMainWindow: M } = loadScripts([PAGES + 'main_window.js']);
  const page = 'http://127.0.0.1:8795/index.html';
  const cases = [
    ['https://example.com/', true],
    ['/settings', false],
    ['http://127.0.0.1:8795/other', false],
    ['http://127.0.0.1:18888/', true],
    ['http://localhost:9000/', true],
    ['http://127.0.0.1/', false],
    ['http://example.com/', false],
    ['mailto:a@b.c', false],
    ['file:///etc/passwd', false],
    ['   ', false],
  ];
  for (const [href, want] of cases) assert.equal(M.isExternalAddress(href, page), want, href);
  assert.equal(M.isExternalAddress('http://127.0.0.1:8795/', 'quorvel://localhost/launcher.html'), true);
});

test('main window: exit failures and backdrops', () => {
  const { QuorvelMainWindow: M } = loadScripts([PAGES + 'main_window.js']);
  assert.equal(M.exitErrorText({ message: 'ComfyUI 还有生成任务' }), 'ComfyUI 还有生成任务');
  assert.equal(M.exitErrorText("Error invoking remote method 'desktop_exit_choice': Error: boom"), '操作未完成，请重试。');
  assert.equal(M.exitErrorText('Error: 关闭失败'), '关闭失败');
  const d = (cls) => ({ classList: { contains: (c) => c === cls } });
  assert.deepEqual(JSON.parse(JSON.stringify(M.backdropFor([d('asset-fullscreen')]))), { underlying: false, fullscreenOnly: true });
  assert.deepEqual(JSON.parse(JSON.stringify(M.backdropFor([d('asset-fullscreen'), d('modal')]))), { underlying: true, fullscreenOnly: false });
  assert.deepEqual(JSON.parse(JSON.stringify(M.backdropFor([]))), { underlying: false, fullscreenOnly: false });
});
