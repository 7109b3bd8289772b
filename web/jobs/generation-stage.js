// The one generation overlay of the page: it sits on the viewer of the tool whose job runs,
// locks onto the image shown there (or shows a centred square card), draws a slowly moving
// light field (WebGL, else a 2D canvas), shows blurred sampling previews, and a status pill
// with a cancel button that calls the owning tool. While shown, that viewer takes no input.
(function () {
  'use strict';

  const MAIN_KINDS = new Set(['create', 'edit', 'expand', 'remove', 'repaint']);
  const PICTURE_KINDS = new Set(['create', 'edit']);
  const PICTURE_SIDE = 64;
  const PICTURE_BLUR = 2.5;
  const PREVIEW_SIDE = 160;
  const PREVIEW_BLUR = 2;
  const FADE_MS = 380;
  const LEAVE_MS = 550;
  const DECODE_WAIT_MS = 600;
  const MAX_DPR = 1.5;
  const REDUCED_T = 2.1;
  const PILL_WIDTH = 184;
  // The frosted glass over an image: blur, colour and dark tint. It is painted once into a small
  // canvas (one pixel per FROST_STEP CSS pixels, which a 24 px blur leaves no detail for) that CSS
  // stretches, instead of a backdrop filter the compositor would redo under every field frame.
  const FROST_BLUR = 24;
  const FROST_STEP = 8;
  const FROST_FILTER = 'saturate(126%) brightness(0.88)';
  const FROST_TINT = 'rgba(0, 0, 0, 0.14)';

  // Canvas names, read at event time (web/jobs/workspace-interface.md).
  const canvasReaders = {
    canvasFitScale: () => canvasFitScale, // eslint-disable-line no-undef
    activeRatio: () => activeRatio, // eslint-disable-line no-undef
  };
  function canvas(name) {
    try { return canvasReaders[name](); } catch (_) { return undefined; }
  }
  function pendingSelected(kind) {
    const recovery = window.GenerationRecovery;
    try { return Boolean(recovery && recovery.isPendingSelected(kind)); } catch (_) { return false; }
  }

  // ---- pure rules ------------------------------------------------------------------------------

  function pillText(kind, info) {
    info = info || {};
    if (info.connected === false) return { label: '连接中断，请耐心等待', pct: '' };
    if (info.customLabel) return { label: String(info.customLabel), pct: '' };
    const stage = info.stage || '';
    switch (stage) {
      case '': case 'submitting': case 'preparing': return { label: '准备中', pct: '' };
      case 'queued': return { label: '排队中', pct: '' };
      case 'recognizing': return { label: '正在识别服装', pct: '' };
      case 'upscaling': return { label: kind === 'restore' ? '正在高清重绘中' : '细节放大中', pct: '' };
      case 'finishing': return { label: '正在输出', pct: '' };
      case 'sampling': case 'refining': {
        if (kind === 'restore') return { label: '正在高清重绘中', pct: '' };
        if (stage === 'refining') return { label: '正在精细处理', pct: '' };
        const value = Number(info.value);
        const max = Number(info.max);
        const pct = info.value !== undefined && info.value !== null && Number.isFinite(value) && Number.isFinite(max) && max > 0
          ? `${Math.round(Math.max(0, Math.min(1, value / max)) * 100)}%` : '';
        return { label: '生成中', pct };
      }
      default: return { label: '准备中', pct: '' };
    }
  }

  const squareSide = (width, height) => Math.round(Math.max(200, Math.min(480, Math.min(width - 88, height - 96))));

  // A ratio given as "w:h" text or as a number; 0 when unknown.
  function ratioValue(ratio) {
    if (typeof ratio === 'number') return Number.isFinite(ratio) && ratio > 0 ? ratio : 0;
    const match = /^\s*(\d+(?:\.\d+)?)\s*:\s*(\d+(?:\.\d+)?)\s*$/.exec(String(ratio || ''));
    if (!match) return 0;
    const value = Number(match[1]) / Number(match[2]);
    return Number.isFinite(value) && value > 0 ? value : 0;
  }

  // The card on an empty canvas: the coming picture's proportions, its longer side the square's
  // side (the square itself when the proportions are unknown).
  function cardSize(width, height, ratio) {
    const side = squareSide(width, height);
    const r = ratioValue(ratio) || 1;
    return r >= 1 ? { width: side, height: Math.max(1, Math.round(side / r)) } : { width: Math.max(1, Math.round(side * r)), height: side };
  }

  function previewSize(naturalWidth, naturalHeight) {
    const ratio = naturalWidth > 0 && naturalHeight > 0 ? naturalWidth / naturalHeight : 1;
    return { width: Math.round(PREVIEW_SIDE * Math.min(1, ratio)), height: Math.round(PREVIEW_SIDE / Math.max(1, ratio)) };
  }

  function pictureSize(naturalWidth, naturalHeight) {
    const scale = Math.min(1, PICTURE_SIDE / Math.max(naturalWidth, naturalHeight, 1));
    return { width: Math.max(1, Math.round(naturalWidth * scale)), height: Math.max(1, Math.round(naturalHeight * scale)) };
  }

  function parseAccent(text) {
    const value = String(text || '').trim();
    let m = /^#([0-9a-f]{6})$/i.exec(value);
    if (m) {
      const n = parseInt(m[1], 16);
      return [(n >> 16 & 255) / 255, (n >> 8 & 255) / 255, (n & 255) / 255];
    }
    m = /^rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)/i.exec(value);
    if (m) return [Number(m[1]) / 255, Number(m[2]) / 255, Number(m[3]) / 255];
    return [0.455, 0.72, 0.98];
  }

  // ---- animated marks ----------------------------------------------------------------------------
  // The page samples every running CSS animation (and restyles its element) on each frame it
  // draws, even one the compositor runs; while the light field draws every frame, the breathing
  // spark and the task spinner would cost a style pass per frame. The frames of an animated PNG
  // are advanced by the compositor alone, so those marks are drawn once into one and shown as
  // images; the CSS animations stay as the fallback until the image is ready.

  const MARK_FPS = 60;
  const BREATHE_MS = 2600;
  const SPIN_MS = 900;

  // CSS cubic-bezier(x1, y1, x2, y2) as a function of the input progress.
  function cubicBezier(x1, y1, x2, y2) {
    const at = (a, b, t) => 3 * a * t * (1 - t) * (1 - t) + 3 * b * t * t * (1 - t) + t * t * t;
    return (x) => {
      if (x <= 0 || x >= 1) return Math.max(0, Math.min(1, x));
      let lo = 0;
      let hi = 1;
      for (let i = 0; i < 40; i += 1) {
        const mid = (lo + hi) / 2;
        if (at(x1, x2, mid) < x) lo = mid; else hi = mid;
      }
      return at(y1, y2, (lo + hi) / 2);
    };
  }
  const easeInOut = cubicBezier(0.42, 0, 0.58, 1);

  // The spark's breathing at `phase` (0..1 of one period): opacity 0.68 -> 1 -> 0.68 and scale
  // 0.92 -> 1.08 -> 0.92, each half eased in and out, as the style sheet's keyframes.
  function breathAt(phase) {
    const p = ((phase % 1) + 1) % 1;
    const e = easeInOut(p < 0.5 ? p * 2 : (p - 0.5) * 2);
    const k = p < 0.5 ? e : 1 - e;
    return { opacity: 0.68 + 0.32 * k, scale: 0.92 + 0.16 * k };
  }

  let crcTable = null;
  function crc32(bytes, start, end) {
    if (!crcTable) {
      crcTable = new Uint32Array(256);
      for (let n = 0; n < 256; n += 1) {
        let c = n;
        for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
        crcTable[n] = c >>> 0;
      }
    }
    let c = 0xffffffff;
    for (let i = start; i < end; i += 1) c = crcTable[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  }

  // The chunks of a PNG file: [{ type, data }], or null when it is not one.
  function pngChunks(bytes) {
    const signature = [137, 80, 78, 71, 13, 10, 26, 10];
    if (!bytes || bytes.length < 8 || signature.some((b, i) => bytes[i] !== b)) return null;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const chunks = [];
    for (let at = 8; at + 12 <= bytes.length;) {
      const length = view.getUint32(at);
      if (at + 12 + length > bytes.length) return null;
      const type = String.fromCharCode(bytes[at + 4], bytes[at + 5], bytes[at + 6], bytes[at + 7]);
      chunks.push({ type, data: bytes.subarray(at + 8, at + 8 + length) });
      at += 12 + length;
    }
    return chunks;
  }

  // One looping animated PNG from same-sized PNG files, each shown 1/fps s; null when a frame
  // is not a PNG or the sizes differ.
  function animatedPng(frames, fps) {
    const parsed = frames.map(pngChunks);
    if (!parsed.length || parsed.some((chunks) => !chunks || !chunks.length || chunks[0].type !== 'IHDR')) return null;
    const header = parsed[0][0].data;
    if (parsed.some((chunks) => chunks[0].data.length !== header.length || chunks[0].data.some((b, i) => b !== header[i]))) return null;
    if (header.length < 13 || header[9] === 3) return null; // a palette per frame cannot be shared
    const out = [Uint8Array.of(137, 80, 78, 71, 13, 10, 26, 10)];
    const chunk = (type, data) => {
      const bytes = new Uint8Array(12 + data.length);
      const view = new DataView(bytes.buffer);
      view.setUint32(0, data.length);
      for (let i = 0; i < 4; i += 1) bytes[4 + i] = type.charCodeAt(i);
      bytes.set(data, 8);
      view.setUint32(8 + data.length, crc32(bytes, 4, 8 + data.length));
      out.push(bytes);
    };
    const words = (...values) => {
      const bytes = new Uint8Array(values.length * 4);
      values.forEach((v, i) => new DataView(bytes.buffer).setUint32(i * 4, v));
      return bytes;
    };
    const head = new DataView(header.buffer, header.byteOffset, header.byteLength);
    const width = head.getUint32(0);
    const height = head.getUint32(4);
    let sequence = 0;
    chunk('IHDR', header);
    chunk('acTL', words(frames.length, 0)); // 0 plays: loop for ever
    parsed.forEach((chunks, index) => {
      const control = new Uint8Array(26);
      const view = new DataView(control.buffer);
      view.setUint32(0, sequence++);
      view.setUint32(4, width);
      view.setUint32(8, height);
      view.setUint16(20, 1);
      view.setUint16(22, fps);
      // Offsets 0, dispose none, blend source: each frame replaces the last whole.
      chunk('fcTL', control);
      for (const { type, data } of chunks) {
        if (type !== 'IDAT') continue;
        if (index === 0) {
          chunk('IDAT', data);
        } else {
          const body = new Uint8Array(4 + data.length);
          new DataView(body.buffer).setUint32(0, sequence++);
          body.set(data, 4);
          chunk('fdAT', body);
        }
      }
    });
    chunk('IEND', new Uint8Array(0));
    const total = out.reduce((n, b) => n + b.length, 0);
    const bytes = new Uint8Array(total);
    let at = 0;
    for (const b of out) { bytes.set(b, at); at += b.length; }
    return bytes;
  }

  const RULES = Object.freeze({ pillText, squareSide, cardSize, previewSize, pictureSize, parseAccent, breathAt, animatedPng });

  if (typeof document === 'undefined' || typeof document.createElement !== 'function' || !document.body) {
    window.ZentiroGenerationStage = Object.freeze({ rules: RULES });
    return;
  }

  // ---- the overlay element ----------------------------------------------------------------------

  const el = (tag, className, attrs = {}) => {
    const node = document.createElement(tag);
    if (className) node.className = className;
    for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
    return node;
  };
  const overlay = el('div', 'gen-stage-overlay', { role: 'region', 'aria-label': '图片生成状态', 'data-mode': 'square' });
  overlay.hidden = true;
  const surface = el('div', 'gen-stage-surface', { 'aria-hidden': 'true' });
  const sourceImage = el('img', 'gen-stage-source', { alt: '' });
  sourceImage.hidden = true;
  const frost = el('canvas', 'gen-stage-frost');
  frost.width = 1;
  frost.height = 1;
  let fieldCanvas = el('canvas', 'gen-stage-canvas');
  surface.append(sourceImage, frost, fieldCanvas);
  const pill = el('div', 'gen-stage-pill');
  const spark = el('span', 'gen-stage-spark', { 'aria-hidden': 'true' });
  spark.innerHTML = '<svg class="mingcute-icon" viewBox="0 0 24 24" aria-hidden="true"><use href="#ming-sparkles"></use></svg>';
  const status = el('span', 'gen-stage-status', { role: 'status', 'aria-live': 'polite' });
  const label = el('span', 'gen-stage-label');
  label.textContent = '准备中';
  const pct = el('span', 'gen-stage-pct');
  pct.hidden = true;
  status.append(label, pct);
  const sep = el('span', 'gen-stage-sep', { 'aria-hidden': 'true' });
  const cancel = el('button', 'gen-stage-cancel', { type: 'button' });
  cancel.textContent = '取消';
  const sparkSprite = el('img', 'gen-stage-spark-sprite', { alt: '', 'aria-hidden': 'true' });
  spark.append(sparkSprite);
  pill.append(spark, status, sep, cancel);
  overlay.append(surface, pill);

  // ---- animated marks (drawing) ----------------------------------------------------------------

  // Animated-PNG object addresses of the marks, made once per colour and pixel ratio.
  const marks = (() => {
    const made = new Map(); // key -> Promise<address or null>
    const KEEP = 8;
    // `drawing()` gives the frame painter; it is asked for only when the key is not made yet.
    function make(key, side, count, drawing) {
      if (made.has(key)) return made.get(key);
      const job = (async () => {
        const draw = drawing();
        if (!draw) return null;
        const c = document.createElement('canvas');
        c.width = side;
        c.height = side;
        const g = c.getContext && c.getContext('2d');
        if (!g || typeof c.toBlob !== 'function' || typeof Blob !== 'function' || !window.URL || !URL.createObjectURL) return null;
        // toBlob copies the canvas when called, so one canvas serves every frame.
        const blobs = [];
        for (let i = 0; i < count; i += 1) {
          g.setTransform(1, 0, 0, 1, 0, 0);
          g.globalAlpha = 1;
          g.clearRect(0, 0, side, side);
          draw(g, i / count);
          blobs.push(new Promise((resolve) => c.toBlob(resolve, 'image/png')));
        }
        const frames = await Promise.all(blobs.map(async (b) => {
          const blob = await b;
          return blob ? new Uint8Array(await blob.arrayBuffer()) : null;
        }));
        const bytes = frames.every(Boolean) ? animatedPng(frames, MARK_FPS) : null;
        return bytes ? URL.createObjectURL(new Blob([bytes], { type: 'image/png' })) : null;
      })().catch(() => null);
      made.set(key, job);
      while (made.size > KEEP) {
        const [oldest, old] = made.entries().next().value;
        made.delete(oldest);
        old.then((address) => { if (address) URL.revokeObjectURL(address); });
      }
      return job;
    }
    const ratio = () => Math.min(3, Math.max(1, Math.ceil(window.devicePixelRatio || 1)));

    // The sparkle icon (its symbol in the page) breathing in `color`, 16 CSS px.
    function breathing(color) {
      const dpr = ratio();
      return make(`spark ${color} ${dpr}`, 16 * dpr, Math.round((BREATHE_MS / 1000) * MARK_FPS), () => {
        const symbol = document.getElementById('ming-sparkles');
        const paths = symbol ? [...symbol.querySelectorAll('path')] : [];
        if (!paths.length || typeof Path2D !== 'function') return null;
        const shapes = paths.map((p) => ({ path: new Path2D(p.getAttribute('d') || ''), width: Number(p.getAttribute('stroke-width')) || 2 }));
        return (g, phase) => {
          const { opacity, scale } = breathAt(phase);
          g.scale((16 * dpr) / 24, (16 * dpr) / 24); // the symbol's 24-unit view box
          g.translate(12, 12);
          g.scale(scale, scale);
          g.translate(-12, -12);
          g.globalAlpha = opacity;
          g.strokeStyle = color;
          g.miterLimit = 4; // as an SVG stroke
          for (const { path, width } of shapes) {
            g.lineWidth = width;
            g.stroke(path);
          }
        };
      });
    }

    // A ring of `size` CSS px with a `width` px border in `track`, its top quarter in `head`,
    // turning once per SPIN_MS.
    function spinner(size, width, track, head) {
      const dpr = ratio();
      const side = Math.max(1, Math.round(size * dpr));
      return make(`spin ${size} ${width} ${track} ${head} ${dpr}`, side, Math.round((SPIN_MS / 1000) * MARK_FPS), () => (g, phase) => {
        const c = side / 2;
        const r = (size - width) / 2 * dpr;
        g.translate(c, c);
        g.rotate(phase * 2 * Math.PI);
        g.lineWidth = width * dpr;
        g.strokeStyle = track;
        g.beginPath();
        g.arc(0, 0, r, 0, 2 * Math.PI);
        g.stroke();
        g.strokeStyle = head;
        g.beginPath();
        g.arc(0, 0, r, -0.75 * Math.PI, -0.25 * Math.PI);
        g.stroke();
      });
    }

    // Shows `address` once decoded, in `image` when given, else as the custom property
    // --mark-sprite of `holder` (for a background), then marks `holder` with class has-sprite.
    // `key` names the request, so an older one finishing late changes nothing.
    const applied = new WeakMap();
    function apply(holder, key, job, image) {
      if (applied.get(holder) === key) return;
      applied.set(holder, key);
      const current = () => applied.get(holder) === key;
      job.then(async (address) => {
        if (!current()) return;
        if (!address) { holder.classList.remove('has-sprite'); return; }
        if (image) {
          image.src = address;
          await image.decode();
        } else {
          holder.style.setProperty('--mark-sprite', `url("${address}")`);
        }
        if (current()) holder.classList.add('has-sprite');
      }).catch(() => { if (current()) holder.classList.remove('has-sprite'); });
    }

    // Gives a shown spinner element (a bordered ring in the style sheet, its colours in
    // --spin-track and --spin-head) its animated sprite.
    function spin(node) {
      try {
        const style = getComputedStyle(node);
        const track = style.getPropertyValue('--spin-track').trim();
        const head = style.getPropertyValue('--spin-head').trim();
        const size = node.offsetWidth;
        const width = parseFloat(style.borderTopWidth) || 0;
        if (!track || !head || !size || !width) return;
        apply(node, `${size} ${width} ${track} ${head} ${ratio()}`, spinner(size, width, track, head));
      } catch (_) { /* the CSS animation stays */ }
    }
    return Object.freeze({ breathing, spinner, spin, apply });
  })();

  function refreshSpark() {
    try {
      const color = getComputedStyle(spark).color;
      if (color) marks.apply(spark, `${color} ${window.devicePixelRatio || 1}`, marks.breathing(color), sparkSprite);
    } catch (_) { /* the CSS animation stays */ }
  }

  // ---- state ------------------------------------------------------------------------------------

  const infos = new Map();
  const snapshots = new Map();
  const pictures = new Map();
  const frames = new Map();
  const localBusy = new Map();
  let previewOverride = null;
  let owner = null;
  let viewer = null;
  let target = null;
  let shownPicture = null;
  let fade = null;
  let leaving = false;
  let leaveTimer = null;
  let exitToken = 0;
  let startTime = 0;
  let rafId = 0;
  let resizeObserver = null;
  let viewerObserver = null;
  const motionQuery = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;
  const reducedMotion = () => Boolean(motionQuery && motionQuery.matches);
  const raf = (fn) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(fn) : setTimeout(fn, 16));

  const isHiddenBox = (node) => !node || node.hidden || node.classList.contains('hidden');
  function visibleBox(node) {
    if (isHiddenBox(node) || !node.isConnected) return false;
    const r = node.getBoundingClientRect();
    return r.width > 8 && r.height > 8;
  }
  const shown = (node) => Boolean(node) && !isHiddenBox(node) && node.getClientRects().length > 0;

  function activeKind() {
    const item = document.querySelector('#nav .nav-item.active');
    return item ? (item.dataset.page || item.dataset.id || '') : '';
  }

  function toolPage(kind) {
    for (const page of document.querySelectorAll('.outfit-page')) if (page.dataset.kind === kind) return page;
    return null;
  }

  function viewerOf(kind) {
    if (!kind || kind === 'reverse') return null;
    if (MAIN_KINDS.has(kind)) return document.getElementById('drop');
    if (kind === 'background_removal') {
      for (const page of document.querySelectorAll('.color-page')) if (page.querySelector('.cutout-run')) return page.querySelector('.color-viewer');
      return null;
    }
    const page = toolPage(kind);
    return page ? page.querySelector('[data-generation-slot]') || page.querySelector('.outfit-viewer') : null;
  }

  const usesPicture = (kind, v) => PICTURE_KINDS.has(kind) || Boolean(v && (v.matches('[data-generation-slot]') || v.classList.contains('outfit-viewer')));

  function workspaceKind() {
    const main = document.querySelector('.main');
    if (main && ['home-active', 'assets-active', 'settings-active'].some((c) => main.classList.contains(c))) return null;
    const kind = activeKind();
    if (!kind || kind === 'reverse') return null;
    if (MAIN_KINDS.has(kind)) return main && main.classList.contains('outfit-active') ? null : kind;
    if (kind === 'background_removal') {
      const v = viewerOf(kind);
      const page = v && v.closest('.color-page');
      return page && shown(page) ? kind : null;
    }
    const page = toolPage(kind);
    return page && shown(page) ? kind : null;
  }

  function decoded(img) {
    return img.naturalWidth > 0 || parseFloat(img.style.width || '0') > 8;
  }

  function targetOf(kind, v) {
    if (!v) return null;
    if (v.matches('[data-generation-slot]')) {
      for (const img of v.querySelectorAll('img')) if (!isHiddenBox(img)) return img;
      return null;
    }
    if (MAIN_KINDS.has(kind)) {
      const guide = document.getElementById('expandGuide');
      if (kind === 'expand' && visibleBox(guide)) return guide;
      const reference = document.getElementById('referenceView');
      if (visibleBox(reference)) {
        const after = document.getElementById('referenceAfter');
        if (visibleBox(after)) return after;
        const frame = document.getElementById('referenceAfterFrame');
        if (visibleBox(frame)) return frame;
      }
      const preview = document.getElementById('preview');
      if (preview && visibleBox(preview) && decoded(preview)) return preview;
      return null;
    }
    if (kind === 'background_removal') {
      const ref = v.querySelector('.cutout-reference');
      const after = ref && ref.querySelector('.cutout-reference-after');
      if (visibleBox(ref) && visibleBox(after)) return after;
      const frame = v.querySelector('.color-frame');
      return visibleBox(frame) ? frame : null;
    }
    const ref = v.querySelector('.outfit-reference');
    if (visibleBox(ref)) {
      for (const node of ref.querySelectorAll('[id$="ReferenceAfter"]')) if (visibleBox(node)) return node;
    }
    const frame = v.querySelector('.outfit-result-frame');
    const img = frame && frame.querySelector('img');
    if (visibleBox(frame) && img && decoded(img)) return frame;
    return null;
  }

  // ---- snapshots and pictures ------------------------------------------------------------------------

  function takeSnapshot(kind) {
    const v = viewerOf(kind);
    const t = targetOf(kind, v);
    let snap;
    if (!v || !t) snap = { mode: 'square', src: '', naturalWidth: 0, naturalHeight: 0 };
    else if (t.id === 'expandGuide') {
      const r = t.getBoundingClientRect();
      snap = { mode: 'guide', src: '', naturalWidth: parseFloat(t.style.width) || r.width, naturalHeight: parseFloat(t.style.height) || r.height };
    } else {
      const img = t.tagName === 'IMG' ? t : t.querySelector('img');
      const canvasNode = t.tagName === 'CANVAS' ? t : null;
      const r = t.getBoundingClientRect();
      if (img && (img.currentSrc || img.src)) {
        snap = { mode: 'image', src: img.currentSrc || img.src, naturalWidth: img.naturalWidth || r.width, naturalHeight: img.naturalHeight || r.height };
      } else if (canvasNode) {
        let src = '';
        try { src = canvasNode.toDataURL('image/png'); } catch (_) { src = ''; }
        snap = { mode: 'image', src, naturalWidth: canvasNode.width, naturalHeight: canvasNode.height };
      } else {
        snap = { mode: 'image', src: '', naturalWidth: r.width, naturalHeight: r.height };
      }
    }
    snapshots.set(kind, snap);
    return snap;
  }

  // Draws `image` cover-cropped and blurred into `out`, stretching the edge pixels into the
  // padding first so the blur never samples transparent space.
  // `stretch` draws the whole image over the canvas instead of cover-cropping it.
  function drawBlurred(out, image, naturalWidth, naturalHeight, radius, filter, stretch) {
    const w = out.width;
    const h = out.height;
    const pad = Math.ceil(4 * radius);
    const padded = document.createElement('canvas');
    padded.width = w + 2 * pad;
    padded.height = h + 2 * pad;
    const pc = padded.getContext('2d');
    const scale = stretch ? 1 : Math.max(w / naturalWidth, h / naturalHeight);
    const sw = stretch ? naturalWidth : w / scale;
    const sh = stretch ? naturalHeight : h / scale;
    pc.imageSmoothingEnabled = true;
    pc.imageSmoothingQuality = 'high';
    pc.drawImage(image, (naturalWidth - sw) / 2, (naturalHeight - sh) / 2, sw, sh, pad, pad, w, h);
    pc.imageSmoothingEnabled = false;
    pc.drawImage(padded, pad, pad, 1, h, 0, pad, pad, h);
    pc.drawImage(padded, pad + w - 1, pad, 1, h, pad + w, pad, pad, h);
    pc.drawImage(padded, 0, pad, padded.width, 1, 0, 0, padded.width, pad);
    pc.drawImage(padded, 0, pad + h - 1, padded.width, 1, 0, pad + h, padded.width, pad);
    const ctx = out.getContext('2d');
    ctx.clearRect(0, 0, w, h);
    ctx.filter = `blur(${radius}px) ${filter}`;
    ctx.drawImage(padded, -pad, -pad);
    ctx.filter = 'none';
  }

  // The proportions a create job's picture will have: the ratio its run recorded (so a reload
  // keeps them), else the ratio the panel shows; 0 for other kinds or when unknown.
  function expectedRatio(kind) {
    if (kind !== 'create') return 0;
    const recovery = window.GenerationRecovery;
    try {
      const job = recovery.list().find((j) => j.kind === kind);
      const saved = job && job.details && job.details.recovery_settings;
      if (saved && ratioValue(saved.ratio)) return ratioValue(saved.ratio);
    } catch (_) { /* no record yet */ }
    const read = canvas('activeRatio');
    try { return typeof read === 'function' ? ratioValue(read()) : 0; } catch (_) { return 0; }
  }

  function takePicture(kind) {
    const v = viewerOf(kind);
    const t = targetOf(kind, v);
    const img = t && (t.tagName === 'IMG' ? t : t.querySelector('img'));
    if (img && img.complete && img.naturalWidth > 0) {
      const size = pictureSize(img.naturalWidth, img.naturalHeight);
      const pixels = document.createElement('canvas');
      pixels.className = 'gen-stage-picture';
      pixels.width = size.width;
      pixels.height = size.height;
      try {
        drawBlurred(pixels, img, img.naturalWidth, img.naturalHeight, PICTURE_BLUR, 'saturate(120%) brightness(88%)');
        const picture = { mode: 'image', naturalWidth: img.naturalWidth, naturalHeight: img.naturalHeight, pixels };
        pictures.set(kind, picture);
        return picture;
      } catch (_) { /* a tainted image falls back to the square */ }
    }
    const slot = v && v.matches('[data-generation-slot]');
    const picture = { mode: 'square', naturalWidth: slot ? v.clientWidth : 0, naturalHeight: slot ? v.clientHeight : 0, pixels: null,
      ratio: slot ? 0 : expectedRatio(kind) };
    pictures.set(kind, picture);
    return picture;
  }

  // ---- sampling previews -----------------------------------------------------------------------------

  function samplingPreview(kind, id, version) {
    let frame = frames.get(kind);
    if (!frame || frame.id !== id) {
      frame = { id, version: 0, drawn: 0, loading: false };
      frames.set(kind, frame);
    }
    frame.version = Math.max(frame.version, Number(version) || 0);
    drawPreview(kind);
  }

  function previewWanted(kind, frame) {
    const picture = pictures.get(kind);
    return Boolean(picture && shownPicture === picture && !frame.loading && frame.drawn < frame.version && pendingSelected(kind));
  }

  function drawPreview(kind) {
    const frame = frames.get(kind);
    if (!frame || !previewWanted(kind, frame)) return;
    const version = frame.version;
    frame.loading = true;
    const img = new Image();
    img.src = `/api/jobs/${encodeURIComponent(frame.id)}/preview?v=${version}`;
    img.decode().then(() => {
      frame.loading = false;
      if (frames.get(kind) !== frame) return;
      const picture = pictures.get(kind);
      if (!picture || shownPicture !== picture || !pendingSelected(kind) || frame.drawn >= version) return;
      const size = previewSize(img.naturalWidth, img.naturalHeight);
      const next = document.createElement('canvas');
      next.width = size.width;
      next.height = size.height;
      drawBlurred(next, img, img.naturalWidth, img.naturalHeight, PREVIEW_BLUR, 'brightness(88%)');
      if (!picture.pixels && !picture.ratio && !picture.naturalWidth) {
        // The first preview on an empty canvas gives the card the picture's proportions, never
        // its size: a preview is a fraction of the output's pixels.
        picture.ratio = img.naturalWidth / img.naturalHeight;
      }
      crossFade(picture, next);
      frame.drawn = version;
      if (frame.drawn < frame.version) drawPreview(kind);
    }, () => {
      frame.loading = false; // keeps the last good picture
    });
  }

  function crossFade(picture, next) {
    const display = picture.pixels;
    if (!display) {
      next.className = 'gen-stage-picture';
      picture.pixels = next;
      picture.mode = 'image';
      if (shownPicture === picture) {
        showPicture(picture);
        layout();
        paintFrost();
        drawOnceIfStill();
      }
      return;
    }
    // A preview arriving mid-fade starts from the picture as currently painted.
    if (fade) mix(fade.ctx, fade.from, fade.to, fade.w);
    const from = copyOf(display);
    const frostFrom = frostBaked && frostSource() && frostSource().image === display ? copyOf(frost) : null;
    display.width = next.width;
    display.height = next.height;
    if (reducedMotion()) {
      display.getContext('2d').drawImage(next, 0, 0);
      fade = null;
      paintFrost();
      return;
    }
    fade = { ctx: display.getContext('2d'), from, to: next, start: performance.now(), w: 0, frost: null };
    // Under a baked frost the picture itself is hidden: the frost of the new preview is baked
    // once and the two frosts are mixed each frame (blur, colour filter and tint are linear, so
    // the mix is the frost of the mixed picture), instead of baking the frost again every frame.
    if (frostFrom) {
      const frostTo = document.createElement('canvas');
      frostTo.width = frost.width;
      frostTo.height = frost.height;
      if (bakeFrost(frostTo, { image: next, width: next.width, height: next.height, stretch: false })) fade.frost = { from: frostFrom, to: frostTo };
    }
    if (!rafId) loop();
  }

  function copyOf(source) {
    const copy = document.createElement('canvas');
    copy.width = source.width;
    copy.height = source.height;
    copy.getContext('2d').drawImage(source, 0, 0);
    return copy;
  }

  // The cross-fade of one frame: `from` at 1 - w, then `to` added at w.
  function mix(ctx, from, to, w) {
    const W = ctx.canvas.width;
    const H = ctx.canvas.height;
    ctx.clearRect(0, 0, W, H);
    ctx.globalCompositeOperation = 'source-over';
    ctx.globalAlpha = 1 - w;
    ctx.drawImage(from, 0, 0, W, H);
    ctx.globalCompositeOperation = 'lighter';
    ctx.globalAlpha = w;
    ctx.drawImage(to, 0, 0, W, H);
    ctx.globalCompositeOperation = 'source-over';
    ctx.globalAlpha = 1;
  }

  function stepFade(nowMs) {
    if (!fade) return;
    const t = Math.min(1, (nowMs - fade.start) / FADE_MS);
    fade.w = t * t * (3 - 2 * t);
    const mixFrost = fade.frost && frostBaked && frost.width === fade.frost.to.width && frost.height === fade.frost.to.height;
    if (mixFrost) {
      mix(frost.getContext('2d'), fade.frost.from, fade.frost.to, fade.w);
      if (t >= 1) mix(fade.ctx, fade.from, fade.to, 1);
    } else {
      mix(fade.ctx, fade.from, fade.to, fade.w);
      frostDirty = true;
    }
    if (t >= 1) fade = null;
  }

  function showPicture(picture) {
    if (shownPicture && shownPicture !== picture && shownPicture.pixels) shownPicture.pixels.remove();
    shownPicture = picture;
    if (picture && picture.pixels && picture.pixels.parentNode !== surface) surface.prepend(picture.pixels);
    overlay.classList.toggle('has-picture', Boolean(picture && picture.pixels));
    frostDirty = true;
    if (viewer) viewer.classList.toggle('gen-stage-picture-shown', Boolean(picture && picture.pixels));
  }
  function dropShownPicture() {
    if (shownPicture && shownPicture.pixels) shownPicture.pixels.remove();
    if (viewer) viewer.classList.remove('gen-stage-picture-shown');
    shownPicture = null;
    fade = null;
    overlay.classList.remove('has-picture');
    frostDirty = true;
  }

  // ---- frost ---------------------------------------------------------------------------------------

  let frostDirty = true;
  let frostBaked = false;
  // What the frost covers: the shown picture (cover-cropped like its canvas), else the loaded
  // source image (stretched like its element); null when the glass has to blur the live page.
  function frostSource() {
    if (overlay.dataset.mode !== 'image') return null;
    if (shownPicture) {
      const pixels = shownPicture.pixels;
      return pixels ? { image: pixels, width: pixels.width, height: pixels.height, stretch: false } : null;
    }
    if (!sourceImage.hidden && sourceImage.complete && sourceImage.naturalWidth > 0) {
      return { image: sourceImage, width: sourceImage.naturalWidth, height: sourceImage.naturalHeight, stretch: true };
    }
    return null;
  }
  // Paints the frost of `source` into `out`: blurred and coloured, then tinted.
  function bakeFrost(out, source) {
    try {
      drawBlurred(out, source.image, source.width, source.height, (FROST_BLUR * out.width) / box.width, FROST_FILTER, source.stretch);
      const c = out.getContext('2d');
      c.fillStyle = FROST_TINT;
      c.fillRect(0, 0, out.width, out.height);
      return true;
    } catch (_) { return false; }
  }
  function paintFrost() {
    frostDirty = false;
    // A re-bake mid-fade (the box changed) goes on from the picture as it now is.
    if (fade && fade.frost) {
      mix(fade.ctx, fade.from, fade.to, fade.w);
      fade.frost = null;
    }
    const source = frostSource();
    let baked = false;
    if (source && box.width > 0 && box.height > 0) {
      const w = Math.max(1, Math.round(box.width / FROST_STEP));
      const h = Math.max(1, Math.round(box.height / FROST_STEP));
      if (frost.width !== w) frost.width = w;
      if (frost.height !== h) frost.height = h;
      baked = bakeFrost(frost, source);
    }
    if (!baked && frostBaked) {
      const c = frost.getContext('2d');
      if (c) c.clearRect(0, 0, frost.width, frost.height);
    }
    frostBaked = baked;
    // Without a picture to paint from, the style sheet's backdrop filter does the frosting.
    overlay.classList.toggle('frost-baked', baked);
  }
  sourceImage.addEventListener('load', () => {
    frostDirty = true;
    if (!overlay.hidden) paintFrost();
  });

  // ---- pill ------------------------------------------------------------------------------------------

  let cancelHandler = null;
  // Every progress report re-renders the pill; only what changed is written, so the page does
  // not restyle the overlay (or re-announce the status) for an unchanged text.
  const setText = (node, text) => { if (node.textContent !== text) node.textContent = text; };
  const setAttr = (node, name, value) => { if (node.getAttribute(name) !== value) node.setAttribute(name, value); };
  const setHidden = (node, hidden) => { if (node.hidden !== hidden) node.hidden = hidden; };
  function renderPill(kind, info) {
    const text = pillText(kind, info);
    setText(label, text.label);
    setText(pct, text.pct);
    setHidden(pct, !text.pct);
    const nonCancellable = Boolean(info && info.nonCancellable);
    overlay.classList.toggle('is-noncancellable', nonCancellable);
    setHidden(sep, nonCancellable);
    setHidden(cancel, nonCancellable);
    const stopping = Boolean(info && info.stopping);
    const enabled = Boolean(info && info.cancellable && !stopping && typeof info.onCancel === 'function');
    cancel.classList.toggle('is-disabled', !enabled);
    setAttr(cancel, 'aria-disabled', String(!enabled));
    setText(cancel, stopping ? '正在停止…' : '取消');
    const tip = stopping ? '正在停止任务，请耐心等待' : enabled ? '取消当前生成任务' : '正在提交任务';
    setAttr(cancel, 'data-tooltip', tip);
    setAttr(cancel, 'aria-label', tip);
    cancelHandler = enabled ? info.onCancel : null;
  }
  cancel.addEventListener('click', (event) => {
    event.preventDefault();
    if (cancelHandler) { try { cancelHandler(); } catch (error) { console.error(error); } }
  });

  // ---- layout ------------------------------------------------------------------------------------------

  // Layout runs every frame: styles are written only when they change, so a still overlay
  // leaves nothing for the next frame's style and layout passes.
  const written = new WeakMap();
  function setStyle(node, name, value) {
    let values = written.get(node);
    if (!values) { values = {}; written.set(node, values); }
    if (values[name] === value && node.style[name] === value) return;
    values[name] = value;
    node.style[name] = value;
  }
  function setMode(mode) {
    if (overlay.dataset.mode === mode) return;
    overlay.dataset.mode = mode;
    frostDirty = true;
  }
  const box = { left: 0, top: 0, width: 0, height: 0 };
  function setBox(left, top, width, height) {
    if (box.width !== width || box.height !== height) frostDirty = true;
    Object.assign(box, { left, top, width, height });
    setStyle(overlay, 'left', `${left}px`);
    setStyle(overlay, 'top', `${top}px`);
    setStyle(overlay, 'width', `${width}px`);
    setStyle(overlay, 'height', `${height}px`);
  }
  function scalePill(width) {
    const s = width < 196 ? Math.max(0.78, (width - 12) / PILL_WIDTH) : 1;
    setStyle(pill, 'transform', s === 1 ? '' : `scale(${s})`);
  }
  function releaseTarget() {
    if (target) {
      target.removeAttribute('data-gen-target');
      if (resizeObserver && target !== viewer) resizeObserver.unobserve(target);
    }
    target = null;
  }

  // Layout reads the viewer's geometry, which would make the page restyle and lay out inside
  // the frame loop; so it runs when something it reads may have changed (a show, the viewer's or
  // the target's size, the viewer's content), and every LAYOUT_CHECK_MS as a safety net.
  const LAYOUT_CHECK_MS = 500;
  let layoutDirty = true;
  let lastLayout = -Infinity;
  function layout() {
    if (!viewer || leaving) return;
    layoutDirty = false;
    lastLayout = performance.now();
    const vw = viewer.clientWidth;
    const vh = viewer.clientHeight;
    if (vw < 20 || vh < 20) return;
    let pillLeft = '';
    let pillTop = '';
    const placePill = () => {
      setStyle(pill, 'left', pillLeft);
      setStyle(pill, 'top', pillTop);
    };
    if (viewer.matches('[data-generation-slot]')) {
      setMode(shownPicture && shownPicture.pixels ? 'image' : 'square');
      setBox(0, 0, vw, vh);
      placePill();
      const s = vw < 196 ? Math.min(1, (vw - 8) / PILL_WIDTH) : 1;
      setStyle(pill, 'transform', s === 1 ? '' : `scale(${s})`);
      releaseTarget();
      return;
    }
    const picture = shownPicture;
    const t = picture ? null : targetOf(owner, viewer);
    const snap = snapshots.get(owner);
    if (t) {
      if (target !== t) {
        releaseTarget();
        target = t;
        t.setAttribute('data-gen-target', '1');
        if (resizeObserver) resizeObserver.observe(t);
      }
      setMode('image');
      const vr = viewer.getBoundingClientRect();
      const r = t.getBoundingClientRect();
      const left = Math.round(r.left - vr.left - viewer.clientLeft + viewer.scrollLeft);
      const top = Math.round(r.top - vr.top - viewer.clientTop + viewer.scrollTop);
      const width = Math.max(1, Math.round(r.width));
      const height = Math.max(1, Math.round(r.height));
      setBox(left, top, width, height);
      // The pill sits in the middle of the part of the image that is visible.
      const visLeft = Math.max(left, 8);
      const visTop = Math.max(top, 8);
      const visRight = Math.min(left + width, vw - 8);
      const visBottom = Math.min(top + height, vh - 8);
      if (visRight > visLeft && visBottom > visTop) {
        pillLeft = `${(visLeft + visRight) / 2 - left}px`;
        pillTop = `${(visTop + visBottom) / 2 - top}px`;
      }
      placePill();
      scalePill(width);
      return;
    }
    releaseTarget();
    if (picture && picture.ratio > 0) {
      const card = cardSize(vw, vh, picture.ratio);
      setMode(picture.pixels ? 'image' : 'square');
      setBox(Math.round((vw - card.width) / 2), Math.round((vh - card.height) / 2), card.width, card.height);
      placePill();
      scalePill(card.width);
      return;
    }
    const sized = picture && picture.mode === 'image' ? picture : snap && snap.mode !== 'square' ? snap : null;
    const fit = canvas('canvasFitScale');
    if (sized && sized.naturalWidth > 0 && sized.naturalHeight > 0) {
      let scale = Math.min(vw / sized.naturalWidth, vh / sized.naturalHeight);
      if (typeof fit === 'function') {
        try { scale = fit(viewer.getBoundingClientRect(), sized.naturalWidth, sized.naturalHeight) || scale; } catch (_) { /* keep the plain fit */ }
      }
      const width = Math.max(1, Math.round(sized.naturalWidth * scale));
      const height = Math.max(1, Math.round(sized.naturalHeight * scale));
      setMode('image');
      setBox(Math.round((vw - width) / 2), Math.round((vh - height) / 2), width, height);
      placePill();
      scalePill(width);
      return;
    }
    const side = squareSide(vw, vh);
    setMode('square');
    setBox(Math.round((vw - side) / 2), Math.round((vh - side) / 2), side, side);
    placePill();
    setStyle(pill, 'transform', '');
  }

  // ---- show and hide -------------------------------------------------------------------------------------

  function resetView(kind, v) {
    document.dispatchEvent(new CustomEvent('quorvel:reset-canvas-view', { detail: { kind, viewer: v } }));
  }

  // Watches the viewer (and the locked target, added by layout) for size changes, its content
  // for changes that may move the target, and `aria-busy` while a picture is shown.
  function observe(v) {
    if (resizeObserver) resizeObserver.disconnect();
    if (viewerObserver) viewerObserver.disconnect();
    resizeObserver = null;
    viewerObserver = null;
    if (!v) return;
    if (typeof ResizeObserver === 'function') {
      resizeObserver = new ResizeObserver(() => { layout(); drawOnceIfStill(); });
      resizeObserver.observe(v);
      if (target) resizeObserver.observe(target);
    }
    if (typeof MutationObserver === 'function') {
      viewerObserver = new MutationObserver((records) => {
        if (records.some((r) => !overlay.contains(r.target))) layoutDirty = true;
        if (shownPicture && !v.hasAttribute('aria-busy') && records.some((r) => r.target === v && r.attributeName === 'aria-busy')) sync();
      });
      viewerObserver.observe(v, { subtree: true, childList: true, attributes: true, attributeFilter: ['aria-busy', 'class', 'style', 'hidden', 'src', 'width', 'height'] });
    }
  }

  function showInViewer(kind, v, info, form, immediate) {
    exitToken += 1;
    clearTimeout(leaveTimer);
    const wasHidden = overlay.hidden;
    const wasLeaving = leaving;
    if (wasHidden || wasLeaving || viewer !== v) resetView(kind, v);
    leaving = false;
    overlay.classList.remove('is-leaving', 'is-morphing');
    if (viewer && viewer !== v) viewer.classList.remove('gen-stage-host', 'gen-stage-picture-shown');
    if (form === 'picture') {
      const picture = pictures.get(kind) || takePicture(kind);
      sourceImage.hidden = true;
      sourceImage.removeAttribute('src');
      viewer = v;
      showPicture(picture);
      releaseTarget();
    } else {
      dropShownPicture();
      const snap = snapshots.get(kind) || takeSnapshot(kind);
      if (snap.mode === 'image' && snap.src) {
        if (sourceImage.getAttribute('src') !== snap.src) sourceImage.src = snap.src;
        sourceImage.hidden = false;
        frostDirty = true;
      } else {
        sourceImage.hidden = true;
        sourceImage.removeAttribute('src');
      }
    }
    if (overlay.parentNode !== v) v.append(overlay);
    if (viewer !== v) observe(v);
    else if (!resizeObserver) observe(v);
    viewer = v;
    viewer.classList.add('gen-stage-host');
    viewer.classList.toggle('gen-stage-picture-shown', Boolean(shownPicture && shownPicture.pixels));
    owner = kind;
    renderPill(kind, info);
    layout();
    paintFrost();
    if (form === 'picture') drawPreview(kind);
    if (wasHidden) {
      startTime = performance.now();
      accentCache = null;
      refreshSpark();
      if (form !== 'picture' && !immediate && !reducedMotion()) {
        overlay.classList.add('is-entering');
        overlay.hidden = false;
        raf(() => overlay.classList.remove('is-entering'));
      }
      overlay.hidden = false;
      layout();
    }
    startLoop();
  }

  function hideOverlay(immediate) {
    exitToken += 1;
    clearTimeout(leaveTimer);
    if (overlay.hidden) {
      releaseTarget();
      return;
    }
    const finish = () => {
      overlay.classList.remove('is-entering', 'is-leaving', 'is-morphing');
      overlay.hidden = true;
      leaving = false;
      dropShownPicture();
      releaseTarget();
      observe(null);
      if (viewer) viewer.classList.remove('gen-stage-host');
      stopLoop();
    };
    if (immediate || shownPicture || reducedMotion() || !viewer) {
      finish();
      return;
    }
    const token = exitToken;
    const closingKind = owner;
    const began = performance.now();
    const waitDecode = () => {
      if (token !== exitToken) return;
      const preview = document.getElementById('preview');
      if (preview && !isHiddenBox(preview) && preview.classList.contains('preview-loading') && performance.now() - began < DECODE_WAIT_MS) {
        raf(waitDecode);
        return;
      }
      raf(() => {
        if (token !== exitToken) return;
        const t = targetOf(closingKind, viewer);
        if (t) {
          overlay.classList.add('is-morphing');
          layout();
        }
        leaving = true;
        overlay.classList.add('is-leaving');
        leaveTimer = setTimeout(() => { if (token === exitToken) finish(); }, LEAVE_MS);
      });
    };
    waitDecode();
  }

  function sync(options = {}) {
    const kind = workspaceKind();
    const v = kind ? viewerOf(kind) : null;
    if (!kind || !v) {
      hideOverlay(true);
      return;
    }
    if (previewOverride && previewOverride.kind === kind) {
      showInViewer(kind, v, previewOverride, 'backdrop', true);
      return;
    }
    const busy = localBusy.get(kind);
    if (!busy && !pendingSelected(kind)) {
      if (shownPicture && owner === kind && v.hasAttribute('aria-busy')) return;
      hideOverlay(Boolean(options.immediate) || (owner !== null && owner !== kind));
      return;
    }
    const info = busy || infos.get(kind) || { stage: 'preparing', cancellable: false };
    const form = !busy && usesPicture(kind, v) ? 'picture' : 'backdrop';
    showInViewer(kind, v, info, form, options.immediate || owner !== kind);
  }

  function isLocked(what) {
    if (overlay.hidden || leaving) return false;
    if (what === undefined || what === null) return true;
    if (typeof what === 'string') return owner === what;
    return viewer === what;
  }

  // ---- light field -------------------------------------------------------------------------------------

  const VERTEX = 'attribute vec2 a_pos;void main(){gl_Position=vec4(a_pos,0.0,1.0);}';
  const FRAGMENT = `precision mediump float;
uniform vec2 u_resolution;uniform float u_time;uniform vec3 u_accent;uniform float u_isImage;
void main(){
  vec2 uv=gl_FragCoord.xy/u_resolution;uv.y=1.0-uv.y;
  vec2 p=(uv-0.5)*vec2(u_resolution.x/u_resolution.y,1.0);
  float s=0.78*u_time;
  vec2 q=p+vec2(0.30*sin(2.3*p.y+1.15*s)+0.15*cos(1.9*p.x-0.85*s),0.30*cos(2.1*p.x-1.05*s)+0.15*sin(2.5*p.y+0.92*s));
  vec2 r=q+vec2(0.25*sin(2.6*q.y-0.95*s+1.4),0.25*cos(2.4*q.x+1.10*s+2.7));
  vec2 c1=vec2(0.34*sin(0.82*s),0.28*cos(0.68*s));
  vec2 c2=vec2(-0.35*cos(0.74*s+1.2),0.30*sin(0.88*s+0.6));
  vec2 c3=vec2(0.26*sin(0.62*s+2.5),-0.33*cos(0.79*s+1.9));
  vec2 d1=r-c1;vec2 d2=r-c2;vec2 d3=q-c3;
  float g1=exp(-2.45*dot(d1,d1));float g2=exp(-2.65*dot(d2,d2));
  float g3=exp(-2.30*dot(d3,d3))*mix(0.65,1.18,0.5+0.5*sin(2.8*r.x-2.2*r.y+1.35*s));
  vec3 sapphire=vec3(0.28,0.47,0.98);vec3 iris=vec3(0.56,0.37,0.95);vec3 mist=mix(vec3(0.36,0.76,0.96),u_accent,0.30);
  float d=0.76*uv.x+0.65*uv.y-(fract(0.28*u_time)*2.5-0.75);
  float shimmer=exp(-15.0*d*d);float soft=exp(-4.2*d*d);
  if(u_isImage<0.5){
    vec3 base=vec3(0.072,0.076,0.098);
    vec3 col=base+0.27*g1*sapphire+0.23*g2*iris+0.21*g3*mist+vec3(0.93,0.96,1.0)*(0.088*shimmer+0.036*soft);
    float v=smoothstep(0.98,0.20,1.18*length(uv-0.5));
    col=mix(0.88*base,col,mix(0.64,1.0,v));
    gl_FragColor=vec4(col,1.0);
  }else{
    vec3 glow=0.28*g1*sapphire+0.24*g2*iris+0.24*g3*mist;
    float ga=clamp(0.46*(0.28*g1+0.24*g2+0.24*g3),0.0,0.24);
    float sa=0.115*shimmer+0.045*soft;
    float a=clamp(ga+sa,0.0,0.34);
    gl_FragColor=vec4(0.46*glow+vec3(0.96,0.98,1.0)*sa,a);
  }
}`;

  let gl = null;
  let glState = null;
  let webglFailed = false;
  let ctx2d = null;

  fieldCanvas.addEventListener('webglcontextlost', (event) => {
    event.preventDefault();
    gl = null;
    glState = null;
  });

  function buildGl() {
    let context = null;
    try {
      context = fieldCanvas.getContext('webgl', { alpha: true, premultipliedAlpha: true, antialias: false, depth: false, stencil: false });
    } catch (_) { context = null; }
    if (!context) throw new Error('no webgl');
    if (context.isContextLost()) throw Object.assign(new Error('lost'), { lost: true });
    const compile = (type, source) => {
      const shader = context.createShader(type);
      context.shaderSource(shader, source);
      context.compileShader(shader);
      if (!context.getShaderParameter(shader, context.COMPILE_STATUS)) throw new Error('shader');
      return shader;
    };
    const program = context.createProgram();
    context.attachShader(program, compile(context.VERTEX_SHADER, VERTEX));
    context.attachShader(program, compile(context.FRAGMENT_SHADER, FRAGMENT));
    context.linkProgram(program);
    if (!context.getProgramParameter(program, context.LINK_STATUS)) throw new Error('link');
    const buffer = context.createBuffer();
    context.bindBuffer(context.ARRAY_BUFFER, buffer);
    context.bufferData(context.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, -1, 1, 1, -1, 1, 1]), context.STATIC_DRAW);
    const pos = context.getAttribLocation(program, 'a_pos');
    context.enableVertexAttribArray(pos);
    context.vertexAttribPointer(pos, 2, context.FLOAT, false, 0, 0);
    context.useProgram(program);
    gl = context;
    glState = {
      resolution: context.getUniformLocation(program, 'u_resolution'),
      time: context.getUniformLocation(program, 'u_time'),
      accent: context.getUniformLocation(program, 'u_accent'),
      isImage: context.getUniformLocation(program, 'u_isImage'),
    };
  }

  function drawGl(w, h, t, accent, image) {
    if (!gl || gl.isContextLost()) buildGl();
    gl.viewport(0, 0, w, h);
    gl.uniform2f(glState.resolution, w, h);
    gl.uniform1f(glState.time, t);
    gl.uniform3f(glState.accent, accent[0], accent[1], accent[2]);
    gl.uniform1f(glState.isImage, image ? 1 : 0);
    gl.clearColor(0, 0, 0, 0);
    gl.clear(gl.COLOR_BUFFER_BIT);
    gl.drawArrays(gl.TRIANGLES, 0, 6);
  }

  function draw2d(w, h, t, accent, image) {
    if (!ctx2d) ctx2d = fieldCanvas.getContext('2d');
    if (!ctx2d) return;
    const c = ctx2d;
    c.clearRect(0, 0, w, h);
    if (!image) {
      c.fillStyle = '#121319';
      c.fillRect(0, 0, w, h);
    }
    const radius = 0.65 * Math.max(w, h);
    const mist = [0, 1, 2].map((i) => Math.round(255 * (0.7 * [0.36, 0.76, 0.96][i] + 0.3 * accent[i])));
    const lobes = [
      [0.5 + 0.28 * Math.sin(0.62 * t), 0.5 + 0.24 * Math.cos(0.52 * t), [71, 120, 250], image ? 0.16 : 0.26],
      [0.5 - 0.30 * Math.cos(0.56 * t + 1.2), 0.5 + 0.26 * Math.sin(0.68 * t + 0.6), [143, 94, 242], image ? 0.14 : 0.22],
      [0.5 + 0.24 * Math.sin(0.48 * t + 2.4), 0.5 - 0.26 * Math.cos(0.58 * t + 1.9), mist, image ? 0.14 : 0.20],
    ];
    for (const [x, y, rgb, alpha] of lobes) {
      const g = c.createRadialGradient(x * w, y * h, 0, x * w, y * h, radius);
      g.addColorStop(0, `rgba(${rgb[0]},${rgb[1]},${rgb[2]},${alpha})`);
      g.addColorStop(1, `rgba(${rgb[0]},${rgb[1]},${rgb[2]},0)`);
      c.fillStyle = g;
      c.fillRect(0, 0, w, h);
    }
    const k = ((0.28 * t) % 1) * 1.8 - 0.4;
    const sheen = c.createLinearGradient((k - 0.35) * w, (k - 0.35) * h, (k + 0.35) * w, (k + 0.35) * h);
    sheen.addColorStop(0, 'rgba(245,248,255,0)');
    sheen.addColorStop(0.5, `rgba(245,248,255,${image ? 0.10 : 0.08})`);
    sheen.addColorStop(1, 'rgba(245,248,255,0)');
    c.fillStyle = sheen;
    c.fillRect(0, 0, w, h);
  }

  function drawField(nowMs) {
    // The surface fills the overlay, whose size layout set; no layout read per frame.
    const rect = box.width > 0 && box.height > 0 ? box : surface.getBoundingClientRect();
    const dpr = Math.min(window.devicePixelRatio || 1, MAX_DPR);
    const w = Math.max(1, Math.round(rect.width * dpr));
    const h = Math.max(1, Math.round(rect.height * dpr));
    if (fieldCanvas.width !== w) fieldCanvas.width = w;
    if (fieldCanvas.height !== h) fieldCanvas.height = h;
    const t = reducedMotion() ? REDUCED_T : (nowMs - startTime) / 1000;
    const accent = currentAccent();
    const image = overlay.dataset.mode === 'image' || Boolean(shownPicture && shownPicture.pixels);
    if (!webglFailed) {
      try {
        drawGl(w, h, t, accent, image);
        return;
      } catch (error) {
        gl = null;
        glState = null;
        if (error && error.lost) return; // rebuilt on a later frame
        // A context that cannot be made, or a shader that does not build, is not retried.
        // The canvas may hold a broken WebGL context, so the 2D path gets a fresh one.
        webglFailed = true;
        const fresh = fieldCanvas.cloneNode(false);
        fresh.width = w;
        fresh.height = h;
        fieldCanvas.replaceWith(fresh);
        fieldCanvas = fresh;
      }
    }
    draw2d(w, h, t, accent, image);
  }

  // The accent colour, read once per show and again when the root element's attributes (where
  // the appearance settings write it) change, not every frame.
  let accentCache = null;
  function currentAccent() {
    if (!accentCache) accentCache = parseAccent(getComputedStyle(document.documentElement).getPropertyValue('--accent'));
    return accentCache;
  }
  if (typeof MutationObserver === 'function') {
    new MutationObserver(() => {
      accentCache = null;
      if (!overlay.hidden) refreshSpark();
    }).observe(document.documentElement, { attributes: true });
  }

  function frame(nowMs) {
    rafId = 0;
    if (overlay.hidden || document.hidden) return;
    stepFade(nowMs);
    if (!leaving && (layoutDirty || nowMs - lastLayout >= LAYOUT_CHECK_MS)) layout();
    if (frostDirty) paintFrost();
    drawField(nowMs);
    if (!reducedMotion() || fade) rafId = raf(frame);
  }
  function loop() { if (!rafId) rafId = raf(frame); }
  function startLoop() { if (!overlay.hidden) loop(); }
  function stopLoop() {
    if (rafId && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(rafId);
    rafId = 0;
  }
  function drawOnceIfStill() { if (reducedMotion() && !overlay.hidden) loop(); }
  document.addEventListener('visibilitychange', () => { if (!document.hidden) startLoop(); });

  // ---- input lock ----------------------------------------------------------------------------------------

  const insideViewer = (event) => Boolean(viewer && event.target instanceof Node && viewer.contains(event.target));
  const block = (event) => { event.preventDefault(); event.stopImmediatePropagation(); };
  window.addEventListener('wheel', (event) => { if (isLocked() && insideViewer(event)) block(event); }, { capture: true, passive: false });
  window.addEventListener('dblclick', (event) => { if (isLocked() && insideViewer(event)) block(event); }, true);
  window.addEventListener('pointerdown', (event) => {
    if (!isLocked() || !insideViewer(event)) return;
    if (cancel.contains(event.target)) { event.stopPropagation(); return; }
    block(event);
  }, true);
  window.addEventListener('keydown', (event) => {
    if (!isLocked()) return;
    const t = event.target;
    if (t && t.closest && t.closest('input, textarea, select, button, a, summary, [role="switch"], [contenteditable=""], [contenteditable="true"]')) return;
    const mod = event.ctrlKey || event.metaKey;
    const space = (event.key === ' ' || event.code === 'Space') && !mod && !event.altKey && !event.shiftKey;
    const zoom = mod && ['0', '1', '+', '=', '-', '_'].includes(event.key);
    if (space || zoom) block(event);
  }, true);

  // ---- job events ----------------------------------------------------------------------------------------

  document.addEventListener('quorvel:task-change', (event) => {
    const detail = event.detail || {};
    const kind = detail.kind;
    if (!kind) return;
    const phase = detail.event;
    if (phase === 'start' || phase === 'terminal' || phase === 'finish') frames.delete(kind);
    if (phase === 'start') {
      const v = viewerOf(kind);
      resetView(kind, v);
      if (usesPicture(kind, v)) { pictures.delete(kind); takePicture(kind); } else { snapshots.delete(kind); takeSnapshot(kind); }
      infos.set(kind, { stage: 'submitting', value: undefined, max: undefined, connected: true, stopping: false });
    } else if (phase === 'disconnected') {
      infos.set(kind, { ...(infos.get(kind) || {}), connected: false });
    } else if (phase === 'reconnected') {
      infos.set(kind, { ...(infos.get(kind) || {}), connected: true });
    } else if (phase === 'finish') {
      if (shownPicture === pictures.get(kind)) dropShownPicture();
      pictures.delete(kind);
      infos.delete(kind);
      snapshots.delete(kind);
    }
    sync();
  });
  document.addEventListener('quorvel:mode-change', () => raf(() => sync({ immediate: true })));
  document.addEventListener('quorvel:pending-select', () => sync({ immediate: true }));

  // ---- public --------------------------------------------------------------------------------------------

  function update(kind, patch) {
    infos.set(kind, { ...(infos.get(kind) || {}), ...(patch || {}) });
    sync();
  }

  function setLocalBusy(kind, busy, text = '处理中') {
    if (busy) {
      localBusy.set(kind, { customLabel: text, nonCancellable: true });
      snapshots.delete(kind);
      takeSnapshot(kind);
      resetView(kind, viewerOf(kind));
    } else {
      localBusy.delete(kind);
      snapshots.delete(kind);
    }
    sync();
  }

  function setPreview(config) {
    if (config && config.kind) {
      previewOverride = { ...config };
      snapshots.delete(config.kind);
      takeSnapshot(config.kind);
      resetView(config.kind, viewerOf(config.kind));
    } else {
      previewOverride = null;
      snapshots.clear();
    }
    sync({ immediate: true });
  }

  function getState() {
    return {
      visible: !overlay.hidden && !leaving,
      mode: overlay.dataset.mode,
      owner,
      label: label.textContent,
      pct: pct.textContent,
      cancelText: cancel.textContent,
      cancelDisabled: cancel.getAttribute('aria-disabled') === 'true',
      cancelTooltip: cancel.dataset.tooltip || '',
      sourceSrc: sourceImage.hidden ? '' : sourceImage.getAttribute('src') || '',
      webgl: Boolean(gl) && !webglFailed,
    };
  }

  window.ZentiroGenerationStage = Object.freeze({
    update,
    samplingPreview,
    setLocalBusy,
    setPreview,
    sync,
    isLocked,
    getSnapshot: (kind) => (snapshots.has(kind) ? { ...snapshots.get(kind) } : null),
    getState,
    marks,
    // The pure rules behind the pill, the layout and the animated marks, for the tests.
    rules: RULES,
  });
})();
