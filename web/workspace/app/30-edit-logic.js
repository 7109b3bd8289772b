// Main canvas: the arithmetic of the editing modes and the canvas view, without the page.
// Every name here is a plain function or constant, so node can load this part alone.

const EXPAND_RANGE_MAX = 300;
const EXPAND_RANGE_DEFAULT = 20;
// Total pixels an expansion may produce, and the lower cap the default padding keeps under.
const EXPAND_PIXEL_LIMIT = 40000000;
const EXPAND_PADDING_PIXEL_LIMIT = 39500000;
const CANVAS_ZOOM_MIN = 0.1;
const CANVAS_ZOOM_MAX = 8;
const CANVAS_ZOOM_STEP = 0.25;
const CANVAS_FIT_MARGIN = 80;
const WHEEL_DELTA_LIMIT = 240;
const WHEEL_ZOOM_RATE = 0.0015;
const MASK_SOURCE_PIXEL_LIMIT = 20000000;
const EDIT_UPSCALE_PIXEL_LIMIT = 80000000;
const BRUSH_MIN = 4;
const BRUSH_MAX = 512;
const BRUSH_STEP = 4;
// Images fetched to continue, send or paste: 18 MB.
const EDIT_FETCH_BYTE_LIMIT = 18 * 1024 * 1024;
const EXPAND_SIDES = ['Top', 'Bottom', 'Left', 'Right'];
const EXPAND_HANDLES = ['n', 'ne', 'e', 'se', 's', 'sw', 'w', 'nw'];

// Pixel caps of the targets an image may be sent to (none for the rest).
const SEND_PIXEL_CAPS = {
  edit: 20000000, remove: 20000000, repaint: 20000000, color: 20000000, character: 20000000,
  reverse: 20000000, img2img: 20000000, retouch: 20000000, outfit: 20000000, head_swap: 20000000,
  expand: 40000000, background_removal: 40000000,
};

function clampNumber(value, min, max) {
  return Math.min(max, Math.max(min, value));
}

// A range as the guide uses it: a whole number in 0..300.
function clampExpandRange(value) {
  const n = Math.round(Number(value));
  return Number.isFinite(n) ? clampNumber(n, 0, EXPAND_RANGE_MAX) : 0;
}

// Default outpaint padding of a w × h source, in percent of each edge.
function defaultExpandPadding(width, height) {
  const p = 0.15 * Math.min(width, height);
  let horizontal = Math.max(1, Math.round((p / width) * 100));
  let vertical = Math.max(1, Math.round((p / height) * 100));
  if (width * (1 + (2 * horizontal) / 100) * height * (1 + (2 * vertical) / 100) > EXPAND_PADDING_PIXEL_LIMIT) {
    const capped = Math.max(0, Math.floor((Math.sqrt(EXPAND_PADDING_PIXEL_LIMIT / (width * height)) - 1) * 50));
    horizontal = capped;
    vertical = capped;
  }
  return { top: vertical, bottom: vertical, left: horizontal, right: horizontal };
}

// Width and height of the expanded picture for a source and its ranges.
function expandedSize(width, height, ranges) {
  return {
    width: width * (1 + (ranges.left + ranges.right) / 100),
    height: height * (1 + (ranges.top + ranges.bottom) / 100),
  };
}

function expandedPixels(width, height, ranges) {
  const size = expandedSize(width, height, ranges);
  return size.width * size.height;
}

// The readout under the ranges: the output edge is held to at most 5120 px.
function expandDimensionsText(totalWidth, totalHeight) {
  const k = Math.min(1, 5120 / Math.max(totalWidth, totalHeight));
  return `约 ${Math.round(totalWidth * k)} × ${Math.round(totalHeight * k)} px`;
}

// "适应画布" at zoom 1, else the on-screen percentage.
function canvasZoomLabel(fit, zoom) {
  return zoom === 1 ? '适应画布' : `${Math.round(fit * zoom * 100)}%`;
}

// The guide's place on the canvas: the expanded picture fitted, centred, offset by the pan
// and scaled by the preview zoom; the source's place inside it in percent of the guide.
function expandGuideLayout(canvasWidth, canvasHeight, width, height, ranges, zoom = 1, panX = 0, panY = 0) {
  const total = expandedSize(width, height, ranges);
  const fit = Math.min((canvasWidth - CANVAS_FIT_MARGIN) / total.width, (canvasHeight - CANVAS_FIT_MARGIN) / total.height, 1);
  const guideWidth = total.width * fit * zoom;
  const guideHeight = total.height * fit * zoom;
  return {
    total,
    fit,
    guide: {
      left: (canvasWidth - guideWidth) / 2 + panX,
      top: (canvasHeight - guideHeight) / 2 + panY,
      width: guideWidth,
      height: guideHeight,
    },
    image: {
      left: ((ranges.left * width) / 100 / total.width) * 100,
      top: ((ranges.top * height) / 100 / total.height) * 100,
      width: (width / total.width) * 100,
      height: (height / total.height) * 100,
    },
  };
}

// The ranges while a handle is dragged by (dx, dy) screen pixels; iw × ih is the source's
// on-screen size when the drag began. With Alt the opposite edge moves the same amount.
function expandHandleRanges(handle, start, dx, dy, iw, ih, alt = false) {
  const next = { ...start };
  const pair = (a, b, delta) => {
    const low = -Math.min(start[a], start[b]);
    const high = EXPAND_RANGE_MAX - Math.max(start[a], start[b]);
    const d = clampNumber(Math.round(delta), low, high);
    next[a] = start[a] + d;
    next[b] = start[b] + d;
  };
  const h = String(handle);
  if (h.includes('w')) {
    if (alt) pair('left', 'right', (-dx / iw) * 100);
    else next.left = clampExpandRange(start.left - (dx / iw) * 100);
  }
  if (h.includes('e')) {
    if (alt) pair('left', 'right', (dx / iw) * 100);
    else next.right = clampExpandRange(start.right + (dx / iw) * 100);
  }
  if (h.includes('n')) {
    if (alt) pair('top', 'bottom', (-dy / ih) * 100);
    else next.top = clampExpandRange(start.top - (dy / ih) * 100);
  }
  if (h.includes('s')) {
    if (alt) pair('top', 'bottom', (dy / ih) * 100);
    else next.bottom = clampExpandRange(start.bottom + (dy / ih) * 100);
  }
  return next;
}

// The ranges while the source itself is dragged inside the expanded picture.
function expandMoveRanges(start, dx, dy, iw, ih) {
  const shiftX = clampNumber(Math.round((dx / iw) * 100),
    Math.max(-start.left, start.right - EXPAND_RANGE_MAX), Math.min(start.right, EXPAND_RANGE_MAX - start.left));
  const shiftY = clampNumber(Math.round((dy / ih) * 100),
    Math.max(-start.top, start.bottom - EXPAND_RANGE_MAX), Math.min(start.bottom, EXPAND_RANGE_MAX - start.top));
  return {
    top: start.top + shiftY,
    bottom: start.bottom - shiftY,
    left: start.left + shiftX,
    right: start.right - shiftX,
  };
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
  next[move[0]] = clampNumber(ranges[move[0]] + move[1], 0, EXPAND_RANGE_MAX);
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

// The scale at which a width × height image fits its viewer with a 40 px margin on each
// side, never above 1; side by side, each image gets half the width.
function canvasFitScale(bounds, width, height, reference = false) {
  const w = reference ? bounds.width / 2 : bounds.width;
  return Math.min(Math.max(1, w - CANVAS_FIT_MARGIN) / width, Math.max(1, bounds.height - CANVAS_FIT_MARGIN) / height, 1);
}

// Wheel zoom around the pointer: the point under it stays where it is.
function canvasWheelZoom(event, bounds, zoom, panX, panY, reference = false) {
  let anchorX;
  if (reference) {
    const half = event.clientX - bounds.left < bounds.width / 2 ? 0.25 : 0.75;
    anchorX = event.clientX - (bounds.left + bounds.width * half);
  } else {
    anchorX = event.clientX - (bounds.left + bounds.width / 2);
  }
  const anchorY = event.clientY - (bounds.top + bounds.height / 2);
  let delta = Number(event.deltaY) || 0;
  if (event.deltaMode === 1) delta *= 16;
  else if (event.deltaMode === 2) delta *= bounds.height;
  delta = clampNumber(delta, -WHEEL_DELTA_LIMIT, WHEEL_DELTA_LIMIT);
  const next = clampNumber(zoom * Math.exp(-delta * WHEEL_ZOOM_RATE), CANVAS_ZOOM_MIN, CANVAS_ZOOM_MAX);
  const ratio = next / zoom;
  return {
    zoom: next,
    x: anchorX - (anchorX - panX) * ratio,
    y: anchorY - (anchorY - panY) * ratio,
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
  const size = `${width} × ${height} px`;
  const seconds = Number(duration);
  if (duration === null || duration === undefined || duration === '' || !Number.isFinite(seconds) || seconds < 0) {
    return { size, time: '' };
  }
  const n = Math.max(1, Math.round(seconds));
  const time = n < 60 ? `耗时 ${n} 秒` : `耗时 ${Math.floor(n / 60)} 分 ${n % 60} 秒`;
  return { size, time };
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

// Reads a fetched image, refusing it above `limit` bytes from its Content-Length before
// reading and again from the bytes read (a missing or lying header is caught there).
async function readCappedBlob(response, limit, message) {
  const declared = Number(response.headers && response.headers.get ? response.headers.get('Content-Length') : NaN);
  if (Number.isFinite(declared) && declared > limit) {
    try {
      if (response.body && typeof response.body.cancel === 'function') await response.body.cancel();
    } catch (_) {
      // The body is dropped either way.
    }
    throw new Error(message);
  }
  const blob = await response.blob();
  if (blob.size > limit) throw new Error(message);
  return blob;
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
