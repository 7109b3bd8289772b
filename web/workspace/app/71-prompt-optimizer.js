// The prompt optimiser of every prompt box: a user-started backend job per mode that rewrites
// the box's text through the online AI service. It blocks that mode's generation while it
// runs, survives a reload for 15 minutes, and writes its result only into an unchanged box
// (otherwise the result is held back behind "取回优化结果"). Tool pages, the character studio
// and the layout dialog bind their boxes with `bindPromptOptimizer`.

// One job per mode across the page: a box bound again (the layout dialog redraws its form)
// takes over the job its mode already runs.
const optimizerJobs = new Map();
const optimizerActive = new Set();
const optimizerBindings = new Set();
const OPTIMIZER_SUBMIT_TIMEOUT_MS = 120000;
const OPTIMIZER_READ_TIMEOUT_MS = 20000;
const OPTIMIZER_MAIN_MODES = Object.freeze(['create', 'edit', 'expand', 'repaint']);

function optimizerStore() {
  try { return window.sessionStorage || null; } catch (_) { return null; }
}

function persistOptimization(job) {
  try { optimizerStore()?.setItem(PROMPT_OPTIMIZATION_PREFIX + job.mode, serializeOptimization(job)); } catch (_) { /* storage full or off */ }
}

function forgetOptimization(mode) {
  try { optimizerStore()?.removeItem(PROMPT_OPTIMIZATION_PREFIX + mode); } catch (_) { /* storage off */ }
}

function optimizerToast(text) {
  if (typeof showToast === 'function') showToast(text);
}

function optimizerReadable(error) {
  return readableGenerationError(error);
}

function optimizerUuid() {
  if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID().toLowerCase();
  const bytes = new Uint8Array(16);
  window.crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function readFileAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result || ''));
    reader.onerror = () => reject(new Error('读取图片失败'));
    reader.readAsDataURL(file);
  });
}

async function optimizerJson(response, fallback) {
  if (window.UiControls && typeof UiControls.readJsonResponse === 'function') return UiControls.readJsonResponse(response, fallback);
  let data = null;
  try { data = await response.json(); } catch (_) { data = null; }
  if (!response.ok || !data) throw new Error((data && data.error) || fallback);
  return data;
}

async function readOptimizationStatus(id) {
  const response = await fetch(`/api/prompt-enhance/${encodeURIComponent(id)}`, {
    cache: 'no-store',
    signal: AbortSignal.timeout(OPTIMIZER_READ_TIMEOUT_MS),
  });
  let body = null;
  try { body = await response.json(); } catch (_) { body = null; }
  return { status: response.status, body };
}

/** The binding now showing a mode: the last one made for it whose box is still on the page. */
function optimizerBindingFor(job) {
  let found = null;
  for (const binding of optimizerBindings) {
    if (binding.button.isConnected && binding.currentMode() === job.mode) found = binding;
  }
  return found || job.binding;
}

function syncOptimizerButtons() {
  for (const binding of [...optimizerBindings]) binding.sync();
}

function dropOptimization(job) {
  if (optimizerJobs.get(job.mode) === job) {
    optimizerJobs.delete(job.mode);
    optimizerActive.delete(job.mode);
    forgetOptimization(job.mode);
  }
  syncOptimizerButtons();
}

function failOptimization(job, error) {
  if (optimizerJobs.get(job.mode) !== job) return;
  dropOptimization(job);
  optimizerToast(`提示词优化失败：${optimizerReadable(error)}`);
}

/** The context a job's result is written with: the live one, or the saved one after a reload. */
function optimizationContext(job) {
  return job.context || { mode: job.mode, photographyStyle: job.photographyStyle, images: [] };
}

/** Writes a result into its box, or holds it back when the box or its images changed. */
function applyOptimization(job, forced) {
  const binding = optimizerBindingFor(job);
  const context = optimizationContext(job);
  if (!forced) {
    const current = binding.context();
    let sameImages;
    if (job.context) {
      try { sameImages = binding.isCurrent(job.context) !== false; } catch (_) { sameImages = false; }
    } else {
      sameImages = current.mode !== job.mode || sameOptimizerFingerprints(current.images.map(optimizerFingerprint), job.images);
    }
    const samePhotography = !(job.restored && job.mode === 'create' && current.mode === 'create'
      && Boolean(current.photographyStyle) !== Boolean(job.photographyStyle));
    const value = binding.value(context);
    if (!sameImages || !samePhotography || value !== job.original) {
      job.deferredValue = value;
      persistOptimization(job);
      syncOptimizerButtons();
      optimizerToast('内容有变动，点“取回优化结果”可恢复上次内容');
      return false;
    }
  }
  try {
    binding.applyResult(job.result, context);
  } catch (error) {
    console.error('写入优化结果失败', error);
  }
  dropOptimization(job);
  if (job.shortened) optimizerToast('优化结果已自动精简至字数上限内');
  return true;
}

async function watchOptimizationJob(job) {
  const outcome = await watchOptimization({
    jobId: job.id,
    read: readOptimizationStatus,
    isCurrent: () => optimizerJobs.get(job.mode) === job,
  });
  if (!outcome || optimizerJobs.get(job.mode) !== job) return;
  if (outcome.status !== 'success') { failOptimization(job, outcome.message); return; }
  const binding = optimizerBindingFor(job);
  let text;
  try {
    text = String(binding.prepareResult(outcome.prompt) ?? '');
  } catch (error) {
    failOptimization(job, error);
    return;
  }
  if (!text.trim()) { failOptimization(job, '未获取到优化结果'); return; }
  const limit = binding.input && binding.input.maxLength > 0 ? binding.input.maxLength : 0;
  const fitted = fitOptimizedPrompt(text, limit);
  job.result = fitted.text;
  job.shortened = fitted.shortened;
  optimizerActive.delete(job.mode);
  persistOptimization(job);
  applyOptimization(job, false);
}

async function startOptimization(binding) {
  const context = binding.context();
  const mode = context.mode;
  if (!mode) return;
  const existing = optimizerJobs.get(mode);
  if (existing) {
    if (typeof existing.result === 'string') applyOptimization(existing, true);
    return;
  }
  const text = binding.value(context);
  const problem = optimizerStartProblem(mode, text, context.images.length);
  if (problem) {
    optimizerToast(problem.message);
    if (problem.focus) binding.input?.focus?.();
    return;
  }
  const job = {
    id: optimizerUuid(),
    mode,
    original: text,
    photographyStyle: Boolean(context.photographyStyle),
    images: context.images.map(optimizerFingerprint),
    started: Date.now(),
    result: null,
    deferredValue: null,
    restored: false,
    context,
    binding,
  };
  optimizerJobs.set(mode, job);
  optimizerActive.add(mode);
  persistOptimization(job);
  syncOptimizerButtons();
  try {
    const images = [];
    for (const item of context.images) images.push({ image: await readFileAsDataUrl(item.file), role: item.role || 'general' });
    if (optimizerJobs.get(mode) !== job) return;
    const response = await fetch('/api/prompt-enhance', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ job_id: job.id, prompt: text, mode, images, photography_style: job.photographyStyle }),
      signal: AbortSignal.timeout(OPTIMIZER_SUBMIT_TIMEOUT_MS),
    });
    const data = await optimizerJson(response, '提交失败');
    if (!data || data.prompt_id !== job.id) throw new Error('程序已更新，请重启羽澄后再试');
  } catch (error) {
    if (optimizerJobs.get(mode) !== job) return;
    dropOptimization(job);
    const message = optimizerReadable(error);
    if (optimizerOpensSetup(message)) promptAiSetup('提示词优化');
    else optimizerToast(`提示词优化失败：${message}`);
    return;
  }
  if (optimizerJobs.get(mode) === job) watchOptimizationJob(job);
}

/** Offers to open the AI assistant settings; resolves true when the user went there. */
async function promptAiSetup(feature = '提示词优化') {
  const name = String(feature || '提示词优化');
  const confirmed = await confirmPasteReplacement('尚未配置 AI 接口', `不配置也能本地生图；配置后即可使用${name}。`, '去配置 AI 接口');
  if (!confirmed) return false;
  document.querySelector('.settings-nav')?.click();
  document.querySelector('[data-settings-tab="promptApi"]')?.click();
  setTimeout(() => document.getElementById('promptKey')?.focus(), 120);
  return true;
}

/**
 * Binds a prompt box's optimise button; returns a function that drops the current mode's job.
 * options: { button, input, getContext, isCurrent, readValue, applyResult, prepareResult,
 * recoveryModes }.
 */
function bindPromptOptimizer(options) {
  const o = options || {};
  if (!o.button || typeof o.getContext !== 'function') return () => {};
  const input = o.input || null;
  const binding = {
    button: o.button,
    input,
    job: null,
    context() {
      let raw = null;
      try { raw = o.getContext(); } catch (_) { raw = null; }
      const context = raw && typeof raw === 'object' ? { ...raw } : {};
      context.mode = String(context.mode || '');
      context.images = Array.isArray(context.images) ? context.images.filter((i) => i && i.file) : [];
      return context;
    },
    currentMode() { return this.context().mode; },
    isCurrent: (context) => (typeof o.isCurrent === 'function' ? o.isCurrent(context) : true),
    value(context) {
      let v;
      try { v = typeof o.readValue === 'function' ? o.readValue(context) : input?.value; } catch (_) { v = ''; }
      return String(v ?? '');
    },
    applyResult(value, context) {
      if (typeof o.applyResult === 'function') { o.applyResult(value, context); return; }
      if (!input) return;
      input.value = value;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    },
    prepareResult: (value) => (typeof o.prepareResult === 'function' ? o.prepareResult(value) : value),
    sync() {
      const job = optimizerJobs.get(this.currentMode());
      const busy = Boolean(job && typeof job.result !== 'string');
      const held = Boolean(job && typeof job.result === 'string');
      this.button.disabled = busy;
      this.button.classList.toggle('is-generating', busy);
      if (busy) this.button.setAttribute('aria-busy', 'true');
      else this.button.removeAttribute('aria-busy');
      const label = this.button.querySelector('.prompt-enhance-label') || this.button;
      label.textContent = held ? '取回优化结果' : busy ? '优化中' : '优化提示词';
    },
  };
  optimizerBindings.add(binding);

  binding.button.addEventListener('click', (event) => {
    event.preventDefault();
    startOptimization(binding);
  });
  // Changing the box away from the text it held when a result was held back drops that result.
  input?.addEventListener('input', () => {
    const job = optimizerJobs.get(binding.currentMode());
    if (!job || typeof job.result !== 'string' || typeof job.deferredValue !== 'string') return;
    if (binding.value(optimizationContext(job)) !== job.deferredValue) dropOptimization(job);
  });
  document.addEventListener('quorvel:mode-change', () => queueMicrotask(() => binding.sync()));

  const recoveryModes = Array.isArray(o.recoveryModes) ? o.recoveryModes : [binding.currentMode()];
  const now = Date.now();
  for (const mode of recoveryModes) {
    if (!mode || optimizerJobs.has(mode)) continue;
    let raw = null;
    try { raw = optimizerStore()?.getItem(PROMPT_OPTIMIZATION_PREFIX + mode) ?? null; } catch (_) { raw = null; }
    const saved = parseSavedOptimization(raw, mode, now);
    if (!saved) {
      if (raw !== null) forgetOptimization(mode);
      continue;
    }
    saved.binding = binding;
    optimizerJobs.set(mode, saved);
    if (typeof saved.result !== 'string') {
      optimizerActive.add(mode);
      watchOptimizationJob(saved);
    }
  }
  binding.sync();
  return () => {
    const job = optimizerJobs.get(binding.currentMode());
    if (job) dropOptimization(job);
  };
}

const QuorvelPromptOptimizer = Object.freeze({
  isOptimizing(mode) {
    return optimizerActive.has(mode) || (mode === 'create' && optimizerActive.has('moss_layout'));
  },
  guardBeforeGenerate(mode) {
    if (!QuorvelPromptOptimizer.isOptimizing(mode)) return false;
    optimizerToast('正在优化提示词，请等待优化完成后再生成');
    return true;
  },
  promptAiSetup,
  // Drops a mode's job (the character studio clears its board with it).
  discard(mode) {
    const job = optimizerJobs.get(mode);
    if (job) dropOptimization(job);
  },
});
window.QuorvelPromptOptimizer = QuorvelPromptOptimizer;
window.bindPromptOptimizer = bindPromptOptimizer;

// ---------------------------------------------------------------- the main prompt box

/** The source image a main mode works on: live when it is shown, else its kept snapshot. */
function optimizerModeSource(mode) {
  if (mode === active.id) return sourceFile || null;
  return (editorSources[mode] && editorSources[mode].sourceFile) || null;
}

function bindMainPromptOptimizer() {
  const button = $('enhancePrompt');
  const prompt = $('prompt');
  if (!button || !prompt) return;
  if (!button.querySelector('.prompt-enhance-label')) {
    const label = document.createElement('span');
    label.className = 'prompt-enhance-label';
    label.textContent = '优化提示词';
    button.replaceChildren(label);
  }
  const showButton = () => { button.hidden = !OPTIMIZER_MAIN_MODES.includes(active.id); };
  bindPromptOptimizer({
    button,
    input: prompt,
    recoveryModes: OPTIMIZER_MAIN_MODES.slice(),
    getContext() {
      const mode = active.id;
      const photographyStyle = mode === 'create' && isPhotography();
      const file = mode === 'create' ? null : optimizerModeSource(mode);
      return { mode, photographyStyle, images: file ? [{ file, role: 'general' }] : [] };
    },
    isCurrent(context) {
      if (context.mode === 'create') return isPhotography() === Boolean(context.photographyStyle);
      const file = context.images && context.images[0] ? context.images[0].file : null;
      return optimizerModeSource(context.mode) === file;
    },
    readValue(context) {
      return context.mode === active.id ? prompt.value : (drafts[context.mode] || '');
    },
    applyResult(value, context) {
      drafts[context.mode] = value;
      if (context.mode === active.id) {
        prompt.value = value;
        prompt.dispatchEvent(new Event('input', { bubbles: true }));
      }
      saveSettings();
    },
  });
  showButton();
  document.addEventListener('quorvel:mode-change', () => nextFrame(showButton));
}
