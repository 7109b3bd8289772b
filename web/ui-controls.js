// Shared controls of every workspace (UiControls): markup builders, the generate and stop
// pair, quick compare, sliders, ratio cards, file checks and the prompt counter; the page's
// downloads, clipboard images and error wording; the page-wide tooltip and menu behaviours
// (applySharedMenu); and the small job queue (QuorvelQueue).
const UiControls = (function () {
  'use strict';

  const doc = typeof document !== 'undefined' ? document : null;
  const byId = (id) => (doc ? doc.getElementById(id) : null);
  const MiB = 1024 * 1024;
  const MAX_IMAGE_BYTES = 18 * MiB;
  const CJK = /[\u4e00-\u9fff]/;

  function escapeHtml(value) {
    return String(value).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
  }

  function fire(element, type) {
    element.dispatchEvent(new Event(type, { bubbles: true }));
  }

  function toast(text) {
    if (typeof window.showToast === 'function') window.showToast(text);
    else if (text) console.info(text);
  }

  // An abort signal for one backend request.
  function timeoutSignal(ms) {
    if (typeof AbortSignal !== 'undefined' && typeof AbortSignal.timeout === 'function') return AbortSignal.timeout(ms);
    return undefined;
  }

  // Reads a top-level binding of another page script by name; absent gives undefined.
  function shared(read) {
    try {
      return read();
    } catch (_) {
      return undefined;
    }
  }

  function isEditableTarget(target) {
    if (!target || typeof target.closest !== 'function') return false;
    return Boolean(target.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"], [contenteditable="plaintext-only"]'))
      || Boolean(target.isContentEditable);
  }

  // ---------------------------------------------------------------- markup builders

  const COMMON_RATIOS = Object.freeze(['1:1', '2:3', '3:2', '3:4', '4:3', '9:16', '16:9', '21:9']);
  const VIEW_NAMES = Object.freeze({ single: '单图视图', compare: '滑动对比', reference: '并排对比' });

  function icon(name, className) {
    const extra = className ? ` ${escapeHtml(className)}` : '';
    return `<svg class="mingcute-icon${extra}" viewBox="0 0 24 24" aria-hidden="true"><use href="#ming-${escapeHtml(name)}"></use></svg>`;
  }

  const SVG_NS = 'http://www.w3.org/2000/svg';

  /** An element with attributes (`text` becomes its text, `class` its class, `hidden` and
   *  `disabled` their properties; false or missing values are left out) and children: the
   *  pages build their markup with it, so no outside text is ever parsed as HTML. */
  function element(tag, attrs = {}, children = []) {
    const el = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs)) {
      if (value === undefined || value === null || value === false) continue;
      if (key === 'text') el.textContent = value;
      else if (key === 'class') el.className = value;
      else if (key === 'hidden') el.hidden = true;
      else if (key === 'disabled') el.disabled = true;
      else el.setAttribute(key, value === true ? '' : String(value));
    }
    for (const child of children) if (child) el.append(child);
    return el;
  }

  /** A sprite icon as an element (the MingCute sprites are in the page). */
  function spriteIcon(name, className) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    if (className) svg.setAttribute('class', className);
    svg.setAttribute('aria-hidden', 'true');
    const use = document.createElementNS(SVG_NS, 'use');
    use.setAttribute('href', `#ming-${name}`);
    svg.append(use);
    return svg;
  }

  const prefixed = (prefix, word) => (prefix ? `${prefix}${word}` : word.charAt(0).toLowerCase() + word.slice(1));

  function comparisonMarkup(prefix = '') {
    const menuId = prefix ? `${prefix}ViewMenu` : 'viewModeMenu';
    const labelId = prefix ? `${prefix}ViewLabel` : 'viewModeLabel';
    const holdId = prefix ? `${prefix}HoldOriginal` : 'holdOriginal';
    const ids = prefix ? {} : { single: 'showEdited', compare: 'showCompare', reference: 'showReference' };
    const buttons = Object.keys(VIEW_NAMES).map((view, index) => {
      const id = ids[view] ? ` id="${ids[view]}"` : '';
      const active = index === 0;
      return `<button type="button"${id} class="view-mode-option${active ? ' active' : ''}" data-view="${view}" aria-pressed="${active}">${VIEW_NAMES[view]}</button>`;
    }).join('');
    return `<details class="view-mode-menu" id="${escapeHtml(menuId)}">`
      + `<summary aria-label="选择视图模式">${icon('layout')}<span id="${escapeHtml(labelId)}" data-view-label>单图视图</span>${icon('down', 'view-chevron')}</summary>`
      + `<div class="view-mode-options ui-menu" role="group" aria-label="选择视图">${buttons}</div></details>`
      + `<button type="button" id="${escapeHtml(holdId)}" class="quick-compare" aria-label="对比原图" aria-pressed="false" data-tooltip="点击或按住对比原图">${icon('eye')}</button>`;
  }

  function zoomMarkup(prefix = '') {
    const id = (word) => escapeHtml(prefixed(prefix, word));
    const option = (zoom, idAttr, label, hint) => `<button type="button"${idAttr ? ` id="${idAttr}"` : ''} data-zoom="${zoom}"><span>${label}</span>${hint ? `<span class="zoom-hint">${hint}</span>` : ''}</button>`;
    return `<button type="button" id="${id('ZoomOut')}" class="zoom-step" aria-label="缩小图片" data-ui-tip="缩小（Ctrl + -）">−</button>`
      + `<details class="zoom-menu" id="${id('ZoomMenu')}"><summary data-ui-tip="缩放选项">适应画布</summary>`
      + `<div class="zoom-options ui-menu">${option('fit', id('ZoomFit'), '适应画布', 'Ctrl + 0')}${option('1', '', '100% 实际像素', 'Ctrl + 1')}${option('0.5', '', '50%', '')}${option('2', '', '200%', '')}</div></details>`
      + `<button type="button" id="${id('ZoomIn')}" class="zoom-step" aria-label="放大图片" data-ui-tip="放大（Ctrl + +）">＋</button>`;
  }

  function targetPixelsMarkup(id, value = 3) {
    const safe = escapeHtml(id);
    return `<div class="field target-pixels-field"><div class="label-row"><label for="${safe}">图片大小</label>`
      + `<span class="target-pixels-estimate">预计输出 <output id="${safe}Estimate" for="${safe}">—</output></span></div>`
      + `<input id="${safe}" type="range" min="0.5" max="8" step="0.1" value="${escapeHtml(value)}" data-unit="MP" aria-label="图片大小">`
      + '<div class="range-limits"><span>小尺寸</span><span>大尺寸</span></div></div>';
  }

  function enhanceMarkup(id, hidden = false, checked = false) {
    const safe = escapeHtml(id);
    return `<div class="field optimization switch-field"${hidden ? ' hidden' : ''}><label class="switch-row" for="${safe}">`
      + '<span class="switch-text"><span class="switch-title">增强画面</span><span class="switch-note">增强画面质感，可能改变细节</span></span>'
      + `<span class="switch"><input id="${safe}" type="checkbox" role="switch"${checked ? ' checked' : ''}><span class="switch-track" aria-hidden="true"></span></span></label></div>`;
  }

  function ratioBox(option) {
    const match = /^(\d+(?:\.\d+)?):(\d+(?:\.\d+)?)$/.exec(option);
    if (!match) return '';
    const w = Number(match[1]);
    const h = Number(match[2]);
    if (!(w > 0 && h > 0)) return '';
    const s = Math.min(19 / w, 16 / h);
    return `<span class="ratio-box" style="width:${(w * s).toFixed(2)}px;height:${(h * s).toFixed(2)}px"></span>`;
  }

  function ratioCardsMarkup(options, chosen) {
    return Array.from(options || []).map((raw) => {
      const option = String(raw);
      let box = ratioBox(option);
      let label = option;
      if (option === '原始比例') {
        box = '<span class="ratio-box is-original" style="width:16px;height:16px"></span>';
        label = '原图比例';
      } else if (option === '自定义宽高') {
        box = '';
        label = '自定义';
      }
      const active = option === String(chosen);
      return `<button type="button" class="ratio${active ? ' active' : ''}" data-ratio="${escapeHtml(option)}" aria-pressed="${active}">${box}<span class="ratio-label">${escapeHtml(label)}</span></button>`;
    }).join('');
  }

  const BULB = '<svg class="ui-tip-icon" viewBox="0 0 24 24" aria-hidden="true"><path fill="none" stroke="currentColor" stroke-linecap="round" stroke-linejoin="round" stroke-width="2" d="M9 18h6M10 21h4M12 3a6 6 0 0 0-3.6 10.8c.6.5 1 1.2 1 2V16h5.2v-.2c0-.8.4-1.5 1-2A6 6 0 0 0 12 3"/></svg>';

  // `text` is markup written by the calling script, never text from a file or the backend.
  function tipBoxMarkup(text, options = {}) {
    const { id, inline = false, title = '小提醒', className } = options;
    const classes = ['ui-tip-box', inline ? 'ui-tip-inline' : '', className || ''].filter(Boolean).join(' ');
    const tag = inline ? 'span' : 'div';
    const idAttr = id ? ` id="${escapeHtml(id)}"` : '';
    return `<div class="${escapeHtml(classes)}" role="note"><${tag} class="ui-tip-title">${BULB}${escapeHtml(title)}</${tag}><p${idAttr}>${text}</p></div>`;
  }

  // ---------------------------------------------------------------- comparison and quick compare

  function updateComparison(container, view, held) {
    if (!container) return;
    const effective = held ? 'single' : view;
    for (const label of container.querySelectorAll('[data-view-label]')) label.textContent = VIEW_NAMES[effective] || VIEW_NAMES.single;
    for (const button of container.querySelectorAll('[data-view]')) {
      const on = !held && button.dataset.view === view;
      button.classList.toggle('active', on);
      button.setAttribute('aria-pressed', String(on));
    }
    for (const button of container.querySelectorAll('.canvas-compare-button[data-mode]')) {
      button.setAttribute('aria-pressed', String(!held && button.dataset.mode === view));
    }
    for (const button of container.querySelectorAll('.quick-compare')) {
      button.classList.toggle('active', Boolean(held));
      button.setAttribute('aria-pressed', String(Boolean(held)));
    }
  }

  const HOLD_MS = 240;
  const now = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());

  function bindQuickCompare(button, options = {}) {
    const canActivate = typeof options.canActivate === 'function' ? options.canActivate : () => true;
    const onChange = typeof options.onChange === 'function' ? options.onChange : null;
    const state = { held: false, latched: false, pressing: false, keyPressing: false, pressStart: 0, keyHandled: false };
    if (!button) return { reset() {}, isHeld: () => false, isLatched: () => false };

    function set(held, latched, phase) {
      state.held = held;
      state.latched = latched;
      button.classList.toggle('active', held);
      button.setAttribute('aria-pressed', String(held));
      if (onChange) onChange(held, { latched, phase });
    }
    const allowed = () => {
      try {
        return Boolean(canActivate());
      } catch (_) {
        return false;
      }
    };
    // Shared by pointer and key presses.
    function pressStart(kind) {
      if (state.held && state.latched) {
        set(false, false, 'off');
        return false;
      }
      if (!allowed()) return false;
      state[kind] = true;
      state.pressStart = now();
      set(true, false, 'down');
      return true;
    }
    function pressEnd(kind) {
      if (!state[kind]) return;
      state[kind] = false;
      if (now() - state.pressStart < HOLD_MS) set(true, true, 'latch');
      else set(false, false, 'release');
    }
    function cancel() {
      if ((state.pressing || state.keyPressing) && !state.latched) {
        state.pressing = false;
        state.keyPressing = false;
        set(false, false, 'cancel');
      }
    }

    button.addEventListener('pointerdown', (event) => {
      if (event.button !== 0 || button.disabled) return;
      if (pressStart('pressing')) {
        try {
          button.setPointerCapture(event.pointerId);
        } catch (_) {
          // Capture is a nicety; the press still works without it.
        }
      }
    });
    button.addEventListener('pointerup', () => pressEnd('pressing'));
    button.addEventListener('pointercancel', () => {
      if (state.pressing) cancel();
    });
    button.addEventListener('lostpointercapture', () => {
      if (state.pressing) cancel();
    });
    button.addEventListener('keydown', (event) => {
      if ((event.key !== ' ' && event.key !== 'Enter') || event.repeat || button.disabled) return;
      event.preventDefault();
      state.keyHandled = true;
      pressStart('keyPressing');
    });
    button.addEventListener('keyup', (event) => {
      if (event.key !== ' ' && event.key !== 'Enter') return;
      event.preventDefault();
      pressEnd('keyPressing');
      setTimeout(() => { state.keyHandled = false; }, 0);
    });
    button.addEventListener('click', (event) => {
      if (event.detail !== 0 || state.keyHandled) return;
      if (state.held) set(false, false, 'off');
      else if (allowed()) set(true, true, 'latch');
    });
    button.addEventListener('blur', cancel);
    window.addEventListener('blur', (event) => {
      if (event.target === window) cancel();
    });
    doc.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || event.defaultPrevented || !state.held || !state.latched) return;
      // An open dialog or pop-up menu takes Escape first; the settings panels' groups and the
      // local tools' slider groups are disclosures that stay open and do not count.
      if (doc.querySelector('dialog[open], details[open]:not(.create-settings-group):not(.advanced):not(.color-group)')) return;
      set(false, false, 'escape');
    });

    return {
      reset(silent) {
        const wasHeld = state.held;
        Object.assign(state, { held: false, latched: false, pressing: false, keyPressing: false, pressStart: 0, keyHandled: false });
        button.classList.remove('active');
        button.setAttribute('aria-pressed', 'false');
        if (!silent && wasHeld && onChange) onChange(false, { latched: false, phase: 'reset' });
      },
      isHeld: () => state.held,
      isLatched: () => state.latched,
    };
  }

  // ---------------------------------------------------------------- values set from code

  // The shared controls (menus, sliders, ratio cards) redraw on this event besides the user's
  // `input` and `change`: a value set from code is not a user's edit, so the page's own
  // handlers of those (saving, undo records) do not run for it.
  const SYNC_EVENT = 'ui-sync';

  /**
   * Sets a control's value from code and brings what shows it along: a shared menu's label,
   * a slider's fill and accessible text, ratio cards, a switch. `value` is a boolean for check
   * boxes, radio buttons and switches, else the value as text.
   */
  function setControlValue(control, value) {
    if (!control) return;
    if (control.type === 'checkbox' || control.type === 'radio') control.checked = Boolean(value);
    else control.value = String(value ?? '');
    control.dispatchEvent(new Event(SYNC_EVENT));
  }

  // ---------------------------------------------------------------- sliders

  function updateSlider(input, label) {
    if (!input) return;
    const min = Number(input.min || 0);
    const max = Number(input.max || 100);
    const value = Number(input.value);
    const percent = max > min ? Math.min(100, Math.max(0, ((value - min) / (max - min)) * 100)) : 0;
    const track = input.closest('.slider-track');
    if (track) track.style.setProperty('--slider-fill-width', `calc(${Number(percent.toFixed(4))}% + ${Number((6 - (12 * percent) / 100).toFixed(4))}px)`);
    let text = label;
    if (text === undefined || text === null || text === '') text = input.id === 'brushSize' ? `${input.value} px` : value.toFixed(2);
    input.setAttribute('aria-valuetext', String(text));
  }

  function applySlider(input) {
    if (!input || input.type !== 'range' || input.dataset.sharedSlider === 'true') return;
    input.dataset.sharedSlider = 'true';
    if (!input.closest('.slider-track')) {
      const track = doc.createElement('div');
      track.className = 'slider-track';
      input.before(track);
      track.append(input);
    }
    const megapixels = input.id === 'megapixels' || input.dataset.unit === 'MP';
    const update = () => updateSlider(input, megapixels ? `${Number(input.value).toFixed(1)} MP` : undefined);
    for (const type of ['input', 'change', SYNC_EVENT]) input.addEventListener(type, update);
    update();
  }

  // ---------------------------------------------------------------- generate and stop

  function setGenerationState(button, stop, options = {}) {
    if (!button) return;
    const { busy = false, cancellable = false, stopping = false, outcome = '', queueable = false, queueCount = 0 } = options;
    button.hidden = false;
    const queueDisplay = Boolean(queueable) && !stopping;
    const generating = Boolean(busy) && !queueDisplay;
    button.classList.toggle('is-generating', generating);
    button.classList.toggle('is-queueable', queueDisplay);
    button.setAttribute('aria-busy', String(generating));
    let label = '生成';
    if (queueDisplay && Number(queueCount) > 0) label = `加入队列 (${queueCount})`;
    else if (queueDisplay) label = '加入队列';
    else if (busy) label = '生成中';
    else if (outcome === 'error') label = '重试';
    else if (outcome === 'waiting') label = '检查任务';
    const labelElement = button.querySelector('.generation-label');
    if (labelElement) labelElement.textContent = label;
    else button.textContent = label;
    if (generating) button.disabled = true;
    if (stop) {
      stop.hidden = !busy;
      stop.disabled = !(cancellable && !stopping);
      const tip = stopping ? '正在停止…' : cancellable ? '停止生成' : '正在提交任务';
      stop.dataset.tooltip = tip;
      stop.setAttribute('aria-label', tip);
      stop.removeAttribute('title');
    }
  }

  function mountGenerationAction(button, stop) {
    if (!button || button.classList.contains('generation-button')) return;
    const row = doc.createElement('div');
    row.className = 'generation-actions';
    button.before(row);
    row.append(button);
    if (stop) row.append(stop);
    button.type = 'button';
    button.classList.add('generation-button');
    button.innerHTML = `${icon('sparkles', 'generation-icon')}<span class="generation-spinner" aria-hidden="true"></span><span class="generation-label">生成</span>`;
    if (stop) {
      stop.type = 'button';
      stop.classList.add('generation-cancel');
      stop.innerHTML = icon('close');
    }
    setGenerationState(button, stop, {});
  }

  // ---------------------------------------------------------------- ratio cards

  function mountRatioCards(select) {
    if (!select) return () => {};
    const group = doc.createElement('div');
    group.className = 'ratios';
    group.setAttribute('role', 'group');
    group.setAttribute('aria-label', select.getAttribute('aria-label') || '画面比例');
    group.innerHTML = ratioCardsMarkup(Array.from(select.options).map((option) => option.value), select.value);
    select.dataset.ratioCards = 'true';
    select.hidden = true;
    select.after(group);
    const sync = () => {
      for (const card of group.querySelectorAll('.ratio')) {
        const on = card.dataset.ratio === select.value;
        card.classList.toggle('active', on);
        card.setAttribute('aria-pressed', String(on));
      }
    };
    group.addEventListener('click', (event) => {
      const card = event.target.closest('.ratio');
      if (!card || !group.contains(card)) return;
      select.value = card.dataset.ratio;
      fire(select, 'input');
      fire(select, 'change');
    });
    for (const type of ['input', 'change', 'ratio-sync', SYNC_EVENT]) select.addEventListener(type, sync);
    sync();
    return sync;
  }

  // ---------------------------------------------------------------- image files

  const IMAGE_TYPES = new Set(['image/png', 'image/jpeg', 'image/webp']);

  function decodeImage(blob) {
    return new Promise((resolve, reject) => {
      const url = URL.createObjectURL(blob);
      const image = new Image();
      image.onload = () => {
        URL.revokeObjectURL(url);
        resolve(image);
      };
      image.onerror = () => {
        URL.revokeObjectURL(url);
        reject(new Error('decode'));
      };
      image.src = url;
    });
  }

  async function validateImageFile(file, maxPixels = Infinity) {
    const type = String((file && file.type) || '');
    const name = String((file && file.name) || '');
    if (!(IMAGE_TYPES.has(type) || (!type && /\.(png|jpe?g|webp)$/i.test(name)))) throw new Error('请选择 JPG、PNG 或 WEBP 图片');
    if (!(file.size <= MAX_IMAGE_BYTES)) throw new Error('请选择小于 18 MB 的图片');
    let image;
    try {
      image = await decodeImage(file);
    } catch (_) {
      throw new Error('这张图片无法读取，请重新保存图片后再试');
    }
    const width = image.naturalWidth;
    const height = image.naturalHeight;
    if (!width || !height) throw new Error('这张图片无法读取，请换一张图片');
    if (Number.isFinite(maxPixels) && width * height > maxPixels) {
      throw new Error(`图片超过 ${Math.round(maxPixels / 10000)} 万像素，请缩小后再上传`);
    }
    return { width, height };
  }

  // ---------------------------------------------------------------- canvas helpers

  const POINTER_CONTROL = 'button, a, summary, [role="button"]';
  let pointerControl = null;
  if (doc) {
    doc.addEventListener('pointerdown', (event) => {
      pointerControl = event.target && event.target.closest ? event.target.closest(POINTER_CONTROL) : null;
    }, true);
    doc.addEventListener('keydown', (event) => {
      if (event.key === 'Tab') pointerControl = null;
    }, true);
  }

  function canvasSpaceShortcut(event, viewer) {
    const target = event && event.target;
    const control = target && target.closest ? target.closest(POINTER_CONTROL) : null;
    if (!control) return true;
    if (viewer && viewer.matches(':hover') && control === pointerControl) {
      control.blur();
      pointerControl = null;
      event.stopPropagation();
      return true;
    }
    return false;
  }

  /**
   * How far the controls floating over a viewer (its descendants matching `selector`) reach
   * into it: `top` from its top edge for those in its upper half, `bottom` from its bottom
   * edge for those in its lower half. Hidden controls count for nothing.
   */
  function viewerRoom(viewer, selector) {
    const room = { top: 0, bottom: 0 };
    const box = viewer ? viewer.getBoundingClientRect() : null;
    if (!box || !box.height) return room;
    const middle = box.top + box.height / 2;
    for (const control of viewer.querySelectorAll(selector)) {
      const r = control.getBoundingClientRect();
      if (!r.width || !r.height || r.bottom <= box.top || r.top >= box.bottom || r.right <= box.left || r.left >= box.right) continue;
      if ((r.top + r.bottom) / 2 < middle) room.top = Math.max(room.top, r.bottom - box.top);
      else room.bottom = Math.max(room.bottom, box.bottom - r.top);
    }
    return room;
  }

  /**
   * How far a picture's box moves in from the viewer's top and bottom so the picture keeps
   * `gap` from the controls' reach (`room`, as `viewerRoom` answers it), given that the fit
   * already keeps `margin` free around the picture.
   */
  function roomInsets(room, gap, margin) {
    const inset = (reach) => Math.max(0, Math.ceil(reach + gap - margin));
    return { top: inset(room.top), bottom: inset(room.bottom) };
  }

  /**
   * Moves each shown control matching `movers` clear of the other controls matching
   * `selector` (and of the movers placed before it) that it would otherwise meet in a narrow
   * viewer, keeping `gap` from them: one in the viewer's upper half moves down below them, one
   * in its lower half up above them, the other way when that way would leave the viewer's room
   * (its box above any result strip lying over it), and never out of that room, where it could
   * not be seen or clicked. The shift is a `translate`, so the layout stays as it was; on a wide
   * viewer nothing meets and nothing moves.
   */
  const controlShifts = new WeakMap();
  function settleControls(viewer, selector, movers, gap) {
    const box = viewer.getBoundingClientRect();
    if (!box.width || !box.height) return;
    const middle = box.top + box.height / 2;
    let roomBottom = box.bottom;
    for (const strip of doc.querySelectorAll(STRIPS_BELOW)) {
      const s = shownBox(strip);
      if (s && s.top > box.top && s.top < roomBottom && s.left < box.right && s.right > box.left) roomBottom = s.top;
    }
    const shown = (el) => {
      const r = el.getBoundingClientRect();
      return r.width && r.height && r.bottom > box.top && r.top < box.bottom ? r : null;
    };
    const placed = [];
    for (const control of viewer.querySelectorAll(selector)) {
      const r = !control.matches(movers) && shown(control);
      if (r) placed.push({ left: r.left, right: r.right, top: r.top, bottom: r.bottom });
    }
    for (const mover of viewer.querySelectorAll(movers)) {
      const r = mover.getBoundingClientRect();
      // Where it lies unshifted: a shift that once took it out of sight must not keep it there.
      const natural = r.top - (controlShifts.get(mover) || 0);
      if (!r.width || !r.height || natural + r.height <= box.top || natural >= box.bottom) continue;
      // Within `gap` of the room's edges, or as near as it is placed anyway.
      const low = box.top + Math.min(gap, Math.max(0, natural - box.top));
      const high = Math.max(low, roomBottom - r.height - Math.min(gap, Math.max(0, box.bottom - natural - r.height)));
      const start = Math.max(low, Math.min(natural, high));
      const fits = (top) => top >= low - 0.5 && top <= high + 0.5;
      const clear = (down) => {
        // Nearest first in the direction it moves, so each step clears the next one met.
        const order = [...placed].sort((a, b) => (down ? a.top - b.top : b.bottom - a.bottom));
        let top = start;
        for (const o of order) {
          if (o.left < r.right + gap && o.right > r.left - gap && o.top < top + r.height + gap && o.bottom > top - gap) {
            top = down ? o.bottom + gap : o.top - gap - r.height;
          }
        }
        return top;
      };
      const down = natural + r.height / 2 < middle;
      let top = clear(down);
      if (!fits(top)) {
        const other = clear(!down);
        top = fits(other) ? other : Math.max(low, Math.min(top, high));
      }
      const shift = Math.round(top - natural);
      if (shift !== (controlShifts.get(mover) || 0)) {
        controlShifts.set(mover, shift);
        mover.style.translate = shift ? `0 ${shift}px` : '';
      }
      placed.push({ left: r.left, right: r.right, top: natural + shift, bottom: natural + shift + r.height });
    }
  }

  /**
   * Keeps a viewer's pictures clear of its floating controls: answers a function that moves
   * the controls matching `movers` clear of the others (`settleControls`), measures
   * `viewerRoom` and writes the reach plus `gap` as --room-top and --room-bottom on the viewer
   * (for its side-by-side layout), and calls `onChange` in the frame after the viewer or any of
   * those controls changes size (a control shown or hidden does), so the picture is refitted.
   */
  function watchViewerRoom(viewer, selector, onChange, gap = 12, movers = '') {
    const measure = () => {
      if (movers && viewer) settleControls(viewer, selector, movers, gap);
      const room = viewerRoom(viewer, selector);
      const top = `${Math.ceil(room.top + gap)}px`;
      const bottom = `${Math.ceil(room.bottom + gap)}px`;
      if (viewer.style.getPropertyValue('--room-top') !== top) viewer.style.setProperty('--room-top', top);
      if (viewer.style.getPropertyValue('--room-bottom') !== bottom) viewer.style.setProperty('--room-bottom', bottom);
      return room;
    };
    if (!viewer || typeof ResizeObserver !== 'function') return measure;
    const watched = new WeakSet();
    let frame = 0;
    const observer = new ResizeObserver(() => {
      if (frame) return;
      // A frame later: the layout this causes must not resize what the observer watches
      // within the same frame.
      frame = requestAnimationFrame(() => {
        frame = 0;
        viewer.querySelectorAll(selector).forEach(watch);
        measure();
        if (typeof onChange === 'function') onChange();
      });
    });
    function watch(node) {
      if (watched.has(node)) return;
      watched.add(node);
      observer.observe(node);
    }
    watch(viewer);
    viewer.querySelectorAll(selector).forEach(watch);
    return measure;
  }

  function setCanvasPan(canvas, x, y) {
    if (!canvas) return;
    canvas.style.setProperty('--canvas-pan-x', `${x}px`);
    canvas.style.setProperty('--canvas-pan-y', `${y}px`);
  }

  const feedbackTimers = new WeakMap();
  function imageImportFeedback(element) {
    if (!element) return;
    clearTimeout(feedbackTimers.get(element));
    element.classList.remove('image-import-feedback');
    void element.offsetWidth; // restart the animation
    element.classList.add('image-import-feedback');
    feedbackTimers.set(element, setTimeout(() => element.classList.remove('image-import-feedback'), 350));
  }

  function setDisabledTip(button, text) {
    if (!button) return;
    const tip = String(text || '');
    if (button.dataset.busyByOther === '1') {
      if (tip) button.dataset.previousUiTip = tip;
      else delete button.dataset.previousUiTip;
      return;
    }
    if (tip) button.dataset.uiTip = tip;
    else delete button.dataset.uiTip;
    delete button.dataset.previousUiTip;
  }

  function mountPromptClear(textarea) {
    if (!textarea || textarea.tagName !== 'TEXTAREA' || textarea.dataset.promptClearMounted === '1') return null;
    const field = textarea.closest('.field');
    if (!field) return null;
    let row = field.querySelector(':scope > .label-row');
    if (!row) {
      const label = field.querySelector(':scope > label');
      if (!label) return null;
      row = doc.createElement('div');
      row.className = 'label-row';
      label.before(row);
      row.append(label);
    } else if (row.tagName === 'LABEL') {
      const wrapper = doc.createElement('div');
      wrapper.className = 'label-row';
      row.classList.remove('label-row');
      row.before(wrapper);
      wrapper.append(row);
      row = wrapper;
    }
    textarea.dataset.promptClearMounted = '1';
    const button = doc.createElement('button');
    button.type = 'button';
    button.className = 'prompt-clear-btn';
    button.textContent = '清空';
    button.setAttribute('aria-label', '清空描述文字');
    row.append(button);
    const counter = field.querySelector('.prompt-counter, #count, [data-character-count]');
    const native = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value');
    const sync = () => {
      const text = native.get.call(textarea);
      button.hidden = text.length === 0;
      const max = textarea.maxLength > 0 ? textarea.maxLength : 1000;
      if (counter) counter.textContent = `${text.length} / ${max}`;
    };
    Object.defineProperty(textarea, 'value', {
      configurable: true,
      enumerable: true,
      get() {
        return native.get.call(this);
      },
      set(value) {
        native.set.call(this, value);
        sync();
      },
    });
    textarea.addEventListener('input', sync);
    textarea.addEventListener('change', sync);
    button.addEventListener('click', () => {
      if (textarea.disabled || textarea.readOnly) return;
      textarea.value = '';
      fire(textarea, 'input');
      fire(textarea, 'change');
      textarea.focus();
    });
    sync();
    return button;
  }

  // Kinds that outputs use for a tool; kept here for when the registry is absent.
  const KIND_ALIASES = Object.freeze({
    character_board: 'character', outpaint: 'expand', text_to_image: 'create', z_image_turbo: 'create',
    moss_image: 'create', flux_klein: 'create',
  });

  function navigationOrder(kind) {
    const tools = window.QuorvelTools;
    if (tools && typeof tools.navOrder === 'function') return tools.navOrder(kind);
    const text = String(kind || '');
    const id = Object.prototype.hasOwnProperty.call(KIND_ALIASES, text) ? KIND_ALIASES[text] : text;
    if (!doc) return Number.MAX_SAFE_INTEGER;
    const index = Array.from(doc.querySelectorAll('#nav .nav-item')).findIndex((b) => (b.dataset.id || b.dataset.page) === id);
    return index >= 0 ? index : Number.MAX_SAFE_INTEGER;
  }

  function syncNavOverflow() {
    const nav = byId('nav');
    if (!nav) return;
    const room = Math.max(0, nav.scrollHeight - nav.clientHeight);
    nav.classList.toggle('fade-top', room > 2 && nav.scrollTop > 2);
    nav.classList.toggle('fade-bottom', room > 2 && nav.scrollTop < room - 2);
  }

  // ---------------------------------------------------------------- error wording

  const CONNECTION = ['failed to fetch', 'load failed', 'networkerror', 'fetch failed', 'err_connection', 'econnrefused',
    'econnreset', 'etimedout', 'enotfound', 'socket hang up', 'network request failed'];
  const TIMEOUT = ['aborterror', 'signal is aborted', 'user aborted', 'operation was aborted', 'timed out', 'timeout'];
  const BAD_REPLY = ['unexpected token', 'unexpected end of json', 'not valid json', 'json.parse', 'syntaxerror', '<html',
    '<!doctype', 'bad gateway', 'service unavailable'];
  const TECHNICAL_WORDS = ['traceback', 'exception', 'winerror', 'errno', 'valueerror', 'runtimeerror', 'typeerror',
    'keyerror', 'attributeerror'];
  const WORDING = [
    [CONNECTION, '无法连接本地服务，请确认羽澄正在运行'],
    [TIMEOUT, '请求超时，请稍后重试'],
    [BAD_REPLY, '服务返回异常，请稍后重试'],
    [['quotaexceeded'], '本地存储空间不足，请清理后重试'],
    [['notallowederror', 'permission denied', 'eperm', 'eacces'], '权限不足，请检查系统权限后重试'],
    [['ebusy', 'resource busy', 'sharing violation'], '文件正被占用，请稍后重试'],
    [['enoent', 'no such file', 'filenotfound'], '找不到对应文件或文件夹'],
    [['enospc', 'no space left'], '磁盘空间不足，请清理后重试'],
  ];
  const REMOTE_PREFIX = /^Error invoking remote method\s+(['"`])[^'"`]*\1\s*:\s*/i;
  const CLASS_PREFIX = /^(?:TypeError|SyntaxError|RangeError|ReferenceError|FetchError|AbortError|TimeoutError|DOMException|Error)\s*:\s*/i;

  function translateEnglishError(raw, fallback) {
    const text = String(raw || '').replace(REMOTE_PREFIX, '').replace(CLASS_PREFIX, '').trim();
    if (!text) return fallback;
    const lower = text.toLowerCase();
    for (const [needles, result] of WORDING) {
      if (needles.some((needle) => lower.includes(needle))) return result;
    }
    const http = /^http\s*(\d{3})\b/i.exec(text);
    if (http) {
      const status = Number(http[1]);
      if (status >= 500 && status < 600) return '本地服务暂时无响应，请稍后重试';
      if (status === 404) return '服务接口未就绪，请重启羽澄后再试';
      if (status >= 400 && status < 500) return '请求异常，请稍后重试';
    }
    if (TECHNICAL_WORDS.some((word) => lower.includes(word)) || /file\s+"/i.test(text)) {
      console.warn('已转换为中文提示的技术报错：', raw);
      return fallback;
    }
    if (!CJK.test(text)) {
      console.warn('已转换为中文提示的英文报错：', raw);
      return fallback;
    }
    return text;
  }

  const DETAIL_TECHNICAL = ['failed to fetch', 'load failed', 'networkerror', 'fetch failed', 'aborterror', 'timeout',
    'timed out', 'unexpected token', 'json.parse', 'syntaxerror', 'typeerror', 'referenceerror', 'rangeerror',
    'domexception', 'econn', 'enoent', 'ebusy', 'eperm', 'enospc', 'winerror', 'traceback', 'exception',
    'error invoking remote method'];
  const WHOLE_TECHNICAL = [...DETAIL_TECHNICAL, 'signal is aborted', 'unexpected end of json', 'not valid json',
    'quotaexceeded', 'notallowederror', 'err_connection', 'eacces'];
  const FAILURE_WORDS = ['失败', '错误', '异常', '无法', '不能', '超时', '中断', '拒绝'];
  const FILE_END = /\.(png|jpe?g|webp|gif|bmp|avif|zip|json|safetensors|gguf|pt|pth|onnx)$/i;
  const TWO_WORDS = /[A-Za-z]{3,}\s+[A-Za-z]{2,}/;

  const isTechnical = (text, list) => {
    const lower = text.toLowerCase();
    return list.some((needle) => lower.includes(needle)) || /\bhttp\s*\d{3}\b/i.test(text);
  };

  function readableError(error, fallback = '操作失败，请稍后重试', options = {}) {
    const allowPlainLabel = Boolean(options && options.allowPlainLabel);
    const raw = typeof error === 'string' ? error : error && typeof error.message === 'string' ? error.message : error ? String(error) : '';
    const text = raw.trim();
    if (!text) return fallback;

    const prefixed = /^([\u4e00-\u9fff][^:：]{0,20})([:：])\s*([\s\S]+)$/.exec(text);
    if (prefixed && !prefixed[1].startsWith('已') && !FILE_END.test(prefixed[3].trim())) {
      const [, prefix, colon, detailRaw] = prefixed;
      const detail = detailRaw.trim();
      const untranslated = !CJK.test(detail)
        && (!allowPlainLabel || (FAILURE_WORDS.some((word) => prefix.includes(word)) && TWO_WORDS.test(detail)));
      if (isTechnical(detail, DETAIL_TECHNICAL) || untranslated) {
        return `${prefix}${colon}${translateEnglishError(detail, fallback)}`;
      }
    }
    if (isTechnical(text, WHOLE_TECHNICAL)) return translateEnglishError(text, fallback);
    if (!CJK.test(text)) {
      if (allowPlainLabel && !TWO_WORDS.test(text)) return text;
      return translateEnglishError(text, fallback);
    }
    const cleaned = text.replace(REMOTE_PREFIX, '').replace(/^Error:\s*/, '').trim();
    return cleaned || fallback;
  }

  const HTML_START = /^<\s*(?:!doctype|html|head|body|title|h1|pre|p|div)\b/i;

  async function readJsonResponse(response, fallback = '服务请求失败，请稍后重试') {
    let body;
    try {
      body = await response.text();
    } catch (_) {
      throw new Error(fallback);
    }
    const trimmed = String(body || '').trim();
    const type = (response.headers && response.headers.get && response.headers.get('content-type')) || '';
    const html = /text\/html/i.test(type) || HTML_START.test(trimmed);
    let data;
    if (!html && trimmed) {
      try {
        data = JSON.parse(trimmed);
      } catch (_) {
        data = undefined;
      }
    }
    const isObject = data !== null && typeof data === 'object' && !Array.isArray(data);
    const fail = (message) => {
      const error = new Error(message);
      error.status = response.status;
      return error;
    };
    if (!response.ok) {
      let message = '';
      if (isObject) {
        for (const key of ['error', 'detail', 'message']) {
          if (typeof data[key] === 'string' && data[key].trim()) {
            message = data[key].trim();
            break;
          }
        }
      }
      // A JSON body without a message is not shown as raw text.
      if (!message && !html && data === undefined) message = trimmed;
      if (message) {
        const worded = typeof window.readableGenerationError === 'function' ? String(window.readableGenerationError(message)) : message;
        if (!/^\s*<\s*(?:!doctype|html)\b/i.test(worded)) throw fail(worded);
      }
      if (response.status >= 500) throw fail('本地生图引擎暂时无响应，请稍后重试或检查运行状态');
      if (response.status === 404) throw fail('服务接口未就绪，请重启羽澄后再试');
      throw fail(fallback);
    }
    if (!isObject) {
      if (html || response.status >= 500) throw fail('本地生图引擎返回了异常页面，请检查「设置 → 运行状态」');
      throw fail(fallback);
    }
    return data;
  }

  // ---------------------------------------------------------------- downloads

  const LOCAL_HOSTS = ['127.0.0.1', 'localhost', '::1', '[::1]'];
  const isLocalHost = (() => {
    try {
      return LOCAL_HOSTS.includes(String(window.location.hostname).toLowerCase());
    } catch (_) {
      return false;
    }
  })();
  const downloadPrefs = { enabled: false, download_dir: '' };
  const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'gif', 'avif', 'bmp'];
  const DOWNLOAD_NAME = /^quorvel-\d{4}-\d{2}-\d{2}-\d{6}\.(?:png|jpe?g|webp|gif|avif|bmp)$/i;

  const copyPrefs = () => ({ enabled: downloadPrefs.enabled, download_dir: downloadPrefs.download_dir });

  function applyPrefs(record) {
    const dir = typeof record.download_dir === 'string' ? record.download_dir : '';
    downloadPrefs.download_dir = dir;
    // A folder switched on that has gone (the backend reports it off, `folder_missing`) still
    // takes the saves: the backend then says it is gone, where a save dialog would ask as if
    // none had been chosen.
    downloadPrefs.enabled = (record.enabled === true || record.folder_missing === true) && dir.trim() !== '';
  }

  async function refreshDownloadSettings() {
    if (!isLocalHost) return copyPrefs();
    try {
      const response = await fetch('/api/download-settings', { cache: 'no-store', signal: timeoutSignal(8000) });
      if (response.ok) {
        const data = await response.json();
        if (data && typeof data === 'object') applyPrefs(data);
      }
    } catch (_) {
      // The preferences stay as they were.
    }
    return copyPrefs();
  }

  function setDownloadSettings(record) {
    if (record && typeof record === 'object' && !Array.isArray(record)) applyPrefs(record);
    return copyPrefs();
  }

  const getDownloadSettings = () => copyPrefs();
  const isAutoDownloadEnabled = () => isLocalHost && downloadPrefs.enabled && downloadPrefs.download_dir.trim() !== '';

  const pad = (n) => String(n).padStart(2, '0');
  function downloadStamp(date = new Date()) {
    return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}-${pad(date.getHours())}${pad(date.getMinutes())}${pad(date.getSeconds())}`;
  }

  // The file name a source stands for: an image address names its file in `filename`.
  function sourceName(source) {
    const text = String(source || '').trim();
    try {
      const url = new URL(text, 'http://page.invalid/');
      const named = url.searchParams.get('filename');
      if (named) return named;
      return decodeURIComponent(url.pathname.split('/').pop() || '');
    } catch (_) {
      return text.split(/[?#]/)[0];
    }
  }

  function downloadName(source, stamp = new Date()) {
    const match = /\.([A-Za-z0-9]+)$/.exec(sourceName(source));
    const ext = match && IMAGE_EXTENSIONS.includes(match[1].toLowerCase()) ? match[1].toLowerCase() : 'png';
    const when = typeof stamp === 'string' ? stamp : downloadStamp(stamp);
    return `quorvel-${when}.${ext}`;
  }

  // The name a download link saves under: a .zip name or a download name as given, else the
  // download name of the attribute (or of the address when the attribute is empty).
  function finalName(attribute, address) {
    const given = String(attribute || '').trim();
    if (/\.zip$/i.test(given) || DOWNLOAD_NAME.test(given)) return given;
    return downloadName(given || address);
  }
  const finalDownloadName = (anchor) => finalName(anchor.getAttribute('download'), anchor.getAttribute('href') || anchor.href);

  const shouldAutoSave = (anchor) => isAutoDownloadEnabled() && anchor.hasAttribute('download')
    && Boolean(anchor.getAttribute('href')) && anchor.dataset.bypassAutoSave !== '1';

  let nativeAnchorClick = null;

  /**
   * Saves `source` (a Blob, or an address) into the default folder under `name` and says so only
   * once the backend has written the file; a failure says its reason instead. When the backend
   * reports the folder switched off meanwhile, `instead()` downloads it the ordinary way.
   * Answers how it ended.
   */
  async function saveToFolder(source, name, instead) {
    const fallback = '无法保存到默认下载目录';
    try {
      const url = typeof source === 'string' ? new URL(source, window.location.href) : null;
      const output = url && url.origin === window.location.origin && url.pathname === '/api/image'
        && url.searchParams.get('type') === 'output' && url.searchParams.get('filename');
      let request;
      if (output) {
        request = {
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ output_filename: url.searchParams.get('filename'), subfolder: url.searchParams.get('subfolder') || '', download_name: name }),
        };
      } else {
        let bytes = source;
        if (url) {
          const read = await fetch(url.href, { signal: timeoutSignal(60000) });
          if (!read.ok) throw new Error('无法读取待保存的文件');
          bytes = await read.blob();
        }
        request = { headers: { 'Content-Type': 'application/octet-stream', 'X-Download-Filename': encodeURIComponent(name) }, body: bytes };
      }
      const response = await fetch('/api/save-download', { method: 'POST', ...request, signal: timeoutSignal(60000) });
      const data = await readJsonResponse(response, fallback);
      toast(`已保存至默认下载目录：${data.filename || name}`);
      return 'saved';
    } catch (error) {
      const message = readableError(error, fallback);
      if (!message.includes('尚未启用默认下载目录')) {
        toast(message);
        return 'failed';
      }
      await refreshDownloadSettings();
      return instead();
    }
  }

  const saveAnchor = (anchor) => saveToFolder(anchor.href, finalDownloadName(anchor), () => handOver(anchor, ''));

  // In the desktop window the shell carries out a download the page starts itself (where the
  // user chooses in its save dialog, or in the default folder) and says how it ended. A page
  // that says "saved" waits for that answer there; a browser keeps its own ways.
  const desktopReportsDownloads = () => {
    try {
      return Boolean(window.quorvelDesktop && window.quorvelDesktop.reportsDownloads === true);
    } catch (_) {
      return false;
    }
  };
  const awaitedDownloads = [];

  /**
   * The link's own download, past the default-folder save. The desktop window reports its end,
   * and `savedText` is said only for a file saved; a browser takes it into its own downloads,
   * which show the rest, so the page can say no more than that it handed the file over.
   */
  function handOver(anchor, savedText) {
    const desktop = desktopReportsDownloads();
    let url = String(anchor.href || '');
    try { url = new URL(url, window.location.href).href; } catch (_) { /* kept as given */ }
    const ended = desktop
      ? new Promise((resolve) => { awaitedDownloads.push({ url, savedText: String(savedText || ''), resolve }); })
      : Promise.resolve('handed');
    const parent = anchor.parentNode ? null : doc && doc.body;
    if (parent) parent.append(anchor);
    anchor.dataset.bypassAutoSave = '1';
    try {
      (nativeAnchorClick || anchor.click).call(anchor);
    } finally {
      delete anchor.dataset.bypassAutoSave;
      if (parent) anchor.remove();
    }
    if (!desktop && savedText) toast(savedText);
    return ended;
  }

  const RELEASE_AFTER_MS = 30000; // an object address outlives its save by this much

  /**
   * Saves `source` (a Blob the page made, or an address) as a download named `name` (a link's
   * download attribute), the one way the page's own saves go. Success is said only once the file
   * landed: into the default folder when the backend wrote it (its toast names the file), in
   * the desktop window when the window reports it saved (`savedText`); a failure says why and
   * a cancelled save says nothing. A browser's own download reports itself, so there `savedText`
   * comes as the file is handed over. Answers how it ended: "saved", "failed", "cancelled" or
   * "handed".
   */
  function saveDownload(source, name, savedText = '') {
    const made = typeof Blob !== 'undefined' && source instanceof Blob;
    const href = made ? URL.createObjectURL(source) : String(source || '');
    const link = () => {
      const anchor = doc.createElement('a');
      anchor.href = href;
      anchor.setAttribute('download', name);
      anchor.hidden = true;
      return anchor;
    };
    const ended = isAutoDownloadEnabled()
      ? saveToFolder(made ? source : href, finalName(name, href), () => handOver(link(), savedText))
      : handOver(link(), savedText);
    if (made) ended.finally(() => setTimeout(() => URL.revokeObjectURL(href), RELEASE_AFTER_MS));
    return ended;
  }

  function downloadSettled(event) {
    const detail = event && event.detail && typeof event.detail === 'object' ? event.detail : {};
    const index = awaitedDownloads.findIndex((entry) => entry.url === detail.url);
    const awaited = index >= 0 ? awaitedDownloads.splice(index, 1)[0] : null;
    let outcome = 'failed';
    if (detail.saved === true) {
      outcome = 'saved';
      toast(awaited && awaited.savedText ? awaited.savedText : `已保存：${String(detail.file || '')}`);
    } else if (detail.cancelled === true) {
      outcome = 'cancelled';
    } else {
      toast(`保存失败：${String(detail.error || '请重试')}`);
    }
    if (awaited) awaited.resolve(outcome);
  }

  if (typeof window.addEventListener === 'function') window.addEventListener('quorvel:download-settled', downloadSettled);

  function installDownloads() {
    if (typeof HTMLAnchorElement === 'undefined') return;
    nativeAnchorClick = HTMLAnchorElement.prototype.click;
    HTMLAnchorElement.prototype.click = function click() {
      if (shouldAutoSave(this)) {
        saveAnchor(this);
        return undefined;
      }
      return nativeAnchorClick.call(this);
    };
    doc.addEventListener('click', (event) => {
      const anchor = event.target && event.target.closest ? event.target.closest('a[download]') : null;
      if (!anchor || anchor.hidden || event.defaultPrevented || !shouldAutoSave(anchor)) return;
      event.preventDefault();
      saveAnchor(anchor);
    });
    // The preferences matter only once a download starts: they are read when the page has
    // loaded and is idle, so the request does not compete with its start or its first frames.
    const readLater = () => {
      if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(() => { refreshDownloadSettings(); }, { timeout: 1000 });
      else setTimeout(() => { refreshDownloadSettings(); }, 0);
    };
    if (doc.readyState === 'complete') readLater();
    else window.addEventListener('load', readLater, { once: true });
  }

  // ---------------------------------------------------------------- sRGB tagging

  // The backend's iCCP chunk (length, "iCCP", "sRGB", NUL, method 0, the zlib-packed sRGB
  // profile built by LittleCMS, CRC), byte for byte, so page-made PNGs match its outputs.
  const SRGB_CHUNK_BASE64 = 'AAABbGlDQ1BzUkdCAAB42pWRvUvDUBTFT1tF0UoHHUQcMlRxaEEUxFHr0KVIqRWsuiSvaSskaUhSpLgKLg4FB9HFr8H/QFfBVUEQFEHE2dGvRUo8aQotooP38XJ/nLxzue8+IJjShG53zAC64ViZZEJayi1LXS8IcDVCFrY5m06n8Gd83vlnb+NeLfwvevOqLYBAN3lKmJZDZjdIrTumx9vkAVGS8+RDcsxig+QrT1d8fva46PO7x1Y2MwcEvZpSsY2VNhYlSyePkaO6VhHNfrybhFVjcYF5iHsYNjJIIgEJCipYgwYHcWaDM/vdN97wzaNMj+DXRBUWHUWU6I1RrbCqylygrnJpqHpz/zlPuzA54VcPJ4DOJ9d9GwG6doB6zXW/jly3fgyEHoELo+Uvc07TH9RrLS16AEQ2gbPLlqbsAudbwOCDKVtyQwpxBwsF4PUU6MsB/TdAz4o/q+Z/nNwD2Q0+0TWwtw+M8nxk9Rs+K2ew63ETzg==';
  let srgbChunk = null;
  function srgbChunkBytes() {
    if (!srgbChunk) srgbChunk = Uint8Array.from(atob(SRGB_CHUNK_BASE64), (c) => c.charCodeAt(0));
    return srgbChunk;
  }

  const PNG_HEAD = 33; // signature and IHDR

  async function tagPngSrgb(blob) {
    if (!blob || blob.type !== 'image/png' || !(blob.size >= PNG_HEAD)) return blob;
    try {
      const bytes = new Uint8Array(await blob.arrayBuffer());
      if (bytes[0] !== 0x89 || bytes[1] !== 0x50 || bytes[2] !== 0x4e || bytes[3] !== 0x47) return blob;
      const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      let offset = PNG_HEAD;
      while (offset + 8 <= bytes.length) {
        const length = view.getUint32(offset);
        const type = String.fromCharCode(bytes[offset + 4], bytes[offset + 5], bytes[offset + 6], bytes[offset + 7]);
        if (type === 'iCCP' || type === 'sRGB') return blob;
        if (type === 'IDAT') {
          return new Blob([bytes.subarray(0, PNG_HEAD), srgbChunkBytes(), bytes.subarray(PNG_HEAD)], { type: 'image/png' });
        }
        offset += 12 + length;
      }
    } catch (_) {
      // An unreadable blob goes on untagged.
    }
    return blob;
  }

  // ---------------------------------------------------------------- clipboard images

  const PASTED_IMAGE_ADDRESS = /^https?:\/\/\S+\.(?:jpe?g|png|webp|gif|avif|bmp)(?:[?#]\S*)?$/i;

  function clipboardImageFile(data) {
    for (const item of Array.from(data.items || [])) {
      if (item.kind === 'file' && /^image\//i.test(item.type || '')) {
        const file = item.getAsFile();
        if (file) return file;
      }
    }
    return Array.from(data.files || []).find((f) => /^image\//i.test(f.type || '')) || null;
  }

  // The desktop window's web view hands a page an empty paste when the clipboard holds a
  // picture, and drops the text a picture comes with: there the window reads the clipboard
  // itself, once per paste (every listener of one paste shares the read). Elsewhere (a
  // browser) the paste carries both.
  const desktopReads = new WeakMap(); // paste event -> the window's answer
  const desktopRecords = new WeakMap(); // a paste's record -> its event

  function desktopWindow() {
    const desktop = window.quorvelDesktop;
    return desktop && typeof desktop.clipboardPaste === 'function' ? desktop : null;
  }

  function desktopRead(event) {
    if (!desktopReads.has(event)) desktopReads.set(event, Promise.resolve().then(() => desktopWindow().clipboardPaste()));
    return desktopReads.get(event);
  }

  function desktopClipboardRecord(event, data, inField, inAnyField = inField) {
    if (!desktopWindow()) return null;
    let carried = false;
    try {
      carried = Array.from(data.types || []).length > 0;
    } catch (_) {
      // Unreadable types: as if none came.
    }
    // `inField`: the paste is the text box's until the window says the copy holds a picture
    // and no text. `quiet`: a clipboard without a picture says nothing, as a browser's paste of
    // text, or of nothing into a text box, says nothing.
    const record = { desktop: true, inField, quiet: inAnyField || carried };
    desktopRecords.set(record, event);
    return record;
  }

  /**
   * The picture a paste carries: an image file, a record with `url`, or null; in the desktop
   * window also a record with `desktop` for the window to read the clipboard's picture (with
   * `inField` its caller leaves the paste's default to the web view, which puts any text of the
   * copy into the box). A paste into a text field is the field's own (null), unless
   * `allowInputTarget`; with `inputTargetFiles` a paste there that carries an image file and no
   * text is the picture (an address is text).
   */
  function clipboardImage(event, options = {}) {
    const data = event && event.clipboardData;
    if (!data) return null;
    const inField = isEditableTarget(event.target);
    if (!options.allowInputTarget && inField) {
      if (!options.inputTargetFiles) return null;
      try {
        // Office programs put a rendering of copied text beside it: that copy is text here.
        if (String(data.getData('text/plain') || '').trim()) return null;
        return clipboardImageFile(data) || desktopClipboardRecord(event, data, true);
      } catch (_) {
        return null;
      }
    }
    try {
      const file = clipboardImageFile(data);
      if (file) return file;

      let address = '';
      const html = data.getData('text/html');
      if (html && typeof DOMParser !== 'undefined') {
        const images = Array.from(new DOMParser().parseFromString(html, 'text/html').querySelectorAll('img'))
          .filter((img) => img.getAttribute('src'));
        if (images.length === 1) address = images[0].getAttribute('src').trim();
      }
      if (!address) {
        const line = String(data.getData('text/uri-list') || '').split(/\r?\n/).map((l) => l.trim()).find((l) => l && !l.startsWith('#'));
        if (line) address = line;
      }
      if (!address) {
        const text = String(data.getData('text/plain') || '').trim();
        if (PASTED_IMAGE_ADDRESS.test(text)) address = text;
      }
      if (!address) return desktopClipboardRecord(event, data, false, inField);
      const url = new URL(address);
      return url.protocol === 'http:' || url.protocol === 'https:' ? { url: url.href } : null;
    } catch (_) {
      return null;
    }
  }

  /**
   * A page's own paste: the picture it carries, from any focus (as clipboardImage with
   * `inputTargetFiles`), with the paste's default prevented, unless the paste is left to a text
   * box while the desktop window reads the clipboard (any text of the copy is then the box's).
   */
  function takeClipboardImage(event) {
    const found = clipboardImage(event, { inputTargetFiles: true });
    if (found && !found.inField) event.preventDefault();
    return found;
  }

  // The desktop window's read of the clipboard for a paste's record: a PNG file, or null when
  // the copy is text pasted into a text box, or holds no picture and the paste is `quiet`;
  // throws the reason otherwise.
  async function desktopClipboardPicture(record) {
    const event = desktopRecords.get(record);
    if (!event) throw new Error('无法读取剪贴板中的图片');
    let answer;
    try {
      answer = await desktopRead(event);
    } catch (error) {
      throw new Error(readableError(error, '无法读取剪贴板中的图片'));
    }
    if (!answer || typeof answer !== 'object') throw new Error('无法读取剪贴板中的图片');
    // A copy with text is text in a text box: the web view's own paste put it there.
    if (record.inField && typeof answer.text === 'string' && answer.text.trim()) return null;
    if (typeof answer.error === 'string' && answer.error) throw new Error(readableError(answer.error, '无法读取剪贴板中的图片'));
    const address = answer.picture;
    if (!address) {
      if (record.quiet) return null;
      throw new Error('剪贴板中没有图片');
    }
    const head = 'data:image/png;base64,';
    if (typeof address !== 'string' || !address.startsWith(head)) throw new Error('无法读取剪贴板中的图片');
    let bytes;
    try {
      bytes = Uint8Array.from(atob(address.slice(head.length)), (c) => c.charCodeAt(0));
    } catch (_) {
      throw new Error('无法读取剪贴板中的图片');
    }
    return new File([bytes], '粘贴图片.png', { type: 'image/png' });
  }

  /**
   * For a text box that inserts pastes itself: in the desktop window, when the paste carried
   * no plain text, the promise of the clipboard's text as the window reads it ('' when it
   * holds none or it could not be read; never rejects); null elsewhere.
   */
  function desktopPasteText(event) {
    const data = event && event.clipboardData;
    if (!data || !desktopWindow()) return null;
    try {
      if (String(data.getData('text/plain') || '')) return null;
    } catch (_) {
      return null;
    }
    return desktopRead(event).then((answer) => (answer && typeof answer.text === 'string' ? answer.text : ''), () => '');
  }

  async function resolveClipboardImage(input) {
    if (!input) return null;
    if (input.desktop === true) return desktopClipboardPicture(input);
    if (typeof input === 'object' && typeof input.url === 'string' && !(typeof Blob !== 'undefined' && input instanceof Blob)) {
      let response;
      try {
        response = await fetch('/api/paste-web-image', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ url: input.url }),
          signal: timeoutSignal(45000),
        });
      } catch (_) {
        throw new Error('无法读取网络图片');
      }
      if (!response.ok) {
        let message = '';
        try {
          const data = await response.json();
          if (data && typeof data.error === 'string') message = data.error.trim();
        } catch (_) {
          // No readable reply: the general message.
        }
        throw new Error(message || '无法读取网络图片');
      }
      const blob = await response.blob();
      return new File([blob], '网络图片.png', { type: 'image/png' });
    }
    if (IMAGE_TYPES.has(input.type)) return input;
    if (input.size > MAX_IMAGE_BYTES) throw new Error('图片超过 18 MB');
    let image;
    try {
      image = await decodeImage(input);
    } catch (_) {
      throw new Error('图片转换失败或超过 18 MB');
    }
    if (image.naturalWidth * image.naturalHeight > 20000000) throw new Error('图片超过 2000 万像素');
    const canvas = doc.createElement('canvas');
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const context = canvas.getContext('2d');
    if (context) context.drawImage(image, 0, 0);
    const encoded = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    const tagged = encoded ? await tagPngSrgb(encoded) : null;
    if (!tagged || tagged.size > MAX_IMAGE_BYTES) throw new Error('图片转换失败或超过 18 MB');
    return new File([tagged], '粘贴图片.png', { type: 'image/png' });
  }

  // ---------------------------------------------------------------- the object

  const api = Object.freeze({
    commonRatios: COMMON_RATIOS,
    uploadHint: '点击上传，或按 Ctrl+V 粘贴图片',
    settingsDisclosureIcon: icon('right', 'model-chevron'),
    icon,
    element,
    spriteIcon,
    comparisonMarkup,
    zoomMarkup,
    targetPixelsMarkup,
    enhanceMarkup,
    ratioCardsMarkup,
    tipBoxMarkup,
    updateComparison,
    bindQuickCompare,
    setControlValue,
    updateSlider,
    applySlider,
    mountGenerationAction,
    setGenerationState,
    mountRatioCards,
    validateImageFile,
    canvasSpaceShortcut,
    viewerRoom,
    roomInsets,
    watchViewerRoom,
    setCanvasPan,
    imageImportFeedback,
    setDisabledTip,
    mountPromptClear,
    navigationOrder,
    syncNavOverflow,
    readableError,
    readJsonResponse,
    clipboardImage,
    takeClipboardImage,
    resolveClipboardImage,
    desktopPasteText,
    tagPngSrgb,
    downloadStamp,
    downloadName,
    refreshDownloadSettings,
    setDownloadSettings,
    getDownloadSettings,
    isAutoDownloadEnabled,
    saveDownload,
    openFloating,
    closeFloating,
  });
  window.UiControls = api;

  // ---------------------------------------------------------------- job queue

  // Lets create, retouch and outfit line up further runs while one job runs; the queue
  // lives in page memory only (queued requests were never submitted).
  const QUEUE_KINDS = new Set(['create', 'retouch', 'outfit']);
  const MAX_ITEMS = 5;
  const DRAIN_DELAY_MS = 120; // lets the finishing job release the cross-tab lock first
  const queue = { items: [], sequence: 0, draining: false, timer: 0 };

  const queueSupports = (kind) => QUEUE_KINDS.has(String(kind));

  function localJobRunning() {
    if (shared(() => running)) return true;
    const recovery = window.GenerationRecovery;
    try {
      const jobs = recovery && typeof recovery.list === 'function' ? recovery.list() : [];
      return Array.isArray(jobs) && jobs.length > 0;
    } catch (_) {
      return false;
    }
  }

  function remoteJobActive() {
    const guards = window.QuorvelGenerationGuards;
    try {
      return Boolean(guards && typeof guards.hasRemoteActiveJob === 'function' && guards.hasRemoteActiveJob());
    } catch (_) {
      return false;
    }
  }

  function queueList(kind) {
    return queue.items.filter((item) => kind === undefined || kind === null || item.kind === kind)
      .map(({ id, kind: itemKind, label, summary }) => ({ id, kind: itemKind, label, summary }));
  }

  function announceQueue() {
    if (!doc) return;
    doc.dispatchEvent(new CustomEvent('quorvel:queue-change', { detail: { count: queue.items.length, items: queueList() } }));
  }

  function scheduleDrain() {
    if (queue.draining || !queue.items.length) return;
    clearTimeout(queue.timer);
    queue.timer = setTimeout(drain, DRAIN_DELAY_MS);
  }

  async function drain() {
    if (queue.draining || !queue.items.length || localJobRunning() || remoteJobActive()) return;
    const item = queue.items.shift();
    queue.draining = true;
    announceQueue();
    try {
      await item.run();
    } catch (error) {
      toast((error && error.message) || '队列任务执行失败');
    } finally {
      queue.draining = false;
      announceQueue();
      if (queue.items.length && !localJobRunning() && !remoteJobActive()) scheduleDrain();
    }
  }

  function mountQueueBar(container, kind) {
    if (!doc || !container || !queueSupports(kind)) return null;
    const bar = doc.createElement('div');
    bar.className = 'gen-queue-bar';
    bar.hidden = true;
    container.before(bar);
    const render = () => {
      const all = queueList();
      const own = queueList(kind);
      const shown = own.length ? own : all;
      bar.replaceChildren();
      if (!shown.length) {
        bar.hidden = true;
        return;
      }
      const head = doc.createElement('div');
      head.className = 'gen-queue-head';
      const title = doc.createElement('span');
      title.textContent = own.length === all.length ? `排队中 ${all.length} 项` : `队列共 ${all.length} 项（本页 ${own.length} 项）`;
      const clear = doc.createElement('button');
      clear.type = 'button';
      clear.className = 'gen-queue-clear';
      clear.textContent = '清空队列';
      clear.addEventListener('click', () => {
        QuorvelQueue.clear(queueList(kind).length ? kind : undefined);
        toast('已清空排队任务');
      });
      head.append(title, clear);
      const list = doc.createElement('div');
      list.className = 'gen-queue-items';
      shown.forEach((item, index) => {
        const chip = doc.createElement('div');
        chip.className = 'gen-queue-chip';
        const text = doc.createElement('span');
        text.textContent = `${index + 1}. ${item.label}${item.summary ? ` · ${item.summary}` : ''}`;
        const remove = doc.createElement('button');
        remove.type = 'button';
        remove.className = 'gen-queue-remove';
        remove.textContent = '×';
        remove.setAttribute('aria-label', '移出队列');
        remove.dataset.uiTip = '移出队列';
        remove.addEventListener('click', () => QuorvelQueue.remove(item.id));
        chip.append(text, remove);
        list.append(chip);
      });
      bar.append(head, list);
      bar.hidden = false;
    };
    doc.addEventListener('quorvel:queue-change', render);
    doc.addEventListener('quorvel:mode-change', render);
    render();
    return { render };
  }

  const QuorvelQueue = Object.freeze({
    MAX_ITEMS,
    supports: queueSupports,
    canEnqueue: (kind) => queueSupports(kind) && !remoteJobActive() && localJobRunning(),
    enqueue(record) {
      if (!record || !queueSupports(record.kind) || typeof record.run !== 'function') return false;
      if (queue.items.length >= MAX_ITEMS) {
        toast(`队列最多排 ${MAX_ITEMS} 项，请等待当前任务完成`);
        return false;
      }
      queue.sequence += 1;
      queue.items.push({
        id: queue.sequence,
        kind: record.kind,
        label: record.label ? String(record.label) : String(record.kind),
        summary: String(record.summary || '').trim(),
        run: record.run,
      });
      announceQueue();
      toast(`已加入队列（当前排队 ${queue.items.length} 项），上一张完成后自动开始`);
      if (!localJobRunning() && !queue.draining) scheduleDrain();
      return true;
    },
    remove(id) {
      const index = queue.items.findIndex((item) => item.id === id);
      if (index < 0) return false;
      queue.items.splice(index, 1);
      announceQueue();
      return true;
    },
    clear(kind) {
      queue.items = kind === undefined || kind === null ? [] : queue.items.filter((item) => item.kind !== kind);
      announceQueue();
    },
    list: queueList,
    count: (kind) => queueList(kind).length,
    drain: scheduleDrain,
    mountBar: mountQueueBar,
  });
  window.QuorvelQueue = QuorvelQueue;
  if (doc) {
    doc.addEventListener('quorvel:task-change', (event) => {
      if (event.detail && event.detail.event === 'finish') scheduleDrain();
    });
  }

  // ---------------------------------------------------------------- floating tooltip

  function installTooltip() {
    const tip = doc.createElement('div');
    tip.className = 'ui-floating-tip';
    tip.id = 'workspaceControlTip';
    tip.setAttribute('role', 'tooltip');
    const popover = typeof tip.showPopover === 'function';
    if (popover) tip.setAttribute('popover', 'manual');
    doc.body.append(tip);
    let owner = null;
    let hideTimer = 0;
    let observer = null;
    const GAP = 8;

    const describedBy = (control) => String(control.getAttribute('aria-describedby') || '').split(/\s+/).filter(Boolean);
    function release(control) {
      if (!control) return;
      const ids = describedBy(control).filter((id) => id !== tip.id);
      if (ids.length) control.setAttribute('aria-describedby', ids.join(' '));
      else control.removeAttribute('aria-describedby');
    }
    const closePopover = () => {
      if (!popover) return;
      try {
        if (tip.matches(':popover-open')) tip.hidePopover();
      } catch (_) {
        // A web view that refuses the call leaves the hidden tip as it is.
      }
    };
    function position() {
      if (!owner) return;
      const rect = owner.getBoundingClientRect();
      const width = tip.offsetWidth;
      const height = tip.offsetHeight;
      let top;
      if (rect.bottom + height + GAP <= window.innerHeight) {
        top = rect.bottom + GAP;
        tip.dataset.placement = 'bottom';
      } else {
        top = Math.max(GAP, rect.top - GAP - height);
        tip.dataset.placement = 'top';
      }
      let left = rect.left + rect.width / 2 - width / 2;
      left = Math.max(GAP, Math.min(left, window.innerWidth - width - GAP));
      if (!popover) {
        const dialog = tip.parentElement && tip.parentElement.closest('dialog[open]');
        if (dialog) {
          const box = dialog.getBoundingClientRect();
          top -= box.top;
          left -= box.left;
        }
      }
      tip.style.top = `${Math.round(top)}px`;
      tip.style.left = `${Math.round(left)}px`;
    }
    const textOf = (control) => String(control.getAttribute('data-ui-tip') || '').trim();
    const refusing = (control) => !control.isConnected || !textOf(control) || control.getAttribute('aria-expanded') === 'true';

    function hide(immediate) {
      if (owner) {
        release(owner);
        owner = null;
      }
      if (observer) observer.disconnect();
      observer = null;
      tip.classList.remove('visible');
      clearTimeout(hideTimer);
      if (immediate) closePopover();
      else hideTimer = setTimeout(() => { if (!owner) closePopover(); }, 170);
    }

    function show(control) {
      if (refusing(control)) return;
      if (owner && owner !== control) release(owner);
      clearTimeout(hideTimer);
      owner = control;
      tip.textContent = textOf(control);
      if (popover) {
        try {
          // Re-opening puts the tip above a dialog that opened after it.
          if (tip.matches(':popover-open')) tip.hidePopover();
          tip.showPopover();
        } catch (_) {
          // Shown in place when the web view refuses popovers.
        }
      } else {
        const host = control.closest('dialog[open]') || doc.body;
        if (tip.parentElement !== host) host.append(tip);
      }
      position();
      if (!describedBy(control).includes(tip.id)) control.setAttribute('aria-describedby', [...describedBy(control), tip.id].join(' '));
      tip.classList.add('visible');
      if (observer) observer.disconnect();
      observer = new MutationObserver(() => {
        if (owner !== control) return;
        if (refusing(control)) {
          hide(true);
          return;
        }
        // The tip itself lives under body: rewriting an unchanged text would observe itself.
        const text = textOf(control);
        if (tip.textContent !== text) tip.textContent = text;
        position();
      });
      observer.observe(control, { attributes: true, attributeFilter: ['data-ui-tip', 'aria-expanded'] });
      observer.observe(doc.body, { childList: true, subtree: true });
    }

    const tipOwner = (target) => (target && target.closest ? target.closest('[data-ui-tip]') : null);
    // A control the pointer pressed keeps its tip away until the pointer leaves it: a click
    // often rebuilds the control's content, and the pointer then "enters" its new children.
    // The control may gain its tip only with the click (a busy generate button), so the pressed
    // control is the nearest button-like element, with or without a tip.
    let pressed = null;
    const pressable = (target) => (target && target.closest
      ? target.closest('[data-ui-tip], button, a[href], summary, [role="button"]') : null);
    const withinPressed = (control) => Boolean(pressed && control && (control === pressed || control.contains(pressed) || pressed.contains(control)));
    doc.addEventListener('pointerover', (event) => {
      const control = tipOwner(event.target);
      if (pressed && !pressed.contains(event.target) && !withinPressed(control)) pressed = null;
      if (control && control !== owner && !withinPressed(control)) show(control);
    });
    doc.addEventListener('focusin', (event) => {
      const control = tipOwner(event.target);
      if (control && control !== owner && control.matches(':focus-visible')) show(control);
    });
    const leaving = (event) => {
      if (!owner || !owner.contains(event.target)) return;
      if (event.relatedTarget && owner.contains(event.relatedTarget)) return;
      hide(false);
    };
    doc.addEventListener('pointerout', (event) => {
      if (pressed && pressed.contains(event.target) && !(event.relatedTarget && pressed.contains(event.relatedTarget))) pressed = null;
      leaving(event);
    });
    doc.addEventListener('focusout', leaving);
    const hideNow = () => { if (owner || tip.classList.contains('visible')) hide(true); };
    doc.addEventListener('pointerdown', (event) => {
      pressed = pressable(event.target);
      hideNow();
    }, true);
    doc.addEventListener('click', hideNow, true);
    doc.addEventListener('scroll', hideNow, true);
    doc.addEventListener('quorvel:close-asset-popovers', hideNow);
    doc.addEventListener('quorvel:mode-change', hideNow);
    doc.addEventListener('keydown', (event) => { if (event.key === 'Escape') hideNow(); });
    window.addEventListener('resize', hideNow);
  }

  // ---------------------------------------------------------------- floating menus

  // Every menu and popover of the page opens through openFloating: in the room between the
  // top bar (the navigation strip of a narrow window) and the strip of results under the
  // viewer it belongs to, as high as that room at most and scrolling within it, and in the
  // page's top layer, so no control of a viewer (toolbars, zoom bars, cards, strips) lies over
  // it. Open menus follow their anchor when the window resizes or anything scrolls.
  const STRIPS_BELOW = '#resultToolbar, .outfit-history';
  const FLOAT_MARGIN = 8;
  // A menu squeezed beside its anchor keeps at least this height, moving over the anchor.
  const FLOAT_MIN_HEIGHT = 160;
  const floating = new Map();
  let floatingWatched = false;

  function shownBox(element) {
    if (!element || !element.isConnected || !element.getClientRects().length) return null;
    const box = element.getBoundingClientRect();
    return box.width >= 1 && box.height >= 1 ? box : null;
  }

  /** The room a menu anchored at `anchor` (a box) may take: { top, bottom, left, right }. */
  function floatingRoom(anchor) {
    let top = FLOAT_MARGIN;
    let bottom = window.innerHeight - FLOAT_MARGIN;
    const bar = shownBox(doc.querySelector('.sidebar'));
    if (bar && bar.width > bar.height && bar.bottom <= anchor.top + 1) top = Math.max(top, bar.bottom + FLOAT_MARGIN);
    for (const strip of doc.querySelectorAll(STRIPS_BELOW)) {
      const box = shownBox(strip);
      if (box && box.top >= anchor.bottom - 1 && box.left < anchor.right && box.right > anchor.left) {
        bottom = Math.min(bottom, box.top - FLOAT_MARGIN);
      }
    }
    return { top, bottom: Math.max(top + 1, bottom), left: FLOAT_MARGIN, right: Math.max(FLOAT_MARGIN + 1, window.innerWidth - FLOAT_MARGIN) };
  }

  /**
   * Places `menu` (already shown) beside the box `anchor`: below it when it fits there or
   * there is no more room above, else above; `align` "end" lines its right edge up with the
   * anchor's; `width` fixes its width; `gap` between anchor and menu.
   */
  function placeFloating(menu, anchor, options = {}) {
    const gap = options.gap ?? 6;
    const room = floatingRoom(anchor);
    menu.style.top = '0px';
    menu.style.left = '0px';
    menu.style.maxHeight = '';
    if (options.width) menu.style.width = `${Math.round(options.width)}px`;
    // Layout sizes: an opening animation's scale does not count.
    const full = menu.offsetHeight;
    const width = menu.offsetWidth;
    const below = room.bottom - anchor.bottom - gap;
    const above = anchor.top - gap - room.top;
    const down = full <= below || below >= above;
    const side = Math.max(0, down ? below : above);
    const height = Math.min(full, Math.max(side, Math.min(room.bottom - room.top, FLOAT_MIN_HEIGHT)));
    let top = down ? anchor.bottom + gap : anchor.top - gap - height;
    top = Math.max(room.top, Math.min(top, room.bottom - height));
    let left = options.align === 'end' ? anchor.right - width : anchor.left;
    left = Math.max(room.left, Math.min(left, room.right - width));
    menu.style.maxHeight = `${Math.floor(height)}px`;
    menu.style.top = `${Math.round(top)}px`;
    menu.style.left = `${Math.round(left)}px`;
    menu.dataset.placement = down ? 'below' : 'above';
  }

  function anchorBox(anchor) {
    if (typeof anchor === 'function') return anchor();
    return anchor && typeof anchor.getBoundingClientRect === 'function' ? shownBox(anchor) : anchor;
  }

  function refloat(menu) {
    const entry = floating.get(menu);
    if (!entry) return;
    const box = anchorBox(entry.anchor);
    if (!box || !menu.isConnected) {
      // Its anchor is gone (hidden, removed): the menu's owner closes it.
      if (entry.options.onAway) entry.options.onAway();
      else closeFloating(menu);
      return;
    }
    placeFloating(menu, box, entry.options);
  }

  function watchFloating() {
    if (floatingWatched) return;
    floatingWatched = true;
    window.addEventListener('resize', () => { for (const menu of [...floating.keys()]) refloat(menu); });
    doc.addEventListener('scroll', (event) => {
      for (const menu of [...floating.keys()]) {
        if (!(event.target instanceof Node) || !menu.contains(event.target)) refloat(menu);
      }
    }, true);
  }

  /**
   * Opens `menu` (its `hidden` already cleared) as a floating menu beside `anchor`: an element,
   * a box, or a function answering the box. Options: `align` ("start" or "end"), `width`,
   * `gap`, `onAway` (called when the anchor no longer shows; by default the menu just stops
   * floating).
   */
  function openFloating(menu, anchor, options = {}) {
    if (!menu) return;
    watchFloating();
    menu.classList.add('ui-floating');
    if (!menu.dataset.floatingWheel) {
      // The wheel scrolls the menu, never the viewer or page under it.
      menu.dataset.floatingWheel = 'true';
      menu.addEventListener('wheel', (event) => { if (floating.has(menu)) event.stopPropagation(); }, { passive: true });
    }
    if (typeof menu.showPopover === 'function') {
      try {
        if (!menu.hasAttribute('popover')) menu.setAttribute('popover', 'manual');
        if (!menu.matches(':popover-open')) menu.showPopover();
      } catch (_) {
        // Without the top layer the menu still floats at its place.
      }
    }
    floating.set(menu, { anchor, options });
    refloat(menu);
  }

  /** Ends what openFloating started (the owner hides the menu itself). */
  function closeFloating(menu) {
    if (!menu || !floating.has(menu)) return;
    floating.delete(menu);
    if (menu.hasAttribute('popover')) {
      try {
        if (menu.matches(':popover-open')) menu.hidePopover();
      } catch (_) {
        // Removing the attribute below ends it too.
      }
      menu.removeAttribute('popover');
    }
    menu.classList.remove('ui-floating');
    for (const name of ['top', 'left', 'maxHeight', 'width']) menu.style[name] = '';
    delete menu.dataset.placement;
  }

  // ---------------------------------------------------------------- pop-up menus of the canvases

  const POPUP_MENUS = 'details.view-mode-menu, details.zoom-menu, details.action-menu';
  const POPUP_LISTS = ':is(.view-mode-options, .zoom-options, .action-menu-popover)';

  function menuItems(menu) {
    return Array.from(menu.querySelectorAll('.ui-menu > button')).filter((b) => !b.disabled && b.getClientRects().length);
  }

  // Moves focus among items cyclically; with no item focused Up goes last and Down first.
  function moveFocus(items, key) {
    if (!items.length) return;
    const index = items.indexOf(doc.activeElement);
    let next;
    if (key === 'Home') next = 0;
    else if (key === 'End') next = items.length - 1;
    else if (index < 0) next = key === 'ArrowUp' ? items.length - 1 : 0;
    else next = (index + (key === 'ArrowUp' ? -1 : 1) + items.length) % items.length;
    items[next].focus();
  }

  function installPopupMenus() {
    const closeAll = (except) => {
      for (const menu of doc.querySelectorAll(POPUP_MENUS)) if (menu !== except && menu.open) menu.open = false;
    };
    doc.addEventListener('click', (event) => {
      const inside = event.target && event.target.closest ? event.target.closest(POPUP_MENUS) : null;
      closeAll(inside);
    });
    doc.addEventListener('quorvel:mode-change', () => {
      closeAll(null);
      const note = byId('toast');
      if (note) {
        note.classList.add('hidden');
        note.classList.remove('is-visible');
        try {
          if (typeof note.hidePopover === 'function' && note.matches(':popover-open')) note.hidePopover();
        } catch (_) {
          // The toast is hidden by its class either way.
        }
      }
    });
    doc.addEventListener('keydown', (event) => {
      const menu = event.target && event.target.closest ? event.target.closest(POPUP_MENUS) : null;
      if (!menu) return;
      if (event.key === 'Escape' && menu.open) {
        menu.open = false;
        const summary = menu.querySelector(':scope > summary');
        if (summary) summary.focus();
        event.preventDefault();
        event.stopPropagation();
        return;
      }
      if (!['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(event.key)) return;
      closeAll(menu);
      menu.open = true;
      // The list stays hidden until it floats, and a hidden item takes no focus: float it now,
      // not when the toggle event comes.
      floatList(menu);
      moveFocus(menuItems(menu), event.key);
      event.preventDefault();
    });
    doc.addEventListener('focusin', (event) => {
      for (const menu of doc.querySelectorAll(POPUP_MENUS)) {
        if (menu.open && !menu.contains(event.target)) menu.open = false;
      }
    });
    // "toggle" does not bubble: caught on its way down. An open menu's list floats beside its
    // summary (the zoom menu's right edge on the summary's, as it sits at the viewer's right).
    doc.addEventListener('toggle', (event) => {
      const menu = event.target;
      if (menu && menu.matches && menu.matches(POPUP_MENUS)) floatList(menu);
    }, true);
  }

  function floatList(menu) {
    const summary = menu.querySelector(':scope > summary');
    const list = menu.querySelector(`:scope > ${POPUP_LISTS}`);
    if (!summary || !list) return;
    if (!menu.open) {
      closeFloating(list);
      return;
    }
    const align = menu.matches('.view-mode-menu') ? 'start' : 'end';
    openFloating(list, summary, { align, onAway: () => { menu.open = false; } });
  }

  // ---------------------------------------------------------------- shared select menus

  const CLIPPING = new Set(['auto', 'scroll', 'hidden', 'clip']);
  let sharedMenuCount = 0;

  // True when the trigger is off screen or scrolled out of a clipping ancestor.
  function triggerHidden(trigger) {
    const rect = trigger.getBoundingClientRect();
    if (!rect.width && !rect.height) return true;
    if (rect.bottom < 0 || rect.top > window.innerHeight || rect.right < 0 || rect.left > window.innerWidth) return true;
    const middle = rect.top + rect.height / 2;
    for (let node = trigger.parentElement; node && node !== doc.body; node = node.parentElement) {
      const style = getComputedStyle(node);
      if (!CLIPPING.has(style.overflowY) && !CLIPPING.has(style.overflowX)) continue;
      const box = node.getBoundingClientRect();
      if (middle < box.top || middle > box.bottom) return true;
    }
    return false;
  }

  function applySharedMenu(select) {
    if (!doc || !select || select.tagName !== 'SELECT' || select.dataset.sharedMenu === 'true' || select.dataset.ratioCards === 'true') return;
    select.dataset.sharedMenu = 'true';
    sharedMenuCount += 1;
    const baseId = select.id || `sharedSelect${sharedMenuCount}`;
    const firstLabel = select.labels && select.labels[0];

    const trigger = doc.createElement('button');
    trigger.type = 'button';
    trigger.id = `${baseId}Trigger`;
    trigger.className = 'tool-select-trigger';
    trigger.setAttribute('aria-haspopup', 'menu');
    trigger.setAttribute('aria-expanded', 'false');
    trigger.setAttribute('aria-label', select.getAttribute('aria-label') || (firstLabel && firstLabel.textContent.trim()) || '选择');
    const label = doc.createElement('span');
    label.className = 'tool-select-label';
    trigger.append(label);
    trigger.insertAdjacentHTML('beforeend', icon('down'));
    if (firstLabel) firstLabel.htmlFor = trigger.id;
    select.hidden = true;
    select.after(trigger);

    const menu = doc.createElement('div');
    menu.id = `${baseId}Options`;
    menu.className = 'tool-select-options ui-menu';
    menu.setAttribute('role', 'menu');
    menu.hidden = true;
    doc.body.append(menu);

    const items = () => Array.from(menu.querySelectorAll('button'));
    const enabledItems = () => items().filter((b) => !b.disabled);
    const isOpen = () => !menu.hidden;

    function build() {
      menu.replaceChildren();
      for (const option of Array.from(select.options)) {
        if (option.hidden) continue;
        const item = doc.createElement('button');
        item.type = 'button';
        item.setAttribute('role', 'menuitemradio');
        item.dataset.value = option.value;
        const description = option.dataset.description;
        if (description) {
          const name = doc.createElement('span');
          name.className = 'tool-select-option-name';
          name.textContent = option.textContent;
          const note = doc.createElement('span');
          note.className = 'tool-select-option-description';
          note.textContent = description;
          item.append(name, note);
        } else {
          item.textContent = option.textContent;
        }
        menu.append(item);
      }
    }

    function sync() {
      trigger.hidden = select.dataset.menuHidden === 'true';
      const chosen = select.options[select.selectedIndex];
      label.textContent = chosen ? chosen.textContent : '';
      trigger.disabled = select.disabled;
      const byValue = new Map(Array.from(select.options).map((o) => [o.value, o]));
      for (const item of items()) {
        const option = byValue.get(item.dataset.value);
        item.disabled = select.disabled || !option || option.disabled;
        item.tabIndex = -1;
        const on = Boolean(chosen) && item.dataset.value === select.value;
        item.classList.toggle('active', on);
        item.setAttribute('aria-checked', String(on));
      }
      if ((trigger.disabled || trigger.hidden) && isOpen()) close(false);
    }

    // The trigger's box while it shows, so the menu closes once it is scrolled away.
    const triggerBox = () => (triggerHidden(trigger) ? null : trigger.getBoundingClientRect());

    function open(focusChecked) {
      if (trigger.disabled || trigger.hidden) return;
      menu.hidden = false;
      trigger.setAttribute('aria-expanded', 'true');
      openFloating(menu, triggerBox, { width: trigger.getBoundingClientRect().width, onAway: () => close(false) });
      if (!isOpen()) return;
      if (focusChecked) {
        const target = enabledItems().find((b) => b.classList.contains('active')) || enabledItems()[0];
        if (target) target.focus();
      }
    }

    function close(refocus) {
      if (!isOpen()) return;
      closeFloating(menu);
      menu.hidden = true;
      trigger.setAttribute('aria-expanded', 'false');
      if (refocus) trigger.focus();
    }

    trigger.addEventListener('click', () => (isOpen() ? close(false) : open(false)));
    trigger.addEventListener('keydown', (event) => {
      if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        event.preventDefault();
        open(true);
      } else if (event.key === 'Escape' && isOpen()) {
        event.preventDefault();
        event.stopPropagation();
        close(true);
      }
    });
    menu.addEventListener('keydown', (event) => {
      if (['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(event.key)) {
        event.preventDefault();
        moveFocus(enabledItems(), event.key);
      } else if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        close(true);
      } else if (event.key === 'Tab') {
        close(true);
      }
    });
    menu.addEventListener('click', (event) => {
      const item = event.target.closest('button');
      if (!item || item.disabled) return;
      select.value = item.dataset.value;
      fire(select, 'input');
      fire(select, 'change');
      close(true);
    });
    const outside = (event) => {
      if (isOpen() && !trigger.contains(event.target) && !menu.contains(event.target)) close(false);
    };
    doc.addEventListener('pointerdown', outside, true);
    doc.addEventListener('focusin', outside);
    doc.addEventListener('quorvel:mode-change', () => close(false));

    new MutationObserver(() => {
      build();
      sync();
    }).observe(select, { childList: true, subtree: true, attributes: true, attributeFilter: ['disabled', 'hidden', 'data-description', 'data-menu-hidden'] });
    for (const type of ['input', 'change', SYNC_EVENT]) select.addEventListener(type, sync);
    build();
    sync();
  }
  window.applySharedMenu = applySharedMenu;

  // ---------------------------------------------------------------- navigation, panels, send menus

  const nextFrame = (fn) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(fn) : setTimeout(fn, 16));
  // The first looks of the decorative cues below skip the page's first frame, which then
  // reaches the screen sooner: they only fade an edge or show a scroll hint.
  const frameAfterNext = (fn) => nextFrame(() => nextFrame(fn));

  function installNavigationFades() {
    const nav = byId('nav');
    if (nav) {
      nav.addEventListener('scroll', syncNavOverflow, { passive: true });
      if (typeof ResizeObserver === 'function') new ResizeObserver(syncNavOverflow).observe(nav);
    }
    window.addEventListener('resize', syncNavOverflow);
    // Layout is read in a frame, never while the page's scripts run: at start-up the later
    // scripts still add navigation buttons, and a read between them lays the page out twice.
    if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', () => frameAfterNext(syncNavOverflow), { once: true });
    else nextFrame(syncNavOverflow);
    doc.addEventListener('quorvel:mode-change', () => {
      nextFrame(() => {
        const current = doc.querySelector('#nav .nav-item.active');
        if (current) current.scrollIntoView({ block: 'nearest', inline: 'nearest' });
        syncNavOverflow();
      });
    });
  }

  // Strips that scroll sideways in narrow windows: the sidebar, the settings categories.
  const SIDEWAYS_STRIPS = '.sidebar, .se-menu';

  /** Marks the ends of a sideways strip that have more to show: `fade-left`, `fade-right`. */
  function syncSidewaysFades(strip) {
    const room = Math.max(0, strip.scrollWidth - strip.clientWidth);
    strip.classList.toggle('fade-left', room > 2 && strip.scrollLeft > 2);
    strip.classList.toggle('fade-right', room > 2 && strip.scrollLeft < room - 2);
  }

  /**
   * A strip that scrolls only sideways takes the mouse wheel's turn as a sideways one (lines
   * × 16, pages × its width) while it can still move that way, and shows at its ends that it
   * scrolls. A strip that does not scroll sideways (a wide window) is left alone.
   */
  function bindSidewaysStrip(strip) {
    if (!strip || strip.classList.contains('sideways-strip')) return;
    strip.classList.add('sideways-strip');
    strip.addEventListener('wheel', (event) => {
      if (event.ctrlKey || event.metaKey) return;
      const room = strip.scrollWidth - strip.clientWidth;
      if (room <= 0 || /auto|scroll/.test(getComputedStyle(strip).overflowY)) return;
      const unit = event.deltaMode === 1 ? 16 : event.deltaMode === 2 ? strip.clientWidth : 1;
      const delta = (Math.abs(event.deltaX) > Math.abs(event.deltaY) ? event.deltaX : event.deltaY) * unit;
      if ((delta < 0 && strip.scrollLeft <= 0) || (delta > 0 && strip.scrollLeft >= room - 1)) return;
      event.preventDefault();
      strip.scrollLeft += delta;
    }, { passive: false });
    const sync = () => syncSidewaysFades(strip);
    strip.addEventListener('scroll', sync, { passive: true });
    if (typeof ResizeObserver === 'function') {
      const observer = new ResizeObserver(sync);
      observer.observe(strip);
      // Buttons added later widen what scrolls without resizing the strip.
      for (const child of strip.children) observer.observe(child);
    }
    nextFrame(sync);
  }

  function installSidewaysStrips() {
    const bind = () => doc.querySelectorAll(SIDEWAYS_STRIPS).forEach(bindSidewaysStrip);
    // The settings categories are built by a later script: bound once the page is parsed.
    if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', bind, { once: true });
    else bind();
  }

  function installPanelFocusKeeping() {
    doc.addEventListener('focusin', (event) => {
      const control = event.target;
      const panel = control && control.closest ? control.closest('.outfit-inputs') : null;
      if (!panel) return;
      nextFrame(() => {
        if (doc.activeElement !== control || panel.scrollHeight <= panel.clientHeight) return;
        const box = panel.getBoundingClientRect();
        const rect = control.getBoundingClientRect();
        if (rect.top - box.top < 8 || rect.height > box.height - 16) panel.scrollTop += rect.top - box.top - 8;
        else if (box.bottom - rect.bottom < 8) panel.scrollTop += rect.bottom - box.bottom + 8;
      });
    });
  }

  function installSendMenus() {
    const parts = (element) => {
      const menu = element && element.closest ? element.closest('.canvas-send-menu') : null;
      if (!menu) return null;
      const options = menu.querySelector('.canvas-send-options');
      const trigger = Array.from(menu.querySelectorAll('button')).find((b) => !options || !options.contains(b));
      if (!options || !trigger) return null;
      const open = trigger.getAttribute('aria-expanded') === 'true' && !options.hidden;
      return { menu, options, trigger, open };
    };
    doc.addEventListener('keydown', (event) => {
      const found = parts(event.target);
      if (!found || !['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(event.key)) return;
      if (!found.open) {
        if (event.target === found.trigger && (event.key === 'ArrowDown' || event.key === 'ArrowUp')) {
          event.preventDefault();
          found.trigger.click();
        }
        return;
      }
      const items = Array.from(found.options.querySelectorAll('[role="menuitem"]')).filter((b) => !b.disabled && b.getClientRects().length);
      moveFocus(items, event.key);
      event.preventDefault();
      event.stopPropagation();
    });
    doc.addEventListener('focusin', (event) => {
      for (const trigger of doc.querySelectorAll('.canvas-send-menu [aria-expanded="true"]')) {
        const menu = trigger.closest('.canvas-send-menu');
        if (menu && !menu.contains(event.target)) trigger.click();
      }
    });
  }

  function installSelectionGuard() {
    doc.addEventListener('mousedown', (event) => {
      if (event.detail > 1 && event.target && event.target.closest && event.target.closest('summary')) event.preventDefault();
    }, true);
    // The groups that start-up opens cannot hold a selection yet, and reading the selection lays
    // the page out: their toggles are let through until parsing ended.
    let parsed = doc.readyState !== 'loading';
    if (!parsed) doc.addEventListener('DOMContentLoaded', () => { parsed = true; }, { once: true });
    doc.addEventListener('toggle', (event) => {
      const details = event.target;
      if (!parsed || !details || details.tagName !== 'DETAILS' || !details.open) return;
      const selection = typeof window.getSelection === 'function' ? window.getSelection() : null;
      if (!selection || !selection.rangeCount) return;
      if (details.contains(selection.anchorNode) || details.contains(selection.focusNode)) selection.removeAllRanges();
    }, true);
  }

  const SCROLL_CUE = '.settings-content, .outfit-inputs, .color-panel .color-inputs, .asset-inspector-scroll';

  function installScrollCue() {
    const tracked = new Set();
    let pending = false;
    const update = (container) => {
      const remaining = container.scrollHeight - container.scrollTop - container.clientHeight;
      container.classList.toggle('has-scroll-bottom', container.clientHeight > 0 && remaining > 6);
    };
    const resizeObserver = typeof ResizeObserver === 'function' ? new ResizeObserver((entries) => entries.forEach((e) => update(e.target))) : null;
    function rescan() {
      pending = false;
      for (const container of doc.querySelectorAll(SCROLL_CUE)) {
        if (tracked.has(container)) continue;
        tracked.add(container);
        container.addEventListener('scroll', () => update(container), { passive: true });
        if (resizeObserver) resizeObserver.observe(container);
      }
      for (const container of tracked) {
        if (container.isConnected) update(container);
        else {
          tracked.delete(container);
          if (resizeObserver) resizeObserver.unobserve(container);
        }
      }
    }
    // While the page's scripts still build their panels nothing is visible yet (booting): the
    // first look waits for the end of parsing, so no frame in between lays the page out for it,
    // and then for the frame after the first one.
    let parsed = doc.readyState !== 'loading';
    const schedule = () => {
      if (pending || !parsed) return;
      pending = true;
      nextFrame(rescan);
    };
    if (!parsed) doc.addEventListener('DOMContentLoaded', () => nextFrame(() => { parsed = true; schedule(); }), { once: true });
    doc.addEventListener('toggle', schedule, true);
    doc.addEventListener('quorvel:mode-change', schedule);
    window.addEventListener('resize', schedule);
    const main = doc.querySelector('.main');
    // A class or hidden change matters only on, around or inside a scrolling panel; the many
    // changes of gallery cards and thumbnails would otherwise force a layout every frame.
    const relevant = (record) => record.type === 'childList' || !record.target.matches
      || record.target.matches(SCROLL_CUE) || Boolean(record.target.closest(SCROLL_CUE))
      || Boolean(record.target.querySelector(SCROLL_CUE));
    if (main) {
      new MutationObserver((records) => { if (parsed && records.some(relevant)) schedule(); })
        .observe(main, { subtree: true, childList: true, attributes: true, attributeFilter: ['class', 'hidden'] });
    }
    schedule();
  }

  function afterParse() {
    for (const input of doc.querySelectorAll('input[type="range"]')) applySlider(input);
    mountPromptClear(byId('prompt'));
    for (const select of doc.querySelectorAll('.settings-content select, .outfit-settings select')) applySharedMenu(select);
    for (const menu of doc.querySelectorAll('.action-menu-popover, .send-menu-popover, .image-context-menu, .context-submenu-panel')) {
      menu.classList.add('ui-menu');
    }
  }

  // ---------------------------------------------------------------- start-up

  if (doc && doc.body) {
    const ratios = byId('ratios');
    if (ratios) ratios.innerHTML = ratioCardsMarkup(COMMON_RATIOS, '9:16');
    const compare = byId('compareMode');
    if (compare) compare.innerHTML = comparisonMarkup();
    const zoom = doc.querySelector('.canvas-body .zoom-controls');
    if (zoom) zoom.innerHTML = zoomMarkup();
    mountGenerationAction(byId('generate'), byId('stopGeneration'));

    for (const install of [installTooltip, installPopupMenus, installNavigationFades, installSidewaysStrips, installPanelFocusKeeping,
      installSendMenus, installSelectionGuard, installScrollCue, installDownloads]) {
      try {
        install();
      } catch (error) {
        console.warn('页面行为安装失败', error);
      }
    }
    if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', afterParse, { once: true });
    else afterParse();
  }

  return api;
})();
