'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { createPage } = require('./lib/fake_page');

const plain = (v) => JSON.parse(JSON.stringify(v));
const ONLINE = { online: true, state: 'running' };
const box = (checked) => ({ type: 'checkbox', checked });

// settings: the reply of GET /api/settings; elements: id -> fake element.
function preflight({ settings, status = 200, elements = {}, globals = {} } = {}) {
  const p = createPage({
    scripts: ['web/jobs/generation-recovery.js', 'web/jobs/generation-preflight.js'],
    elements,
    globals,
    route: (url, init) => {
      if (url === '/api/settings') {
        assert.equal(init.headers['X-Settings-Scope'], 'preflight');
        return { status, body: settings };
      }
      return { status: 404, body: {} };
    },
  });
  p.P = p.win.GenerationPreflight;
  return p;
}

const item = (name, extra = {}) => ({ name, size: null, workflows: [], ...extra });

test('the checks run in order and the first failure wins', async (t) => {
  const cases = [
    { name: 'no reply', status: 500, settings: {}, error: '服务未响应，请重启羽澄后再试。' },
    { name: 'starting', settings: { status: { online: false, state: 'starting' } }, error: 'ComfyUI 正在启动中，请稍候片刻再点击生成。', flag: 'comfyStarting' },
    { name: 'no folder', settings: { status: { online: false, state: 'stopped', setup_error: 'x' } }, error: '尚未配置 ComfyUI 目录，请到「设置 → 文件位置」选择文件夹。', flag: 'comfyOffline' },
    { name: 'offline', settings: { status: { online: false, state: 'stopped' } }, error: '当前服务未启动，请先启动 ComfyUI 后再生成。', flag: 'comfyOffline' },
    { name: 'outdated before plugins', settings: { status: ONLINE, runtime_health: { comfyui_outdated: true, min_comfyui_version: '0.3.40', pending_count: 2 } },
      error: '当前 ComfyUI（旧版）低于最低要求 0.3.40，请先升级后再生成。', flag: 'comfyuiOutdated' },
    { name: 'four plugins list three names', settings: { status: ONLINE, runtime_health: { pending_count: 4, pending_names: ['a', 'b', 'c', 'd'] } },
      error: '缺少 4 个必需插件（a、b、c），请到「设置 → 更新管理」一键同步。', flag: 'missingComponents' },
    { name: 'no inventory', settings: { status: ONLINE }, error: '无法检查模型，请到「设置 → 文件位置」确认目录。' },
    { name: 'required models', settings: { status: ONLINE, inventory: { items: [
      item('a.safetensors', { required_workflows: ['text_to_image'] }),
      item('b.safetensors', { workflows: ['text_to_image'] }),
      item('optional.safetensors', { workflows: ['text_to_image'], optional: true }),
      item('other.safetensors', { required_workflows: ['flux_klein'], workflows: ['text_to_image'] }),
      { name: 'present.safetensors', size: 5, required_workflows: ['text_to_image'] },
    ] } }, error: '缺少模型：a.safetensors、b.safetensors。请到「设置 → 模型中心」检查或下载。', flag: 'missingModels' },
    { name: 'all present', settings: { status: ONLINE, inventory: { items: [] }, local_output_reference: true }, result: true },
    { name: 'runtime health absent blocks nothing', settings: { status: ONLINE, inventory: { items: [] } }, result: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = preflight({ settings: c.settings, status: c.status });
      if (c.error) {
        const error = await p.P.check('create', 'text_to_image').then(() => null, (e) => e);
        assert.equal(error && error.message, c.error);
        if (c.flag) assert.ok(error[c.flag], c.flag);
      } else {
        assert.equal(await p.P.check('create', 'text_to_image'), c.result);
      }
    });
  }
});

test('extra model files follow the switches', async (t) => {
  const UPSCALE = ['seedvr2_ema_7b-Q4_K_M.gguf', 'ema_vae_fp16.safetensors'];
  const cases = [
    { name: 'create with upscale', kind: 'create', wf: 'text_to_image', on: ['upscale'], want: UPSCALE },
    { name: 'transparent Qwen needs the cut-out model', kind: 'create', wf: 'text_to_image', on: ['transparent'], want: ['model.onnx'] },
    { name: 'transparent elsewhere needs nothing', kind: 'create', wf: 'flux_klein', on: ['transparent'], want: [] },
    { name: 'flux enhance', kind: 'create', wf: 'flux_klein', on: ['fluxEnhance'], want: ['flux\\Flux2-Klein-9B-consistency-V2.safetensors'] },
    { name: 'img2img enhance', kind: 'img2img', wf: 'flux_klein', on: ['img2imgEnhance'], want: ['flux\\Flux2-Klein-9B-consistency-V2.safetensors'] },
    { name: 'moss enhance', kind: 'create', wf: 'moss_image', on: ['mossEnhance'], want: ['moss\\PLIX-MOSS-SFT-观澜.safetensors'] },
    { name: 'z enhance', kind: 'create', wf: 'z_image_turbo', on: ['zEnhance'], want: ['z_image\\Plix_Zimage_Base_极致真实.safetensors', 'z_image\\zit_fdpo_v1.safetensors'] },
    { name: 'photography replaces upscale and z enhance', kind: 'create', wf: 'z_image_turbo', on: ['photographyStyle', 'upscale', 'zEnhance'], count: 12 },
    { name: 'a tool upscale switch', kind: 'retouch', wf: 'retouch', on: ['retouchUpscale'], want: UPSCALE },
    { name: 'a switch of another tool does nothing', kind: 'edit', wf: 'edit', on: ['retouchUpscale'], want: [] },
    { name: 'upscale realism', kind: 'upscale', wf: 'upscale', on: [], count: 8 },
    { name: 'upscale in another mode', kind: 'upscale', wf: 'upscale', mode: 'creative', on: ['upscale'], want: [] },
  ];
  const ALL = ['seedvr2_ema_7b-Q4_K_M.gguf', 'ema_vae_fp16.safetensors', 'model.onnx', 'flux\\Flux2-Klein-9B-consistency-V2.safetensors',
    'moss\\PLIX-MOSS-SFT-观澜.safetensors', 'z_image\\Plix_Zimage_Base_极致真实.safetensors', 'z_image\\zit_fdpo_v1.safetensors',
    'z_image\\z_image_turbo_int8_convrot.safetensors', 'z_image\\qwen_3_4b_fp8_mixed.safetensors', 'flux\\flux-2-klein-9b-nvfp4.safetensors',
    'flux\\qwen_3_8b_fp8mixed.safetensors', 'flux\\flux2-vae.safetensors', 'z_image\\Plix_Zimage_真实幻想_Turbo.safetensors',
    'flux\\f2k_9B_lcs_consist_20260415.safetensors', 'flux\\real_details.safetensors', 'sam2.1_hiera_large.pt', 'groundingdino_swint_ogc.pth', 'model.safetensors'];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const elements = Object.fromEntries(c.on.map((id) => [id, box(true)]));
      const p = preflight({ elements, settings: { status: ONLINE, inventory: { items: ALL.map((name) => item(name, { optional: true })) } } });
      const error = await p.P.check(c.kind, c.wf, c.mode).then(() => null, (e) => e);
      const missing = error ? plain(error.missingModels) : [];
      if (c.count !== undefined) assert.equal(missing.length, c.count);
      else assert.deepEqual(missing.sort(), c.want.slice().sort());
    });
  }
});

test('workflow of each kind', () => {
  const model = { value: 'flux2_klein' };
  const prompt = { value: '   ' };
  const p = preflight({ elements: { createModel: model, prompt } });
  const got = ['create', 'repaint', 'img2img', 'expand', 'edit'].map((k) => p.P.workflow(k));
  assert.deepEqual(got, ['flux_klein', 'remove', 'flux_klein', 'outpaint', 'edit']);
  model.value = 'qwen_image_2_1';
  prompt.value = 'a cat';
  assert.deepEqual([p.P.workflow('create'), p.P.workflow('repaint')], ['text_to_image', 'repaint']);
});

test('the remedy fits the error, and a missing remedy falls back to the toast', async (t) => {
  const cases = [
    { name: 'offline opens the start dialog, then toasts', error: { message: 'm', comfyOffline: true, comfyStatus: { state: 'stopped' } }, with: ['startup'], calls: ['startup:stopped'], toasts: ['m'] },
    { name: 'offline without the dialog toasts', error: { message: 'm', comfyOffline: true }, with: [], calls: [], toasts: ['m'] },
    { name: 'outdated asks, then opens the update', error: { message: 'm', comfyuiOutdated: true, minComfyVer: '1.0', curComfyVer: '' }, with: ['ask', 'updates'],
      calls: ['ask:需要升级 ComfyUI 主程序|当前 ComfyUI（旧版）低于此版本要求的 1.0，点击一键检查并升级。|前往升级', 'comfyUpdate'], toasts: [] },
    { name: 'outdated without the update falls back', error: { message: 'm', comfyuiOutdated: true }, with: ['ask'], calls: [], toasts: ['m'] },
    { name: 'plugins, none synchronisable', error: { message: 'm', pendingComponentCount: 2, syncableComponentCount: 0, missingComponents: ['x'] }, with: ['ask', 'updates'],
      calls: ['ask:当前版本需同步 2 个插件|需同步必需插件（x）后才可生成，点击立即前往一键同步。|查看插件列表', 'pluginSync'], toasts: [] },
    { name: 'models', error: { message: 'm', missingModels: ['a', 'b'] }, with: ['ask', 'models'],
      calls: ['ask:当前功能缺少 2 个模型|需下载 2 个必需模型后才可生成，点击立即前往下载。|一键下载模型', 'download:a,b'], toasts: [] },
    { name: 'a timeout', error: { name: 'AbortError', message: 'aborted' }, with: [], calls: [], toasts: ['检查运行状态超时，请在设置中确认服务后重试。'] },
    { name: 'starting is only a toast', error: { message: 'ComfyUI 正在启动中，请稍候片刻再点击生成。', comfyStarting: true }, with: ['startup', 'ask'], calls: [], toasts: ['ComfyUI 正在启动中，请稍候片刻再点击生成。'] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const calls = [];
      const globals = {};
      if (c.with.includes('startup')) globals.promptComfyStartup = async (s) => { calls.push(`startup:${s && s.state}`); };
      if (c.with.includes('ask')) globals.confirmPasteReplacement = async (a, b, l) => { calls.push(`ask:${a}|${b}|${l}`); return true; };
      if (c.with.includes('updates')) globals.QuorvelRuntimeUpdates = { openComfyUpdate: () => calls.push('comfyUpdate'), openPluginSync: () => calls.push('pluginSync') };
      if (c.with.includes('models')) globals.QuorvelModelCenter = { openAndDownload: (names) => calls.push(`download:${names.join(',')}`) };
      const p = preflight({ globals });
      p.P.reportError(Object.assign(new Error(c.error.message), c.error));
      await p.clock.advance(10);
      assert.deepEqual(calls, c.calls);
      assert.deepEqual(p.toasts, c.toasts);
    });
  }
});
