// What the three local tool pages (colour, cut-out, reverse prompting) share: PNG encoding in
// a worker, the download, the send menu, the zoom-and-pan viewer and the image input (file
// picker, drop, paste). Published as window.QuorvelLocalTools for the two later scripts.

const ltToast = (text) => { try { window.showToast?.(text); } catch (_) { /* no toast */ } };
const ltShared = (read) => { try { return read(); } catch (_) { return undefined; } };
const ltEl = (tag, attrs, children) => UiControls.element(tag, attrs, children);

// ---------------------------------------------------------------- PNG encoding

let ltWorker = null;
let ltWorkerId = 0;
const ltWorkerWaits = new Map();

function ltStartWorker() {
  if (ltWorker || typeof Worker === 'undefined') return ltWorker;
  try {
    ltWorker = new Worker('png-encode-worker.js');
    ltWorker.onmessage = (event) => {
      const { id, blob, error } = event.data || {};
      const wait = ltWorkerWaits.get(id);
      if (!wait) return;
      ltWorkerWaits.delete(id);
      if (blob) wait.resolve(blob);
      else wait.reject(new Error(error || 'encode'));
    };
    ltWorker.onerror = () => {
      for (const wait of ltWorkerWaits.values()) wait.reject(new Error('encode'));
      ltWorkerWaits.clear();
      ltWorker = null;
    };
  } catch (_) {
    ltWorker = null;
  }
  return ltWorker;
}

/**
 * Straight-alpha RGBA rows (bottom row first with `flipY`, as WebGL reads them) as an
 * sRGB-tagged PNG blob. The pixel buffer is handed over to the worker.
 */
async function ltEncodePng(pixels, width, height, flipY = false) {
  const worker = ltStartWorker();
  let blob;
  if (worker) {
    ltWorkerId += 1;
    const id = ltWorkerId;
    const buffer = pixels.buffer.byteLength === pixels.byteLength ? pixels.buffer : pixels.slice().buffer;
    blob = await new Promise((resolve, reject) => {
      ltWorkerWaits.set(id, { resolve, reject });
      worker.postMessage({ id, width, height, pixels: buffer, flipY }, [buffer]);
    });
  } else {
    // No worker: the 2D canvas encodes on this thread.
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext('2d');
    const data = new ImageData(new Uint8ClampedArray(pixels.buffer, pixels.byteOffset, pixels.byteLength), width, height);
    context.putImageData(data, 0, 0);
    if (flipY) { context.scale(1, -1); context.drawImage(canvas, 0, -height); }
    blob = await new Promise((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('encode'))), 'image/png'));
  }
  return UiControls.tagPngSrgb(blob);
}

/** A 2D canvas (or a part of it) as a tagged PNG through the worker. */
function ltCanvasPng(canvas) {
  const context = canvas.getContext('2d');
  const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
  return ltEncodePng(new Uint8Array(data.buffer), canvas.width, canvas.height, false);
}

/** Downloads a blob with the workbench's download name; "图片已保存" once the file is saved. */
function ltDownload(blob, name = 'image.png') {
  return UiControls.saveDownload(blob, UiControls.downloadName(name), '图片已保存');
}

// ---------------------------------------------------------------- send menu

/**
 * A "发送到" menu under `button`: a copy of the image context menu's send entries without
 * `exclude` and without a trailing divider, plus "收藏". `onPick(target)` and `onFavorite()`.
 */
function ltSendMenu(button, exclude, onPick, onFavorite) {
  const menu = ltEl('div', { class: 'local-send-menu image-context-menu', role: 'menu', 'aria-label': '发送到', hidden: true });
  const source = document.querySelector('#imageContextMenu .context-submenu-panel');
  const nodes = source ? Array.from(source.children) : [];
  for (const node of nodes) {
    if (node.dataset.contextSend === exclude) continue;
    if (node.classList.contains('context-divider')) {
      if (!menu.lastElementChild || menu.lastElementChild.classList.contains('context-divider')) continue;
      menu.append(ltEl('div', { class: 'context-divider', role: 'separator' }));
      continue;
    }
    const target = node.dataset.contextSend;
    if (!target) continue;
    const item = ltEl('button', { type: 'button', role: 'menuitem', 'data-send': target, text: node.textContent });
    item.addEventListener('click', () => { close(); onPick(target); });
    menu.append(item);
  }
  while (menu.lastElementChild && menu.lastElementChild.classList.contains('context-divider')) menu.lastElementChild.remove();
  if (onFavorite) {
    menu.append(ltEl('div', { class: 'context-divider', role: 'separator' }));
    const fav = ltEl('button', { type: 'button', role: 'menuitem', 'data-send-favorite': '', text: '收藏' });
    fav.addEventListener('click', () => { close(); onFavorite(); });
    menu.append(fav);
  }
  button.setAttribute('aria-haspopup', 'menu');
  button.setAttribute('aria-expanded', 'false');
  button.after(menu);
  function close(focus = false) {
    if (menu.hidden) return;
    UiControls.closeFloating(menu);
    menu.hidden = true;
    button.setAttribute('aria-expanded', 'false');
    if (focus) button.focus();
  }
  function open() {
    menu.hidden = false;
    button.setAttribute('aria-expanded', 'true');
    UiControls.openFloating(menu, button, { align: 'end', onAway: () => close() });
    menu.querySelector('button')?.focus({ preventScroll: true });
  }
  button.addEventListener('click', () => (menu.hidden ? open() : close()));
  document.addEventListener('pointerdown', (event) => {
    if (!menu.hidden && !menu.contains(event.target) && !button.contains(event.target)) close();
  }, true);
  menu.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') { event.preventDefault(); close(true); }
  });
  return { menu, close, open };
}

// ---------------------------------------------------------------- viewer

/**
 * The zoom after one wheel event, as on the main canvas: the vertical delta in pixels (lines
 * × 16, pages × `pageHeight`) clamped to ±240 scales by e^(−delta × 0.0015), within min..max.
 */
function ltWheelZoom(event, zoom, min, max, pageHeight) {
  let delta = Number(event.deltaY) || 0;
  if (event.deltaMode === 1) delta *= 16;
  else if (event.deltaMode === 2) delta *= pageHeight;
  delta = Math.max(-240, Math.min(240, delta));
  return Math.max(min, Math.min(max, zoom * Math.exp(-delta * 0.0015)));
}

/**
 * Zoom and pan of `frame` inside `viewer` (a CSS transform). `size()` answers the image's
 * natural size; `options.canPan(event)` says whether a drag on the image pans.
 */
// What floats over a local tool's viewer: the picture is fitted into the room these leave.
const LT_VIEWER_CONTROLS = '.color-actions, .outfit-size-badge, .local-hint, .reverse-toolbar-hint, .outfit-view-tools, .outfit-zoom';
// Of those, what moves clear of the others it would meet in a narrow viewer.
const LT_MOVING_CONTROLS = '.outfit-size-badge, .local-hint, .reverse-toolbar-hint, .outfit-zoom';
const LT_SIDE_MARGIN = 32;
const LT_CONTROL_GAP = 12;

function ltViewer(viewer, frame, size, options = {}) {
  // `shift` moves the centred picture down by half the difference of the top and bottom room.
  const v = { zoom: 1, panX: 0, panY: 0, fit: 1, shift: 0, panning: null, space: false };
  const min = options.min ?? 0.01;
  const max = options.max ?? 32;
  const label = options.label || null;
  const measureRoom = UiControls.watchViewerRoom(viewer, LT_VIEWER_CONTROLS, () => layout(), LT_CONTROL_GAP, LT_MOVING_CONTROLS);

  function layout() {
    const room = measureRoom();
    const top = Math.max(LT_SIDE_MARGIN, room.top + LT_CONTROL_GAP);
    const bottom = Math.max(LT_SIDE_MARGIN, room.bottom + LT_CONTROL_GAP);
    v.shift = (top - bottom) / 2;
    const s = size();
    if (!s || !s.width) return;
    const box = viewer.getBoundingClientRect();
    const w = Math.max(1, box.width - 2 * LT_SIDE_MARGIN);
    const h = Math.max(1, box.height - top - bottom);
    v.fit = Math.min(w / s.width, h / s.height);
    frame.style.width = `${Math.round(s.width * v.fit)}px`;
    frame.style.height = `${Math.round(s.height * v.fit)}px`;
    apply();
  }
  const place = () => { frame.style.transform = `translate(${v.panX}px, ${v.panY + v.shift}px) scale(${v.zoom})`; };
  function apply() {
    if (Math.abs(v.zoom - 1) < 0.001) { v.zoom = 1; v.panX = 0; v.panY = 0; }
    place();
    if (label) label.textContent = v.zoom === 1 ? '适应画布' : `${Math.round(v.zoom * v.fit * 100)}%`;
    options.onChange?.(v);
  }
  function set(zoom, about) {
    const next = Math.max(min, Math.min(max, zoom));
    if (about) {
      const box = viewer.getBoundingClientRect();
      const cx = about.x - (box.left + box.width / 2);
      const cy = about.y - (box.top + box.height / 2 + v.shift);
      const k = next / v.zoom;
      v.panX = cx - (cx - v.panX) * k;
      v.panY = cy - (cy - v.panY) * k;
    }
    v.zoom = next;
    apply();
  }
  const fit = () => { v.zoom = 1; v.panX = 0; v.panY = 0; apply(); };
  const actual = () => set(1 / (v.fit || 1));

  viewer.addEventListener('wheel', (event) => {
    if (!size()) return;
    if (event.target.closest('button, .zoom-controls, .local-send-menu')) return;
    event.preventDefault();
    const height = viewer.getBoundingClientRect().height;
    set(ltWheelZoom(event, v.zoom, min, max, height), { x: event.clientX, y: event.clientY });
  }, { passive: false });
  viewer.addEventListener('dblclick', (event) => { if (size() && !event.target.closest('button')) fit(); });
  viewer.addEventListener('pointerdown', (event) => {
    if (event.button !== 0 || !size() || event.target.closest('button, input, [role="slider"], .local-send-menu')) return;
    const onImage = frame.contains(event.target);
    if (!(v.space || (onImage && (!options.canPan || options.canPan(event))))) return;
    v.panning = { id: event.pointerId, x: event.clientX - v.panX, y: event.clientY - v.panY };
    viewer.setPointerCapture?.(event.pointerId);
    event.preventDefault();
  });
  viewer.addEventListener('pointermove', (event) => {
    if (!v.panning || v.panning.id !== event.pointerId) return;
    v.panX = event.clientX - v.panning.x;
    v.panY = event.clientY - v.panning.y;
    place();
  });
  const endPan = (event) => { if (v.panning && (!event || v.panning.id === event.pointerId)) v.panning = null; };
  viewer.addEventListener('pointerup', endPan);
  viewer.addEventListener('pointercancel', endPan);

  if (typeof ResizeObserver !== 'undefined') new ResizeObserver(() => layout()).observe(viewer);
  return { state: v, layout, set, fit, actual, endPan: () => { v.panning = null; }, zoomIn: () => set(v.zoom * 1.25), zoomOut: () => set(v.zoom / 1.25) };
}

/** Keyboard zoom and Space panning for a shown page. */
function ltBindKeys(isShown, view) {
  const typing = (target) => target && (target.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName)) && target.type !== 'range';
  document.addEventListener('keydown', (event) => {
    if (!isShown() || document.querySelector('dialog[open]')) return;
    const v = view();
    if (!v) return;
    if (event.code === 'Space' && !event.ctrlKey && !event.metaKey && !event.altKey && !event.isComposing && !typing(event.target)) {
      v.state.space = true;
      if (event.target === document.body) event.preventDefault();
      return;
    }
    if (!(event.ctrlKey || event.metaKey) || typing(event.target)) return;
    const k = event.key;
    if (k === '+' || k === '=' || event.code === 'NumpadAdd') { event.preventDefault(); v.zoomIn(); }
    else if (k === '-' || k === '_' || event.code === 'NumpadSubtract') { event.preventDefault(); v.zoomOut(); }
    else if (k === '0') { event.preventDefault(); v.fit(); }
    else if (k === '1') { event.preventDefault(); v.actual(); }
  });
  document.addEventListener('keyup', (event) => { if (event.code === 'Space') { const v = view(); if (v) v.state.space = false; } });
}

/** Wires the zoom buttons and menu of `UiControls.zoomMarkup(prefix)` inside `root`. */
function ltBindZoomControls(root, view) {
  root.querySelector('.zoom-step[aria-label="放大图片"]')?.addEventListener('click', () => view().zoomIn());
  root.querySelector('.zoom-step[aria-label="缩小图片"]')?.addEventListener('click', () => view().zoomOut());
  const menu = root.querySelector('.zoom-menu');
  for (const option of root.querySelectorAll('.zoom-menu [data-zoom]')) {
    option.addEventListener('click', () => {
      const value = option.dataset.zoom;
      const v = view();
      if (value === 'fit') v.fit();
      else v.set(Number(value) / (v.state.fit || 1));
      if (menu) menu.open = false;
    });
  }
  return menu ? menu.querySelector('summary') : null;
}

// ---------------------------------------------------------------- image input

/** File picker, drop on `viewer` and page paste into `accept(file)`. */
function ltBindImageInput({ input, viewer, isShown, accept, beforePaste }) {
  input.addEventListener('change', () => {
    const file = input.files && input.files[0];
    input.value = '';
    if (file) accept(file);
  });
  viewer.addEventListener('dragover', (event) => {
    if (Array.from(event.dataTransfer?.types || []).includes('Files')) event.preventDefault();
  });
  viewer.addEventListener('drop', (event) => {
    const file = Array.from(event.dataTransfer?.files || [])[0];
    if (!file) return;
    event.preventDefault();
    accept(file);
  });
  document.addEventListener('paste', async (event) => {
    if (!isShown() || document.querySelector('dialog[open]')) return;
    // From a text box or a slider too: a picture pasted there belongs to the page's image.
    const found = UiControls.takeClipboardImage(event);
    if (!found) return;
    if (beforePaste && beforePaste() === false) return;
    try {
      if (found.url) ltToast('正在读取网络图片…');
      const file = await UiControls.resolveClipboardImage(found);
      if (file) await accept(file);
    } catch (error) {
      ltToast(`粘贴图片失败：${(error && error.message) || ''}`);
    }
  });
}

/** The page-open convention shared by the tool pages. */
function ltOpenPage(kind, section, navButton) {
  if (typeof clearPromptOnNavigation === 'function') ltShared(() => clearPromptOnNavigation(kind));
  section.dataset.opening = '1';
  try {
    if (typeof dispatchModeChange === 'function') dispatchModeChange({ page: kind });
    else document.dispatchEvent(new CustomEvent('quorvel:mode-change', { detail: { page: kind } }));
  } finally {
    delete section.dataset.opening;
  }
  if (typeof closeAssets === 'function') ltShared(() => closeAssets());
  document.querySelector('.main')?.classList.add('outfit-active');
  if (typeof markNavButton === 'function') ltShared(() => markNavButton(navButton));
  else navButton?.classList.add('active');
  if (typeof rememberPage === 'function') ltShared(() => rememberPage(kind));
  section.hidden = false;
}

function ltClosePage(section, navButton) {
  section.hidden = true;
  document.querySelector('.main')?.classList.remove('outfit-active');
  navButton?.classList.remove('active');
  navButton?.removeAttribute('aria-current');
}

/** A sidebar button with a MingCute icon. */
function ltNavButton(page, label, ariaLabel, icon) {
  const button = ltEl('button', { type: 'button', class: 'nav-item', 'data-page': page, title: ariaLabel, 'aria-label': ariaLabel });
  // The line and filled forms the icon script gives every navigation button (a button made
  // after that script ran gets them here).
  const noFill = (window.QuorvelTools && window.QuorvelTools.iconNoFillNames) || [];
  const filled = noFill.includes(icon) ? icon : `${icon.replace(/-line$/, '')}-fill`;
  button.innerHTML = `<svg class="mingcute-icon nav-state-icon" viewBox="0 0 24 24" aria-hidden="true"><use href="#ming-${icon}" class="nav-icon-line"></use><use href="#ming-${filled}" class="nav-icon-fill"></use></svg>`;
  button.append(ltEl('span', { class: 'nav-label', text: label }));
  try { window.registerSidebarTooltip?.(button); } catch (_) { /* optional */ }
  return button;
}

function ltAskReplace(title, text, action) {
  if (typeof confirmPasteReplacement !== 'function') return Promise.resolve(true);
  return Promise.resolve(ltShared(() => confirmPasteReplacement(title, text, action)));
}

const ltRemembered = () => { try { return sessionStorage.getItem('quorvel.workspace.page.v1') || ''; } catch (_) { return ''; } };

/** Sends `blob` to a page through the canvas's send action. */
async function ltSendBlob(blob, name, target) {
  if (typeof sendImageToMode !== 'function') throw new Error('目标功能不可用');
  const url = URL.createObjectURL(blob);
  try {
    return await sendImageToMode(url, name, target);
  } finally {
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }
}

window.QuorvelLocalTools = Object.freeze({
  toast: ltToast, shared: ltShared, el: ltEl, encodePng: ltEncodePng, canvasPng: ltCanvasPng, download: ltDownload,
  sendMenu: ltSendMenu, viewer: ltViewer, wheelZoom: ltWheelZoom, bindKeys: ltBindKeys, bindZoomControls: ltBindZoomControls,
  bindImageInput: ltBindImageInput, openPage: ltOpenPage, closePage: ltClosePage, navButton: ltNavButton,
  askReplace: ltAskReplace, remembered: ltRemembered, sendBlob: ltSendBlob,
});
