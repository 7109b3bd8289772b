// The main canvas script (app.js) is built from the numbered parts of this folder, joined in
// name order into one classic script: every top-level name of every part shares one scope.
// This first part holds the canvas arithmetic and wording without touching the page, so node
// can load it alone: error wording, output sizes, seeds, expansion padding and guide geometry,
// view fitting and wheel zoom, result kinds and merging, and reading the stored settings.
'use strict';

// ---------------------------------------------------------------- error wording

const CJK_TEXT = /[\u4e00-\u9fff]/;

// Rows are tried in order; the first match names the failure.
const GENERATION_ERROR_ROWS = Object.freeze([
  [/failed to fetch|networkerror|load failed|err_connection/i, '连不上本地服务，请确认羽澄正在运行后重试（已填内容会保留）。'],
  [/unexpected token|not valid json|json\.parse|syntaxerror|<html|<!doctype|bad gateway|service unavailable/i, '本地生图引擎暂时无响应，请检查运行状态后重试。'],
  [/aborterror|timed out|timeout/i, '请求超时，请检查本地生图引擎状态后重试。'],
  [/cuda[\s\S]*(out of memory|memory allocation)|(out of memory|memory allocation)[\s\S]*cuda|显存不足/i, '显存不足，请调小尺寸或关闭细节放大后重试。'],
  [/bad.alloc|bad allocation|out of memory|cannot allocate memory|not enough memory|内存不足/i, '电脑内存不足，请关闭其他程序或调小尺寸后重试。'],
  [/HostBuffer[\s\S]*\.read_file_slice failed/i, '模型读取失败，请关闭其他程序或检查硬盘连接后重试。'],
  [/connection refused|无法连接[\s\S]*(comfy|本地生图引擎)|(comfyui|本地生图引擎)[\s\S]*未运行|无法连接本机/i, '未连接本地生图引擎，请到「设置 → 运行状态」启动后再试。'],
  [/shape|size of tensor|(mat1 and mat2|dimension)[\s\S]*(mismatch|must match|cannot be multiplied)|tensor shape mismatch/i, '图片尺寸或模型参数不匹配，请调整尺寸或检查模型搭配后重试。'],
  [/filenotfounderror|no such file|modulenotfounderror|missing node/i, '缺少模型或运行组件，请前往「设置」检查安装状态后重试。'],
]);
const GENERATION_ERROR_EMPTY = '发生错误，请检查运行状态后重试。';
const GENERATION_ERROR_TECHNICAL = '生成过程中发生异常，请检查设置或调小尺寸后重试。';
const TECHNICAL_MARKS = /traceback|exception|winerror|errno|file\s+"|valueerror|runtimeerror|typeerror|keyerror|attributeerror|\[\s*\d+(\s*,\s*\d+)*\s*\]/i;

/** The Chinese wording of a failure (an Error or a text) shown to the user. */
function readableGenerationError(error) {
  const raw = error && typeof error === 'object' && 'message' in error ? error.message : error;
  let text = raw === undefined || raw === null ? '' : String(raw);
  text = text.replace(/^[A-Za-z0-9_.\-() ]+：/, '')
    .replace(/目标像素/g, '图片大小')
    .replace(/comfyui/gi, '本地生图引擎')
    .trim();
  for (const [pattern, wording] of GENERATION_ERROR_ROWS) {
    if (pattern.test(text)) return wording;
  }
  if (!text) return GENERATION_ERROR_EMPTY;
  if (TECHNICAL_MARKS.test(text) || !CJK_TEXT.test(text)) {
    console.warn('已脱敏技术报错：', text);
    return GENERATION_ERROR_TECHNICAL;
  }
  return text;
}

/** The wording of a refused submission from its reply body. */
function generationResponseError(body) {
  if (body && typeof body === 'object' && body.details) console.error('生成任务的详细错误信息：', body.details);
  const message = body && typeof body === 'object' ? body.error : null;
  if (typeof message === 'string' && message) return message.replace(/目标像素/g, '图片大小');
  return '提交失败，请稍后重试';
}

// ---------------------------------------------------------------- sizes

/** Half to even: a value ending in .5 goes to the even neighbour, others to the nearest integer. */
function roundEven(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return n;
  const floor = Math.floor(n);
  const diff = n - floor;
  if (Math.abs(diff - 0.5) < 1e-9) return floor % 2 === 0 ? floor : floor + 1;
  return Math.round(n);
}

const PHOTO_SIZES = Object.freeze({
  '1:1': '1280x1280', '2:3': '1024x1536', '3:2': '1536x1024', '3:4': '1152x1536',
  '4:3': '1536x1152', '9:16': '1080x1920', '16:9': '1920x1080', '21:9': '2016x864',
});
const CREATE_MODELS = Object.freeze(['z_image_turbo', 'moss_image', 'flux2_klein', 'qwen_image_2_1']);
const EDGE_LIMIT_MODELS = new Set(['flux2_klein', 'moss_image']);
const MAX_MODEL_EDGE = 4096;

/** Width and height of a "WxH" photo size when both are whole multiples of 8 in 384..3072. */
function parsePhotoSize(text) {
  const match = /^(\d+)x(\d+)$/.exec(String(text || '').trim());
  if (!match) return null;
  const width = Number(match[1]);
  const height = Number(match[2]);
  const ok = (v) => Number.isInteger(v) && v >= 384 && v <= 3072 && v % 8 === 0;
  return ok(width) && ok(height) ? { width, height } : null;
}

/** The photography ratio nearest to an aspect (first of equals wins). */
function nearestPhotoRatio(width, height) {
  const aspect = width / height;
  let best = null;
  let bestDiff = Infinity;
  for (const ratio of Object.keys(PHOTO_SIZES)) {
    const [w, h] = ratio.split(':').map(Number);
    const diff = Math.abs(w / h - aspect);
    if (diff < bestDiff) { best = ratio; bestDiff = diff; }
  }
  return best;
}

/** The base size of a ratio "w:h" at a number of megapixels (edges in multiples of 32). */
function createBaseSize(ratio, megapixels) {
  const [w, h] = String(ratio).split(':').map(Number);
  const s = Math.sqrt((Number(megapixels) * 1024 * 1024) / (w * h));
  return { width: roundEven((w * s) / 32) * 32, height: roundEven((h * s) / 32) * 32 };
}

/**
 * The create panel's size readout.
 * options: { model, ratio, megapixels, upscale, scale, photography, photoSize }
 * -> { valid, text, base, final, scaleText, label, tooLarge, edgeTooLarge, width, height }
 */
function createSizeReadout(options) {
  const { model, ratio, megapixels, upscale, scale, photography, photoSize } = options;
  if (photography) {
    const size = parsePhotoSize(photoSize);
    if (!size) return { valid: false, text: '请输入有效尺寸' };
    const w = Math.floor((size.width * 1.5) / 128) * 256;
    const h = Math.floor((size.height * 1.5) / 128) * 256;
    const text = `${w} × ${h} px`;
    return { valid: true, text, final: text, base: `${size.width} × ${size.height} px`, scaleText: '摄影精修与分块放大', label: `预计输出 ${text}，查看尺寸详情`, width: w, height: h };
  }
  const value = Number(megapixels);
  if (!(value >= 0.5 && value <= 8)) return { valid: false, text: '请选择 0.5–8.0 MP' };
  const base = createBaseSize(ratio, value);
  if (EDGE_LIMIT_MODELS.has(model) && Math.max(base.width, base.height) > MAX_MODEL_EDGE) {
    return {
      valid: false, edgeTooLarge: true, text: '请降低图片大小',
      base: `${base.width} × ${base.height} px（超过 4096 px）`, label: '当前尺寸超过 4096 px 上限，请降低图片大小',
      width: base.width, height: base.height,
    };
  }
  const factor = upscale ? (Number(scale) === 2 ? 2 : 4) : 1;
  const text = `${base.width * factor} × ${base.height * factor} px`;
  return {
    valid: true, text, final: text, base: `${base.width} × ${base.height} px`,
    scaleText: upscale ? `${factor} 倍` : '未开启', label: `预计输出 ${text}，查看尺寸详情`,
    tooLarge: Boolean(upscale) && value > 4, width: base.width * factor, height: base.height * factor,
  };
}

/** The detail-upscale hint: { text, warning }. vramMB is the card's memory when known. */
function upscaleHint(upscale, scale, megapixels, vramMB) {
  if (upscale && Number(megapixels) > 4) return { text: '当前尺寸太大，请先调小再放大', warning: true };
  const vram = Number(vramMB);
  if (upscale && Number(scale) !== 2 && vram > 0 && vram <= 12800) {
    return { text: `当前显卡约 ${Math.round(vram / 1024)} GB，建议先用 2 倍放大以防显存不足`, warning: true };
  }
  return { text: '放大图片，让画面更清晰', warning: false };
}

// ---------------------------------------------------------------- seeds

const MAX_SEED = 1125899906842624n; // 2^50

/** The seed text to send ("-1" or 1–16 digits at most 2^50), or null when it is not one. */
function normalizeSeed(text) {
  const seed = String(text === undefined || text === null ? '' : text).trim();
  if (seed === '-1') return seed;
  if (!/^\d{1,16}$/.test(seed)) return null;
  // Compared as an exact integer: a double cannot tell 2^50 + 1 from its neighbours above 2^53.
  return BigInt(seed) <= MAX_SEED ? seed : null;
}

/**
 * The restart message when the backend's capabilities record (null: unreadable) does not
 * carry what a create request needs, else ''. With an empty record it tells whether the
 * request needs the record at all.
 */
function capabilityMessage(body, caps) {
  const c = caps && typeof caps === 'object' ? caps : {};
  const unreadable = caps === null;
  if (body.model === 'moss_image') {
    if (unreadable || !(Number(c.moss_image_version) >= 1)) return '请重启羽澄后再使用 MOSS Image';
    if (body.layout && !(Number(c.moss_image_version) >= 2)) return '请重启羽澄后再使用画面布局';
    return '';
  }
  if (body.model === 'flux2_klein' && body.enhance) {
    return !unreadable && Number(c.flux_enhance_version) === 1 ? '' : '请重启羽澄后再使用增强画面';
  }
  if (body.model === 'z_image_turbo') {
    const ok = !unreadable && Number(c.z_image_version) === 1
      && (!body.photography_style || Number(c.photography_style_version) === 7)
      && (!body.enhance || Number(c.z_enhance_version) === 1);
    return ok ? '' : '请重启羽澄后再使用摄影风格或 Z-Image Turbo';
  }
  return '';
}

// ---------------------------------------------------------------- expansion

const EXPAND_PIXEL_BUDGET = 39500000;
const EXPAND_PIXEL_LIMIT = 40000000;
const EXPAND_MAX_RANGE = 300;

/** Default padding of a w x h source in percent: { horizontal, vertical }. */
function defaultExpandPadding(width, height) {
  const p = 0.15 * Math.min(width, height);
  let horizontal = Math.max(1, Math.round((p / width) * 100));
  let vertical = Math.max(1, Math.round((p / height) * 100));
  if (width * (1 + (2 * horizontal) / 100) * height * (1 + (2 * vertical) / 100) > EXPAND_PIXEL_BUDGET) {
    const cap = Math.max(0, Math.floor((Math.sqrt(EXPAND_PIXEL_BUDGET / (width * height)) - 1) * 50));
    horizontal = cap;
    vertical = cap;
  }
  return { horizontal, vertical };
}

/** A range value as a whole number in 0..300 (a value that is not a number is `fallback`). */
function clampExpandRange(value, fallback = 20) {
  const n = typeof value === 'number' ? value : (String(value).trim() === '' ? NaN : Number(value));
  if (!Number.isFinite(n)) return fallback;
  return Math.min(EXPAND_MAX_RANGE, Math.max(0, Math.round(n)));
}

/** Total size of the expanded picture for ranges { top, bottom, left, right } in percent. */
function expandTotalSize(width, height, ranges) {
  const r = (k) => (Number.isFinite(Number(ranges[k])) ? Number(ranges[k]) : 0);
  return { width: width * (1 + (r('left') + r('right')) / 100), height: height * (1 + (r('top') + r('bottom')) / 100) };
}

/**
 * The guide's geometry on a canvas of canvasWidth x canvasHeight: { fit, total, image: {left,
 * top, width, height} in percent of the guide, readout, zoomLabel }.
 */
function expandGuideGeometry(width, height, ranges, canvasWidth, canvasHeight, zoom = 1) {
  const total = expandTotalSize(width, height, ranges);
  const fit = Math.min((canvasWidth - 80) / total.width, (canvasHeight - 80) / total.height, 1);
  const r = (k) => (Number.isFinite(Number(ranges[k])) ? Number(ranges[k]) : 0);
  const k = Math.min(1, 5120 / Math.max(total.width, total.height));
  return {
    fit,
    total,
    image: {
      left: ((r('left') * width) / 100 / total.width) * 100,
      top: ((r('top') * height) / 100 / total.height) * 100,
      width: (width / total.width) * 100,
      height: (height / total.height) * 100,
    },
    readout: `约 ${Math.round(total.width * k)} × ${Math.round(total.height * k)} px`,
    zoomLabel: zoom === 1 ? '适应画布' : `${Math.round(fit * zoom * 100)}%`,
  };
}

/**
 * Ranges after dragging a guide handle ("n", "ne", … "nw") by dx, dy screen pixels, with the
 * source shown iw x ih on screen when the drag started; Alt moves the opposite edge alike.
 */
function dragHandleRanges(handle, start, dx, dy, iw, ih, alt = false) {
  const clamp = (v) => Math.min(EXPAND_MAX_RANGE, Math.max(0, Math.round(v)));
  const out = { ...start };
  const pair = (a, b, delta) => {
    const d = Math.min(EXPAND_MAX_RANGE - Math.max(start[a], start[b]), Math.max(-Math.min(start[a], start[b]), Math.round(delta)));
    out[a] = start[a] + d;
    out[b] = start[b] + d;
  };
  const h = String(handle);
  if (h.includes('w')) {
    if (alt) pair('left', 'right', (-dx / iw) * 100);
    else out.left = clamp(start.left - (dx / iw) * 100);
  }
  if (h.includes('e')) {
    if (alt) pair('left', 'right', (dx / iw) * 100);
    else out.right = clamp(start.right + (dx / iw) * 100);
  }
  if (h.includes('n')) {
    if (alt) pair('top', 'bottom', (-dy / ih) * 100);
    else out.top = clamp(start.top - (dy / ih) * 100);
  }
  if (h.includes('s')) {
    if (alt) pair('top', 'bottom', (dy / ih) * 100);
    else out.bottom = clamp(start.bottom + (dy / ih) * 100);
  }
  return out;
}

/** Ranges after moving the source inside the guide by dx, dy screen pixels. */
function moveSourceRanges(start, dx, dy, iw, ih) {
  const shift = (delta, lo, hi) => Math.min(Math.min(hi, EXPAND_MAX_RANGE - lo), Math.max(Math.max(-lo, hi - EXPAND_MAX_RANGE), Math.round(delta)));
  const sx = shift((dx / iw) * 100, start.left, start.right);
  const sy = shift((dy / ih) * 100, start.top, start.bottom);
  return { top: start.top + sy, bottom: start.bottom - sy, left: start.left + sx, right: start.right - sx };
}

// ---------------------------------------------------------------- canvas view

/** The scale that fits a width x height picture into bounds (side by side: half the width). */
function canvasFitScale(bounds, width, height, reference = false) {
  const w = reference ? bounds.width / 2 : bounds.width;
  return Math.min(Math.max(1, w - 80) / width, Math.max(1, bounds.height - 80) / height, 1);
}

/** Zoom and pan after one wheel event, keeping the point under the pointer in place. */
function canvasWheelZoom(event, bounds, zoom, x, y, reference = false) {
  let anchorX = event.clientX - (bounds.left + bounds.width / 2);
  if (reference) {
    const half = event.clientX - bounds.left < bounds.width / 2 ? 0.25 : 0.75;
    anchorX = event.clientX - (bounds.left + bounds.width * half);
  }
  const anchorY = event.clientY - (bounds.top + bounds.height / 2);
  let delta = Number(event.deltaY) || 0;
  if (event.deltaMode === 1) delta *= 16;
  else if (event.deltaMode === 2) delta *= bounds.height;
  delta = Math.max(-240, Math.min(240, delta));
  const next = Math.min(8, Math.max(0.1, zoom * Math.exp(-delta * 0.0015)));
  const ratio = next / zoom;
  return { zoom: next, x: anchorX - (anchorX - x) * ratio, y: anchorY - (anchorY - y) * ratio };
}

/** The generation-time line of the size badge, or '' without a usable duration. */
function durationText(seconds) {
  const s = Number(seconds);
  if (seconds === null || seconds === undefined || seconds === '' || !Number.isFinite(s) || s < 0) return '';
  const n = Math.max(1, Math.round(s));
  return n < 60 ? `耗时 ${n} 秒` : `耗时 ${Math.floor(n / 60)} 分 ${n % 60} 秒`;
}

// ---------------------------------------------------------------- results

const MAIN_MODE_IDS = Object.freeze(['create', 'edit', 'expand', 'remove', 'repaint']);
const RESULT_PREFIX_KINDS = Object.freeze([
  ['Quorvel_expand', 'expand'], ['Quorvel_remove', 'remove'], ['Quorvel_edit', 'edit'], ['Quorvel_repaint', 'repaint'],
]);
const CHARACTER_PART_KINDS = new Set(['create', 'img2img', 'upscale']);

function readLocal(key) {
  try { return typeof localStorage !== 'undefined' && localStorage ? localStorage.getItem(key) : null; } catch (_) { return null; }
}

/** The kind of a history record (the character studio marks some of its parts). */
function resultKind(item) {
  if (!item || typeof item !== 'object') return 'create';
  const name = String(item.filename || '');
  const duration = item.duration_seconds;
  if (CHARACTER_PART_KINDS.has(item.kind) && typeof duration === 'number' && Number.isFinite(duration)
      && readLocal(`quorvel.character-part:${name}:${duration}`) === '1') {
    return 'character_part';
  }
  if (item.kind) return String(item.kind);
  for (const [prefix, kind] of RESULT_PREFIX_KINDS) if (name.startsWith(prefix)) return kind;
  return 'create';
}

const THUMBNAIL_NAME = /^Quorvel_[A-Za-z0-9_-]+\.png$/;
const THUMBNAIL_STAMP = Date.now().toString(36);
let thumbnailCounter = 0;

/** Where a record's thumbnail is read from. */
function thumbnailUrl(item) {
  const name = String((item && item.filename) || '');
  if (!THUMBNAIL_NAME.test(name)) return item && item.url ? item.url : '';
  const version = item.thumbnail_version !== undefined && item.thumbnail_version !== null && item.thumbnail_version !== ''
    ? String(item.thumbnail_version)
    : `${THUMBNAIL_STAMP}-${(thumbnailCounter += 1)}`;
  return `/api/thumbnail?${new URLSearchParams({ filename: name, v: version })}`;
}

/** Local date and time as the history's `created` text: "YYYY-MM-DDTHH:MM:SS". */
function localCreatedText(date) {
  const two = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}T${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

/** A finished job's images carry no time: they were made now, as their history records will say. */
function stampCreated(records, when = new Date()) {
  const created = localCreatedText(when);
  return (Array.isArray(records) ? records : []).map((item) => (item && typeof item === 'object' && !item.created ? { ...item, created } : item));
}

/** The strip thumbnail's description: the kind's label and, when known, the creation time. */
function resultDescription(label, item) {
  const time = String((item && item.created) || '').replace('T', ' ');
  return time ? `${label} · ${time}` : label;
}

/** Two lists joined without repeated file names; the first occurrence stays. */
function mergeResults(first, second) {
  const seen = new Set();
  const out = [];
  for (const item of [...(Array.isArray(first) ? first : []), ...(Array.isArray(second) ? second : [])]) {
    if (!item || typeof item !== 'object') continue;
    const key = String(item.filename || '');
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(item);
  }
  return out;
}

// ---------------------------------------------------------------- stored settings

const SETTINGS_KEY = 'quorvel.workspace.settings.v1';
const SAVED_FIELDS = Object.freeze([
  'createModel', 'megapixels', 'batch', 'cfg', 'seed', 'seedRandom', 'zEnhance', 'fluxEnhance', 'mossEnhance',
  'photographyStyle', 'photoSize', 'upscale', 'upscaleScale', 'transparent', 'expandTop', 'expandBottom', 'expandLeft',
  'expandRight', 'expandStrength', 'expandFeather', 'expandQuality', 'editQuality', 'repaintQuality', 'brushSize',
  'repaintFeather',
]);
const QUALITY_GROUPS = Object.freeze(['expandQuality', 'editQuality', 'repaintQuality']);
const CHECKBOX_FIELDS = new Set(['seedRandom', 'zEnhance', 'fluxEnhance', 'mossEnhance', 'photographyStyle', 'upscale', 'transparent']);
const EXPAND_RANGE_FIELDS = Object.freeze(['expandTop', 'expandBottom', 'expandLeft', 'expandRight']);
const PROMPT_LIMIT = 1000;

/**
 * The stored workspace settings made safe to apply, or null without a record. A record that
 * cannot be read throws. Drafts are cut to 1000 characters and kept only for the main modes;
 * fields keep only their stored type (the seed switch is never restored); the expand ranges are
 * whole numbers in 0..300; `resave` says the record needs writing back (older records).
 */
function readWorkspaceSettings(raw) {
  if (raw === null || raw === undefined) return null;
  const data = JSON.parse(raw);
  if (!data || typeof data !== 'object' || Array.isArray(data)) throw new Error('无法恢复工作台设置');
  const out = { drafts: {}, fields: {}, mode: null, ratio: null, expandAdvanced: null, editRepaintAdvanced: null, strengthByMode: {}, resave: false, mossLayout: data.mossLayout };
  if (data.drafts && typeof data.drafts === 'object') {
    for (const id of MAIN_MODE_IDS) {
      if (typeof data.drafts[id] === 'string') out.drafts[id] = data.drafts[id].slice(0, PROMPT_LIMIT);
    }
  }
  const fields = data.fields && typeof data.fields === 'object' ? data.fields : {};
  for (const id of SAVED_FIELDS) {
    if (id === 'seedRandom') continue;
    let value = fields[id];
    if (QUALITY_GROUPS.includes(id)) {
      if (value === undefined || value === null) value = data[id];
      if (value !== undefined && value !== null && typeof value !== 'object') out.fields[id] = String(value);
      continue;
    }
    if (CHECKBOX_FIELDS.has(id)) {
      if (typeof value === 'boolean') out.fields[id] = value;
    } else if (typeof value === 'string') {
      out.fields[id] = value;
    } else if (typeof value === 'number' && Number.isFinite(value)) {
      out.fields[id] = String(value);
    }
  }
  if (!data.zEnhanceDefaultOffV1) {
    out.fields.zEnhance = false;
    out.resave = true;
  }
  for (const id of EXPAND_RANGE_FIELDS) out.fields[id] = String(clampExpandRange(fields[id]));
  if (typeof data.mode === 'string' && MAIN_MODE_IDS.includes(data.mode)) out.mode = data.mode;
  if (typeof data.ratio === 'string') out.ratio = data.ratio;
  if (typeof data.expandAdvanced === 'boolean') out.expandAdvanced = data.expandAdvanced;
  if (typeof data.editRepaintAdvanced === 'boolean') out.editRepaintAdvanced = data.editRepaintAdvanced;
  if (data.strengthByMode && typeof data.strengthByMode === 'object') {
    for (const id of ['edit', 'repaint']) {
      if (typeof data.strengthByMode[id] === 'string') out.strengthByMode[id] = data.strengthByMode[id];
    }
  }
  return out;
}

/**
 * What a CreateSettings record of a result sets in the create panel, and the names of what it
 * did not record: { values: { model, photography, prompt, ratio, photoSize, megapixels, batch,
 * cfg, upscale, transparent, enhance, upscaleScale, layout, seed, seedRandom }, missing: [] }.
 */
function createSettingsPlan(record) {
  const r = record && typeof record === 'object' ? record : {};
  const missing = [];
  const has = (k) => r[k] !== undefined && r[k] !== null;
  const values = {};
  values.model = CREATE_MODELS.includes(r.model) ? r.model : 'qwen_image_2_1';
  values.photography = values.model === 'z_image_turbo' && r.photography_style === true;
  values.prompt = typeof r.prompt === 'string' ? r.prompt.slice(0, PROMPT_LIMIT) : '';
  if (typeof r.ratio === 'string' && r.ratio) values.ratio = r.ratio;
  else missing.push('画面比例');
  if (values.photography && Array.isArray(r.photo_size) && r.photo_size.length === 2 && r.photo_size.every((n) => Number.isFinite(Number(n)))) {
    values.photoSize = `${Number(r.photo_size[0])}x${Number(r.photo_size[1])}`;
  }
  for (const key of ['megapixels', 'batch', 'cfg']) {
    if (has(key)) values[key] = String(r[key]);
    else missing.push(key);
  }
  for (const key of ['upscale', 'transparent']) {
    if (typeof r[key] === 'boolean') values[key] = r[key];
    else missing.push(key);
  }
  const enhanceAllowed = values.model !== 'z_image_turbo' || !values.photography;
  values.enhance = enhanceAllowed && r.enhance === true;
  values.upscaleScale = Number(r.upscale_scale) === 2 ? '2' : '4';
  values.layout = values.model === 'moss_image' && r.layout && typeof r.layout === 'object' ? r.layout : null;
  if (has('seed')) {
    // Records keep the seed that was used; without a stored switch it is reused as fixed.
    values.seed = String(r.seed);
    values.seedRandom = r.seed_random === true;
  } else {
    missing.push('随机种子');
  }
  return { values, missing };
}

/** The label of a progress stage. */
function stageLabel(stage) {
  return ({
    submitting: '提交任务', queued: '排队中', preparing: '准备中', sampling: '生成中', upscaling: '细节放大中',
    finishing: '正在输出图片', success: '生成完成', error: '生成失败', waiting: '已停止等待', cancelled: '已停止',
  })[stage] || '处理中';
}

/** The fill of the progress bar: { percent (0..100 or null), indeterminate, text }. */
function progressFill(stage, value, max, connected = true) {
  if (stage === 'sampling' && connected && Number.isFinite(Number(value)) && Number(max) > 0) {
    const percent = Math.round(Math.min(1, Math.max(0, Number(value) / Number(max))) * 100);
    return { percent, indeterminate: false, text: `${percent}%` };
  }
  if (stage === 'success') return { percent: 100, indeterminate: false, text: '' };
  if (stage === 'error' || stage === 'cancelled' || stage === 'waiting') return { percent: 0, indeterminate: false, text: '', noValue: true };
  return { percent: null, indeterminate: true, text: stage === 'sampling' && !connected ? '进度暂不可用' : '' };
}

// ---------------------------------------------------------------- size-limited reads

const IMAGE_BYTE_LIMIT = 18 * 1024 * 1024;

/**
 * The body of a fetched image as a Blob, refused with `message` when it is larger than
 * maxBytes: first by its Content-Length before anything is read, then by the bytes read.
 */
async function readBlobWithin(response, maxBytes = IMAGE_BYTE_LIMIT, message = '图片超过 18 MB') {
  const declared = Number(response.headers && response.headers.get ? response.headers.get('content-length') : NaN);
  if (Number.isFinite(declared) && declared > maxBytes) {
    try { await response.body?.cancel(); } catch (_) { /* nothing was read */ }
    throw new Error(message);
  }
  const blob = await response.blob();
  if (blob.size > maxBytes) throw new Error(message);
  return blob;
}
