// Before and after: the split view with its handle, side by side, and holding the original,
// for edit, remove, repaint and expand results that know their source.

function comparisonControls() {
  return $('compareMode');
}

function compareBeforeImages() {
  return [$('compareBefore'), $('referenceBefore')].filter(Boolean);
}

function comparable(item) {
  if (!item || !item.source_url) return false;
  return resultKind(item) !== 'expand' || Boolean(item.expansion);
}

// Where the before image sits in the after frame (expand: inside the larger result).
function placeBeforeImage(image, item) {
  if (resultKind(item) === 'expand' && item.expansion) {
    const place = expandBeforePlacement(item.expansion);
    Object.assign(image.style, { position: 'absolute', left: `${place.left}%`, top: `${place.top}%`, width: `${place.width}%`, height: `${place.height}%` });
  } else {
    Object.assign(image.style, { position: 'absolute', left: '0', top: '0', width: '100%', height: '100%' });
  }
}

/** Points the comparison at a result (kept when it is the same result as before). */
function setupComparison(item) {
  if (!comparable(item) || !isEditingMode(active.id)) {
    hideComparison();
    return;
  }
  if (compareFilename !== item.filename) {
    compareFilename = item.filename;
    compareSplit = 0.5;
    originalHeld = false;
    mainQuickCompare?.reset(true);
    for (const image of compareBeforeImages()) {
      if (image.getAttribute('src') !== item.source_url) image.src = item.source_url;
    }
    const after = $('referenceAfter');
    if (after && after.getAttribute('src') !== item.url) after.src = item.url;
    placeBeforeImage($('compareBefore'), item);
  }
  compareEnabled = true;
  const controls = comparisonControls();
  if (controls) controls.hidden = false;
  applyComparisonView();
}

/** Hides every comparison layer and forgets the compared result. */
function hideComparison() {
  const wasHeld = originalHeld;
  compareEnabled = false;
  compareFilename = null;
  originalHeld = false;
  if (wasHeld) mainQuickCompare?.reset(true);
  const controls = comparisonControls();
  if (controls) controls.hidden = true;
  if (compareView !== 'single') {
    compareView = 'single';
  }
  applyComparisonView();
}

function setCompareSplit(value) {
  compareSplit = clampNumber(value, 0, 1);
  applyComparisonView();
}

/** Shows the layers of the current view (single, split, side by side, or held original). */
function applyComparisonView() {
  const layer = $('compareLayer');
  const reference = $('referenceView');
  const preview = $('preview');
  const handle = $('compareHandle');
  const viewport = $('compareBeforeViewport');
  const on = compareEnabled && isEditingMode(active.id) && previewVisible();
  const view = on ? compareView : 'single';
  const held = on && originalHeld;
  const split = held ? 1 : compareSplit;
  if (typeof updateMainSizeBadge === 'function') nextFrame(() => updateMainSizeBadge());
  if (layer) layer.hidden = !(on && (view === 'compare' || held));
  if (reference) reference.hidden = !(on && view === 'reference' && !held);
  if (preview) {
    preview.classList.toggle('compare-reference-hidden', on && view === 'reference' && !held);
    preview.style.clipPath = on && (view === 'compare' || held) ? `inset(0 0 0 ${split * 100}%)` : '';
  }
  if (viewport) viewport.style.clipPath = `inset(0 ${(1 - split) * 100}% 0 0)`;
  if (handle) {
    handle.hidden = held;
    handle.style.left = `${split * 100}%`;
    handle.setAttribute('aria-valuenow', String(Math.round(split * 100)));
  }
  const beforeLabel = $('compareBeforeLabel');
  const afterLabel = $('compareAfterLabel');
  if (beforeLabel) beforeLabel.hidden = held || split < 0.15;
  if (afterLabel) afterLabel.hidden = held || split > 0.85;
  UiControls.updateComparison(comparisonControls(), compareView, held);
  fitImage();
}

function chooseComparisonView(view) {
  if (!compareEnabled || !['single', 'compare', 'reference'].includes(view)) return;
  compareView = view;
  originalHeld = false;
  mainQuickCompare?.reset(true);
  const menu = document.querySelector('#compareMode .view-mode-menu');
  if (menu) menu.open = false;
  canvasZoom = 1;
  panX = 0;
  panY = 0;
  applyComparisonView();
}

function beforeDecoded() {
  const image = $('compareBefore');
  return Boolean(image && image.getAttribute('src') && image.complete && image.naturalWidth > 0);
}

function onHoldChange(held, info) {
  originalHeld = held;
  if (held && info && info.latched && compareView !== 'single') {
    if (compareView === 'reference') {
      canvasZoom = 1;
      panX = 0;
      panY = 0;
    }
    compareView = 'single';
  }
  applyComparisonView();
}

function onBeforeImageError() {
  if (!compareEnabled || compareView === 'single' && !originalHeld) return;
  originalHeld = false;
  mainQuickCompare?.reset(true);
  compareView = 'single';
  applyComparisonView();
  showToast('原图不可用，无法对比');
}

function bindComparison() {
  const controls = comparisonControls();
  if (controls) controls.hidden = true;
  controls?.addEventListener('click', (event) => {
    const option = event.target.closest('[data-view]');
    if (option) chooseComparisonView(option.dataset.view);
  });
  const hold = $('holdOriginal');
  if (hold) {
    mainQuickCompare = UiControls.bindQuickCompare(hold, {
      canActivate: () => {
        if (!compareEnabled) return false;
        if (!beforeDecoded()) {
          showToast('原图正在加载或不可用');
          return false;
        }
        return true;
      },
      onChange: onHoldChange,
    });
  }
  const handle = $('compareHandle');
  let dragId = null;
  const layerPoint = (event) => {
    const box = $('compareLayer').getBoundingClientRect();
    return box.width > 0 ? (event.clientX - box.left) / box.width : compareSplit;
  };
  handle?.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    event.stopPropagation();
    dragId = event.pointerId;
    try { handle.setPointerCapture(event.pointerId); } catch (_) { /* synthetic */ }
  });
  handle?.addEventListener('pointermove', (event) => {
    if (dragId === event.pointerId) setCompareSplit(layerPoint(event));
  });
  for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) handle?.addEventListener(type, () => { dragId = null; });
  handle?.addEventListener('keydown', (event) => {
    const step = event.shiftKey ? 0.1 : 0.01;
    let next = null;
    if (event.key === 'ArrowLeft') next = compareSplit - step;
    else if (event.key === 'ArrowRight') next = compareSplit + step;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = 1;
    if (next === null) return;
    event.preventDefault();
    setCompareSplit(Math.round(next * 100) / 100);
  });
  for (const image of compareBeforeImages()) image.addEventListener('error', onBeforeImageError);
  for (const image of [$('compareBefore'), $('referenceBefore'), $('referenceAfter')]) image?.addEventListener('load', () => fitImage());
  document.addEventListener('quorvel:mode-change', () => {
    if (originalHeld) {
      originalHeld = false;
      mainQuickCompare?.reset(true);
    }
  });
}

bindComparison();
