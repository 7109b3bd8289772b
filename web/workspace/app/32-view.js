// Main canvas view: fitting and revealing the shown image without a flash of the old one,
// zoom (buttons, menu, keys, wheel), the space-bar hand tool and panning, double-click reset,
// and the size badge. The mask overlay, the comparison layer and the side-by-side frames
// follow the preview's size and transform.

// The expansion preview's own zoom and pan (the guide, not the preview, shows while ranges
// are edited).
let expandPreviewZoom = 1;
let expandPreviewX = 0;
let expandPreviewY = 0;

// One-shot flags for the next reveal: keep the view, or swap without hiding when decoded.
let keepViewOnNextReveal = false;
let seamlessSwapNext = false;
let revealedPreviewSrc = '';
let panFrame = 0;
let pendingPanPoint = null;

function canvasDrop() {
  return $('drop');
}

function canvasRendered() {
  const drop = canvasDrop();
  return Boolean(drop) && drop.clientWidth > 0 && drop.clientHeight > 0;
}

function previewDecodedNow(preview = $('preview')) {
  return Boolean(preview) && preview.complete && preview.naturalWidth > 0
    && Boolean(preview.getAttribute('src')) && preview.currentSrc !== '' && sameAddress(preview.currentSrc, preview.src);
}

function sameAddress(a, b) {
  try {
    return new URL(a, window.location.href).href === new URL(b, window.location.href).href;
  } catch (_) {
    return a === b;
  }
}

function previewVisible() {
  const preview = $('preview');
  return Boolean(preview) && !preview.hidden && Boolean(preview.getAttribute('src'));
}

// The expansion guide stands in for the preview while ranges are edited.
function expansionGuideVisible() {
  const guide = $('expandGuide');
  return active.id === 'expand' && Boolean(guide) && !guide.hidden;
}

function sideBySideShown() {
  return compareEnabled && compareView === 'reference' && !originalHeld;
}

// What floats over the canvas; the pictures are laid out in the room these leave.
const CANVAS_ROOM_CONTROLS = '.canvas-actions, #imageActions, .canvas-size-badge, .zoom-controls, #outputSizeControl';
// Of those, what moves clear of the others it would meet on a narrow canvas: the file chip
// below a toolbar grown long with a result's buttons, the size badge and the zoom bar away
// from whatever they meet.
const CANVAS_MOVING_CONTROLS = '#imageActions, .canvas-size-badge, .zoom-controls';
const CANVAS_PICTURE_MARGIN = 40; // half of what the fit rule keeps free around a picture
const CANVAS_CONTROL_GAP = 12;
let measureCanvasRoom = null;

/**
 * The rectangle the pictures are fitted into (the canvas with its top and bottom moved past
 * the controls, less what the fit rule keeps as margin anyway), how far its centre lies below
 * the canvas's centre, and how far the controls reach from the top.
 */
function pictureRoom() {
  const box = canvasDrop().getBoundingClientRect();
  const room = measureCanvasRoom ? measureCanvasRoom() : { top: 0, bottom: 0 };
  const { top, bottom } = UiControls.roomInsets(room, CANVAS_CONTROL_GAP, CANVAS_PICTURE_MARGIN);
  return {
    bounds: { left: box.left, top: box.top + top, width: box.width, height: Math.max(1, box.height - top - bottom) },
    shift: (top - bottom) / 2,
    reach: room.top,
  };
}

// A side-by-side label sits on its picture's top left corner, below the controls.
function placeReferenceLabel(img, width, height, shiftY, reach) {
  const frame = img.parentElement;
  const caption = frame && frame.querySelector('figcaption');
  if (!caption) return;
  const left = frame.clientWidth / 2 + panX - width / 2;
  const top = frame.clientHeight / 2 + shiftY - height / 2;
  caption.style.left = `${Math.round(Math.max(8, left + 8))}px`;
  caption.style.top = `${Math.round(Math.max(reach + 8, top + 8))}px`;
}

/** Sizes the preview by its fit scale times the zoom and applies the pan; layers follow. */
function fitImage() {
  const preview = $('preview');
  const drop = canvasDrop();
  if (!preview || !drop || !previewVisible() || !previewDecodedNow(preview)) {
    updateZoomLabel();
    return;
  }
  const { bounds, shift: shiftY, reach } = pictureRoom();
  const reference = sideBySideShown();
  const fit = canvasFitScale(bounds, preview.naturalWidth, preview.naturalHeight, reference);
  const width = preview.naturalWidth * fit * canvasZoom;
  const height = preview.naturalHeight * fit * canvasZoom;
  // The individual `translate` property, so animations of `transform` (the import feedback)
  // compose with the centring instead of replacing it.
  const shift = `calc(-50% + ${panX}px) calc(-50% + ${panY + shiftY}px)`;
  preview.style.width = `${width}px`;
  preview.style.height = `${height}px`;
  preview.style.translate = shift;
  for (const id of ['maskOverlay', 'compareLayer']) {
    const layer = $(id);
    if (!layer) continue;
    layer.style.width = `${width}px`;
    layer.style.height = `${height}px`;
    layer.style.translate = shift;
  }
  for (const id of ['referenceBefore', 'referenceAfter']) {
    const img = $(id);
    if (!img) continue;
    // Each side fits its own picture into half the canvas.
    const w = img.naturalWidth || preview.naturalWidth;
    const h = img.naturalHeight || preview.naturalHeight;
    const f = canvasFitScale(bounds, w, h, true);
    img.style.width = `${w * f * canvasZoom}px`;
    img.style.height = `${h * f * canvasZoom}px`;
    img.style.translate = shift;
    if (reference) placeReferenceLabel(img, w * f * canvasZoom, h * f * canvasZoom, panY + shiftY, reach);
  }
  UiControls.setCanvasPan(drop, panX, panY);
  if ((active.id === 'remove' || active.id === 'repaint') && removeEditing) optionalCall('updateBrush');
  updateZoomLabel(fit);
}

function currentFitScale() {
  const preview = $('preview');
  const drop = canvasDrop();
  if (expansionGuideVisible()) return Number(($('expandGuide') || {}).dataset?.fit) || 1;
  if (!preview || !drop || !preview.naturalWidth) return 1;
  return canvasFitScale(pictureRoom().bounds, preview.naturalWidth, preview.naturalHeight, sideBySideShown());
}

function updateZoomLabel(fit = currentFitScale()) {
  const summary = document.querySelector('#zoomMenu > summary');
  const zoom = expansionGuideVisible() ? expandPreviewZoom : canvasZoom;
  const text = canvasZoomLabel(fit, zoom);
  // Every fit lands here: the same text written again would lay the toolbar out once more.
  if (summary && summary.textContent !== text) summary.textContent = text;
}

/** Shows the preview's new picture once decoded; the view resets unless it is to be kept. */
function revealCanvasImage(keepView = false) {
  const preview = $('preview');
  if (!preview || !previewDecodedNow(preview)) return false;
  const src = preview.getAttribute('src');
  const fresh = preview.classList.contains('preview-loading') || revealedPreviewSrc !== src;
  const keep = keepView || keepViewOnNextReveal;
  keepViewOnNextReveal = false;
  if (fresh && !keep) {
    canvasZoom = 1;
    panX = 0;
    panY = 0;
  }
  revealedPreviewSrc = src;
  fitImage();
  preview.classList.remove('preview-loading');
  if ((active.id === 'remove' || active.id === 'repaint') && src === url) optionalCall('syncMaskCanvas');
  return true;
}

/** Zoom 1 and no pan (the expansion preview's own view while the guide shows). */
function resetView() {
  if (expansionGuideVisible()) {
    expandPreviewZoom = 1;
    expandPreviewX = 0;
    expandPreviewY = 0;
    optionalCall('layoutExpansionGuide');
    updateZoomLabel();
    return;
  }
  canvasZoom = 1;
  panX = 0;
  panY = 0;
  fitImage();
}

function setCanvasView(zoom, x = panX, y = panY) {
  canvasZoom = clampNumber(zoom, CANVAS_ZOOM_MIN, CANVAS_ZOOM_MAX);
  panX = x;
  panY = y;
  fitImage();
}

function zoomCanvasStep(direction) {
  if (expansionGuideVisible()) {
    expandPreviewZoom = canvasZoomStep(expandPreviewZoom, direction);
    optionalCall('layoutExpansionGuide');
    updateZoomLabel();
    return;
  }
  setCanvasView(canvasZoomStep(canvasZoom, direction));
}

function zoomCanvasTo(value) {
  if (value === 'fit') {
    resetView();
    return;
  }
  const fit = currentFitScale();
  if (expansionGuideVisible()) {
    expandPreviewZoom = canvasMenuZoom(value, fit);
    expandPreviewX = 0;
    expandPreviewY = 0;
    optionalCall('layoutExpansionGuide');
    updateZoomLabel();
    return;
  }
  setCanvasView(canvasMenuZoom(value, fit), 0, 0);
}

/** Disarms the space-bar hand tool and ends a pan drag. */
function releaseHand() {
  spaceHeld = false;
  dragging = false;
  lastPointer = null;
  const drop = canvasDrop();
  if (drop) drop.classList.remove('hand-ready', 'hand-dragging');
}

function somethingShown() {
  return previewVisible() || expansionGuideVisible();
}

// The canvas keys apply on the visible main canvas with an image, outside dialogs and
// fields (a range slider counts as outside while the pointer is over the canvas).
function canvasKeysAllowed(event) {
  const drop = canvasDrop();
  if (!drop || !mainCanvasVisible() || !canvasRendered() || !somethingShown()) return false;
  if (document.querySelector('dialog[open]')) return false;
  const field = editableTarget(event.target);
  if (field) {
    const slider = field.matches && field.matches('input[type="range"]');
    if (!slider || !drop.matches(':hover')) return false;
  }
  return true;
}

function onCanvasKeyDown(event) {
  if (event.key === ' ' || event.code === 'Space') {
    if (event.ctrlKey || event.metaKey || event.altKey || event.isComposing) return;
    if (!canvasKeysAllowed(event)) return;
    if (!UiControls.canvasSpaceShortcut(event, canvasDrop())) return;
    event.preventDefault();
    if (!spaceHeld) {
      spaceHeld = true;
      canvasDrop().classList.add('hand-ready');
      optionalCall('updateBrush');
    }
    return;
  }
  if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
  if (!canvasKeysAllowed(event)) return;
  const key = event.key;
  if (key === '+' || key === '=') zoomCanvasStep(1);
  else if (key === '-' || key === '_') zoomCanvasStep(-1);
  else if (key === '0') zoomCanvasTo('fit');
  else if (key === '1') zoomCanvasTo('1');
  else return;
  event.preventDefault();
}

function onCanvasKeyUp(event) {
  if ((event.key === ' ' || event.code === 'Space') && spaceHeld) {
    releaseHand();
    optionalCall('updateBrush');
  }
}

const CANVAS_CONTROL_SELECTOR = '.zoom-controls, #outputSizeControl';
const NO_PAN_SELECTOR = 'button, a, summary, input, select, textarea, details, .zoom-controls, #outputSizeControl, #compareHandle, .compare-mode, .canvas-actions, .image-actions, #empty';

function onCanvasWheel(event) {
  const drop = canvasDrop();
  if (!drop || !mainCanvasVisible()) return;
  if (event.target.closest && event.target.closest(CANVAS_CONTROL_SELECTOR)) return;
  if (expansionGuideVisible()) {
    if (window.expansionDragActive) return;
    event.preventDefault();
    const next = canvasWheelZoom(event, pictureRoom().bounds, expandPreviewZoom, expandPreviewX, expandPreviewY);
    expandPreviewZoom = next.zoom;
    expandPreviewX = next.x;
    expandPreviewY = next.y;
    optionalCall('layoutExpansionGuide');
    updateZoomLabel();
    return;
  }
  if (!previewVisible() || !previewDecodedNow()) return;
  event.preventDefault();
  const next = canvasWheelZoom(event, pictureRoom().bounds, canvasZoom, panX, panY, sideBySideShown());
  setCanvasView(next.zoom, next.x, next.y);
}

function applyPendingPan() {
  panFrame = 0;
  if (!pendingPanPoint) return;
  const { x, y } = pendingPanPoint;
  pendingPanPoint = null;
  if (expansionGuideVisible()) {
    optionalCall('layoutExpansionGuide');
    return;
  }
  panX = x;
  panY = y;
  fitImage();
}

function onCanvasPointerDown(event) {
  const drop = canvasDrop();
  if (!drop || event.button !== 0 || !somethingShown()) return;
  const target = event.target;
  if (!spaceHeld) {
    if (target.closest(NO_PAN_SELECTOR)) return;
    if (target.closest('#expandGuide')) return;
    const overlay = $('maskOverlay');
    if (overlay && !overlay.hidden && target === overlay) return;
  } else if (target.closest('.zoom-controls, #outputSizeControl, .canvas-actions, .compare-mode, dialog')) {
    return;
  }
  event.preventDefault();
  dragging = true;
  lastPointer = { x: event.clientX, y: event.clientY, id: event.pointerId };
  drop.classList.add('hand-dragging');
  try { drop.setPointerCapture(event.pointerId); } catch (_) { /* a synthetic press */ }
}

function onCanvasPointerMove(event) {
  if (!dragging || !lastPointer || event.pointerId !== lastPointer.id) return;
  const dx = event.clientX - lastPointer.x;
  const dy = event.clientY - lastPointer.y;
  lastPointer = { ...lastPointer, x: event.clientX, y: event.clientY };
  if (expansionGuideVisible()) {
    expandPreviewX += dx;
    expandPreviewY += dy;
    pendingPanPoint = { x: expandPreviewX, y: expandPreviewY };
  } else {
    const base = pendingPanPoint || { x: panX, y: panY };
    pendingPanPoint = { x: base.x + dx, y: base.y + dy };
  }
  if (!panFrame) panFrame = nextFrame(applyPendingPan);
}

function endCanvasPan() {
  if (!dragging) return;
  dragging = false;
  lastPointer = null;
  const drop = canvasDrop();
  if (drop) drop.classList.remove('hand-dragging');
}

function onCanvasDoubleClick(event) {
  if (!somethingShown()) return;
  const target = event.target;
  if (target.closest('button, a, summary, .crop-handle, #maskOverlay, #compareHandle, .zoom-controls, #outputSizeControl')) return;
  resetView();
}

// ---------------------------------------------------------------- size badge

/**
 * Adds a size badge to `container`; `getImage` answers { image, label, duration } or nothing.
 * Answers the update function (it also runs on changes of the observed nodes).
 */
function createCanvasSizeBadge(container, getImage, observed = []) {
  if (!container) return () => {};
  const badge = document.createElement('div');
  badge.className = 'canvas-size-badge';
  badge.hidden = true;
  const label = document.createElement('span');
  label.className = 'canvas-size-label';
  const size = document.createElement('span');
  size.className = 'canvas-size-value';
  const time = document.createElement('span');
  time.className = 'canvas-size-time';
  badge.append(label, size, time);
  container.append(badge);
  const update = () => {
    let info = null;
    try { info = getImage(); } catch (_) { info = null; }
    const image = info && info.image;
    const ready = image && image.getAttribute('src') && image.complete && image.naturalWidth > 0
      && sameAddress(image.currentSrc || image.src, image.src);
    if (!ready) {
      badge.hidden = true;
      return;
    }
    const text = canvasSizeBadgeText(image.naturalWidth, image.naturalHeight, info.duration);
    // Unchanged text is not written again: each write would lay the canvas out once more, and
    // the badge is updated on every load and attribute change of the observed pictures.
    const put = (node, value) => { if (node.textContent !== value) node.textContent = value; };
    put(label, info.label || '');
    put(size, text.size);
    put(time, text.time);
    time.hidden = !text.time;
    badge.hidden = false;
  };
  const nodes = Array.from(observed).filter(Boolean);
  if (typeof MutationObserver === 'function') {
    const observer = new MutationObserver(update);
    for (const node of nodes) observer.observe(node, { attributes: true, attributeFilter: ['src', 'class', 'hidden'] });
  }
  for (const node of nodes) {
    node.addEventListener('load', update);
    node.addEventListener('error', update);
  }
  document.addEventListener('quorvel:mode-change', () => nextFrame(update));
  update();
  return update;
}

function mainSizeBadgeImage() {
  if (expansionGuideVisible()) return { image: $('expandGuideImage'), label: '原图' };
  const preview = $('preview');
  if (!preview || preview.hidden) return null;
  if (originalHeld) return { image: $('compareBefore'), label: '原图' };
  const src = preview.getAttribute('src');
  const item = results.find((r) => r.url === src && resultKind(r) === active.id);
  if (item) return { image: preview, label: '生成结果', duration: item.duration_seconds };
  return { image: preview, label: '原图' };
}

// ---------------------------------------------------------------- wiring

function watchPreviewSource() {
  const preview = $('preview');
  if (!preview || typeof MutationObserver !== 'function') return;
  new MutationObserver(() => {
    const src = preview.getAttribute('src');
    if (!src || src === revealedPreviewSrc) return;
    const seamless = seamlessSwapNext;
    seamlessSwapNext = false;
    // An already decoded picture swaps in place; anything else stays hidden until revealed.
    if (seamless && previewDecodedNow(preview)) revealCanvasImage(true);
    else preview.classList.add('preview-loading');
  }).observe(preview, { attributes: true, attributeFilter: ['src'] });
  preview.addEventListener('load', () => {
    if (preview.classList.contains('preview-loading')) revealCanvasImage();
  });
}

function bindCanvasView() {
  const drop = canvasDrop();
  if (!drop) return;
  watchPreviewSource();
  document.addEventListener('keydown', onCanvasKeyDown);
  document.addEventListener('keyup', onCanvasKeyUp);
  window.addEventListener('blur', () => { if (spaceHeld || dragging) releaseHand(); });
  drop.addEventListener('wheel', onCanvasWheel, { passive: false });
  drop.addEventListener('pointerdown', onCanvasPointerDown);
  drop.addEventListener('pointermove', onCanvasPointerMove);
  for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) drop.addEventListener(type, endCanvasPan);
  drop.addEventListener('dblclick', onCanvasDoubleClick);
  $('zoomOut')?.addEventListener('click', () => zoomCanvasStep(-1));
  $('zoomIn')?.addEventListener('click', () => zoomCanvasStep(1));
  const menu = $('zoomMenu');
  menu?.addEventListener('click', (event) => {
    const item = event.target.closest('[data-zoom]');
    if (!item) return;
    zoomCanvasTo(item.dataset.zoom);
    menu.open = false;
  });
  document.addEventListener('quorvel:mode-change', () => releaseHand());
  // The picture and the expansion guide are laid out in the room the controls leave, again
  // in the frame after the canvas or a control changes size.
  measureCanvasRoom = UiControls.watchViewerRoom(drop, CANVAS_ROOM_CONTROLS, () => {
    fitImage();
    if (expansionGuideVisible()) optionalCall('layoutExpansionGuide');
  }, CANVAS_CONTROL_GAP, CANVAS_MOVING_CONTROLS);
  // The comparison layer shows while the original is held: its changes tell the badge too.
  updateMainSizeBadge = createCanvasSizeBadge(drop, mainSizeBadgeImage,
    [$('preview'), $('expandGuideImage'), $('expandGuide'), $('compareBefore'), $('compareLayer')]);
}

// Re-reads the main canvas's size badge (holding the original changes no observed picture).
let updateMainSizeBadge = () => {};

bindCanvasView();
