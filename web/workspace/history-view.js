// HistoryView: the shared reader of the history list, a small cache of decoded pictures,
// arrow-key navigation of thumbnail strips and the decode-first picture transition used by
// every viewer that steps through a history of images.
const HistoryView = (function () {
  'use strict';

  const LIST_TTL_MS = 30000;
  const LIST_TIMEOUT_MS = 20000;
  const DECODED_MAX_ENTRIES = 4;
  const DECODED_MAX_PIXELS = 36000000;
  const FADE_MS = 150;
  const GENERATION_OVERLAY_Z = 25;

  const doc = typeof document !== 'undefined' ? document : null;

  // ------------------------------------------------------------------ one record per file

  // Every view that reads the history (the canvas strips, the asset library) holds the same
  // record objects: a newer read refreshes the record already held, in place, so that a
  // library of ten thousand images is kept once however many views and reads there were.
  const records = new Map(); // file name -> record

  function refresh(held, fresh) {
    // Records of one backend carry the same fields; a field that went away is dropped.
    for (const key in held) {
      if (Object.prototype.hasOwnProperty.call(held, key) && !Object.prototype.hasOwnProperty.call(fresh, key)) delete held[key];
    }
    return Object.assign(held, fresh);
  }

  /**
   * The held record for each item (refreshed from it), the item itself for a new file name.
   * `complete`: the items are the whole library, so names not among them are forgotten.
   */
  function adopt(items, complete = false) {
    if (!Array.isArray(items)) return [];
    const out = new Array(items.length);
    const seen = complete ? new Map() : records;
    for (let i = 0; i < items.length; i += 1) {
      const item = items[i];
      const name = item && typeof item === 'object' ? item.filename : null;
      if (typeof name !== 'string' || !name) { out[i] = item; continue; }
      const held = records.get(name);
      const record = held && held !== item ? refresh(held, item) : item;
      seen.set(name, record);
      out[i] = record;
    }
    if (complete) {
      records.clear();
      for (const [name, record] of seen) records.set(name, record);
    }
    return out;
  }

  function forgetRecords(names) {
    if (!names) records.clear();
    else for (const name of names) records.delete(name);
  }

  // ------------------------------------------------------------------ the list cache

  const lists = new Map(); // kind ('' = all) -> { time, promise }

  async function fetchList(kind) {
    const query = kind ? `?kind=${encodeURIComponent(kind)}` : '';
    const controller = typeof AbortController === 'function' ? new AbortController() : null;
    const timer = controller ? setTimeout(() => controller.abort(), LIST_TIMEOUT_MS) : null;
    let response;
    let body;
    try {
      response = await fetch(`/api/history${query}`, { cache: 'no-store', signal: controller?.signal });
      if (!response.ok) throw new Error('无法读取历史记录');
      body = await response.json();
    } catch (error) {
      throw new Error('无法读取历史记录', { cause: error });
    } finally {
      if (timer) clearTimeout(timer);
    }
    return adopt(Array.isArray(body?.items) ? body.items : [], !kind);
  }

  // The page head may have asked for one kind's list while the scripts loaded
  // (`QuorvelStartupRead`): the first read of that kind takes the answer over, or asks again
  // when that read failed.
  function startupRead(key) {
    const read = typeof window !== 'undefined' ? window.QuorvelStartupRead : null;
    if (!read || read.taken || !key || read.kind !== key || !read.list || typeof read.list.then !== 'function') return null;
    read.taken = true;
    return read.list.then((items) => adopt(Array.isArray(items) ? items : [], !key), () => fetchList(key));
  }

  /** The history records of one kind (all kinds without one), newest first. */
  function list(kind = '') {
    const key = kind ? String(kind) : '';
    const cached = lists.get(key);
    const now = Date.now();
    let entry = cached;
    if (!cached || now - cached.time >= LIST_TTL_MS) {
      entry = { time: now, promise: null };
      entry.promise = (startupRead(key) || fetchList(key)).catch((error) => {
        // Only this read's own entry goes: a newer read may already have replaced it.
        if (lists.get(key) === entry) lists.delete(key);
        throw error;
      });
      lists.set(key, entry);
    }
    // Each caller gets its own array, so one page sorting or splicing cannot change another's.
    return entry.promise.then((items) => items.slice());
  }

  /** Drops one kind's cached list, or every list without a kind. */
  function invalidate(kind) {
    if (kind === undefined || kind === null || kind === '') lists.clear();
    else lists.delete(String(kind));
  }

  // ------------------------------------------------------------------ decoded pictures

  const decoded = new Map(); // url -> { pixels, promise }, oldest first

  function decodedPixels() {
    let total = 0;
    for (const entry of decoded.values()) total += entry.pixels;
    return total;
  }

  function trimDecoded() {
    while (decoded.size > DECODED_MAX_ENTRIES || (decoded.size > 1 && decodedPixels() > DECODED_MAX_PIXELS)) {
      decoded.delete(decoded.keys().next().value);
    }
  }

  function decodeElement(image) {
    if (typeof image.decode === 'function') return image.decode();
    return new Promise((resolve, reject) => {
      if (image.complete && image.naturalWidth) { resolve(); return; }
      image.addEventListener('load', () => resolve(), { once: true });
      image.addEventListener('error', () => reject(new Error('图片加载失败')), { once: true });
    });
  }

  /** A decoded image element for `url`, from the cache when it is there. */
  function loadImage(url) {
    if (!url) return Promise.reject(new Error('图片地址不可用'));
    const key = String(url);
    const hit = decoded.get(key);
    if (hit) {
      decoded.delete(key);
      decoded.set(key, hit);
      return hit.promise;
    }
    const entry = { pixels: 0, promise: null };
    const image = new Image();
    image.decoding = 'async';
    image.src = key;
    entry.promise = decodeElement(image).then(() => {
      entry.pixels = (image.naturalWidth || 0) * (image.naturalHeight || 0);
      trimDecoded();
      return image;
    }, (error) => {
      if (decoded.get(key) === entry) decoded.delete(key);
      throw error;
    });
    decoded.set(key, entry);
    trimDecoded();
    return entry.promise;
  }

  function clearDecoded() {
    decoded.clear();
  }

  /** Decodes the neighbours of the item whose file name is `key` (next first). */
  function prefetch(items, key) {
    if (!Array.isArray(items) || !key) return;
    const index = items.findIndex((item) => item && item.filename === key);
    if (index < 0) return;
    for (const neighbour of [items[index + 1], items[index - 1]]) {
      if (neighbour && neighbour.url) loadImage(neighbour.url).catch(() => {});
    }
  }

  // ------------------------------------------------------------------ strips

  function stripItem(strip, key) {
    if (!strip || key === null || key === undefined || key === '') return null;
    const wanted = String(key);
    // Compared one by one: file names may hold quotes or brackets that break a selector.
    for (const element of strip.querySelectorAll('[data-filename]')) {
      if (element.dataset.filename === wanted) return element;
    }
    return null;
  }

  function scrollIntoStrip(strip, element) {
    const box = strip.getBoundingClientRect();
    const rect = element.getBoundingClientRect();
    if (rect.left < box.left) strip.scrollLeft -= box.left - rect.left;
    else if (rect.right > box.right) strip.scrollLeft += rect.right - box.right;
  }

  /** Shows the strip's thumbnail of `key` by scrolling the strip only; optionally focuses it. */
  function revealSelection(strip, key, focus = false) {
    const element = stripItem(strip, key);
    if (!element) return null;
    if (focus) element.focus({ preventScroll: true });
    scrollIntoStrip(strip, element);
    return element;
  }

  // ------------------------------------------------------------------ keyboard

  const bindings = [];

  /** Registers a strip for ArrowLeft / ArrowRight; returns a function that removes it. */
  function bindKeyboard(binding) {
    if (!binding || !binding.strip || typeof binding.getItems !== 'function') return () => {};
    bindings.push(binding);
    return () => {
      const index = bindings.indexOf(binding);
      if (index >= 0) bindings.splice(index, 1);
    };
  }

  function rendered(element) {
    return Boolean(element && element.isConnected !== false && element.getClientRects && element.getClientRects().length);
  }

  function visibleMenu(element) {
    if (!rendered(element)) return false;
    const style = getComputedStyle(element);
    return style.display !== 'none' && style.visibility !== 'hidden' && style.pointerEvents !== 'none' && Number(style.opacity) > 0;
  }

  function overlayOpen() {
    if (doc.querySelector('dialog[open]')) return true;
    if (doc.querySelector('.tool-select-trigger[aria-expanded="true"]')) return true;
    const context = doc.getElementById('imageContextMenu');
    if (context && !context.hidden && rendered(context)) return true;
    return Array.from(doc.querySelectorAll('.ui-menu')).some(visibleMenu);
  }

  function focusBlocks(element) {
    if (!element || element === doc.body || element === doc.documentElement) return false;
    const tag = element.tagName;
    if (tag === 'TEXTAREA' || tag === 'SELECT' || element.isContentEditable) return true;
    // Text fields and other inputs keep their own arrows; a range input moves its value.
    if (tag === 'INPUT') return true;
    if (element.closest('[role="menu"], [role="menubar"], menu, [role="tablist"], [role="radiogroup"]')) return true;
    if (element.matches('[role="slider"], [role="separator"], [role="combobox"], .crop-handle, summary, [aria-expanded="true"]')) return true;
    return false;
  }

  function isSidebarActive(element) {
    return Boolean(element && element.closest && element.closest('.sidebar .nav-item.active'));
  }

  function placeholderPressed(placeholder) {
    return placeholder.getAttribute('aria-pressed') === 'true' || placeholder.classList.contains('active');
  }

  function hideHoverPreview() {
    if (typeof window.hideThumbnailPreview === 'function') {
      window.hideThumbnailPreview();
      return;
    }
    const preview = doc.getElementById('thumbnailPreview');
    if (preview) {
      preview.classList.remove('visible');
      preview.hidden = true;
    }
  }

  // Moves through one binding; returns true when the key belonged to it.
  function stepBinding(binding, delta, focused) {
    const { root, strip } = binding;
    const keyOf = typeof binding.keyOf === 'function' ? binding.keyOf : (item) => item?.filename;
    const items = Array.from(binding.getItems() || []);
    const placeholder = strip.querySelector('.generation-placeholder');
    const offset = placeholder ? 1 : 0;
    const total = items.length + offset;
    if (!total) return true;
    const selected = typeof binding.getSelected === 'function' ? binding.getSelected() : null;
    const index = selected === null || selected === undefined ? -1 : items.findIndex((item) => keyOf(item) === selected);
    let position = -1;
    if (index >= 0) position = index + offset;
    else if (placeholder && placeholderPressed(placeholder)) position = 0;
    const next = Math.min(total - 1, Math.max(0, position + delta));
    if (next === position) return true;
    hideHoverPreview();
    if (isSidebarActive(focused)) root.classList.add('history-keyboard-navigation');
    if (placeholder && next === 0) {
      placeholder.focus({ preventScroll: true });
      placeholder.click();
      strip.scrollLeft = 0;
      return true;
    }
    const item = items[next - offset];
    const thumb = revealSelection(strip, keyOf(item), true);
    if (!thumb) strip.focus?.({ preventScroll: true });
    binding.select(item);
    return true;
  }

  function onKeyDown(event) {
    if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
    if (event.ctrlKey || event.metaKey || event.altKey || event.shiftKey) return;
    if (event.isComposing || event.keyCode === 229 || event.defaultPrevented) return;
    if (overlayOpen()) return;
    const focused = doc.activeElement;
    if (focusBlocks(focused)) return;
    const binding = bindings.find((b) => rendered(b.root) && rendered(b.strip)
      && (typeof b.enabled !== 'function' || b.enabled()));
    if (!binding) return;
    if (focused && focused !== doc.body && !binding.root.contains(focused) && focused.matches('button, a[href]')
      && rendered(focused) && !isSidebarActive(focused) && !focused.closest('.workspace-head')) return;
    if (stepBinding(binding, event.key === 'ArrowLeft' ? -1 : 1, focused)) event.preventDefault();
  }

  function clearKeyboardMarks(event) {
    if (event.type === 'keydown' && event.key !== 'Tab') return;
    for (const binding of bindings) binding.root?.classList?.remove('history-keyboard-navigation');
  }

  // A press on the empty part of a viewer gives it focus, so the arrow keys reach the strip
  // rather than whatever button was focused before.
  function focusViewer(event) {
    const viewer = event.target?.closest?.('.canvas-body, .outfit-viewer, .character-board');
    if (!viewer || event.target !== viewer) return;
    if (!viewer.hasAttribute('tabindex')) viewer.setAttribute('tabindex', '-1');
    viewer.focus({ preventScroll: true });
  }

  // ------------------------------------------------------------------ transitions

  const transitions = new Set();

  function reducedMotion() {
    return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  }

  function generationOverlay(viewer) {
    const overlay = viewer.querySelector('.gen-stage-overlay');
    return overlay && !overlay.hidden && rendered(overlay) ? overlay : null;
  }

  function visibleDecodedImage(viewer) {
    return Array.from(viewer.querySelectorAll('img')).some((image) => image.complete && image.naturalWidth > 0
      && !image.closest('.image-transition-layer') && rendered(image) && getComputedStyle(image).visibility !== 'hidden');
  }

  // Controls and overlays that never belong in a frozen picture.
  const SNAPSHOT_SKIP = [
    '.image-transition-layer', '.character-preview-bar', '.gen-stage-pill', '.canvas-actions', '.zoom-controls',
    '.compare-mode', '.comparison-controls', '.output-size-control', '.canvas-size-badge', '.size-badge',
    'details', 'dialog > button', '.asset-fullscreen-actions',
  ].join(', ');
  const KEPT_BUTTONS = '.character-art, .history-preview';
  const KEPT_ATTRIBUTES = ['src', 'href', 'viewBox'];
  const SVG_NS = 'http://www.w3.org/2000/svg';

  function skipInSnapshot(element) {
    if (element.hidden || element.matches(SNAPSHOT_SKIP)) return true;
    if (element.tagName === 'BUTTON' && !element.matches(KEPT_BUTTONS)) return true;
    return false;
  }

  function copyStyle(from, to) {
    const style = getComputedStyle(from);
    if (style.display === 'none') return false;
    for (let i = 0; i < style.length; i += 1) {
      const name = style[i];
      to.style.setProperty(name, style.getPropertyValue(name));
    }
    to.style.setProperty('animation', 'none');
    to.style.setProperty('transition', 'none');
    to.style.setProperty('pointer-events', 'none');
    return true;
  }

  function cloneForSnapshot(node) {
    if (node.nodeType === 3) return doc.createTextNode(node.nodeValue);
    if (node.nodeType !== 1 || skipInSnapshot(node)) return null;
    const copy = node.namespaceURI === SVG_NS
      ? doc.createElementNS(SVG_NS, node.localName)
      : doc.createElement(node.localName);
    if (!copyStyle(node, copy)) return null;
    for (const name of KEPT_ATTRIBUTES) {
      if (node.hasAttribute(name)) copy.setAttribute(name, node.getAttribute(name));
    }
    if (node.localName === 'img' && node.currentSrc) copy.setAttribute('src', node.currentSrc);
    if (node.localName === 'canvas') {
      copy.width = node.width;
      copy.height = node.height;
      try {
        if (node.width && node.height) copy.getContext('2d')?.drawImage(node, 0, 0);
      } catch (_) {
        // A WebGL canvas without a kept drawing buffer copies as blank; the layer still covers the swap.
      }
      return copy;
    }
    for (const child of node.childNodes) {
      const childCopy = cloneForSnapshot(child);
      if (childCopy) copy.append(childCopy);
    }
    return copy;
  }

  const LAYER_PROPERTIES = ['display', 'align-items', 'align-content', 'justify-items', 'justify-content',
    'grid-template-columns', 'grid-template-rows', 'grid-template-areas', 'padding-top', 'padding-right',
    'padding-bottom', 'padding-left', 'background-color', 'background-image', 'background-size', 'background-position'];

  /** A frozen copy of what the viewer shows now, laid over it; null when there is nothing to freeze. */
  function freezeSnapshot(viewer, zIndex) {
    if (!doc || reducedMotion() || !rendered(viewer)) return null;
    const overlay = generationOverlay(viewer);
    if (!overlay && !visibleDecodedImage(viewer)) return null;
    const layer = doc.createElement('div');
    layer.className = 'image-transition-layer';
    layer.inert = true;
    layer.setAttribute('aria-hidden', 'true');
    const style = getComputedStyle(viewer);
    for (const name of LAYER_PROPERTIES) layer.style.setProperty(name, style.getPropertyValue(name));
    if (viewer.classList.contains('asset-fullscreen')) layer.style.setProperty('background', 'transparent');
    const z = zIndex ?? (overlay ? GENERATION_OVERLAY_Z : null);
    if (z !== null) layer.style.zIndex = String(z);
    for (const child of viewer.childNodes) {
      const copy = cloneForSnapshot(child);
      if (copy) layer.append(copy);
    }
    viewer.append(layer);
    return layer;
  }

  function nextFrame() {
    return new Promise((resolve) => {
      if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => resolve());
      else setTimeout(resolve, 16);
    });
  }

  /** The decode-first, swap-under-a-snapshot transition of one viewer element. */
  function createTransition(viewer) {
    const state = { pendingKey: null, version: 0, layer: null, animation: null, requested: null };

    function removeLayer() {
      if (state.animation) {
        state.animation.onfinish = null;
        state.animation.cancel?.();
        state.animation = null;
      }
      state.layer?.remove();
      state.layer = null;
    }

    function clearRequested() {
      state.requested?.classList.remove('history-requested');
      state.requested = null;
    }

    function fadeOut(layer) {
      if (!layer) return;
      if (state.layer !== layer) removeLayer();
      state.layer = layer;
      if (typeof layer.animate !== 'function') {
        removeLayer();
        return;
      }
      const animation = layer.animate([{ opacity: 1 }, { opacity: 0 }], { duration: FADE_MS, easing: 'ease-out', fill: 'forwards' });
      state.animation = animation;
      animation.onfinish = () => {
        if (state.animation === animation) {
          state.animation = null;
          if (state.layer === layer) state.layer = null;
        }
        layer.remove();
      };
    }

    function cancel() {
      state.version += 1;
      state.pendingKey = null;
      viewer.removeAttribute('aria-busy');
      removeLayer();
      clearRequested();
    }

    function finishAnimation() {
      if (state.animation) state.animation.finish();
      else if (state.layer && state.pendingKey === null) removeLayer();
    }

    function returnToPending() {
      cancel();
      if (generationOverlay(viewer)) return;
      const layer = freezeSnapshot(viewer, GENERATION_OVERLAY_Z);
      if (layer) fadeOut(layer);
    }

    async function run(options = {}) {
      const { key, url, references = [], commit, ready, onError, transition = true, strip } = options;
      cancel();
      const version = state.version;
      const current = () => version === state.version;
      state.pendingKey = key ?? null;
      viewer.setAttribute('aria-busy', 'true');
      const thumb = strip ? revealSelection(strip, key) : null;
      if (thumb) {
        thumb.classList.add('history-requested');
        state.requested = thumb;
      }
      const fail = (error) => {
        if (!current()) return false;
        state.pendingKey = null;
        viewer.removeAttribute('aria-busy');
        removeLayer();
        clearRequested();
        onError?.(error);
        return false;
      };
      let image;
      try {
        [image] = await Promise.all([
          loadImage(url),
          ...(Array.isArray(references) ? references : []).filter(Boolean).map((ref) => loadImage(ref).catch(() => null)),
        ]);
      } catch (error) {
        return fail(error);
      }
      if (!current()) return false;
      try {
        if (transition) state.layer = freezeSnapshot(viewer);
        viewer.removeAttribute('aria-busy');
        await commit?.(image);
        if (ready) await (typeof ready === 'function' ? ready(image) : ready);
        await nextFrame();
        await nextFrame();
      } catch (error) {
        return fail(error);
      }
      if (!current()) return false;
      state.pendingKey = null;
      const layer = state.layer;
      if (layer) fadeOut(layer);
      clearRequested();
      return true;
    }

    const transitionObject = {
      get pendingKey() { return state.pendingKey; },
      get viewer() { return viewer; },
      cancel,
      returnToPending,
      finishAnimation,
      run,
    };
    transitions.add(transitionObject);
    return transitionObject;
  }

  function cancelAll() {
    for (const t of transitions) t.cancel();
  }

  // ------------------------------------------------------------------ page-wide listeners

  if (typeof window.addEventListener === 'function') {
    // Capture phase: the cache is gone before any page reloads its list on the same event.
    for (const type of ['quorvel:image-deleted', 'quorvel:image-restored', 'quorvel:settings-saved']) {
      window.addEventListener(type, () => invalidate(), true);
    }
    window.addEventListener('quorvel:image-deleted', (event) => {
      const names = event?.detail?.filenames;
      forgetRecords(Array.isArray(names) ? names : null);
    }, true);
    window.addEventListener('quorvel:settings-saved', () => forgetRecords(), true);
    window.addEventListener('quorvel:image-deleted', () => {
      cancelAll();
      clearDecoded();
    }, true);
    window.addEventListener('quorvel:mode-change', cancelAll, true);
    window.addEventListener('resize', () => {
      for (const t of transitions) t.finishAnimation();
    });
    if (doc) {
      window.addEventListener('keydown', onKeyDown, true);
      window.addEventListener('keydown', clearKeyboardMarks, true);
      window.addEventListener('pointerdown', clearKeyboardMarks, true);
      window.addEventListener('pointerdown', focusViewer, true);
      window.addEventListener('click', (event) => {
        if (event.target?.closest?.('#historyOpen')) cancelAll();
      }, true);
    }
  }

  const api = Object.freeze({
    list,
    invalidate,
    adopt,
    loadImage,
    prefetch,
    revealSelection,
    bindKeyboard,
    createTransition,
    // For tests and diagnostics: the decoded cache's keys, oldest first.
    decodedKeys: () => Array.from(decoded.keys()),
  });
  window.HistoryView = api;
  return api;
})();
