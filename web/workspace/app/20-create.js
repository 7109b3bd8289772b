// Create mode: the text-to-image panel (model, ratio, size readout, batch, detail upscale,
// seed, enhance, photography, transparency), its checks, and the request to /api/generate.

const CREATE_POLL_MS = 2000;
const CREATE_MAX_UNKNOWN = 15;
const CREATE_MAX_POLLS = 900;
const CAPABILITY_TIMEOUT_MS = 8000;
const SUBMIT_TIMEOUT_MS = 60000;
const CANCEL_TIMEOUT_MS = 15000;
const ENHANCE_SWITCHES = Object.freeze(['zEnhance', 'fluxEnhance', 'mossEnhance']);

const sleepMs = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const checked = (id) => Boolean($(id) && $(id).checked);

/** Adds the three enhance switches (one per model family) before the detail-upscale field. */
function createEnhanceSwitches() {
  const upscale = $('upscaleField');
  if (!upscale || $('zEnhance')) return;
  for (const id of ENHANCE_SWITCHES) {
    upscale.insertAdjacentHTML('beforebegin', UiControls.enhanceMarkup(id, true, false));
    const field = $(id).closest('.field');
    if (field) field.id = `${id}Field`;
  }
}

function createModelValue() {
  const select = $('createModel');
  return select && CREATE_MODELS.includes(select.value) ? select.value : 'z_image_turbo';
}

function isPhotography() {
  return createModelValue() === 'z_image_turbo' && checked('photographyStyle');
}

function markRatio(ratio) {
  for (const button of document.querySelectorAll('#ratios .ratio')) {
    const on = button.dataset.ratio === ratio;
    button.classList.toggle('active', on);
    button.setAttribute('aria-pressed', String(on));
  }
}

function fieldOf(id) {
  const input = $(id);
  return input ? input.closest('.field') : null;
}

function showField(id, visible) {
  const field = fieldOf(id);
  if (field) field.hidden = !visible;
}

/** Re-applies what depends on the model: visible fields, photography size, enhance switches. */
function syncCreateModel() {
  const select = $('createModel');
  if (select && !CREATE_MODELS.includes(select.value)) select.value = 'z_image_turbo';
  const model = createModelValue();
  setHidden('photographyStyleField', model !== 'z_image_turbo');
  const photography = isPhotography();
  setHidden('megapixelsField', photography);
  setHidden('batchField', photography);
  setHidden('upscaleField', photography);
  setHidden('upscaleScaleRow', photography || !checked('upscale'));
  const photo = $('photoSize');
  if (photography) {
    if (photo && !parsePhotoSize(photo.value)) photo.value = PHOTO_SIZES[normalCreateRatio] || '1080x1920';
    for (const button of document.querySelectorAll('#ratios .ratio')) button.hidden = !PHOTO_SIZES[button.dataset.ratio];
    const size = parsePhotoSize(photo && photo.value);
    if (size) markRatio(nearestPhotoRatio(size.width, size.height));
  } else {
    for (const button of document.querySelectorAll('#ratios .ratio')) button.hidden = false;
    markRatio(normalCreateRatio);
  }
  updateDimensions();
  showField('zEnhance', model === 'z_image_turbo' && !photography);
  showField('fluxEnhance', model === 'flux2_klein');
  showField('mossEnhance', model === 'moss_image');
  setHidden('transparentField', model !== 'qwen_image_2_1');
  try { window.MossLayout?.sync?.(); } catch (error) { console.warn(error); }
  if (select) select.dispatchEvent(new Event('input', { bubbles: true }));
}

/** The size readout and the detail-upscale hint. */
function updateDimensions() {
  const photography = isPhotography();
  const megapixels = $('megapixels');
  const value = megapixels ? Number(megapixels.value) : 1;
  const label = $('megapixelsValue');
  if (label) label.textContent = `${value.toFixed(1)} MP`;
  const upscale = checked('upscale');
  const scale = ($('upscaleScale') || {}).value === '2' ? 2 : 4;
  const readout = createSizeReadout({
    model: createModelValue(), ratio: activeRatio(), megapixels: value, upscale, scale, photography,
    photoSize: ($('photoSize') || {}).value,
  });
  const text = (id, v) => { const el = $(id); if (el) el.textContent = v; };
  text('outputSizeValue', readout.text);
  text('baseSizeDetail', readout.base || '');
  text('scaleDetail', readout.scaleText || '');
  text('finalSizeDetail', readout.final || '');
  const button = $('outputSizeButton');
  if (button) button.setAttribute('aria-label', readout.label || readout.text);
  setHidden('highMpHint', photography || !(value > 4));
  const note = document.querySelector('#upscaleField .switch-note');
  if (note) {
    const hint = upscaleHint(upscale, scale, value, window.QuorvelHardware && QuorvelHardware.vramMB);
    note.textContent = hint.text;
    note.classList.toggle('is-warning', hint.warning);
  }
  if (photography) setHidden('upscaleScaleRow', true);
  return readout;
}

/** Marks the batch button of the current batch value (anything outside 1–4 becomes 1). */
function updateBatchOptions() {
  const input = $('batch');
  if (!input) return;
  if (!['1', '2', '3', '4'].includes(input.value)) input.value = '1';
  for (const button of document.querySelectorAll('#batchOptions [data-batch]')) {
    const on = button.dataset.batch === input.value;
    button.classList.toggle('active', on);
    button.setAttribute('aria-pressed', String(on));
  }
  const scale = $('upscaleScale');
  if (scale && scale.value !== '2') scale.value = '4';
  for (const button of document.querySelectorAll('#upscaleScaleOptions [data-scale]')) {
    const on = button.dataset.scale === (scale ? scale.value : '4');
    button.classList.toggle('active', on);
    button.setAttribute('aria-pressed', String(on));
  }
}

function updateSeedField() {
  const random = checked('seedRandom');
  const seed = $('seed');
  if (seed) {
    seed.disabled = random;
    seed.hidden = random;
  }
  const hint = document.querySelector('#seedField .field-hint');
  if (hint) hint.textContent = random ? '开启后每次出图都不同' : '固定种子且参数不变，可复现同图';
}

function bindCreatePanel() {
  const on = (id, type, fn) => { const el = $(id); if (el) el.addEventListener(type, fn); };
  on('createModel', 'change', () => { syncCreateModel(); saveSettings(); });
  on('photographyStyle', 'change', () => {
    const photo = $('photoSize');
    if (checked('photographyStyle') && photo && PHOTO_SIZES[normalCreateRatio]) photo.value = PHOTO_SIZES[normalCreateRatio];
    syncCreateModel();
    saveSettings();
  });
  on('ratios', 'click', (event) => {
    const button = event.target.closest('.ratio');
    if (!button) return;
    const changed = button.getAttribute('aria-pressed') !== 'true';
    markRatio(button.dataset.ratio);
    if (isPhotography()) {
      if (PHOTO_SIZES[button.dataset.ratio]) $('photoSize').value = PHOTO_SIZES[button.dataset.ratio];
    } else {
      normalCreateRatio = button.dataset.ratio;
    }
    updateDimensions();
    saveSettings();
    // A card is a button, not a form field: announce the new value like the other settings do,
    // so a check already under way knows its parameters changed.
    if (changed) fire(button, 'change');
  });
  on('megapixels', 'input', updateDimensions);
  on('upscale', 'change', () => { syncCreateModel(); });
  on('batchOptions', 'click', (event) => {
    const button = event.target.closest('[data-batch]');
    if (!button) return;
    $('batch').value = button.dataset.batch;
    updateBatchOptions();
    fire($('batch'), 'change');
  });
  on('upscaleScaleOptions', 'click', (event) => {
    const button = event.target.closest('[data-scale]');
    if (!button) return;
    $('upscaleScale').value = button.dataset.scale;
    updateBatchOptions();
    updateDimensions();
    fire($('upscaleScale'), 'change');
  });
  on('seedRandom', 'change', updateSeedField);
  on('outputSizeButton', 'click', () => {
    const details = $('outputSizeDetails');
    const button = $('outputSizeButton');
    if (!details) return;
    details.hidden = !details.hidden;
    button.setAttribute('aria-expanded', String(!details.hidden));
  });
  on('outputSizeButton', 'keydown', (event) => {
    if (event.key !== 'Escape') return;
    setHidden('outputSizeDetails', true);
    $('outputSizeButton').setAttribute('aria-expanded', 'false');
  });
  document.addEventListener('quorvel:hardware-info', () => updateDimensions());
}

// ---------------------------------------------------------------- generate

/** True (after telling the user) while the prompt optimiser holds generation of a mode. */
function promptOptimizerHolds(modeId) {
  try {
    const optimizer = window.QuorvelPromptOptimizer;
    return Boolean(optimizer && typeof optimizer.guardBeforeGenerate === 'function' && optimizer.guardBeforeGenerate(modeId) === true);
  } catch (_) {
    return false;
  }
}

function mossLayoutPayload() {
  try {
    const moss = window.MossLayout;
    if (createModelValue() !== 'moss_image' || !moss || typeof moss.payload !== 'function') return null;
    const layout = moss.payload();
    return layout && Array.isArray(layout.regions) && layout.regions.length ? layout : null;
  } catch (_) {
    return null;
  }
}

/** The create request body, or null after telling the user what is wrong. */
function buildCreateRequest() {
  const prompt = ($('prompt').value || '').trim();
  const layout = mossLayoutPayload();
  if (!prompt && !layout) {
    showToast('请输入画面描述');
    $('prompt').focus();
    return null;
  }
  for (const id of ['megapixels', 'batch', 'cfg']) {
    const input = $(id);
    if (input && !input.checkValidity()) {
      input.reportValidity();
      return null;
    }
  }
  const model = createModelValue();
  const photography = isPhotography();
  const megapixels = Number($('megapixels').value);
  if (!photography) {
    if (checked('upscale') && megapixels > 4) {
      showToast('当前尺寸太大，请先调小再放大');
      return null;
    }
    const readout = updateDimensions();
    if (readout.edgeTooLarge) {
      showToast('当前模型单边不能超过 4096 px，请降低图片大小或更换比例');
      return null;
    }
  }
  const seed = checked('seedRandom') ? '-1' : normalizeSeed($('seed').value);
  if (seed === null) {
    showToast('种子需为 -1 或非负整数');
    return null;
  }
  const photo = parsePhotoSize(($('photoSize') || {}).value);
  if (photography && !photo) {
    showToast('请输入有效尺寸');
    return null;
  }
  const enhance = model === 'flux2_klein' ? checked('fluxEnhance')
    : model === 'moss_image' ? checked('mossEnhance')
      : model === 'z_image_turbo' && !photography ? checked('zEnhance') : false;
  const body = {
    model,
    steps: 8,
    prompt,
    ratio: photography ? nearestPhotoRatio(photo.width, photo.height) : activeRatio(),
    megapixels: photography ? 2 : megapixels,
    batch: photography ? 1 : Math.min(4, Math.max(1, Number($('batch').value) || 1)),
    cfg: Number($('cfg').value),
    seed,
    optimize: false,
    enhance,
    photography_style: photography,
    photo_size: photography ? [photo.width, photo.height] : null,
    upscale: photography ? true : checked('upscale'),
    transparent: checked('transparent'),
  };
  if (!photography) body.upscale_scale = $('upscaleScale').value === '2' ? 2 : 4;
  if (layout) body.layout = layout;
  return body;
}

/** The generate action of the active main mode. */
function generate() {
  if (promptOptimizerHolds(active.id)) return;
  if (!running) generationMode = active.id;
  if (active.id === 'expand') { optionalCall('generateExpansion'); return; }
  if (active.id === 'remove') { optionalCall('generateRemoval'); return; }
  if (active.id === 'edit' || active.id === 'repaint') { optionalCall('generateEditOrRepaint', active.id); return; }
  const body = buildCreateRequest();
  if (!body) return;
  let listed = [];
  try { listed = GenerationRecovery.list(); } catch (_) { listed = []; }
  if (mainGenerationBusy || listed.length) {
    QuorvelQueue.enqueue({
      kind: 'create', label: '文生图', summary: body.prompt ? body.prompt.slice(0, 18) : '画面布局',
      run: () => runCreatePayload(body),
    });
    return;
  }
  runCreatePayload(body);
}

async function readCapabilities() {
  const response = await fetch('/api/tool-capabilities', { cache: 'no-store', signal: AbortSignal.timeout(CAPABILITY_TIMEOUT_MS) });
  return UiControls.readJsonResponse(response, '无法读取功能版本');
}

/** The restart message when this page and the backend disagree on a feature, else ''. */
async function capabilityProblem(body) {
  if (!capabilityMessage(body, {})) return '';
  let caps;
  try {
    caps = await readCapabilities();
  } catch (_) {
    caps = null; // an unreadable record gets the same message
  }
  return capabilityMessage(body, caps);
}

/** Submits one create request and follows the job to its end. */
async function runCreatePayload(body) {
  if (running) return;
  running = true;
  generationMode = 'create';
  let submittedId = null;
  try {
    startNonCreateJob(null, 'create');
    if (active.id === 'create') {
      $('canvasStatus').textContent = '生成任务';
      setHidden('generationProgress', false);
    }
    setProgress('submitting');
    setModeStatus('create', '正在提交任务…');

    const problem = await capabilityProblem(body);
    if (problem) throw new Error(problem);

    const response = await fetch('/api/generate', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      signal: AbortSignal.timeout(SUBMIT_TIMEOUT_MS),
    });
    let reply;
    if (!response.ok) {
      let data = null;
      try { data = await response.clone().json(); } catch (_) { data = null; }
      if (data && typeof data === 'object') throw new Error(generationResponseError(data));
      reply = await UiControls.readJsonResponse(response, '提交失败，请稍后重试');
    } else {
      reply = await UiControls.readJsonResponse(response, '提交失败，请稍后重试');
    }
    if (!reply || !reply.prompt_id) throw new Error('提交失败，请稍后重试');
    if (active.id === 'create' && reply.seed !== undefined && reply.seed !== null) $('seed').value = String(reply.seed);
    submittedId = String(reply.prompt_id);
    nonCreateJobSubmitted(submittedId, reply);

    let unknown = 0;
    for (let polls = 1; ; polls += 1) {
      await sleepMs(CREATE_POLL_MS);
      if (polls > CREATE_MAX_POLLS) {
        // The job may still run: keep it as waiting so a retry re-attaches instead of resubmitting.
        GenerationRecovery.stopWaiting('create');
        throw new Error('生成超时，请检查本地服务状态后重试');
      }
      const status = await GenerationRecovery.readStatus(submittedId);
      if (status.status === 'cancelled') {
        setProgress('cancelled');
        setModeStatus('create', '已停止生成');
        showToast('已停止生成');
        return;
      }
      if (status.status === 'error') {
        if (status.node) console.error('生成节点异常：', status.node);
        throw new Error(status.error || '生成失败');
      }
      if (status.status === 'success') {
        const images = Array.isArray(status.images) ? status.images : [];
        if (!images.length) throw new Error('任务完成，但没有返回图片');
        GenerationRecovery.soundSuccess(submittedId);
        await receiveCreateResults(images.map((image) => ({ ...image, kind: image.kind || 'create' })));
        setProgress('success');
        setModeStatus('create', '生成完成');
        showToast('生成完成');
        return;
      }
      if (status.status === 'unknown') {
        unknown += 1;
        if (unknown > CREATE_MAX_UNKNOWN) throw new Error('未找到任务，请检查本地生图引擎运行状态');
        continue;
      }
      unknown = 0;
      const queued = status.status === 'queued';
      setProgress(queued ? 'queued' : (status.stage || 'preparing'), status.value, status.maximum ?? status.max, status.connected !== false);
      setModeStatus('create', queued ? '等待本地生图引擎处理' : '任务进行中');
    }
  } catch (error) {
    reportRunFailure('create', error, '生成失败：');
  } finally {
    running = false;
    endNonCreateJob();
    syncMainGenerateControls();
    try { QuorvelQueue.drain(); } catch (_) { /* no queue */ }
  }
}

/** The end of a failed run: a waiting stage for "已停止等待", else the error with its prefix. */
function reportRunFailure(modeId, error, prefix) {
  const message = readableGenerationError(error);
  if (message.startsWith('已停止等待')) {
    setProgress('waiting');
    setModeStatus(modeId, message);
    showToast(message);
    return;
  }
  setProgress('error');
  if (active.id === modeId && modeId === 'create') $('canvasStatus').textContent = '生成失败';
  setModeStatus(modeId, `${prefix}${message}`, true);
  showToast(`${prefix}${message}`);
}
