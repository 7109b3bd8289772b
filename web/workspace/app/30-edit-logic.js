// Main canvas: the arithmetic of the editing modes and the canvas view, without the page.
// Every name here is a plain function or constant, so node can load this part (after the
// canvas logic part, whose padding, guide geometry, fit and wheel zoom it builds on).

const CANVAS_ZOOM_MIN = 0.1;
const CANVAS_ZOOM_MAX = 8;
const CANVAS_ZOOM_STEP = 0.25;
const MASK_SOURCE_PIXEL_LIMIT = 20000000;
const EDIT_UPSCALE_PIXEL_LIMIT = 80000000;
const BRUSH_MIN = 4;
const BRUSH_MAX = 512;
const BRUSH_STEP = 4;

// Pixel caps of the targets an image may be sent to (none for the rest).
const SEND_PIXEL_CAPS = {
  edit: 20000000, remove: 20000000, repaint: 20000000, color: 20000000, character: 20000000,
  reverse: 20000000, img2img: 20000000, retouch: 20000000, outfit: 20000000, head_swap: 20000000,
  expand: 40000000, background_removal: 40000000,
};

function clampNumber(value, min, max) {
  return Math.min(max, Math.max(min, value));
}

// "适应画布" at zoom 1, else the on-screen percentage.
function canvasZoomLabel(fit, zoom) {
  return zoom === 1 ? '适应画布' : `${Math.round(fit * zoom * 100)}%`;
}

// The guide's rectangle on a canvas: the expanded picture at `fit` × zoom, centred and
// offset by the preview pan.
function expandGuideRect(canvasWidth, canvasHeight, total, fit, zoom = 1, panX = 0, panY = 0) {
  const width = total.width * fit * zoom;
  const height = total.height * fit * zoom;
  return { left: (canvasWidth - width) / 2 + panX, top: (canvasHeight - height) / 2 + panY, width, height };
}

// Arrow keys on a focused handle: grow the edge the handle faces, shrink with the opposite
// arrow. Answers the new ranges, or null when the key does nothing on this handle.
function expandKeyRanges(handle, key, shift, ranges) {
  const step = shift ? 10 : 1;
  const h = String(handle);
  const moves = {
    ArrowLeft: h.includes('w') ? ['left', step] : h.includes('e') ? ['right', -step] : null,
    ArrowRight: h.includes('e') ? ['right', step] : h.includes('w') ? ['left', -step] : null,
    ArrowUp: h.includes('n') ? ['top', step] : h.includes('s') ? ['bottom', -step] : null,
    ArrowDown: h.includes('s') ? ['bottom', step] : h.includes('n') ? ['top', -step] : null,
  };
  const move = moves[key];
  if (!move) return null;
  const next = { ...ranges };
  next[move[0]] = clampNumber(ranges[move[0]] + move[1], 0, EXPAND_MAX_RANGE);
  return next;
}

function sameExpandRanges(a, b) {
  return Boolean(a && b) && ['top', 'bottom', 'left', 'right'].every((k) => Number(a[k]) === Number(b[k]));
}

// Where the source sits inside an expand result (percent of the result), for the before image.
function expandBeforePlacement(expansion) {
  const r = {
    top: Number(expansion.top) || 0,
    bottom: Number(expansion.bottom) || 0,
    left: Number(expansion.left) || 0,
    right: Number(expansion.right) || 0,
  };
  const across = 100 + r.left + r.right;
  const down = 100 + r.top + r.bottom;
  return {
    left: (r.left / across) * 100,
    top: (r.top / down) * 100,
    width: (100 / across) * 100,
    height: (100 / down) * 100,
  };
}

// One zoom button step (direction +1 or −1), rounded to hundredths.
function canvasZoomStep(zoom, direction) {
  return clampNumber(Math.round((zoom + direction * CANVAS_ZOOM_STEP) * 100) / 100, CANVAS_ZOOM_MIN, CANVAS_ZOOM_MAX);
}

// A zoom menu value: "fit" is 1; a number n shows n screen pixels per image pixel.
function canvasMenuZoom(value, fit) {
  if (value === 'fit') return 1;
  const n = Number(value);
  if (!(n > 0) || !(fit > 0)) return 1;
  return clampNumber(n / fit, CANVAS_ZOOM_MIN, CANVAS_ZOOM_MAX);
}

// The size badge's two lines: "W × H px" and the generation time, when known.
function canvasSizeBadgeText(width, height, duration) {
  return { size: `${width} × ${height} px`, time: durationText(duration) };
}

// The pixel cap of a send target, or Infinity.
function sendPixelCap(target) {
  return Object.prototype.hasOwnProperty.call(SEND_PIXEL_CAPS, target) ? SEND_PIXEL_CAPS[target] : Infinity;
}

// Detail upscale in edit mode multiplies the source by scale²; above 80 MP it is refused.
function editUpscaleTooLarge(width, height, scale) {
  return width * height * scale * scale > EDIT_UPSCALE_PIXEL_LIMIT;
}

function brushSizeStep(size, direction) {
  return clampNumber(Number(size) + direction * BRUSH_STEP, BRUSH_MIN, BRUSH_MAX);
}

// Strokes are painted in source pixels and kept inside the canvas.
function clampMaskPoint(x, y, width, height) {
  return { x: clampNumber(x, 0, width), y: clampNumber(y, 0, height) };
}

// Mask history: the entries that are applied, and whether a stroke follows the last clear.
function maskAppliedActions(actions, index) {
  return actions.slice(0, clampNumber(index, 0, actions.length));
}

function maskHistoryDirty(actions, index) {
  const applied = maskAppliedActions(actions, index);
  let dirty = false;
  for (const entry of applied) dirty = entry && entry.clear ? false : true;
  return dirty;
}

// The strokes that make up the mask now: everything after the last applied clear.
function maskVisibleStrokes(actions, index) {
  const applied = maskAppliedActions(actions, index);
  let from = 0;
  applied.forEach((entry, i) => { if (entry && entry.clear) from = i + 1; });
  return applied.slice(from);
}

// The context menu's place: at the pointer, kept 12 px inside the window; the submenu opens
// to the left when it would leave the window on the right.
function contextMenuPlacement(x, y, width, height, windowWidth, windowHeight) {
  const margin = 12;
  return {
    left: clampNumber(x, margin, Math.max(margin, windowWidth - width - margin)),
    top: clampNumber(y, margin, Math.max(margin, windowHeight - height - margin)),
    submenuLeft: x + width + 156 > windowWidth,
  };
}

// The submenu panel's top (relative to its parent item), 5 px above the item, kept inside.
function contextSubmenuTop(itemTop, panelHeight, windowHeight) {
  const margin = 12;
  const wanted = itemTop - 5;
  const top = clampNumber(wanted, margin, Math.max(margin, windowHeight - panelHeight - margin));
  return top - itemTop;
}

// The file name an image address stands for: its `filename` query parameter, else the
// last path segment.
function imageUrlFilename(address) {
  try {
    const url = new URL(String(address || ''), 'http://page.invalid/');
    const named = url.searchParams.get('filename');
    if (named) return named;
    if (url.protocol === 'blob:' || url.protocol === 'data:') return '';
    return decodeURIComponent(url.pathname.split('/').pop() || '');
  } catch (_) {
    return '';
  }
}
