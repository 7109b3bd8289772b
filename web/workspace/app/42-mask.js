// The mask of remove and repaint: painting and erasing strokes in source pixels, the stroke
// history with undo, redo and clear, the brush and its cursor, the per-mode drafts kept for
// the same source, unsaved-work detection and the mask export.

function maskCanvas() {
  return $('maskOverlay');
}

function maskModeActive() {
  return active.id === 'remove' || active.id === 'repaint';
}

function maskEditingNow() {
  return maskModeActive() && removeEditing && Boolean(sourceFile);
}

function brushSizeValue() {
  const n = Number(($('brushSize') || {}).value);
  return Number.isFinite(n) && n > 0 ? n : 64;
}

function drawMaskStroke(context, stroke, from = 0) {
  const points = stroke.points || [];
  if (!points.length) return;
  context.save();
  context.globalCompositeOperation = stroke.mode === 'erase' ? 'destination-out' : 'source-over';
  context.strokeStyle = '#fff';
  context.fillStyle = '#fff';
  context.lineWidth = stroke.size;
  context.lineCap = 'round';
  context.lineJoin = 'round';
  if (points.length === 1) {
    context.beginPath();
    context.arc(points[0].x, points[0].y, stroke.size / 2, 0, Math.PI * 2);
    context.fill();
  } else {
    context.beginPath();
    const start = Math.max(0, from - 1);
    context.moveTo(points[start].x, points[start].y);
    for (let i = start + 1; i < points.length; i += 1) context.lineTo(points[i].x, points[i].y);
    context.stroke();
  }
  context.restore();
}

/** Clears the mask and draws the applied entries in order (a clear entry empties it). */
function redrawMask() {
  const canvas = maskCanvas();
  const context = canvas && canvas.getContext('2d');
  maskDirty = maskHistoryDirty(maskActions, maskIndex);
  if (context) {
    context.clearRect(0, 0, canvas.width, canvas.height);
    for (const stroke of maskVisibleStrokes(maskActions, maskIndex)) drawMaskStroke(context, stroke);
  }
  updateMaskHistoryButtons();
}

/** Sizes the mask canvas to the source when the source changed, then redraws it. */
function syncMaskCanvas(force = false) {
  const canvas = maskCanvas();
  const preview = $('preview');
  if (!canvas || !preview || !url) return;
  if (!force && maskSourceUrl === url) {
    updateRemoveUI();
    return;
  }
  const image = preview.getAttribute('src') === url && preview.naturalWidth ? preview : null;
  if (!image) return;
  maskSourceUrl = url;
  if (image.naturalWidth * image.naturalHeight > MASK_SOURCE_PIXEL_LIMIT) {
    canvas.width = 1;
    canvas.height = 1;
    showToast('图片不能超过 2000 万像素');
  } else {
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
  }
  redrawMask();
  updateRemoveUI();
}

function maskPoint(event) {
  const canvas = maskCanvas();
  const box = canvas.getBoundingClientRect();
  const x = ((event.clientX - box.left) / box.width) * canvas.width;
  const y = ((event.clientY - box.top) / box.height) * canvas.height;
  return clampMaskPoint(x, y, canvas.width, canvas.height);
}

function onMaskPointerDown(event) {
  if (event.button !== 0 || spaceHeld || running || !maskEditingNow()) return;
  const canvas = maskCanvas();
  if (!canvas || canvas.width < 2) return;
  event.preventDefault();
  event.stopPropagation();
  if (document.activeElement && document.activeElement !== document.body && typeof document.activeElement.blur === 'function') {
    document.activeElement.blur();
  }
  maskActions.length = maskIndex;
  currentStroke = { mode: brushMode, size: brushSizeValue(), points: [maskPoint(event)], pointerId: event.pointerId };
  const { pointerId, ...stroke } = currentStroke;
  maskActions.push(stroke);
  currentStroke.entry = stroke;
  maskIndex = maskActions.length;
  painting = true;
  try { canvas.setPointerCapture(pointerId); } catch (_) { /* a synthetic press */ }
  drawMaskStroke(canvas.getContext('2d'), stroke);
  maskDirty = maskHistoryDirty(maskActions, maskIndex);
  updateMaskHistoryButtons();
}

function onMaskPointerMove(event) {
  placeBrushCursor(event);
  if (!painting || !currentStroke || event.pointerId !== currentStroke.pointerId) return;
  const stroke = currentStroke.entry;
  const events = typeof event.getCoalescedEvents === 'function' ? event.getCoalescedEvents() : [];
  const from = stroke.points.length;
  for (const e of events.length ? events : [event]) stroke.points.push(maskPoint(e));
  const context = maskCanvas().getContext('2d');
  if (from === 1) {
    // The first move replaces the dot with a line from the press.
    redrawMask();
  } else {
    drawMaskStroke(context, stroke, from);
  }
}

/** Ends the stroke being painted (pointer up, lost capture, a mode switch). */
function stopMaskPainting() {
  if (!painting) return;
  painting = false;
  currentStroke = null;
  // The finished mask is the replay of its history, so undo and redo give the same pixels.
  redrawMask();
}

function maskUndo() {
  if (running || maskIndex <= 0) return;
  stopMaskPainting();
  maskIndex -= 1;
  redrawMask();
}

function maskRedo() {
  if (running || maskIndex >= maskActions.length) return;
  stopMaskPainting();
  maskIndex += 1;
  redrawMask();
}

function clearMask() {
  if (running || !maskDirty) return;
  maskActions.length = maskIndex;
  maskActions.push({ clear: true });
  maskIndex = maskActions.length;
  redrawMask();
}

/** The clear button follows the history. */
function updateMaskHistoryButtons() {
  const clear = $('clearMask');
  if (clear) clear.disabled = !maskDirty || running;
}

// ---------------------------------------------------------------- brush

// What shows the picture on the canvas; every other child of the canvas is a control, which
// lies above the mask and takes the pointer there, so no brush shows over it.
const CANVAS_PICTURE_LAYERS = '.preview, .reference-view, .compare-layer, .expand-guide, .mask-overlay, .brush-cursor';

function overCanvasControl(event) {
  const target = event.target && typeof event.target.closest === 'function' ? event.target.closest('#drop > *') : null;
  return Boolean(target) && !target.matches(CANVAS_PICTURE_LAYERS);
}

function placeBrushCursor(event) {
  const cursor = $('brushCursor');
  const canvas = maskCanvas();
  const drop = canvasDrop();
  if (!cursor || !canvas || !drop) return;
  if (!maskEditingNow() || spaceHeld || running || canvas.hidden || canvas.width < 2 || overCanvasControl(event)) {
    cursor.hidden = true;
    return;
  }
  const box = canvas.getBoundingClientRect();
  const inside = event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
  if (!inside) {
    cursor.hidden = true;
    return;
  }
  const diameter = brushSizeValue() * (box.width / canvas.width);
  const dropBox = drop.getBoundingClientRect();
  Object.assign(cursor.style, {
    width: `${diameter}px`,
    height: `${diameter}px`,
    left: `${event.clientX - dropBox.left - diameter / 2}px`,
    top: `${event.clientY - dropBox.top - diameter / 2}px`,
  });
  cursor.dataset.x = String(event.clientX);
  cursor.dataset.y = String(event.clientY);
  cursor.hidden = false;
}

/** Brush label, cursor size and visibility after the brush, view or state changed. */
function updateBrush() {
  const label = $('brushSizeValue');
  if (label) label.textContent = `${brushSizeValue()} px`;
  const cursor = $('brushCursor');
  if (!cursor) return;
  if (!maskEditingNow() || spaceHeld || running) {
    cursor.hidden = true;
    return;
  }
  if (!cursor.hidden && cursor.dataset.x) {
    placeBrushCursor({ clientX: Number(cursor.dataset.x), clientY: Number(cursor.dataset.y) });
  }
}

function setBrushMode(mode) {
  brushMode = mode === 'erase' ? 'erase' : 'paint';
  for (const [id, value] of [['maskPaint', 'paint'], ['maskErase', 'erase']]) {
    const button = $(id);
    if (!button) continue;
    button.classList.toggle('active', brushMode === value);
    button.setAttribute('aria-pressed', String(brushMode === value));
  }
}

function stepBrushSize(direction) {
  const input = $('brushSize');
  if (!input) return;
  input.value = String(brushSizeStep(brushSizeValue(), direction));
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.dispatchEvent(new Event('change', { bubbles: true }));
  updateBrush();
}

function onBrushKeys(event) {
  if ((event.key !== '[' && event.key !== ']') || event.ctrlKey || event.metaKey || event.altKey || event.shiftKey || event.isComposing) return;
  if (!mainCanvasVisible() || !maskModeActive()) return;
  const slider = event.target && event.target.id === 'brushSize';
  if (!slider && editableTarget(event.target)) return;
  event.preventDefault();
  stepBrushSize(event.key === ']' ? 1 : -1);
}

// ---------------------------------------------------------------- drafts and unsaved work

/** Keeps the strokes of remove or repaint for its source while another mode is shown. */
function storeMaskDraft(modeId) {
  if (modeId !== 'remove' && modeId !== 'repaint') return;
  stopMaskPainting();
  if (!sourceFile) return;
  maskDrafts[modeId] = { source: sourceFile, actions: maskActions.slice(), index: maskIndex };
  if (editorSources[modeId]) editorSources[modeId].maskDrafts = { ...maskDrafts };
}

/** Puts a mode's strokes back when they belong to the same source; else an empty history. */
function restoreMaskDraft(modeId) {
  if (modeId !== 'remove' && modeId !== 'repaint') return;
  const draft = maskDrafts[modeId];
  if (draft && draft.source === sourceFile && sourceFile) {
    maskActions = draft.actions.slice();
    maskIndex = Math.min(draft.index, maskActions.length);
  } else {
    maskActions = [];
    maskIndex = 0;
  }
  maskDirty = maskHistoryDirty(maskActions, maskIndex);
  nextFrame(() => {
    if (active.id === modeId) {
      if (maskSourceUrl === url) redrawMask();
      else syncMaskCanvas();
    }
  });
}

function draftHasStroke(draft) {
  return Boolean(draft) && maskHistoryDirty(draft.actions || [], draft.index || 0);
}

function expandRangesDiffer(snapshot, ranges) {
  const before = rangesFromSnapshot(snapshot);
  return Boolean(before) && !sameExpandRanges(before, ranges);
}

/** Strokes or expand ranges that a new image would throw away. */
function hasUnsavedWork() {
  if (maskModeActive() && maskDirty && sourceFile) return true;
  if (sourceFile) {
    for (const [modeId, draft] of Object.entries(maskDrafts)) {
      if (modeId !== active.id && draft && draft.source === sourceFile && draftHasStroke(draft)) return true;
    }
  }
  if (active.id === 'expand' && expansionEditingNow() && expandRangesDiffer(expansionSnapshot, readExpansionRanges())) return true;
  return false;
}

/** The same question for a mode that is not shown, from its snapshot. */
function modeHasUnsavedWork(modeId) {
  if (modeId === active.id) return hasUnsavedWork();
  const snapshot = editorSources[modeId];
  if (!snapshot || !snapshot.sourceFile) return false;
  if ((modeId === 'remove' || modeId === 'repaint') && snapshot.removeEditing !== false) {
    const draft = (snapshot.maskDrafts || {})[modeId];
    if (snapshot.maskDirty || (draft && draft.source === snapshot.sourceFile && draftHasStroke(draft))) return true;
  }
  if (modeId === 'expand' && snapshot.expansionEditing !== false && !snapshot.showExpansionResult && snapshot.expansionRanges) {
    return expandRangesDiffer(snapshot.expansionSnapshot, rangesFromSnapshot(snapshot.expansionRanges));
  }
  return false;
}

// ---------------------------------------------------------------- export

// True when some pixel of the canvas has a non-zero alpha (read in bands to keep memory low).
function maskHasPaint(canvas) {
  const context = canvas.getContext('2d');
  if (!context) return false;
  const band = Math.max(1, Math.floor(4000000 / Math.max(1, canvas.width)));
  for (let y = 0; y < canvas.height; y += band) {
    const rows = context.getImageData(0, y, canvas.width, Math.min(band, canvas.height - y)).data;
    for (let i = 3; i < rows.length; i += 4) if (rows[i] !== 0) return true;
  }
  return false;
}

/** The mask to send: the painted overlay on opaque black, as a PNG data URL. */
function exportMask(modeId = active.id) {
  if (!sourceFile) throw new Error('请先选择有效图片');
  if (!removeEditing) {
    const run = lastRuns.get(modeId);
    if (run && run.mask) return run.mask;
    throw new Error('请先在原图上涂抹区域');
  }
  const overlay = maskCanvas();
  const empty = modeId === 'repaint' ? '请先涂抹要重绘的区域' : '请先涂抹要移除的区域';
  if (!overlay || maskSourceUrl !== url || overlay.width < 2) throw new Error(overlay && overlay.width < 2 && maskSourceUrl === url ? '请先选择有效图片' : empty);
  if (!maskHistoryDirty(maskActions, maskIndex) || !maskHasPaint(overlay)) throw new Error(empty);
  const out = document.createElement('canvas');
  out.width = overlay.width;
  out.height = overlay.height;
  const context = out.getContext('2d');
  context.fillStyle = '#000';
  context.fillRect(0, 0, out.width, out.height);
  context.drawImage(overlay, 0, 0);
  return out.toDataURL('image/png');
}

// ---------------------------------------------------------------- wiring

function bindMask() {
  const canvas = maskCanvas();
  if (!canvas) return;
  canvas.addEventListener('pointerdown', onMaskPointerDown);
  canvas.addEventListener('pointermove', onMaskPointerMove);
  for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) canvas.addEventListener(type, stopMaskPainting);
  canvas.addEventListener('pointerleave', () => { const c = $('brushCursor'); if (c) c.hidden = true; });
  $('drop')?.addEventListener('pointermove', (event) => { if (event.target !== canvas) placeBrushCursor(event); });
  $('clearMask')?.addEventListener('click', clearMask);
  $('maskPaint')?.addEventListener('click', () => setBrushMode('paint'));
  $('maskErase')?.addEventListener('click', () => setBrushMode('erase'));
  $('brushSize')?.addEventListener('input', updateBrush);
  document.addEventListener('keydown', onBrushKeys);
  document.addEventListener('quorvel:mode-change', () => stopMaskPainting());
  updateBrush();
  updateMaskHistoryButtons();
}

bindMask();
