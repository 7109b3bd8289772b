// Expand mode: the range guide with its handles (drag, Alt, keys, undo), its screen states,
// adjusting and cancelling, continuing from a result, and the expand run with its polling.

const EDIT_POLL_MS = 1500;
const EDIT_MAX_UNKNOWN = 20;
const EDIT_MAX_POLLS = 1200;
const EDIT_SUBMIT_TIMEOUT_MS = 120000;
const EDIT_RESULT_FETCH_MS = 60000;

let expansionDrag = null;
// Guide undo entries: { source, before, after } (ranges as numbers).
const expansionUndo = { entries: [], index: 0 };
// Read by the view part's wheel handler (no zoom during a guide drag).
window.expansionDragActive = false;

/** The four ranges as text under Top, Bottom, Left and Right. */
function captureExpansionRanges() {
  const out = {};
  for (const side of ['Top', 'Bottom', 'Left', 'Right']) out[side] = ($(`expand${side}`) || {}).value ?? '20';
  return out;
}

// The ranges as numbers; an invalid input counts as 0.
function readExpansionRanges() {
  const read = (side) => {
    const input = $(`expand${side}`);
    const value = input ? input.value : '';
    if (input && typeof input.checkValidity === 'function' && !input.checkValidity()) return 0;
    return clampExpandRange(value, 0);
  };
  return { top: read('Top'), bottom: read('Bottom'), left: read('Left'), right: read('Right') };
}

function writeExpansionRanges(ranges) {
  for (const [side, key] of [['Top', 'top'], ['Bottom', 'bottom'], ['Left', 'left'], ['Right', 'right']]) {
    const input = $(`expand${side}`);
    if (input) input.value = String(ranges[key]);
  }
}

function rangesFromSnapshot(snapshot) {
  if (!snapshot) return null;
  return {
    top: clampExpandRange(snapshot.Top, 0), bottom: clampExpandRange(snapshot.Bottom, 0),
    left: clampExpandRange(snapshot.Left, 0), right: clampExpandRange(snapshot.Right, 0),
  };
}

function guideImage() {
  return $('expandGuideImage');
}

function guideSourceSize() {
  const image = guideImage();
  if (!image || !image.naturalWidth || !image.naturalHeight) return null;
  return { width: image.naturalWidth, height: image.naturalHeight };
}

/** Places the guide and the source inside it, and updates the size readout and zoom label. */
function layoutExpansionGuide() {
  const guide = $('expandGuide');
  const drop = canvasDrop();
  const size = guideSourceSize();
  const readout = $('expandDimensions');
  if (!guide || !drop || !size) {
    if (readout && !sourceFile) readout.textContent = '上传图片后显示';
    return;
  }
  const ranges = readExpansionRanges();
  const bounds = drop.getBoundingClientRect();
  // Fitted into the room the floating controls leave, its handles included, as the pictures are.
  const { bounds: room, shift } = pictureRoom();
  const geometry = expandGuideGeometry(size.width, size.height, ranges, room.width, room.height, expandPreviewZoom);
  if (readout) readout.textContent = geometry.readout;
  if (expansionDrag) return;
  const rect = expandGuideRect(bounds.width, bounds.height, geometry.total, geometry.fit, expandPreviewZoom, expandPreviewX, expandPreviewY + shift);
  guide.dataset.fit = String(geometry.fit);
  Object.assign(guide.style, { left: `${rect.left}px`, top: `${rect.top}px`, width: `${rect.width}px`, height: `${rect.height}px` });
  const image = guideImage();
  Object.assign(image.style, {
    left: `${geometry.image.left}%`, top: `${geometry.image.top}%`, width: `${geometry.image.width}%`, height: `${geometry.image.height}%`,
  });
  if (expansionGuideVisible()) updateZoomLabel(geometry.fit);
}

function expansionInput() {
  return Boolean(sourceFile && url);
}

function expansionShowing() {
  return Boolean(showExpansionResult && expansionResult);
}

function expansionEditingNow() {
  return expansionInput() && !expansionShowing() && expansionEditing;
}

function setButton(id, visible, disabled = false) {
  const button = $(id);
  if (!button) return;
  button.hidden = !visible;
  if ('disabled' in button) button.disabled = Boolean(disabled);
}

function waitingJobFor(modeId) {
  try { return Boolean(GenerationRecovery.waitingJob(modeId)); } catch (_) { return false; }
}

/** The expand screen: guide, original or result, and which buttons show. */
function updateExpandUI() {
  if (active.id !== 'expand') return;
  const input = expansionInput();
  const showing = expansionShowing();
  const editing = expansionEditingNow();
  const guide = $('expandGuide');
  const preview = $('preview');
  if (guide) guide.hidden = !editing;
  setButton('cancelExpansion', editing, running);
  if (editing) {
    if (preview) preview.hidden = true;
    $('canvasStatus').textContent = '扩图范围预览';
    optionalCall('hideComparison');
    layoutExpansionGuide();
  } else if (input && !showing) {
    if (preview) {
      preview.alt = '原图';
      if (preview.getAttribute('src') !== url) setPreviewSource(url, '原图');
      preview.hidden = false;
    }
    optionalCall('hideComparison');
    $('canvasStatus').textContent = '原图';
  } else if (showing) {
    if (preview) preview.hidden = false;
    $('canvasStatus').textContent = '扩图完成';
  }
  setHidden('empty', input || showing);
  setButton('adjustExpansion', (showing && expansionCanAdjust) || (input && !showing && !editing), running);
  const adjust = $('adjustExpansion');
  if (adjust) adjust.textContent = '调整范围';
  setButton('continueExpansion', showing, running);
  setButton('editRemove', false);
  setHidden('downloadResult', !showing);
  const menu = $('actionMenu');
  if (menu) menu.hidden = !(input || showing);
  setHidden('replace', !(input || showing));
  const replace = $('replace');
  if (replace) replace.disabled = running;
  setHidden('viewPrompt', !showing);
  const generateButton = $('generate');
  if (!generateButton) return;
  const own = mainGenerationBusy && generationMode === 'expand';
  let tip = '';
  if (running) tip = own ? '正在生成中，请稍候' : '有图片正在生成，请稍后再试';
  else if (!waitingJobFor('expand') && !input) tip = '请先导入图片';
  else if (!waitingJobFor('expand') && !editing && !(showing && expansionCanAdjust)) tip = '请先点上方「调整扩图范围」';
  generateButton.disabled = Boolean(tip);
  UiControls.setDisabledTip(generateButton, tip);
}

function forgetViewed(modeId) {
  rememberSessionViewed(modeId, '');
}

function startAdjustExpansion() {
  if (running) return;
  expansionSnapshot = captureExpansionRanges();
  expansionEditing = true;
  showExpansionResult = false;
  forgetViewed('expand');
  expandPreviewZoom = 1;
  expandPreviewX = 0;
  expandPreviewY = 0;
  if (url && guideImage() && guideImage().getAttribute('src') !== url) guideImage().src = url;
  updateExpandUI();
  markStripSelection();
}

function cancelExpansionEdit() {
  if (running) return;
  const snapshot = rangesFromSnapshot(expansionSnapshot);
  if (snapshot) writeExpansionRanges(snapshot);
  expansionEditing = false;
  if (expansionResult) {
    showExpansionResult = true;
    showResult(results.indexOf(expansionResult), expansionResult);
  }
  updateExpandUI();
  saveSettings();
}

// A range changed while a source is loaded: the result is no longer what is shown.
function expansionRangesChanged() {
  if (expansionInput() && showExpansionResult) {
    showExpansionResult = false;
    expansionEditing = true;
  }
  layoutExpansionGuide();
  updateExpandUI();
}

// ---------------------------------------------------------------- undo

function recordExpansionChange(before, after) {
  if (sameExpandRanges(before, after)) return;
  expansionUndo.entries.length = expansionUndo.index;
  expansionUndo.entries.push({ source: sourceFile, before: { ...before }, after: { ...after } });
  expansionUndo.index = expansionUndo.entries.length;
}

function clearExpansionUndo() {
  expansionUndo.entries.length = 0;
  expansionUndo.index = 0;
}

function applyExpansionHistory(ranges) {
  writeExpansionRanges(ranges);
  layoutExpansionGuide();
  updateExpandUI();
  saveSettings();
}

function expansionUndoProvider() {
  const top = (i) => expansionUndo.entries[i];
  return {
    active: () => mainCanvasVisible() && active.id === 'expand' && expansionEditingNow(),
    canUndo: () => !running && expansionUndo.index > 0 && top(expansionUndo.index - 1).source === sourceFile,
    canRedo: () => !running && expansionUndo.index < expansionUndo.entries.length && top(expansionUndo.index).source === sourceFile,
    undo() {
      expansionUndo.index -= 1;
      applyExpansionHistory(top(expansionUndo.index).before);
    },
    redo() {
      applyExpansionHistory(top(expansionUndo.index).after);
      expansionUndo.index += 1;
    },
  };
}

// ---------------------------------------------------------------- dragging

function onGuidePointerDown(event) {
  if (event.button !== 0 || spaceHeld || !expansionEditingNow()) return;
  const handle = event.target.closest('.crop-handle');
  const onImage = event.target === guideImage();
  if (!handle && !onImage) return;
  const image = guideImage();
  const box = image.getBoundingClientRect();
  if (!(box.width > 0 && box.height > 0)) return;
  event.preventDefault();
  event.stopPropagation();
  const guide = $('expandGuide');
  expansionDrag = {
    handle: handle ? handle.dataset.handle : null,
    x: event.clientX,
    y: event.clientY,
    id: event.pointerId,
    start: readExpansionRanges(),
    imageBox: box,
    dropBox: canvasDrop().getBoundingClientRect(),
  };
  window.expansionDragActive = true;
  guide.classList.add('dragging');
  try { guide.setPointerCapture(event.pointerId); } catch (_) { /* a synthetic press */ }
}

// Lays the guide out around the source's fixed on-screen place during a drag.
function placeGuideAroundSource(ranges) {
  const drag = expansionDrag;
  const guide = $('expandGuide');
  const image = guideImage();
  const iw = drag.imageBox.width;
  const ih = drag.imageBox.height;
  const width = iw * (1 + (ranges.left + ranges.right) / 100);
  const height = ih * (1 + (ranges.top + ranges.bottom) / 100);
  const left = drag.imageBox.left - drag.dropBox.left - (iw * ranges.left) / 100;
  const top = drag.imageBox.top - drag.dropBox.top - (ih * ranges.top) / 100;
  Object.assign(guide.style, { left: `${left}px`, top: `${top}px`, width: `${width}px`, height: `${height}px` });
  Object.assign(image.style, {
    left: `${((iw * ranges.left) / 100 / width) * 100}%`,
    top: `${((ih * ranges.top) / 100 / height) * 100}%`,
    width: `${(iw / width) * 100}%`,
    height: `${(ih / height) * 100}%`,
  });
}

function onGuidePointerMove(event) {
  const drag = expansionDrag;
  if (!drag || event.pointerId !== drag.id) return;
  const dx = event.clientX - drag.x;
  const dy = event.clientY - drag.y;
  const iw = drag.imageBox.width;
  const ih = drag.imageBox.height;
  let ranges;
  if (drag.handle) {
    ranges = dragHandleRanges(drag.handle, drag.start, dx, dy, iw, ih, event.altKey);
  } else {
    ranges = moveSourceRanges(drag.start, dx, dy, iw, ih);
  }
  drag.last = ranges;
  writeExpansionRanges(ranges);
  placeGuideAroundSource(ranges);
  const size = guideSourceSize();
  const readout = $('expandDimensions');
  if (size && readout) {
    const bounds = drag.dropBox;
    readout.textContent = expandGuideGeometry(size.width, size.height, ranges, bounds.width, bounds.height).readout;
  }
}

/** Ends a guide drag: the preview view is taken from the guide's final place. */
function finishExpansionDrag() {
  const drag = expansionDrag;
  if (!drag) return;
  expansionDrag = null;
  window.expansionDragActive = false;
  const guide = $('expandGuide');
  if (guide) guide.classList.remove('dragging');
  const ranges = readExpansionRanges();
  const size = guideSourceSize();
  const drop = canvasDrop();
  if (size && drop && guide) {
    const bounds = drop.getBoundingClientRect();
    const { bounds: room, shift } = pictureRoom();
    const geometry = expandGuideGeometry(size.width, size.height, ranges, room.width, room.height);
    const width = parseFloat(guide.style.width) || geometry.total.width * geometry.fit;
    const left = parseFloat(guide.style.left) || 0;
    const top = parseFloat(guide.style.top) || 0;
    const height = parseFloat(guide.style.height) || geometry.total.height * geometry.fit;
    expandPreviewZoom = clampNumber(width / (geometry.total.width * geometry.fit), CANVAS_ZOOM_MIN, CANVAS_ZOOM_MAX);
    expandPreviewX = left + width / 2 - bounds.width / 2;
    expandPreviewY = top + height / 2 - bounds.height / 2 - shift;
  }
  recordExpansionChange(drag.start, ranges);
  layoutExpansionGuide();
  updateZoomLabel();
  saveSettings();
}

function onGuideKeyDown(event) {
  const handle = event.target.closest && event.target.closest('.crop-handle');
  if (!handle || !expansionEditingNow() || running) return;
  const before = readExpansionRanges();
  const next = expandKeyRanges(handle.dataset.handle, event.key, event.shiftKey, before);
  if (!next) return;
  event.preventDefault();
  writeExpansionRanges(next);
  recordExpansionChange(before, next);
  layoutExpansionGuide();
  saveSettings();
}

// ---------------------------------------------------------------- default padding

function applyDefaultPadding(width, height) {
  const pad = defaultExpandPadding(width, height);
  writeExpansionRanges({ top: pad.vertical, bottom: pad.vertical, left: pad.horizontal, right: pad.horizontal });
}

function onGuideImageLoad() {
  const image = guideImage();
  if (expandInitUrl && image && image.getAttribute('src') === expandInitUrl && expandInitUrl === url) {
    applyDefaultPadding(image.naturalWidth, image.naturalHeight);
    expandInitUrl = null;
    clearExpansionUndo();
    expandPreviewZoom = 1;
    expandPreviewX = 0;
    expandPreviewY = 0;
    expansionSnapshot = captureExpansionRanges();
    saveSettings();
  }
  layoutExpansionGuide();
}

// ---------------------------------------------------------------- continue

let continueExpansionRequest = 0;

/** Takes the shown result as the new source. */
async function continueExpansion() {
  if (running || !expansionResult) return;
  const item = expansionResult;
  continueExpansionRequest += 1;
  const request = continueExpansionRequest;
  try {
    let response;
    try {
      response = await fetch(item.url, { cache: 'no-store', signal: AbortSignal.timeout(EDIT_RESULT_FETCH_MS) });
    } catch (_) {
      throw new Error('无法读取扩图结果');
    }
    if (!response.ok) throw new Error('无法读取扩图结果');
    const blob = await readBlobWithin(response, IMAGE_BYTE_LIMIT, '结果图片超过 18 MB，暂时无法继续扩图');
    if (request !== continueExpansionRequest || active.id !== 'expand' || expansionResult !== item || !mainCanvasVisible()) return;
    const file = new File([blob], item.filename, { type: blob.type || 'image/png' });
    const loaded = await loadFile(file);
    if (loaded) showToast('已将结果作为新原图，可继续调整扩图范围');
  } catch (error) {
    showToast(`无法继续扩图：${(error && error.message) || '无法读取扩图结果'}`);
  }
}

// ---------------------------------------------------------------- the run

function readImageData(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(new Error('无法读取图片'));
    reader.readAsDataURL(file);
  });
}

function inputsValid(ids) {
  for (const id of ids) {
    const input = $(id);
    if (input && typeof input.checkValidity === 'function' && !input.checkValidity()) {
      showToast(input.validationMessage || '请检查输入');
      return false;
    }
  }
  return true;
}

async function submitEditJob(route, body) {
  const response = await fetch(route, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    signal: AbortSignal.timeout(EDIT_SUBMIT_TIMEOUT_MS),
  });
  if (!response.ok) {
    let data = null;
    try { data = await response.clone().json(); } catch (_) { data = null; }
    if (data && typeof data === 'object') throw new Error(generationResponseError(data));
  }
  const reply = await UiControls.readJsonResponse(response, '提交失败，请稍后重试');
  if (!reply || !reply.prompt_id) throw new Error('提交失败，请稍后重试');
  return reply;
}

/**
 * Polls an editing job every 1.5 s until it ends; answers the images of a success, or null
 * when it was cancelled (already reported).
 */
async function pollEditJob(modeId, jobId) {
  let unknown = 0;
  let known = false;
  for (let polls = 1; ; polls += 1) {
    await sleepMs(EDIT_POLL_MS);
    if (polls > EDIT_MAX_POLLS) {
      // A job still queued or running is kept as waiting, so a retry re-attaches to it.
      if (known) GenerationRecovery.stopWaiting(modeId);
      throw new Error('无法获取任务状态，请检查本地生图引擎');
    }
    const status = await GenerationRecovery.readStatus(jobId);
    if (status.status === 'cancelled') {
      setProgress('cancelled');
      setModeStatus(modeId, '已停止生成');
      showToast('已停止生成');
      return null;
    }
    if (status.status === 'error') throw new Error(status.error || '生成失败');
    if (status.status === 'success') {
      const images = Array.isArray(status.images) ? status.images : [];
      if (!images.length) throw new Error('任务完成，但没有返回图片');
      GenerationRecovery.soundSuccess(jobId);
      return images;
    }
    if (status.status === 'unknown') {
      unknown += 1;
      known = false;
      if (unknown > EDIT_MAX_UNKNOWN) throw new Error('无法获取任务状态，请检查本地生图引擎');
      continue;
    }
    unknown = 0;
    known = true;
    const queued = status.status === 'queued';
    setProgress(queued ? 'queued' : (status.stage || 'preparing'), status.value, status.maximum ?? status.max, status.connected !== false);
    setModeStatus(modeId, queued ? '等待本地生图引擎处理' : '任务进行中');
  }
}

function placeholderSelected(modeId) {
  try { return GenerationRecovery.isPendingSelected(modeId); } catch (_) { return true; }
}

function transitionPending() {
  return Boolean(mainTransition && mainTransition.pendingKey !== null && mainTransition.pendingKey !== undefined);
}

function tagImages(images, modeId, reply, extra = {}) {
  return stampCreated(images.map((image) => ({ ...image, kind: modeId, source_url: reply.source_url, ...extra })));
}

/** The expand branch of generate. */
async function generateExpansion() {
  if (running) return;
  if (!sourceFile) {
    showToast('请先选择图片');
    return;
  }
  if (!inputsValid(['expandTop', 'expandBottom', 'expandLeft', 'expandRight', 'expandStrength', 'expandFeather', 'brushSize', 'repaintFeather'])) return;
  const ranges = readExpansionRanges();
  if (!ranges.top && !ranges.bottom && !ranges.left && !ranges.right) {
    showToast('请至少设置一个扩展方向');
    return;
  }
  const size = guideSourceSize() || (() => {
    const p = $('preview');
    return p && p.naturalWidth && p.getAttribute('src') === url ? { width: p.naturalWidth, height: p.naturalHeight } : null;
  })();
  if (size && expandTotalSize(size.width, size.height, ranges).width * expandTotalSize(size.width, size.height, ranges).height > EXPAND_PIXEL_LIMIT) {
    showToast('扩图后总像素超过 4000 万，请缩小扩图范围或原图尺寸');
    return;
  }
  const source = sourceFile;
  running = true;
  generationMode = 'expand';
  try {
    startNonCreateJob(null, 'expand');
    setHidden('generationProgress', active.id !== 'expand');
    setProgress('submitting');
    setModeStatus('expand', '正在提交任务…');
    const image = await readImageData(source);
    const body = {
      top: ranges.top, bottom: ranges.bottom, left: ranges.left, right: ranges.right,
      prompt: (($('prompt') || {}).value || '').trim(),
      max_edge: Number(qualityValue('expandQuality') || 1536),
      strength: Number(($('expandStrength') || {}).value || 0.7),
      feather: Number(($('expandFeather') || {}).value || 6),
      image,
    };
    if (active.id !== 'expand') body.prompt = String(drafts.expand || '').trim();
    const reply = await submitEditJob('/api/expand', body);
    nonCreateJobSubmitted(String(reply.prompt_id), reply);
    const images = await pollEditJob('expand', String(reply.prompt_id));
    if (!images) return;
    const tagged = tagImages(images, 'expand', reply, { expansion: { ...ranges } });
    try { HistoryView.invalidate('expand'); } catch (_) { /* no cache */ }
    results = mergeResults(tagged, results);
    const first = tagged[0];
    const free = !transitionPending() && placeholderSelected('expand');
    if (active.id === 'expand' && free) {
      const same = sourceFile === source;
      expansionResult = first;
      showExpansionResult = same;
      expansionCanAdjust = same;
      expansionEditing = false;
      selectedResult = first.filename;
      if (same) showResult(results.indexOf(first), first);
      renderResults();
      if (!mainCanvasVisible()) pendingMainViewReset.add('expand');
    } else if (active.id !== 'expand' && editorSources.expand && free) {
      const snapshot = editorSources.expand;
      const same = snapshot.sourceFile === source;
      Object.assign(snapshot, { expansionResult: first, showExpansionResult: same, expansionCanAdjust: same, expansionEditing: false });
      selectedResult = first.filename;
    } else if (active.id === 'expand') {
      renderResults(true);
    }
    setProgress('success');
    setModeStatus('expand', '扩图完成');
    showToast('扩图完成');
  } catch (error) {
    reportRunFailure('expand', error, '扩图失败：');
  } finally {
    running = false;
    endNonCreateJob();
    syncMainGenerateControls();
  }
}

// ---------------------------------------------------------------- wiring

function bindExpansion() {
  const guide = $('expandGuide');
  if (!guide) return;
  guide.addEventListener('pointerdown', onGuidePointerDown);
  guide.addEventListener('pointermove', onGuidePointerMove);
  for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) guide.addEventListener(type, finishExpansionDrag);
  guide.addEventListener('keydown', onGuideKeyDown);
  guideImage()?.addEventListener('load', onGuideImageLoad);
  guideImage()?.setAttribute('draggable', 'false');
  for (const side of ['Top', 'Bottom', 'Left', 'Right']) $(`expand${side}`)?.addEventListener('input', expansionRangesChanged);
  $('adjustExpansion')?.addEventListener('click', () => {
    if (active.id === 'expand') startAdjustExpansion();
    else optionalCall('adjustMaskFromResult');
  });
  $('cancelExpansion')?.addEventListener('click', cancelExpansionEdit);
  $('continueExpansion')?.addEventListener('click', continueExpansion);
  document.addEventListener('quorvel:mode-change', () => finishExpansionDrag());
  const providers = Array.isArray(window.workspaceHistoryProviders) ? window.workspaceHistoryProviders : (window.workspaceHistoryProviders = []);
  providers.push(expansionUndoProvider());
}

bindExpansion();
