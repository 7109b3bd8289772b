// The viewer (person image or a result, compare views, zoom and pan) and the history strip.

function otFrameImage(t) { return t.el('outfitResult'); }

// What floats over the viewer; the picture is laid out in the room these leave.
const OT_VIEWER_CONTROLS = '.canvas-actions, .outfit-size-badge, .outfit-zoom, .outfit-view-tools';
// Of those, what moves clear of the others it would meet in a narrow viewer.
const OT_MOVING_CONTROLS = '.outfit-size-badge, .outfit-zoom';
const OT_PICTURE_MARGIN = 40; // the canvas's margin around a fitted picture
const OT_CONTROL_GAP = 12;

/**
 * Moves the stage's top and bottom past the controls (the picture keeps its margin from the
 * viewer's edges and a gap from the controls) and answers the stage, whose box the picture fits.
 */
function otPlaceStage(t) {
  const stage = t.el('outfitStage');
  const room = t.measureRoom ? t.measureRoom() : { top: 0, bottom: 0 };
  const { top, bottom } = otUi().roomInsets(room, OT_CONTROL_GAP, OT_PICTURE_MARGIN);
  if (stage.style.top !== `${top}px`) stage.style.top = `${top}px`;
  if (stage.style.bottom !== `${bottom}px`) stage.style.bottom = `${bottom}px`;
  return stage;
}

/** Sizes the result frame to the shown image fitted into the room the controls leave, times the zoom. */
function otLayout(t) {
  const viewer = t.el('outfitViewer');
  const img = otFrameImage(t);
  const frame = t.el('outfitResultFrame');
  if (!viewer || !img) return;
  const stage = otPlaceStage(t);
  if (frame.hidden || !img.naturalWidth) return;
  const box = stage.getBoundingClientRect();
  const fit = typeof canvasFitScale === 'function'
    ? otShared(() => canvasFitScale(box, img.naturalWidth, img.naturalHeight))
    : Math.min((box.width - 48) / img.naturalWidth, (box.height - 48) / img.naturalHeight, 1);
  const scale = (Number.isFinite(fit) && fit > 0 ? fit : 1) * (t.actual ? 1 / (fit || 1) : 1) * t.zoom;
  frame.style.width = `${Math.round(img.naturalWidth * scale)}px`;
  frame.style.height = `${Math.round(img.naturalHeight * scale)}px`;
  frame.style.transform = `translate(${t.panX}px, ${t.panY}px)`;
  const label = t.q('.zoom-menu > summary');
  if (label) label.textContent = t.actual && t.zoom === 1 ? '100%' : OT.zoomLabel(t.zoom);
  t.section.dataset.zoom = String(t.zoom);
}

function otResetView(t) {
  t.zoom = 1;
  t.actual = false;
  t.panX = 0;
  t.panY = 0;
  otLayout(t);
}

function otSizeBadge(t, label) {
  const badge = t.el('outfitSizeBadge');
  const img = otFrameImage(t);
  if (!badge || !img.naturalWidth) { if (badge) badge.hidden = true; return; }
  badge.textContent = `${label} ${img.naturalWidth} × ${img.naturalHeight}`;
  badge.hidden = false;
}

function otShowEmpty(t) {
  t.selected = null;
  t.resultSource = null;
  t.el('outfitEmpty').hidden = false;
  t.el('outfitResultFrame').hidden = true;
  t.el('outfitReference').hidden = true;
  t.el('outfitCompareMode').hidden = true;
  t.el('outfitDownload').hidden = true;
  t.el('outfitReplace').hidden = true;
  t.el('outfitSizeBadge').hidden = true;
  otMarkStrip(t);
}

async function otSetImage(t, url) {
  const img = otFrameImage(t);
  img.src = url;
  try { await img.decode(); } catch (_) { throw new Error('decode'); }
}

/** The person slot's image, fitted, single view, no download link. */
async function showOutfitPerson(t) {
  const url = t.urls.outfitPerson;
  if (!url) { if (!t.selected) otShowEmpty(t); return; }
  t.selected = null;
  t.resultSource = null;
  otSetView(t, 'single');
  t.el('outfitEmpty').hidden = true;
  t.el('outfitResultFrame').hidden = false;
  t.el('outfitDownload').hidden = true;
  t.el('outfitCompareMode').hidden = true;
  t.el('outfitReplace').hidden = !t.config.single;
  try { await otSetImage(t, url); } catch (_) { return; }
  otResetView(t);
  otSizeBadge(t, '原图');
  otMarkStrip(t);
}

/** The viewer's history transition (decode first, swap under a fading snapshot), when there is one. */
function otTransition(t) {
  if (!t.transition && window.HistoryView && typeof HistoryView.createTransition === 'function') {
    t.transition = otShared(() => HistoryView.createTransition(t.el('outfitViewer'))) || null;
  }
  return t.transition;
}

/** Puts a decoded result on the viewer: selection, memory, download link and compare views. */
function otCommitResult(t, record) {
  const key = record.filename;
  try { otRecovery()?.selectHistory?.(t.kind); } catch (_) { /* optional */ }
  t.selected = key;
  t.resultSource = record.source_url || null;
  if (typeof rememberSessionViewed === 'function') rememberSessionViewed(t.kind, key);
  const download = t.el('outfitDownload');
  download.href = record.url;
  download.setAttribute('download', otUi().downloadName(record.url));
  download.hidden = false;
  t.el('outfitEmpty').hidden = true;
  t.el('outfitResultFrame').hidden = false;
  t.el('outfitReplace').hidden = !t.config.single;
  t.el('outfitCompareMode').hidden = !t.resultSource;
  t.split = 0.5;
  if (t.held) otSetHeld(t, false);
  if (t.resultSource) {
    t.el('outfitBefore').src = t.resultSource;
    t.el('outfitReferenceBefore').src = t.resultSource;
    t.el('outfitReferenceAfter').src = record.url;
  }
  otSetView(t, t.resultSource ? t.view : 'single');
  otResetView(t);
  const seconds = Number(record.duration_seconds);
  otSizeBadge(t, Number.isFinite(seconds) && seconds > 0 ? `生成结果 · ${Math.round(seconds)} 秒` : '生成结果');
  otMarkStrip(t);
}

/** Shows a result record through the history transition keyed by its file name. */
async function showOutfitResult(t, record) {
  if (!record) return;
  const key = record.filename;
  t.transitionKey = key;
  const transition = otTransition(t);
  if (transition) {
    await transition.run({
      key,
      url: record.url,
      strip: t.el('outfitHistory'),
      transition: t.shown,
      async commit() {
        const img = otFrameImage(t);
        img.src = record.url;
        try { await img.decode(); } catch (_) { /* decoded by the transition already */ }
        otCommitResult(t, record);
      },
      onError: () => otToast('图片加载失败，请重试'),
    });
    return;
  }
  try {
    await otSetImage(t, record.url);
  } catch (_) {
    if (t.transitionKey === key) otToast('图片加载失败，请重试');
    return;
  }
  if (t.transitionKey !== key) return;
  otCommitResult(t, record);
}

function otSetView(t, view) {
  t.view = t.resultSource ? view : 'single';
  const compare = t.el('outfitCompare');
  const reference = t.el('outfitReference');
  compare.hidden = t.view !== 'compare' || t.held;
  reference.hidden = t.view !== 'reference' || t.held;
  t.el('outfitResultFrame').classList.toggle('is-under-reference', !reference.hidden);
  otApplySplit(t);
  try { otUi().updateComparison(t.el('outfitCompareMode'), t.view, t.held); } catch (_) { /* optional */ }
}

function otApplySplit(t) {
  const compare = t.el('outfitCompare');
  const pct = `${(t.split * 100).toFixed(2)}%`;
  compare.style.setProperty('--split', pct);
  t.el('outfitCompareHandle').setAttribute('aria-valuenow', String(Math.round(t.split * 100)));
  for (const label of compare.querySelectorAll('.outfit-compare-label')) label.hidden = t.split < 0.15 || t.split > 0.85;
}

function otSetHeld(t, held) {
  t.held = held;
  const before = t.el('outfitBefore');
  const img = otFrameImage(t);
  if (held) {
    t.heldAfter = img.src;
    img.src = before.src;
  } else if (t.heldAfter) {
    img.src = t.heldAfter;
    t.heldAfter = null;
  }
  otSetView(t, t.view === 'single' ? 'single' : held ? 'single' : t.view);
}

function otBindViewer(t) {
  const viewer = t.el('outfitViewer');
  t.measureRoom = otUi()?.watchViewerRoom?.(viewer, OT_VIEWER_CONTROLS, () => { if (t.shown) otLayout(t); }, OT_CONTROL_GAP, OT_MOVING_CONTROLS);
  const modes = t.el('outfitCompareMode');
  modes.addEventListener('click', (event) => {
    const option = event.target.closest('[data-view]');
    if (!option) return;
    if (t.held) t.holdControl?.reset();
    otSetView(t, option.dataset.view);
    option.closest('details')?.removeAttribute('open');
  });
  const hold = t.el('outfitHoldOriginal');
  t.holdControl = otUi().bindQuickCompare(hold, {
    canActivate: () => {
      const before = t.el('outfitBefore');
      if (!t.resultSource || !before.complete || !before.naturalWidth) { otToast('原图正在加载或不可用'); return false; }
      return true;
    },
    onChange: (held) => otSetHeld(t, held),
  });
  t.el('outfitBefore').addEventListener('error', () => {
    if (!t.resultSource) return;
    t.resultSource = null;
    t.el('outfitCompareMode').hidden = true;
    otSetView(t, 'single');
    otToast('原图不可用，无法对比');
  });
  // The split handle.
  const handle = t.el('outfitCompareHandle');
  const compare = t.el('outfitCompare');
  const follow = (event) => {
    const r = compare.getBoundingClientRect();
    t.split = Math.min(1, Math.max(0, (event.clientX - r.left) / r.width));
    otApplySplit(t);
  };
  compare.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    event.stopPropagation();
    compare.setPointerCapture?.(event.pointerId);
    follow(event);
    const move = (e) => follow(e);
    const up = () => { compare.removeEventListener('pointermove', move); compare.removeEventListener('pointerup', up); };
    compare.addEventListener('pointermove', move);
    compare.addEventListener('pointerup', up);
  });
  handle.addEventListener('keydown', (event) => {
    const next = OT.splitKey(t.split, event.key, event.shiftKey);
    if (next === null) return;
    event.preventDefault();
    t.split = next;
    otApplySplit(t);
  });
  // Zoom.
  const zoomBy = (direction) => { t.actual = false; t.zoom = OT.zoomStep(t.zoom, direction); otLayout(t); };
  t.el('outfitZoomIn')?.addEventListener('click', () => zoomBy(1));
  t.el('outfitZoomOut')?.addEventListener('click', () => zoomBy(-1));
  t.el('outfitZoomMenu')?.addEventListener('click', (event) => {
    const option = event.target.closest('[data-zoom]');
    if (!option) return;
    if (option.dataset.zoom === 'fit') otResetView(t);
    else { t.zoom = Number(option.dataset.zoom); t.actual = false; otLayout(t); }
    option.closest('details')?.removeAttribute('open');
  });
  document.addEventListener('keydown', (event) => {
    if (!t.shown || !(event.ctrlKey || event.metaKey) || event.altKey || document.querySelector('dialog[open]')) return;
    if (typeof editableTarget === 'function' && editableTarget(event.target)) return;
    const k = event.key;
    if (k === '+' || k === '=' || event.code === 'NumpadAdd') zoomBy(1);
    else if (k === '-' || k === '_' || event.code === 'NumpadSubtract') zoomBy(-1);
    else if (k === '0') otResetView(t);
    else if (k === '1') { t.actual = true; t.zoom = 1; t.panX = 0; t.panY = 0; otLayout(t); }
    else return;
    event.preventDefault();
  });
  viewer.addEventListener('wheel', (event) => {
    if (t.el('outfitResultFrame').hidden) return;
    event.preventDefault();
    t.actual = false;
    const before = t.zoom;
    t.zoom = Math.min(8, Math.max(0.1, Math.round(t.zoom * Math.exp(-event.deltaY * 0.0015) * 100) / 100));
    // About the pointer: the point under it stays put (the picture is centred on the stage).
    const r = t.el('outfitStage').getBoundingClientRect();
    const cx = event.clientX - (r.left + r.width / 2);
    const cy = event.clientY - (r.top + r.height / 2);
    const f = t.zoom / before;
    t.panX = cx - (cx - t.panX) * f;
    t.panY = cy - (cy - t.panY) * f;
    otLayout(t);
  }, { passive: false });
  viewer.addEventListener('dblclick', () => otResetView(t));
  const startPan = (event) => {
    t.panning = { x: event.clientX - t.panX, y: event.clientY - t.panY };
    viewer.classList.add('hand-dragging');
    const move = (e) => { if (!t.panning) return; t.panX = e.clientX - t.panning.x; t.panY = e.clientY - t.panning.y; otLayout(t); };
    const up = () => {
      t.panning = null;
      viewer.classList.remove('hand-dragging');
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  // With Space held the whole image pans, the compare layer and its handle included; the
  // view's own controls keep their clicks.
  viewer.addEventListener('pointerdown', (event) => {
    if (!t.spaceHeld || event.button !== 0 || event.target.closest('.zoom-controls, .canvas-comparison, .canvas-actions, button, a, summary, details')) return;
    event.preventDefault();
    event.stopPropagation();
    startPan(event);
  }, true);
  viewer.addEventListener('pointerdown', (event) => {
    if (event.button !== 0 || event.target.closest('button, a, summary, details, .outfit-compare')) return;
    startPan(event);
  });
  document.addEventListener('keydown', (event) => {
    if (event.key !== ' ' && event.code !== 'Space') return;
    if (!t.shown || event.ctrlKey || event.metaKey || event.altKey || event.isComposing) return;
    if (t.el('outfitResultFrame').hidden || document.querySelector('dialog[open]')) return;
    if (typeof editableTarget === 'function' && editableTarget(event.target)) return;
    if (window.UiControls && typeof UiControls.canvasSpaceShortcut === 'function' && !UiControls.canvasSpaceShortcut(event, viewer)) return;
    event.preventDefault();
    if (t.spaceHeld) return;
    t.spaceHeld = true;
    viewer.classList.add('hand-ready');
  });
  document.addEventListener('keyup', (event) => {
    if ((event.key === ' ' || event.code === 'Space') && t.spaceHeld) otReleaseHand(t);
  });
  window.addEventListener('blur', () => { if (t.spaceHeld || t.panning) otReleaseHand(t); });
  viewer.addEventListener('contextmenu', (event) => {
    if (typeof openImageContextMenu !== 'function') return;
    const image = otContextImage(t, event);
    if (image) otShared(() => openImageContextMenu(event, image));
  });
  if (typeof ResizeObserver === 'function') new ResizeObserver(() => { if (t.shown) otLayout(t); }).observe(viewer);
  document.addEventListener('quorvel:reset-canvas-view', (event) => {
    if (!event.detail || event.detail.viewer === viewer || event.detail.kind === t.kind) otResetView(t);
  });
  otBindStrip(t);
}

/** Disarms the Space hand and ends a pan drag. */
function otReleaseHand(t) {
  t.spaceHeld = false;
  t.panning = null;
  t.el('outfitViewer')?.classList.remove('hand-ready', 'hand-dragging');
}

function otContextImage(t, event) {
  const reference = t.el('outfitReference');
  const compare = t.el('outfitCompare');
  let before = t.held;
  if (!reference.hidden) before = event.target.closest('figure') === reference.querySelector('figure');
  else if (!compare.hidden) {
    const r = compare.getBoundingClientRect();
    before = (event.clientX - r.left) / r.width < t.split;
  }
  if (before && t.resultSource) {
    const record = t.items.find((i) => i.url === t.resultSource);
    let name = record ? record.filename : '';
    if (!name) { try { name = new URL(t.resultSource, location.href).searchParams.get('filename') || ''; } catch (_) { name = ''; } }
    return { url: t.resultSource, filename: name || (t.files.outfitPerson && t.files.outfitPerson.name) || '原图.png', record: record || null };
  }
  const selected = t.items.find((i) => i.filename === t.selected);
  if (selected) return { url: selected.url, filename: selected.filename, record: selected };
  if (t.urls.outfitPerson) return { url: t.urls.outfitPerson, filename: t.files.outfitPerson.name || '原图.png' };
  return null;
}

// ---------------------------------------------------------------- the strip

function otThumbUrl(item) {
  if (typeof thumbnailUrl === 'function') return otShared(() => thumbnailUrl(item)) || item.url;
  return item.url;
}

function otRenderStrip(t) {
  const strip = t.el('outfitHistory');
  const thumbs = t.items.map((item) => {
    const button = otEl('button', { type: 'button', class: 'result-thumb outfit-thumb', 'data-filename': item.filename, draggable: 'true', 'aria-label': item.filename });
    button.append(otEl('img', { src: otThumbUrl(item), alt: '', loading: 'lazy', draggable: 'false' }));
    button.addEventListener('click', () => showOutfitResult(t, item));
    button.addEventListener('dragstart', (event) => {
      event.dataTransfer.setData('application/x-zentiro-image', item.filename);
      event.dataTransfer.effectAllowed = 'copy';
    });
    button.addEventListener('contextmenu', (event) => {
      if (typeof openImageContextMenu !== 'function') return;
      otShared(() => openImageContextMenu(event, { url: item.url, filename: item.filename, record: item }));
    });
    return button;
  });
  strip.replaceChildren(...thumbs);
  try { otRecovery()?.render?.(t.kind); } catch (_) { /* optional */ }
  otMarkStrip(t);
}

function otMarkStrip(t) {
  const pending = (() => { try { return Boolean(otRecovery()?.isPendingSelected?.(t.kind)); } catch (_) { return false; } })();
  for (const thumb of t.el('outfitHistory').querySelectorAll('.result-thumb')) {
    const on = thumb.dataset.filename === t.selected;
    thumb.classList.toggle('active', on);
    thumb.setAttribute('aria-pressed', String(on && !pending));
  }
}

/** Finished results go first (unique by name); the first is previewed when allowed. */
function receiveToolResults(t, records, canPreview) {
  try { window.HistoryView?.invalidate?.(t.kind); } catch (_) { /* optional */ }
  const names = new Set(records.map((r) => r.filename));
  t.items = [...records, ...t.items.filter((i) => !names.has(i.filename))];
  t.addedSinceLoad = [...records, ...(t.addedSinceLoad || [])];
  otRenderStrip(t);
  if (!records.length || !canPreview) return;
  // A thumbnail the user picked meanwhile (a transition under way, or the job's placeholder
  // no longer selected) keeps the viewer.
  if (t.transition && t.transition.pendingKey !== null && t.transition.pendingKey !== undefined) return;
  let placeholder = true;
  try { placeholder = otRecovery()?.isPendingSelected ? Boolean(otRecovery().isPendingSelected(t.kind)) : true; } catch (_) { placeholder = true; }
  if (!placeholder) return;
  if (!t.shown) { t.pendingViewReset = true; }
  showOutfitResult(t, records[0]);
}

async function loadOutfitHistory(t) {
  const request = (t.historyRequest += 1);
  t.deletedDuringLoad = new Set();
  t.addedSinceLoad = [];
  const memory = !t.selected && !t.urls.outfitPerson && !t.busy && typeof readSessionViewed === 'function' ? readSessionViewed(t.kind) : '';
  if (memory) t.el('outfitEmpty').classList.add('is-loading');
  let list;
  try {
    list = await window.HistoryView.list(t.kind);
  } catch (error) {
    console.warn('无法读取换装历史', error);
    t.el('outfitEmpty').classList.remove('is-loading');
    return;
  }
  if (request !== t.historyRequest) return;
  const kindOf = (item) => (typeof resultKind === 'function' ? otShared(() => resultKind(item)) : item.kind);
  const deleted = t.deletedDuringLoad;
  t.deletedDuringLoad = null;
  const loaded = list.filter((item) => kindOf(item) === t.kind && !deleted.has(item.filename));
  const added = (t.addedSinceLoad || []).filter((r) => !deleted.has(r.filename));
  const names = new Set(added.map((r) => r.filename));
  t.items = [...added, ...loaded.filter((i) => !names.has(i.filename))];
  otRenderStrip(t);
  t.el('outfitEmpty').classList.remove('is-loading');
  if (memory && !t.selected && !t.urls.outfitPerson) {
    const record = t.items.find((i) => i.filename === memory);
    if (record) showOutfitResult(t, record);
    else if (typeof rememberSessionViewed === 'function') rememberSessionViewed(t.kind, '');
  }
}

function otBindStrip(t) {
  const strip = t.el('outfitHistory');
  if (typeof bindThumbnailPreview === 'function') otShared(() => bindThumbnailPreview(strip));
  strip.addEventListener('wheel', (event) => {
    if (event.ctrlKey || event.metaKey || !event.deltaY) return;
    strip.scrollLeft += event.deltaY;
    event.preventDefault();
  }, { passive: false });
  document.addEventListener('quorvel:image-deleted', (event) => {
    const detail = event.detail || {};
    const names = new Set([].concat(detail.filenames || detail.filename || []).map(String));
    if (!names.size) return;
    if (t.deletedDuringLoad) for (const n of names) t.deletedDuringLoad.add(n);
    const index = t.items.findIndex((i) => i.filename === t.selected);
    const hadSelected = t.selected && names.has(t.selected);
    t.items = t.items.filter((i) => !names.has(i.filename));
    otRenderStrip(t);
    if (!hadSelected) return;
    t.selected = null;
    if (typeof rememberSessionViewed === 'function') rememberSessionViewed(t.kind, '');
    const next = t.items[Math.min(index, t.items.length - 1)];
    if (next) showOutfitResult(t, next);
    else if (t.urls.outfitPerson) showOutfitPerson(t);
    else otShowEmpty(t);
  });
  try {
    window.HistoryView?.bindKeyboard?.({
      strip, root: t.section, getItems: () => (t.shown ? t.items : []), getSelected: () => t.selected,
      keyOf: (item) => item.filename, select: (item) => showOutfitResult(t, item),
    });
  } catch (_) { /* optional */ }
  document.addEventListener('quorvel:image-restored', () => { if (t.shown) loadOutfitHistory(t); });
  document.addEventListener('quorvel:settings-saved', () => {
    t.items = [];
    if (typeof rememberSessionViewed === 'function') rememberSessionViewed(t.kind, '');
    if (t.shown) loadOutfitHistory(t);
    else otRenderStrip(t);
  });
  document.addEventListener('quorvel:before-pending-select', (event) => {
    if (!event.detail || event.detail.kind !== t.kind) return;
    t.transitionKey = null;
    t.transition?.returnToPending?.();
  });
}
