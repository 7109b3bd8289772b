// The colour editor's wording and arithmetic without elements: the slider and style tables,
// the pointer snap, the undo stack of slider states, the preview size rule and the ids and
// waits the local tool pages share. Node loads this part alone.

const ColorLogic = (function () {
  const SLIDERS = Object.freeze([
    { key: 'exposure', label: '曝光', hint: '调整整个画面的明暗', group: '光线' },
    { key: 'brightness', label: '亮度', hint: '让画面更亮或更暗', group: '光线' },
    { key: 'contrast', label: '对比度', hint: '调整明暗之间的差别', group: '光线' },
    { key: 'highlights', label: '高光', hint: '调整画面较亮的部分', group: '光线' },
    { key: 'shadows', label: '阴影', hint: '调整画面较暗的部分', group: '光线' },
    { key: 'warmth', label: '色温', hint: '让画面偏暖或偏冷', group: '颜色' },
    { key: 'tint', label: '色调', hint: '调整偏绿或偏紫的色彩', group: '颜色' },
    { key: 'saturation', label: '饱和度', hint: '调整颜色的浓淡', group: '颜色' },
    { key: 'vibrance', label: '鲜艳度', hint: '让偏淡的颜色更鲜明', group: '颜色' },
    { key: 'clarity', label: '清晰度', hint: '让细节更清晰，适量调整即可', group: '细节' },
  ]);
  const KEYS = Object.freeze(SLIDERS.map((s) => s.key));
  const GROUPS = Object.freeze(['光线', '颜色', '细节']);

  const PRESETS = Object.freeze([
    { name: '自然通透', values: { brightness: 8, contrast: 8, highlights: -8, shadows: 12, vibrance: 12 } },
    { name: '暖调柔和', values: { brightness: 5, contrast: -8, highlights: -8, shadows: 8, warmth: 22, saturation: -5 } },
    { name: '清冷质感', values: { contrast: 12, highlights: -10, shadows: 6, warmth: -20, vibrance: 5 } },
    { name: '黑白经典', values: { contrast: 12, highlights: -8, shadows: 8, saturation: -100 } },
    { name: '暖感胶片', values: { brightness: 3, contrast: -10, highlights: -18, shadows: 16, warmth: 16, saturation: -12 } },
    { name: '清透 INS', values: { exposure: 8, brightness: 4, contrast: -5, highlights: -18, shadows: 14, warmth: 6, vibrance: 14 } },
    { name: '奶油柔光', values: { brightness: 8, contrast: -16, highlights: -16, shadows: 18, warmth: 12, saturation: -12 } },
    { name: '暗调电影', values: { exposure: -20, contrast: 18, highlights: -22, shadows: -8, warmth: -8, saturation: -15 } },
  ]);

  const UNDO_LIMIT = 50;
  const SNAP_RANGE = 3;
  const PREVIEW_LIMIT = 2048;
  // Pixels drawn and read per step of a full-size render (a frame between steps).
  const FULL_BAND_PIXELS = 2500000;
  const THUMB_LIMIT = 220;
  const MAX_PIXELS = 20000000;
  const ZOOM_MIN = 0.01;
  const ZOOM_MAX = 32;

  /** All ten values of a style (missing keys 0). */
  function presetValues(preset) {
    const out = {};
    for (const key of KEYS) out[key] = Number((preset && preset.values && preset.values[key]) || 0);
    return out;
  }

  /** A state: the ten slider values as text, in panel order. */
  const stateOf = (values) => KEYS.map((key) => String(Math.round(Number(values[key]) || 0))).join(',');
  function valuesOf(state) {
    const parts = String(state || '').split(',');
    const out = {};
    KEYS.forEach((key, i) => { out[key] = Math.max(-100, Math.min(100, Math.round(Number(parts[i]) || 0))); });
    return out;
  }
  const isNeutral = (values) => KEYS.every((key) => !Number(values[key]));

  /** The style whose values equal the sliders exactly, or null. */
  function matchingPreset(values) {
    const state = stateOf(values);
    return PRESETS.find((p) => stateOf(presetValues(p)) === state) || null;
  }

  /** A dragged value within ±3 of 0 becomes 0; typed values stay. */
  const snapValue = (value, dragging) => (dragging && Math.abs(Number(value)) <= SNAP_RANGE ? 0 : Number(value));

  /** Undo and redo of slider states (at most `limit` undo steps). */
  function createUndo(limit = UNDO_LIMIT) {
    const u = { undo: [], redo: [], last: null };
    return {
      get canUndo() { return u.undo.length > 0; },
      get canRedo() { return u.redo.length > 0; },
      get size() { return u.undo.length; },
      get last() { return u.last; },
      setLast(state) { u.last = state; },
      /** Records `previous` when it differs from `current`. */
      record(previous, current) {
        if (previous === current || previous === null || previous === undefined) { u.last = current; return false; }
        u.undo.push(previous);
        while (u.undo.length > limit) u.undo.shift();
        u.redo = [];
        u.last = current;
        return true;
      },
      undo(current) {
        if (!u.undo.length) return null;
        u.redo.push(current);
        u.last = u.undo.pop();
        return u.last;
      },
      redo(current) {
        if (!u.redo.length) return null;
        u.undo.push(current);
        u.last = u.redo.pop();
        return u.last;
      },
      clear(current = null) { u.undo = []; u.redo = []; u.last = current; },
    };
  }

  /** The canvas size for a draw: full size, or the long edge at most `limit`. */
  function drawSize(width, height, full, limit = PREVIEW_LIMIT) {
    const scale = full ? 1 : Math.min(1, limit / Math.max(width, height));
    return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)), scale };
  }

  /** Null when the image fits the pixel cap and the texture limit, else the refusal. */
  function sizeProblem(width, height, maxTexture, maxPixels = MAX_PIXELS) {
    if (width * height > maxPixels) return `图片超过 ${Math.round(maxPixels / 10000)} 万像素，请缩小后再上传`;
    if (maxTexture && (width > maxTexture || height > maxTexture)) return '图片尺寸过大，暂时无法处理';
    return null;
  }

  const clampZoom = (zoom, min = ZOOM_MIN, max = ZOOM_MAX) => Math.max(min, Math.min(max, zoom));

  /** A lower-case version 4 UUID from `getRandomValues` (works on plain-http origins too). */
  function uuid(random) {
    const fill = random || ((bytes) => globalThis.crypto.getRandomValues(bytes));
    const b = new Uint8Array(16);
    fill(b);
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const hex = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  }

  /** A signal that aborts after `ms` (nothing where the browser lacks it). */
  const timeoutSignal = (ms) => (typeof AbortSignal !== 'undefined' && AbortSignal.timeout ? AbortSignal.timeout(ms) : undefined);
  /** Both signals in one (either aborts it). */
  function anySignal(...signals) {
    const list = signals.filter(Boolean);
    if (list.length < 2) return list[0];
    if (typeof AbortSignal.any === 'function') return AbortSignal.any(list);
    const controller = new AbortController();
    for (const s of list) {
      if (s.aborted) { controller.abort(s.reason); break; }
      s.addEventListener('abort', () => controller.abort(s.reason), { once: true });
    }
    return controller.signal;
  }

  // Request time limits of the local tools, in milliseconds.
  const TIMEOUTS = Object.freeze({ cut: 180000, save: 120000, submit: 60000, poll: 15000, remove: 15000 });

  /** The send name: the file's name without extension (else "图片") and the suffix. */
  function sendName(fileName, suffix) {
    const base = String(fileName || '').replace(/\.[^.\\/]*$/, '').trim();
    return `${base || '图片'}${suffix}`;
  }

  return Object.freeze({
    SLIDERS, KEYS, GROUPS, PRESETS, UNDO_LIMIT, SNAP_RANGE, PREVIEW_LIMIT, FULL_BAND_PIXELS, THUMB_LIMIT, MAX_PIXELS, ZOOM_MIN, ZOOM_MAX, TIMEOUTS,
    presetValues, stateOf, valuesOf, isNeutral, matchingPreset, snapValue, createUndo, drawSize, sizeProblem, clampZoom,
    uuid, timeoutSignal, anySignal, sendName,
  });
})();
if (typeof window !== 'undefined') window.ColorLogic = ColorLogic;
