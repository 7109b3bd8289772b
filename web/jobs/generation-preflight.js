// Checks, in one backend call, that a generation can run before its request leaves the
// page: engine online and new enough, no required plugin pending, every model file the
// workflow needs present. It holds every generate click, checks, then clicks once more.
(function () {
  'use strict';

  const TIMEOUT_MS = 10000;
  const UPSCALE_FILES = ['seedvr2_ema_7b-Q4_K_M.gguf', 'ema_vae_fp16.safetensors'];
  const REALISM_FILES = [
    'flux\\flux-2-klein-9b-nvfp4.safetensors', 'flux\\qwen_3_8b_fp8mixed.safetensors', 'flux\\flux2-vae.safetensors',
    'flux\\f2k_9B_lcs_consist_20260415.safetensors', 'flux\\real_details.safetensors', 'sam2.1_hiera_large.pt',
    'groundingdino_swint_ogc.pth', 'model.safetensors',
  ];
  const PHOTOGRAPHY_FILES = [
    'seedvr2_ema_7b-Q4_K_M.gguf', 'ema_vae_fp16.safetensors', 'z_image\\z_image_turbo_int8_convrot.safetensors',
    'z_image\\qwen_3_4b_fp8_mixed.safetensors', 'flux\\flux-2-klein-9b-nvfp4.safetensors', 'flux\\qwen_3_8b_fp8mixed.safetensors',
    'flux\\flux2-vae.safetensors', 'z_image\\zit_fdpo_v1.safetensors', 'z_image\\Plix_Zimage_真实幻想_Turbo.safetensors',
    'z_image\\Plix_Zimage_Base_极致真实.safetensors', 'flux\\f2k_9B_lcs_consist_20260415.safetensors', 'flux\\real_details.safetensors',
  ];
  const TOOL_UPSCALE_SWITCH = { img2img: 'img2imgUpscale', edit: 'editUpscale', retouch: 'retouchUpscale', outfit: 'outfitUpscale', head_swap: 'headSwapUpscale' };
  const CREATE_MODELS = { z_image_turbo: 'z_image_turbo', flux2_klein: 'flux_klein', moss_image: 'moss_image' };

  const TEXT = Object.freeze({
    noReply: '服务未响应，请重启羽澄后再试。',
    unreadable: '无法检查运行状态，请稍后重试。',
    starting: 'ComfyUI 正在启动中，请稍候片刻再点击生成。',
    noFolder: '尚未配置 ComfyUI 目录，请到「设置 → 文件位置」选择文件夹。',
    offline: '当前服务未启动，请先启动 ComfyUI 后再生成。',
    noInventory: '无法检查模型，请到「设置 → 文件位置」确认目录。',
    timeout: '检查运行状态超时，请在设置中确认服务后重试。',
    changed: '参数已更改，请再次点击生成。',
  });

  // Canvas and settings-page names, read at event time (web/jobs/workspace-interface.md).
  const canvasReaders = {
    showToast: () => window.showToast,
    confirmPasteReplacement: () => confirmPasteReplacement, // eslint-disable-line no-undef
    promptComfyStartup: () => window.promptComfyStartup,
    runtimeUpdates: () => window.QuorvelRuntimeUpdates,
    modelCenter: () => window.QuorvelModelCenter,
    promptOptimizer: () => window.QuorvelPromptOptimizer,
  };
  function canvas(name) {
    try {
      return canvasReaders[name]();
    } catch (_) {
      return undefined;
    }
  }
  function toast(text) {
    const show = canvas('showToast');
    if (typeof show === 'function') { try { show(text); } catch (_) { /* nothing more to say */ } }
  }

  const byId = (id) => document.getElementById(id);
  const switchOn = (id) => { const el = byId(id); return Boolean(el && el.type === 'checkbox' && el.checked); };

  function workflow(kind) {
    if (kind === 'create') {
      const model = byId('createModel');
      return CREATE_MODELS[model ? model.value : ''] || 'text_to_image';
    }
    if (kind === 'repaint') {
      const prompt = byId('prompt');
      if (!prompt || !String(prompt.value || '').trim()) return 'remove';
    }
    if (kind === 'img2img') return 'flux_klein';
    if (kind === 'expand') return 'outpaint';
    return kind;
  }

  function upscaleMode(mode) {
    if (mode) return mode;
    const active = document.querySelector('.outfit-page[data-kind="upscale"] [data-upscale-mode].active');
    return (active && active.dataset.upscaleMode) || 'realism';
  }

  function extraFiles(kind, workflowId, mode) {
    const files = [];
    const photography = switchOn('photographyStyle');
    if (kind === 'upscale' && upscaleMode(mode) === 'realism') {
      files.push(...REALISM_FILES);
    } else if ((kind === 'create' && switchOn('upscale') && !(workflowId === 'z_image_turbo' && photography))
      || (TOOL_UPSCALE_SWITCH[kind] && switchOn(TOOL_UPSCALE_SWITCH[kind]))) {
      files.push(...UPSCALE_FILES);
    }
    if ((kind === 'create' && workflowId === 'flux_klein' && switchOn('fluxEnhance')) || (kind === 'img2img' && switchOn('img2imgEnhance'))) {
      files.push('flux\\Flux2-Klein-9B-consistency-V2.safetensors');
    }
    if (kind === 'create' && workflowId === 'moss_image' && switchOn('mossEnhance')) files.push('moss\\PLIX-MOSS-SFT-观澜.safetensors');
    if (kind === 'create' && workflowId === 'z_image_turbo' && photography) files.push(...PHOTOGRAPHY_FILES);
    if (kind === 'create' && workflowId === 'z_image_turbo' && !photography && switchOn('zEnhance')) {
      files.push('z_image\\Plix_Zimage_Base_极致真实.safetensors', 'z_image\\zit_fdpo_v1.safetensors');
    }
    if (kind === 'create' && workflowId === 'text_to_image' && switchOn('transparent')) files.push('model.onnx');
    return files;
  }

  const fail = (message, flags = {}) => Object.assign(new Error(message), flags);
  const pluginNames = (names) => (Array.isArray(names) && names.length ? `（${names.slice(0, 3).join('、')}）` : '');

  async function readJson(response, fallback) {
    const reader = window.UiControls && window.UiControls.readJsonResponse;
    if (typeof reader === 'function') return reader(response, fallback);
    try { return await response.json(); } catch (_) { throw new Error(fallback); }
  }

  async function check(kind, workflowId, mode) {
    workflowId = workflowId || workflow(kind);
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), TIMEOUT_MS);
    let data;
    try {
      const response = await fetch('/api/settings', { cache: 'no-store', headers: { 'X-Settings-Scope': 'preflight' }, signal: controller.signal });
      if (!response.ok) throw fail(TEXT.noReply);
      data = await readJson(response, TEXT.unreadable);
    } finally {
      clearTimeout(timer);
    }
    data = data && typeof data === 'object' ? data : {};
    const status = data.status && typeof data.status === 'object' ? data.status : null;
    if (!status || status.online !== true) {
      if (status && status.state === 'starting') throw fail(TEXT.starting, { comfyStarting: true });
      throw fail(status && status.setup_error ? TEXT.noFolder : TEXT.offline, { comfyOffline: true, comfyStatus: status });
    }
    const health = data.runtime_health && typeof data.runtime_health === 'object' ? data.runtime_health : null;
    if (health && health.comfyui_outdated) {
      const current = health.current_comfyui_version || '旧版';
      throw fail(`当前 ComfyUI（${current}）低于最低要求 ${health.min_comfyui_version}，请先升级后再生成。`,
        { comfyuiOutdated: true, minComfyVer: health.min_comfyui_version, curComfyVer: health.current_comfyui_version || '' });
    }
    if (health && Number(health.pending_count) > 0) {
      const n = Number(health.pending_count);
      throw fail(`缺少 ${n} 个必需插件${pluginNames(health.pending_names)}，请到「设置 → 更新管理」一键同步。`, {
        missingComponents: Array.isArray(health.pending_names) ? health.pending_names.slice() : [],
        pendingComponentCount: n,
        syncableComponentCount: Number(health.syncable_count) || 0,
      });
    }
    const items = data.inventory && Array.isArray(data.inventory.items) ? data.inventory.items : null;
    if (!items) throw fail(TEXT.noInventory);
    const extra = new Set(extraFiles(kind, workflowId, mode));
    const missing = [];
    for (const item of items) {
      if (!item || item.size !== null || typeof item.name !== 'string') continue;
      const needed = Array.isArray(item.required_workflows)
        ? item.required_workflows.includes(workflowId)
        : !item.optional && Array.isArray(item.workflows) && item.workflows.includes(workflowId);
      if (needed || extra.has(item.name)) missing.push(item.name);
    }
    if (missing.length) {
      throw fail(`缺少模型：${missing.join('、')}。请到「设置 → 模型中心」检查或下载。`, { missingModels: missing, toolKind: kind });
    }
    return data.local_output_reference === true;
  }

  function reportError(error) {
    const aborted = error && error.name === 'AbortError';
    const message = aborted ? TEXT.timeout : (error && error.message) || TEXT.unreadable;
    const e = error || {};
    const ask = canvas('confirmPasteReplacement');
    const updates = canvas('runtimeUpdates');
    const models = canvas('modelCenter');
    const startup = canvas('promptComfyStartup');
    if (e.comfyOffline && typeof startup === 'function') {
      Promise.resolve().then(() => startup(e.comfyStatus)).catch(() => {}).finally(() => toast(message));
      return;
    }
    if (e.comfyuiOutdated && typeof ask === 'function' && updates && typeof updates.openComfyUpdate === 'function') {
      const current = e.curComfyVer || '旧版';
      Promise.resolve(ask('需要升级 ComfyUI 主程序', `当前 ComfyUI（${current}）低于此版本要求的 ${e.minComfyVer}，点击一键检查并升级。`, '前往升级'))
        .then((ok) => { if (ok) updates.openComfyUpdate(); }).catch(() => {});
      return;
    }
    if (e.pendingComponentCount > 0 && typeof ask === 'function' && updates && typeof updates.openPluginSync === 'function') {
      const label = e.syncableComponentCount > 0 ? '一键同步插件' : '查看插件列表';
      Promise.resolve(ask(`当前版本需同步 ${e.pendingComponentCount} 个插件`, `需同步必需插件${pluginNames(e.missingComponents)}后才可生成，点击立即前往一键同步。`, label))
        .then((ok) => { if (ok) updates.openPluginSync(); }).catch(() => {});
      return;
    }
    if (Array.isArray(e.missingModels) && e.missingModels.length && typeof ask === 'function' && models && typeof models.openAndDownload === 'function') {
      const n = e.missingModels.length;
      Promise.resolve(ask(`当前功能缺少 ${n} 个模型`, `需下载 ${n} 个必需模型后才可生成，点击立即前往下载。`, '一键下载模型'))
        .then((ok) => { if (ok) models.openAndDownload(e.missingModels.slice()); }).catch(() => {});
      return;
    }
    toast(message);
  }

  function optimizerHolds(kind) {
    const optimizer = canvas('promptOptimizer');
    try {
      return Boolean(optimizer && typeof optimizer.guardBeforeGenerate === 'function' && optimizer.guardBeforeGenerate(kind) === true);
    } catch (_) {
      return false;
    }
  }
  function busy(kind) {
    const guard = window.QuorvelCrossTabGuard;
    return Boolean(guard && typeof guard.checkBusy === 'function' && guard.checkBusy(kind));
  }
  function reconnected(kind) {
    const recovery = window.GenerationRecovery;
    return Boolean(recovery && typeof recovery.reconnect === 'function' && recovery.reconnect(kind));
  }

  async function ensure(kind, workflowId) {
    if (!kind || optimizerHolds(kind) || busy(kind) || reconnected(kind)) return false;
    try {
      await check(kind, workflowId || workflow(kind));
      return true;
    } catch (error) {
      reportError(error);
      return false;
    }
  }

  // ---- click interception -------------------------------------------------------------------

  const pending = new Set();
  const approved = new Set();
  let revision = 0;
  document.addEventListener('input', () => { revision += 1; }, true);
  document.addEventListener('change', () => { revision += 1; }, true);

  function generateButton(target) {
    if (!target || typeof target.closest !== 'function') return null;
    return target.closest('#generate') || target.closest('.outfit-page button[id$="Generate"]');
  }
  function kindOf(button) {
    if (button.id === 'generate') {
      const active = document.querySelector('#nav [data-id].active');
      return active ? active.dataset.id : '';
    }
    const page = button.closest('.outfit-page');
    return page ? page.dataset.kind || '' : '';
  }
  const disabled = (button) => button.disabled || button.getAttribute('aria-disabled') === 'true';
  function queueTakes(kind) {
    const queue = window.QuorvelQueue;
    try { return Boolean(queue && typeof queue.canEnqueue === 'function' && queue.canEnqueue(kind)); } catch (_) { return false; }
  }

  document.addEventListener('click', (event) => {
    const button = generateButton(event.target);
    if (!button || disabled(button)) return;
    if (approved.has(button)) {
      approved.delete(button);
      return;
    }
    event.preventDefault();
    event.stopImmediatePropagation();
    if (pending.has(button)) return;
    const kind = kindOf(button);
    if (!kind) return;
    const workflowId = workflow(kind);
    const seen = revision;
    if (optimizerHolds(kind)) return;
    if (!queueTakes(kind) && busy(kind)) return;
    if (reconnected(kind)) return;
    pending.add(button);
    check(kind, workflowId).then(() => {
      if (!button.isConnected || kindOf(button) !== kind || workflow(kind) !== workflowId || disabled(button)) return;
      if (revision !== seen) {
        toast(TEXT.changed);
        return;
      }
      approved.add(button);
      try { button.click(); } finally { approved.delete(button); }
    }, reportError).finally(() => pending.delete(button));
  }, true);

  window.GenerationPreflight = Object.freeze({ check, workflow, ensure, reportError });
  window.checkGenerationWorkflow = check;
})();
