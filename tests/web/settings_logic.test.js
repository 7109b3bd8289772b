'use strict';
// The settings page's page-free part (web/settings/settings/05-settings-logic.js), loaded alone.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { loadScripts, ROOT } = require('./lib/load_script');

const same = (actual, expected, message) => assert.deepEqual(JSON.parse(JSON.stringify(actual)), expected, message);
const s = loadScripts(['web/settings/settings/05-settings-logic.js']).QuorvelSettingsLogic;

test('both settings scripts are classic scripts whose parts join and parse, without strict mode', () => {
  for (const folder of ['web/settings/settings', 'web/settings/system-tools']) {
    const dir = path.join(ROOT, folder);
    const parts = fs.readdirSync(dir).filter((n) => /^\d+-.+\.js$/.test(n)).sort();
    const joined = parts.map((n) => fs.readFileSync(path.join(dir, n), 'utf8')).join('\n');
    assert.doesNotThrow(() => new vm.Script(joined, { filename: folder }));
    assert.doesNotMatch(joined.slice(0, 400), /['"]use strict['"]/);
  }
});

test('progress bars are redrawn as ten cells', () => {
  const F = '\u2588';
  const cases = [
    ['37%|████      | 37/100', `37%|${F.repeat(3)}\u258A${' '.repeat(6)}| 37/100`],
    ['100%|██████████████████████████| 9/9', `100%|${F.repeat(10)}| 9/9`],
    ['0%|          |', '0%|          |'],                 // no full block: unchanged
    ['50%|▒▒▒▒▒|', '50%|▒▒▒▒▒|'],                           // no full block: unchanged
    ['150%|████|', '150%|████|'],                           // above 100: unchanged
    ['a 50%|█   | b 25%|██|', `a 50%|${F.repeat(5)}${' '.repeat(5)}| b 25%|${F.repeat(2)}\u258C${' '.repeat(7)}|`],
  ];
  for (const [input, expected] of cases) assert.equal(s.settingsRewriteBars(input), expected, input);
});

test('log lines are marked error or warning by whole words', () => {
  const cases = [
    ['Traceback (most recent call last):', 'error'],
    ['RuntimeError: CUDA', ''],           // not a whole word
    ['got an error here', 'error'],
    ['FATAL: boom', 'error'],
    ['WARNING: something', 'warning'],
    ['warnings are fine', ''],
    ['cannot connect to host', 'warning'],
    ['prompt failed', 'warning'],
    ['everything ok', ''],
  ];
  for (const [line, kind] of cases) assert.equal(s.settingsLogLineClass(line), kind, line);
});

test('the status display by kind, controllable and needs_restart', () => {
  const cases = [
    [{ state: 'running', online: true, controllable: true }, '已连接', '运行中', 'ComfyUI 已就绪，可以生成图片。'],
    [{ state: 'running', online: true, controllable: true, needs_restart: true }, '已连接', '运行中', '文件夹已更改，重启 ComfyUI 后生效。'],
    [{ state: 'running', online: true, controllable: false }, '已连接', '运行中', '已连接，但未识别文件夹，请在“文件位置”检查。'],
    [{ state: 'starting', controllable: true }, '启动中', '启动中', '正在加载 ComfyUI，请稍候。'],
    [{ state: 'stopped' }, '未启动', '未运行', '点击启动后即可生成图片。'],
    [{ state: 'unresponsive', controllable: true }, '无响应', '无响应', 'ComfyUI 没有响应时，可以尝试强制关闭。'],
    [{ state: 'port_conflict' }, '端口被占用', '端口被占用', '连接地址被其他程序占用，请先关闭冲突的程序。'],
    [{ state: 'failed', error: '缺少文件' }, '启动失败', '启动失败', '缺少文件'],
    [{ online: true }, '已连接', '运行中', '已连接，但未识别文件夹，请在“文件位置”检查。'],
    [{ state: 'odd' }, '未连接', '状态未知', ''],
  ];
  for (const [status, badge, chip, note] of cases) {
    const v = s.settingsStatusView(status);
    same([v.badge, v.chip, v.note], [badge, chip, note], JSON.stringify(status));
  }
  const hung = s.settingsStatusView({ state: 'unresponsive', controllable: true });
  assert.equal(hung.forceVisible, true);
  assert.equal(s.settingsStatusView({ state: 'unresponsive', controllable: false }).forceVisible, false);
  assert.equal(s.settingsStatusView({ state: 'stopped', setup_error: '缺少 Python' }).disabled.start, true);
  assert.equal(s.settingsStatusView({ state: 'stopped' }).disabled.start, false);
  assert.equal(s.settingsStatusView({ state: 'stopped' }).disabled.stop, true);
  assert.equal(s.settingsStatusView({ state: 'stopped' }, true).badge, '正在处理');
  assert.equal(s.settingsStatusView({ comfy_version: '0.3.9' }).version, 'v0.3.9');
  assert.equal(s.settingsStatusView({ comfy_version: 'v1' }).version, 'v1');
  assert.equal(s.settingsStatusView({ url: 'http://127.0.0.1:8190/' }).url, 'http://127.0.0.1:8190/');
  assert.equal(s.settingsStatusView({ url: 'javascript:alert(1)' }).url, 'http://127.0.0.1:18888/');
  assert.equal(s.settingsStatusView({ state: 'failed', log_path: '/x/log' }).logPath, '启动日志：/x/log');
  assert.equal(s.settingsStatusView({ state: 'stopped', log_path: '/x/log' }).logPath, '');
});

test('on a local-network device the engine card speaks of the host and sends every action there', () => {
  const cases = [
    [{ state: 'running', online: true, controllable: true }, 'ComfyUI 已就绪，可以生成图片。'],
    [{ state: 'running', online: true, controllable: true, needs_restart: true }, '主机上的文件夹已更改，需在运行羽澄的电脑上重启 ComfyUI 后生效。'],
    [{ state: 'running', online: true, controllable: false }, '已连接，但主机未识别文件夹，请在运行羽澄的电脑上检查“文件位置”。'],
    [{ state: 'starting', controllable: true }, '正在加载 ComfyUI，请稍候。'],
    [{ state: 'stopped' }, 'ComfyUI 未启动，请在运行羽澄的电脑上启动后再生成图片。'],
    [{ state: 'unresponsive', controllable: true }, 'ComfyUI 没有响应，请在运行羽澄的电脑上处理。'],
    [{ state: 'port_conflict' }, '主机上的连接地址被其他程序占用，请在运行羽澄的电脑上处理。'],
    [{ state: 'failed' }, 'ComfyUI 启动未成功，请在运行羽澄的电脑上检查目录或启动日志。'],
    [{ state: 'failed', error: '缺少文件' }, '缺少文件'],
  ];
  for (const [status, note] of cases) {
    const host = s.settingsStatusView(status);
    const device = s.settingsStatusView(status, false, true);
    same([device.badge, device.chip, device.note], [host.badge, host.chip, note], JSON.stringify(status));
  }
  same(s.settingsEngineWords(false), {
    line: '本机运行状态', checking: '正在检查本机 ComfyUI 状态…', unreachable: '无法连接羽澄后台，请重新打开应用。', unreadable: '无法读取设置，请重启羽澄后台。',
  });
  same(s.settingsEngineWords(true), {
    line: '主机运行状态', checking: '正在检查主机 ComfyUI 状态…', unreachable: '无法连接主机上的羽澄，请确认它仍在运行后刷新页面。', unreadable: '无法读取设置，请确认主机上的羽澄仍在运行。',
  });
});

test('the settings cache reads once within 1.5 s, again later and after clearing', async () => {
  let clock = 0;
  let reads = 0;
  const cache = s.createSettingsCache(async (scope) => { reads += 1; return { scope }; }, () => clock);
  await Promise.all([cache.read('basic'), cache.read('basic')]);
  clock = 1000;
  await cache.read('basic');
  assert.equal(reads, 1);
  await cache.read('storage');
  assert.equal(reads, 2);
  clock = 2600;
  await cache.read('basic');
  assert.equal(reads, 3);
  cache.clear();
  await cache.read('basic');
  assert.equal(reads, 4);
  let fail = true;
  const failing = s.createSettingsCache(async () => { if (fail) throw new Error('x'); return {}; }, () => 0);
  await assert.rejects(failing.read('basic'));
  fail = false;
  await failing.read('basic');   // a failed read is not kept
});

test('the models and output fields follow the root when they are its sub folders', () => {
  const cases = [
    ['', 'D:\\Comfy', 'models', true],
    ['D:\\Comfy\\models', 'D:\\Comfy', 'models', true],
    ['d:/comfy/MODELS/', 'D:\\Comfy\\', 'models', true],
    ['/srv/comfy/output', '/srv/comfy', 'output', true],
    ['/srv/comfy/output/x', '/srv/comfy', 'output', false],
    ['/elsewhere/models', '/srv/comfy', 'models', false],
    ['/srv/comfy/models', '', 'models', false],
  ];
  for (const [field, root, sub, follows] of cases) assert.equal(s.settingsFollowsRoot(field, root, sub), follows, `${field} ${root}`);
});

test('the input folder line', () => {
  assert.equal(s.settingsInputFolder('/srv/comfy/'), '/srv/comfy/input');
  assert.equal(s.settingsInputFolder('D:\\Comfy\\\\'), 'D:\\Comfy\\input');
  assert.equal(s.settingsInputFolder(''), '');
});

test('bucket preselection, decimal sizes, bundle names, local-network hosts', () => {
  const buckets = (a, b, c) => ({ cleanup: { keep_favorites: { '30d': { count: a }, '7d': { count: b }, all: { count: c } } } });
  assert.equal(s.settingsPreselectBucket(buckets(2, 3, 4)), '30d');
  assert.equal(s.settingsPreselectBucket(buckets(0, 3, 4)), '7d');
  assert.equal(s.settingsPreselectBucket(buckets(0, 0, 0)), 'all');
  assert.equal(s.settingsPreselectBucket(null), 'all');
  const sizes = [[0, '0 B'], [999, '999 B'], [1000, '1.0 KB'], [1550000, '1.6 MB'], [2345000000, '2.35 GB'], [null, '未找到']];
  for (const [n, text] of sizes) assert.equal(s.settingsSize(n), text);
  assert.equal(s.settingsBundleName('attachment; filename="quorvel-diagnostics-20261213-161500.zip"'), 'quorvel-diagnostics-20261213-161500.zip');
  assert.equal(s.settingsBundleName('attachment; filename="../evil.zip"'), 'quorvel-diagnostics.zip');
  assert.equal(s.settingsBundleName(null), 'quorvel-diagnostics.zip');
  for (const host of ['127.0.0.1', 'localhost', '::1', '[::1]']) assert.equal(s.settingsIsLanHost(host), false);
  assert.equal(s.settingsIsLanHost('192.168.1.5'), true);
});

test('model groups: sized items, identity dedupe in any case, natural order, display names', () => {
  const groups = s.settingsModelGroups({
    items: [
      { name: 'diffusion/model10.safetensors', identity: 'ID-A', size: 10, category: 'diffusion' },
      { name: 'diffusion/model9.safetensors', identity: 'id-b', size: 5, category: 'diffusion' },
      { name: 'copy.safetensors', identity: 'id-a', size: 10, category: 'diffusion' },
      { name: 'missing.safetensors', size: null, category: 'vae' },
      { name: 'clip\\model.safetensors', path: 'C:\\m\\model.safetensors', size: 7, category: 'clip_vision' },
      { name: 'ema_vae_fp16.safetensors', size: 3, category: 'vae' },
    ],
  });
  same(groups.map((g) => [g.id, g.items.map((i) => i.name), g.bytes]), [
    ['diffusion', ['diffusion/model9.safetensors', 'diffusion/model10.safetensors'], 15],
    ['vae', ['ema_vae_fp16.safetensors'], 3],
    ['other', ['clip\\model.safetensors'], 7],
  ]);
  assert.equal(s.settingsModelDisplayName('clip\\model.safetensors'), 'bert_base_uncased');
  assert.equal(s.settingsModelDisplayName('x/ema_vae_fp16.safetensors'), 'seedvr2_vae_fp16.safetensors');
  assert.equal(s.settingsModelDisplayName('seedvr2_ema_7b-Q4_K_M.gguf'), 'seedvr2_ema_7b_Q4_K_M.gguf');
});

test('sidebar tooltips sit right of the button, or below it in a narrow window, inside the window', () => {
  const button = { left: 10, right: 60, top: 100, bottom: 140, width: 50, height: 40 };
  same(s.settingsTooltipPlace(button, { width: 40, height: 20 }, { width: 1280, height: 800 }), { left: 70, top: 110 });
  same(s.settingsTooltipPlace(button, { width: 40, height: 20 }, { width: 700, height: 800 }), { left: 15, top: 148 });
  same(s.settingsTooltipPlace(button, { width: 100, height: 20 }, { width: 700, height: 800 }), { left: 8, top: 148 });
  const low = { ...button, top: 780, bottom: 820 };
  assert.equal(s.settingsTooltipPlace(low, { width: 40, height: 20 }, { width: 1280, height: 800 }).top, 772);
});

test('the AI tab: unsaved changes and model list filling', () => {
  const record = {
    provider: 'deepseek', model: 'deepseek-chat', url: '', protocol: 'chat',
    presets: {
      deepseek: { name: 'DeepSeek', model: 'deepseek-chat', url: 'https://api.deepseek.com', models: [{ id: 'deepseek-chat', desc: '通用' }, { id: 'deepseek-reasoner', desc: '推理' }] },
      custom: { name: '自定义', model: '', url: '', models: [] },
    },
    saved_configs: { deepseek: { model: 'deepseek-chat' } },
    fetched_models: {},
  };
  const form = { provider: 'deepseek', key: '', choice: 'deepseek-chat', manual: false, manualText: '', url: '', protocol: 'chat' };
  assert.equal(s.settingsPromptUnsaved(form, record), false);
  assert.equal(s.settingsPromptUnsaved({ ...form, key: 'k' }, record), true);
  assert.equal(s.settingsPromptUnsaved({ ...form, choice: 'deepseek-reasoner' }, record), true);
  assert.equal(s.settingsPromptUnsaved({ ...form, provider: 'custom' }, record), true);
  assert.equal(s.settingsPromptUnsaved({ ...form, url: 'https://x' }, record), false);   // only custom compares the address
  const custom = { ...record, provider: 'custom', model: 'm', url: 'https://a' };
  assert.equal(s.settingsPromptUnsaved({ ...form, provider: 'custom', manual: true, manualText: 'm', url: 'https://a' }, custom), false);
  assert.equal(s.settingsPromptUnsaved({ ...form, provider: 'custom', manual: true, manualText: 'm', url: 'https://a', protocol: 'responses' }, custom), true);

  const plan = s.settingsPromptModelOptions(record, 'deepseek', 'deepseek-chat');
  same(plan.options.map((o) => o.id), ['deepseek-chat', 'deepseek-reasoner', '__custom__']);
  assert.equal(plan.selected, 'deepseek-chat');
  assert.equal(s.settingsPromptModelOptions(record, 'deepseek', 'old-model').options[0].desc, '当前填写');
  const savedOld = { ...record, model: 'old-model', saved_configs: { deepseek: { model: 'old-model' } } };
  assert.equal(s.settingsPromptModelOptions(savedOld, 'deepseek', 'old-model').options[0].desc, '当前已保存');
  const fetched = { ...savedOld, fetched_models: { deepseek: { models: ['deepseek-v4', 'deepseek-chat', 'deepseek-v4'] } } };
  const fetchedPlan = s.settingsPromptModelOptions(fetched, 'deepseek', 'old-model');
  same(fetchedPlan.options.map((o) => [o.id, o.desc]), [
    ['old-model', '已保存 · 未在最新列表中'], ['deepseek-v4', '官方最新可用'], ['deepseek-chat', '通用'], ['__custom__', '自行输入模型名称'],
  ]);
  const none = s.settingsPromptModelOptions(record, 'custom', 'my-model');
  same([none.manual, none.manualText], [true, 'my-model']);
  const forced = s.settingsPromptModelOptions(record, 'deepseek', 'typed', true);
  same([forced.selected, forced.manualText], ['__custom__', 'typed']);
  assert.equal(s.settingsPromptCurrentModel({ manual: false, choice: '__custom__', manualText: ' x ' }), 'x');
});
