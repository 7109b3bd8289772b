// Edit, remove and repaint: their screen states, the runs with their polling, continuing
// from a result, adjusting the mask of a finished run, and the edit detail-upscale switch.

const MASKED_MODES = Object.freeze(['edit', 'remove', 'repaint']);
const CONTINUE_LABELS = Object.freeze({ remove: '继续擦除', edit: '继续编辑', repaint: '继续重绘' });
const EDITING_STATUS = Object.freeze({ remove: '涂抹要移除的区域', repaint: '涂抹要重绘的区域', edit: '输入编辑内容' });

let continueEditRequest = 0;

function maskedShowing(modeId = active.id) {
  return !removeEditing && Boolean(removeResult) && resultKind(removeResult) === modeId;
}

function maskedEditing() {
  return removeEditing && Boolean(sourceFile);
}

function runOfMode(modeId) {
  return lastRuns.get(modeId) || null;
}

// The shown result came from this source with a mask, so its strokes can be edited again.
function canAdjustMask(modeId) {
  const run = runOfMode(modeId);
  return (modeId === 'remove' || modeId === 'repaint') && maskedShowing(modeId)
    && Boolean(run && run.mask && sourceFile && run.source === sourceFile);
}

/** The masked screen: overlay, buttons, status and the generate button's state. */
function updateRemoveUI() {
  const modeId = active.id;
  if (!MASKED_MODES.includes(modeId)) return;
  if (!removeEditing && removeResult && resultKind(removeResult) !== modeId && sourceFile) removeEditing = true;
  const showing = maskedShowing(modeId);
  const editing = maskedEditing();
  const masked = modeId === 'remove' || modeId === 'repaint';
  const overlay = maskCanvas();
  if (overlay) overlay.hidden = !(masked && editing);
  if (!(masked && editing)) {
    const cursor = $('brushCursor');
    if (cursor) cursor.hidden = true;
  }
  if (editing && url) {
    const preview = $('preview');
    if (preview && preview.getAttribute('src') !== url) setPreviewSource(url, '原图');
    optionalCall('hideComparison');
  }
  const adjust = $('adjustExpansion');
  if (adjust) {
    adjust.hidden = !canAdjustMask(modeId);
    adjust.disabled = running;
    adjust.textContent = '调整涂抹区域';
  }
  setButton('cancelExpansion', false);
  setButton('continueExpansion', false);
  const more = $('editRemove');
  if (more) {
    more.hidden = !showing;
    more.disabled = running;
    more.textContent = CONTINUE_LABELS[modeId];
  }
  const hasImage = Boolean(sourceFile) || showing;
  const menu = $('actionMenu');
  if (menu) menu.hidden = !hasImage;
  const replace = $('replace');
  if (replace) {
    replace.hidden = modeId === 'repaint' || !hasImage;
    replace.disabled = running;
  }
  const replaceRepaint = $('replaceRepaint');
  if (replaceRepaint) {
    replaceRepaint.hidden = modeId !== 'repaint' || !hasImage;
    replaceRepaint.disabled = running;
  }
  setHidden('viewPrompt', !showing);
  const ownResult = editing && sourceFile && getModeResults(modeId).some((r) => r.filename === sourceFile.name);
  setHidden('downloadResult', !(showing || ownResult));
  if (ownResult && !showing) {
    const item = getModeResults(modeId).find((r) => r.filename === sourceFile.name);
    const link = $('downloadResult');
    if (link && item) {
      link.href = item.url;
      link.setAttribute('download', UiControls.downloadName(item.filename));
    }
  }
  setHidden('empty', hasImage);
  const status = $('canvasStatus');
  if (status) status.textContent = showing ? '生成完成' : (editing ? EDITING_STATUS[modeId] : '未打开图片');
  const button = $('generate');
  if (!button) return;
  const run = runOfMode(modeId);
  const own = mainGenerationBusy && generationMode === modeId;
  let tip = '';
  if (running) tip = own ? '正在生成中，请稍候' : '有图片正在生成，请稍后再试';
  else if (!waitingJobFor(modeId) && !sourceFile) tip = '请先导入图片';
  else if (!waitingJobFor(modeId) && showing && (!run || run.source !== sourceFile || (masked && !run.mask))) tip = '请先点右上角继续操作或更换图片';
  button.disabled = Boolean(tip);
  UiControls.setDisabledTip(button, tip);
  updateMaskHistoryButtons();
  updateBrush();
}

// The finished run's first image, shown when the mode and source are still the same.
function applyMaskedResult(modeId, first, source, { editingOnNewSource }) {
  const free = !transitionPending() && placeholderSelected(modeId);
  if (active.id === modeId) {
    if (free) {
      const same = sourceFile === source;
      if (same) {
        maskActions = [];
        maskIndex = 0;
        maskDirty = false;
        delete maskDrafts[modeId];
      }
      if (same || !editingOnNewSource) {
        removeResult = first;
        removeEditing = false;
        removeCanEdit = true;
      } else {
        removeResult = first;
        removeCanEdit = false;
      }
      selectedResult = first.filename;
      if (!removeEditing) showResult(results.indexOf(first), first);
      if (!mainCanvasVisible()) pendingMainViewReset.add(modeId);
    }
    renderResults();
    return;
  }
  const snapshot = editorSources[modeId];
  if (!free || !snapshot) return;
  if (snapshot.sourceFile === source) {
    Object.assign(snapshot, { removeResult: first, removeEditing: false, removeCanEdit: true, maskActions: [], maskIndex: 0, maskDirty: false });
    if (snapshot.maskDrafts) delete snapshot.maskDrafts[modeId];
    delete maskDrafts[modeId];
    selectedResult = first.filename;
  } else if (!editingOnNewSource) {
    Object.assign(snapshot, { removeResult: first, removeEditing: false, removeCanEdit: false });
  }
}

/** The remove branch of generate. */
async function generateRemoval() {
  if (running) return;
  if (!sourceFile) {
    showToast('请先选择图片');
    return;
  }
  let mask;
  try {
    mask = exportMask('remove');
  } catch (error) {
    showToast(error.message);
    return;
  }
  const source = sourceFile;
  running = true;
  generationMode = 'remove';
  try {
    startNonCreateJob(mask, 'remove');
    const button = $('generate');
    if (button) button.disabled = true;
    setHidden('generationProgress', active.id !== 'remove');
    setHidden('brushCursor', true);
    setProgress('submitting');
    setModeStatus('remove', '正在提交任务…');
    const image = await readImageData(source);
    const reply = await submitEditJob('/api/remove', { image, mask });
    nonCreateJobSubmitted(String(reply.prompt_id), reply);
    const images = await pollEditJob('remove', String(reply.prompt_id));
    if (!images) return;
    const tagged = tagImages(images, 'remove', reply);
    try { HistoryView.invalidate('remove'); } catch (_) { /* no cache */ }
    results = mergeResults(tagged, results);
    applyMaskedResult('remove', tagged[0], source, { editingOnNewSource: true });
    setProgress('success');
    setModeStatus('remove', '移除完成');
    showToast('移除完成，可查看原图对比或继续擦除');
  } catch (error) {
    reportRunFailure('remove', error, '移除失败：');
  } finally {
    running = false;
    endNonCreateJob();
    syncMainGenerateControls();
  }
}

async function sourcePixelSize(file) {
  const preview = $('preview');
  if (preview && preview.getAttribute('src') === url && preview.naturalWidth) return { width: preview.naturalWidth, height: preview.naturalHeight };
  const bitmap = await createImageBitmap(file);
  const size = { width: bitmap.width, height: bitmap.height };
  if (typeof bitmap.close === 'function') bitmap.close();
  return size;
}

function activeEditScale() {
  const button = document.querySelector('#editScaleRow [data-edit-scale].active');
  return button && button.dataset.editScale === '2' ? 2 : 4;
}

/** The edit and repaint branch of generate. */
async function generateEditOrRepaint(modeId = active.id) {
  if (running) return;
  if (!sourceFile) {
    showToast('请先选择图片');
    return;
  }
  const repaint = modeId === 'repaint';
  const promptBox = $('prompt');
  const prompt = ((active.id === modeId ? (promptBox || {}).value : drafts[modeId]) || '').trim();
  if (!repaint && !prompt) {
    showToast('请输入编辑内容');
    if (promptBox) promptBox.focus();
    return;
  }
  let mask = null;
  if (repaint) {
    if (!inputsValid(['maskedStrength', 'repaintFeather'])) return;
    try {
      mask = exportMask('repaint');
    } catch (error) {
      showToast(error.message);
      return;
    }
  }
  const upscale = !repaint && Boolean(($('editUpscale') || {}).checked);
  const scale = activeEditScale();
  if (upscale) {
    let size = null;
    try { size = await sourcePixelSize(sourceFile); } catch (_) { size = null; }
    if (size && editUpscaleTooLarge(size.width, size.height, scale)) {
      showToast('开启细节放大后像素超过 8000 万，请改用 2 倍放大或缩小原图');
      return;
    }
    if (running) return;
  }
  const source = sourceFile;
  running = true;
  generationMode = modeId;
  try {
    startNonCreateJob(mask, modeId);
    const button = $('generate');
    if (button) button.disabled = true;
    if (repaint) { const r = $('replaceRepaint'); if (r) r.disabled = true; }
    setHidden('generationProgress', active.id !== modeId);
    setHidden('brushCursor', true);
    setProgress('submitting');
    setModeStatus(modeId, '正在提交任务…');
    if (upscale) {
      let caps = null;
      try { caps = await readCapabilities(); } catch (_) { caps = null; }
      if (!caps || Number(caps.edit_retouch_upscale_version) !== 1) throw new Error('请重启羽澄后再使用细节放大');
    }
    const image = await readImageData(source);
    const body = {
      prompt,
      negative: '',
      strength: repaint ? Number(($('maskedStrength') || {}).value || 0.7) : 0.7,
      quality: Number(qualityValue('editQuality') || 1),
      upscale,
      upscale_scale: scale,
      max_edge: Number(qualityValue('repaintQuality') || 1536),
      feather: Number(($('repaintFeather') || {}).value || 8),
      image,
    };
    if (repaint) {
      body.mask = mask;
      body.strength = Number(active.id === 'repaint' ? ($('maskedStrength') || {}).value : strengthByMode.repaint) || 0.7;
    }
    const reply = await submitEditJob(repaint ? '/api/repaint' : '/api/edit', body);
    nonCreateJobSubmitted(String(reply.prompt_id), reply);
    const images = await pollEditJob(modeId, String(reply.prompt_id));
    if (!images) return;
    const tagged = tagImages(images, modeId, reply);
    try { HistoryView.invalidate(modeId); } catch (_) { /* no cache */ }
    results = mergeResults(tagged, results);
    applyMaskedResult(modeId, tagged[0], source, { editingOnNewSource: false });
    setProgress('success');
    setModeStatus(modeId, '生成完成');
    showToast(repaint ? '重绘完成，可查看原图对比或继续重绘' : '生成完成');
  } catch (error) {
    reportRunFailure(modeId, error, '生成失败：');
  } finally {
    running = false;
    endNonCreateJob();
    syncMainGenerateControls();
  }
}

// ---------------------------------------------------------------- continue and adjust

// Swaps the preview to `address` without a blank frame, keeping the view unless the side by
// side view was shown.
async function swapPreviewSeamlessly(address, alt) {
  const keep = !(compareEnabled && compareView === 'reference');
  const probe = new Image();
  probe.src = address;
  try { await probe.decode(); } catch (_) { /* revealed on load instead */ }
  keepViewOnNextReveal = keep;
  seamlessSwapNext = true;
  setPreviewSource(address, alt);
}

function requestContinueEditing() {
  if (running || !removeResult || !maskedShowing()) return;
  const request = { mode: active.id, item: removeResult, source: sourceFile };
  if (maskDirty) {
    pendingRemovalEdit = request;
    const dialog = $('discardMaskDialog');
    const confirm = $('confirmDiscardMask');
    if (confirm) confirm.textContent = CONTINUE_LABELS[active.id];
    if (dialog && !dialog.open) {
      dialog.showModal();
      $('cancelDiscardMask')?.focus();
    }
    return;
  }
  continueEditing(request);
}

/** The shown result becomes the new source of its mode. */
async function continueEditing(request) {
  continueEditRequest += 1;
  const version = continueEditRequest;
  const { mode: modeId, item } = request;
  try {
    let response;
    try {
      response = await fetch(item.url, { cache: 'no-store', signal: AbortSignal.timeout(EDIT_RESULT_FETCH_MS) });
    } catch (_) {
      throw new Error('无法读取生成结果');
    }
    if (!response.ok) throw new Error('无法读取生成结果');
    const blob = await readBlobWithin(response, IMAGE_BYTE_LIMIT, '结果超过 18 MB，暂时无法继续编辑');
    const file = new File([blob], item.filename, { type: blob.type || 'image/png' });
    const address = URL.createObjectURL(file);
    const probe = new Image();
    probe.src = address;
    try {
      await probe.decode();
    } catch (_) {
      URL.revokeObjectURL(address);
      throw new Error('无法读取生成结果');
    }
    if (version !== continueEditRequest || active.id !== modeId || sourceFile !== request.source
      || removeResult !== item || removeEditing || !mainCanvasVisible()) {
      URL.revokeObjectURL(address);
      return;
    }
    if (url) URL.revokeObjectURL(url);
    url = address;
    sourceFile = file;
    maskDrafts = {};
    maskActions = [];
    maskIndex = 0;
    maskDirty = false;
    maskSourceUrl = null;
    removeResult = item;
    removeCanEdit = true;
    removeEditing = true;
    rememberSessionViewed(modeId, '');
    $('fileName').textContent = file.name;
    $('documentName').textContent = file.name;
    optionalCall('hideComparison');
    await swapPreviewSeamlessly(address, '原图');
    setMode(active);
    showToast(modeId === 'edit' ? '可以继续编辑' : '可以继续涂抹');
  } catch (error) {
    showToast(`无法继续编辑：${(error && error.message) || '无法读取生成结果'}`);
  }
}

/** Back to the source with the finished run's strokes, to change the mask and run again. */
async function adjustMaskFromResult() {
  const modeId = active.id;
  if (running || !canAdjustMask(modeId)) return;
  const run = runOfMode(modeId);
  const source = sourceFile;
  const probe = new Image();
  probe.src = url;
  try { await probe.decode(); } catch (_) { /* shown on load */ }
  if (active.id !== modeId || sourceFile !== source || removeEditing) return;
  removeEditing = true;
  maskActions = (run.strokes || []).slice();
  maskIndex = maskActions.length;
  maskDirty = maskHistoryDirty(maskActions, maskIndex);
  optionalCall('hideComparison');
  await swapPreviewSeamlessly(url, '原图');
  updateRemoveUI();
  markStripSelection();
  const preview = $('preview');
  const redraw = () => syncMaskCanvas(true);
  if (preview && preview.complete && preview.naturalWidth && preview.getAttribute('src') === url) redraw();
  else preview?.addEventListener('load', redraw, { once: true });
}

// ---------------------------------------------------------------- wiring

function setEditScale(value) {
  for (const button of document.querySelectorAll('#editScaleRow [data-edit-scale]')) {
    const on = button.dataset.editScale === String(value);
    button.classList.toggle('active', on);
    button.setAttribute('aria-pressed', String(on));
  }
}

function bindEditModes() {
  $('editRemove')?.addEventListener('click', requestContinueEditing);
  $('confirmDiscardMask')?.addEventListener('click', () => {
    const request = pendingRemovalEdit;
    pendingRemovalEdit = null;
    closeAnimatedDialog($('discardMaskDialog'));
    if (request) continueEditing(request);
  });
  for (const id of ['cancelDiscardMask', 'closeDiscardMask']) {
    $(id)?.addEventListener('click', () => {
      pendingRemovalEdit = null;
      closeAnimatedDialog($('discardMaskDialog'));
    });
  }
  const upscale = $('editUpscale');
  const row = $('editScaleRow');
  const syncRow = () => { if (row && upscale) row.hidden = !upscale.checked; };
  upscale?.addEventListener('change', syncRow);
  row?.addEventListener('click', (event) => {
    const button = event.target.closest('[data-edit-scale]');
    if (!button) return;
    setEditScale(button.dataset.editScale);
  });
  syncRow();
}

bindEditModes();
