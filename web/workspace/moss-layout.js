// MossLayout: the layout-poster field of the create panel and its dialog. With the MOSS
// Image model the user draws up to 16 boxes on a board of the chosen ratio, marks each as an
// object, a character or a text, and describes it; create mode sends the boxes as `layout`.
(function () {
  'use strict';

  const MAX_REGIONS = 16;
  const MIN_SIZE = 0.02;
  const MAX_CAPTION = 80;
  const MAX_TEXT = 40;
  const CAPTION_CUT_FLOOR = 24;
  const SETTINGS_KEY = 'quorvel.workspace.settings.v1';
  const MOSS_MODEL = 'moss_image';

  const KINDS = Object.freeze({
    object: { name: '物体', color: '#7eb6ff', placeholder: '例如，一只蓝色花瓶' },
    character: { name: '人物', color: '#f0b45a', placeholder: '例如，穿黄雨衣的小女孩' },
    text: { name: '文字', color: '#d7a6ff', placeholder: '例如，红底白字的招牌' },
  });

  const PRESETS = Object.freeze([
    { id: 'columns', name: '左右', boxes: [[0.02, 0.02, 0.46, 0.96], [0.52, 0.02, 0.46, 0.96]] },
    { id: 'rows', name: '上下', boxes: [[0.02, 0.02, 0.96, 0.46], [0.02, 0.52, 0.96, 0.46]] },
    { id: 'thirds', name: '三列', boxes: [[0.02, 0.02, 0.3067, 0.96], [0.3467, 0.02, 0.3067, 0.96], [0.6734, 0.02, 0.3066, 0.96]] },
    { id: 'grid', name: '四格', boxes: [[0.02, 0.02, 0.46, 0.46], [0.52, 0.02, 0.46, 0.46], [0.02, 0.52, 0.46, 0.46], [0.52, 0.52, 0.46, 0.46]] },
    { id: 'focus', name: '主次', boxes: [[0.02, 0.02, 0.62, 0.96, 'character'], [0.68, 0.02, 0.3, 0.42]] },
  ]);

  // ------------------------------------------------------------------ pure helpers

  const chars = (text) => Array.from(String(text ?? ''));
  const round4 = (value) => Math.round(value * 10000) / 10000;
  const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

  /** The box clamped into the picture and rounded to 4 decimals, or null when it is too small. */
  function fitBox(box) {
    const values = [box?.x, box?.y, box?.width, box?.height].map(Number);
    if (!values.every(Number.isFinite)) return null;
    const x = round4(clamp(values[0], 0, 1));
    const y = round4(clamp(values[1], 0, 1));
    // Rounded after clamping, then capped again, so rounding never pushes the edge past 1.
    const width = Math.min(round4(Math.min(values[2], 1 - x)), round4(1 - x));
    const height = Math.min(round4(Math.min(values[3], 1 - y)), round4(1 - y));
    if (!(width >= MIN_SIZE && height >= MIN_SIZE)) return null;
    return { x, y, width, height };
  }

  /** Moving keeps the size and keeps the box inside the picture. */
  function moveBox(box, dx, dy) {
    return {
      ...box,
      x: round4(clamp(box.x + dx, 0, 1 - box.width)),
      y: round4(clamp(box.y + dy, 0, 1 - box.height)),
    };
  }

  /** Resizing from the bottom-right corner keeps the top-left corner. */
  function resizeBox(box, width, height) {
    return {
      ...box,
      width: round4(clamp(width, MIN_SIZE, 1 - box.x)),
      height: round4(clamp(height, MIN_SIZE, 1 - box.y)),
    };
  }

  /** The rectangle between two points, clamped into the picture (not yet size-checked). */
  function boxBetween(a, b) {
    const x1 = clamp(Math.min(a.x, b.x), 0, 1);
    const y1 = clamp(Math.min(a.y, b.y), 0, 1);
    const x2 = clamp(Math.max(a.x, b.x), 0, 1);
    const y2 = clamp(Math.max(a.y, b.y), 0, 1);
    return { x: round4(x1), y: round4(y1), width: round4(x2 - x1), height: round4(y2 - y1) };
  }

  /** One region of a stored or received layout, checked; null when it must be skipped. */
  function normalizeRegion(region) {
    if (!region || typeof region !== 'object') return null;
    const label = typeof region.label === 'string' && Object.hasOwn(KINDS, region.label) ? region.label : null;
    if (!label) return null;
    const caption = typeof region.caption === 'string' ? region.caption.trim() : '';
    if (!caption || chars(caption).length > MAX_CAPTION) return null;
    const box = fitBox(region);
    if (!box) return null;
    const out = { label, caption, ...box };
    if (label === 'text') {
      const text = typeof region.text === 'string' ? region.text.trim() : '';
      if (!text || chars(text).length > MAX_TEXT) return null;
      out.text = text;
    }
    return out;
  }

  /** A stored or received layout as {regions} with only valid regions among the first 16, or null. */
  function normalizeLayout(layout) {
    const regions = Array.isArray(layout?.regions) ? layout.regions.slice(0, MAX_REGIONS) : [];
    const kept = regions.map(normalizeRegion).filter(Boolean);
    return kept.length ? { regions: kept } : null;
  }

  /**
   * An optimised caption fitted to one sentence of at most 80 characters: whitespace runs
   * collapse; a longer text is cut at its last sentence or clause mark from index 24 on.
   */
  function fitCaption(value) {
    const text = String(value ?? '').replace(/\s+/g, ' ').trim();
    const all = chars(text);
    if (all.length <= MAX_CAPTION) return { text, shortened: false };
    const cut = all.slice(0, MAX_CAPTION);
    let mark = -1;
    for (let i = cut.length - 1; i >= 0; i -= 1) {
      if ('。，.,'.includes(cut[i])) { mark = i; break; }
    }
    let kept = cut;
    if (mark >= CAPTION_CUT_FLOOR) {
      const keepMark = cut[mark] === '。' || cut[mark] === '.';
      kept = cut.slice(0, keepMark ? mark + 1 : mark);
    }
    return { text: kept.join('').trim(), shortened: true };
  }

  /** The first reason a draft cannot be committed: {index, field, message}, or null. */
  function validateDraft(regions) {
    for (let index = 0; index < regions.length; index += 1) {
      const region = regions[index];
      if (!fitBox(region)) return { index, field: 'board', message: '区域太小，请把框拉大一些' };
      const caption = String(region.caption ?? '').trim();
      if (!caption || chars(caption).length > MAX_CAPTION) {
        return { index, field: 'caption', message: '请为每个区域填写 1–80 字的内容' };
      }
      if (region.label === 'text') {
        const text = String(region.text ?? '').trim();
        if (!text || chars(text).length > MAX_TEXT) return { index, field: 'text', message: '文字区域需要 1–40 字的画面文字' };
      }
    }
    return null;
  }

  /** The board's pixel size for a ratio "W:H" inside the stage and window. */
  function boardSize(ratio, stageWidth, windowHeight) {
    const match = /^(\d+(?:\.\d+)?):(\d+(?:\.\d+)?)$/.exec(String(ratio || ''));
    const rw = match ? Number(match[1]) : 1;
    const rh = match ? Number(match[2]) : 1;
    const maxWidth = stageWidth > 0 ? Math.max(240, Math.min(640, stageWidth - 32)) : 640;
    const maxHeight = Math.max(280, Math.min(560, windowHeight * 0.58));
    const scale = Math.min(maxWidth / rw, maxHeight / rh);
    return { width: Math.round(rw * scale), height: Math.round(rh * scale) };
  }

  const helpers = { fitBox, moveBox, resizeBox, boxBetween, normalizeLayout, fitCaption, validateDraft, boardSize };

  // ------------------------------------------------------------------ state

  let saved = null;
  let draft = [];
  let selected = null;
  let nextId = 1;
  let drag = null;
  let optimizerCancel = null;
  let mossEnhanceLocked = false;

  const withIds = (regions) => (regions || []).map((region) => ({ ...region, id: nextId++ }));

  function readStoredLayout() {
    try {
      const record = JSON.parse(window.localStorage?.getItem(SETTINGS_KEY) || 'null');
      return normalizeLayout(record?.mossLayout);
    } catch (_) {
      return null;
    }
  }

  const toast = (text) => { if (typeof window.showToast === 'function') window.showToast(text); };
  const persist = () => { if (typeof window.saveSettings === 'function') window.saveSettings(); };
  const currentModel = () => document.getElementById('createModel')?.value || '';

  if (typeof document === 'undefined') {
    window.MossLayout = Object.freeze({
      payload: () => undefined,
      snapshot: () => (saved ? { regions: saved.map((r) => ({ ...r })) } : null),
      restore: (layout) => { saved = normalizeLayout(layout)?.regions || null; },
      clear: () => { saved = null; },
      sync: () => {},
      helpers,
    });
    return;
  }

  saved = readStoredLayout()?.regions || null;

  // ------------------------------------------------------------------ small DOM helpers

  function el(tag, className, text) {
    const element = document.createElement(tag);
    if (className) element.className = className;
    if (text !== undefined) element.textContent = text;
    return element;
  }

  function button(className, text, label) {
    const b = el('button', className, text);
    b.type = 'button';
    if (label) b.setAttribute('aria-label', label);
    return b;
  }

  function icon(name) {
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('aria-hidden', 'true');
    const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
    use.setAttribute('href', `#ming-${name}`);
    svg.append(use);
    return svg;
  }

  const pad2 = (n) => String(n).padStart(2, '0');

  // ------------------------------------------------------------------ the field

  const field = el('div', 'field moss-layout-field');
  field.id = 'mossLayoutField';
  field.hidden = true;
  const fieldHead = el('div', 'moss-layout-field-head');
  const fieldTitle = el('span', 'field-label', '画面布局');
  const badge = el('span', 'moss-layout-badge', '已设置');
  badge.hidden = true;
  fieldHead.append(fieldTitle, badge);
  const fieldRow = el('div', 'moss-layout-field-row');
  const fieldStatus = el('span', 'moss-layout-status', '安排画面内容的位置');
  const openButton = button('secondary-button moss-layout-open', '设置', '设置画面布局');
  openButton.id = 'mossLayoutOpen';
  fieldRow.append(fieldStatus, openButton);
  field.append(fieldHead, fieldRow);

  function placeField() {
    if (field.isConnected) return;
    const anchor = document.getElementById('upscaleField');
    if (anchor?.parentNode) anchor.parentNode.insertBefore(field, anchor);
    else document.getElementById('textImageSettings')?.append(field);
  }
  placeField();

  function lockMossEnhance(lock) {
    const input = document.getElementById('mossEnhance');
    if (!input) return;
    const label = input.closest('label') || input.closest('.switch-row');
    if (lock) {
      const changed = input.checked;
      input.checked = false;
      input.disabled = true;
      if (label) {
        label.setAttribute('data-ui-tip', '使用画面布局时，增强画面会关闭');
        label.setAttribute('aria-label', '使用画面布局时，增强画面会关闭');
        label.tabIndex = 0;
      }
      mossEnhanceLocked = true;
      if (changed) input.dispatchEvent(new Event('change', { bubbles: true }));
      return;
    }
    if (!mossEnhanceLocked) return;
    mossEnhanceLocked = false;
    input.disabled = false;
    if (label) {
      label.removeAttribute('data-ui-tip');
      label.removeAttribute('aria-label');
      label.removeAttribute('tabindex');
    }
  }

  /** Refreshes the field and the enhance switch from the model and the saved layout. */
  function sync() {
    placeField();
    const moss = currentModel() === MOSS_MODEL;
    const count = saved ? saved.length : 0;
    field.hidden = !moss;
    badge.hidden = !count;
    fieldStatus.textContent = count ? `共 ${count} 个区域` : '安排画面内容的位置';
    lockMossEnhance(moss && count > 0);
  }

  // ------------------------------------------------------------------ the dialog

  const dialog = el('dialog', 'moss-layout-dialog');
  dialog.id = 'mossLayoutDialog';
  dialog.setAttribute('aria-labelledby', 'mossLayoutTitle');
  const head = el('div', 'dialog-head');
  const titles = el('div');
  const title = el('h2', 'dialog-title', '画面布局');
  title.id = 'mossLayoutTitle';
  const subtitle = el('p', 'dialog-description', '框出位置，再描述框里的内容。');
  titles.append(title, subtitle);
  const closeButton = button('icon-button moss-layout-close', '', '关闭');
  closeButton.append(icon('close'));
  head.append(titles, closeButton);

  const body = el('div', 'moss-layout-body');
  const stageColumn = el('div', 'moss-layout-stage-column');
  const presetRow = el('div', 'moss-layout-presets');
  presetRow.append(el('span', 'moss-layout-presets-label', '快速划分'));
  const presetButtons = PRESETS.map((preset) => {
    const b = button('moss-layout-preset', preset.name);
    b.dataset.preset = preset.id;
    presetRow.append(b);
    return b;
  });
  const clearAllButton = button('text-button moss-layout-clear', '清空全部');
  presetRow.append(clearAllButton);
  const stage = el('div', 'moss-layout-stage');
  const board = el('div', 'moss-layout-board');
  board.tabIndex = 0;
  board.setAttribute('aria-label', '布局画板');
  const emptyHint = el('div', 'moss-layout-empty', '按住这里，拖出第一个框');
  stage.append(board);
  const help = el('p', 'moss-layout-help', '在空白处拖出新框，拖动框可移动，拖右下角可缩放。');
  stageColumn.append(presetRow, stage, help);

  const side = el('div', 'moss-layout-side');
  body.append(stageColumn, side);

  const footer = el('div', 'dialog-actions');
  const cancelButton = button('secondary-button', '取消');
  const doneButton = button('confirm-action', '完成');
  footer.append(cancelButton, doneButton);
  dialog.append(head, body, footer);
  document.body.append(dialog);
  if (typeof window.bindAnimatedDialog === 'function') window.bindAnimatedDialog(dialog);

  const selectedIndex = () => draft.findIndex((r) => r.id === selected);
  const selectedRegion = () => draft.find((r) => r.id === selected) || null;

  function activeRatio() {
    const active = document.querySelector('#ratios .ratio.active, #ratios [aria-pressed="true"]');
    const value = active?.dataset?.ratio || '';
    return /^\d+(?:\.\d+)?:\d+(?:\.\d+)?$/.test(value) ? value : '1:1';
  }

  function sizeBoard() {
    const width = stage.clientWidth || 0;
    const size = boardSize(activeRatio(), width, window.innerHeight || 800);
    board.style.width = `${size.width}px`;
    board.style.height = `${size.height}px`;
  }

  function renderBoard() {
    board.replaceChildren();
    if (!draft.length) board.append(emptyHint);
    draft.forEach((region, index) => {
      const kind = KINDS[region.label] || KINDS.object;
      const box = el('div', 'moss-layout-region');
      box.dataset.id = String(region.id);
      box.tabIndex = 0;
      box.setAttribute('role', 'button');
      box.setAttribute('aria-label', `第 ${index + 1} 个框：${kind.name}`);
      box.setAttribute('aria-pressed', String(region.id === selected));
      box.classList.toggle('selected', region.id === selected);
      box.style.left = `${region.x * 100}%`;
      box.style.top = `${region.y * 100}%`;
      box.style.width = `${region.width * 100}%`;
      box.style.height = `${region.height * 100}%`;
      box.style.borderColor = kind.color;
      box.style.backgroundColor = `${kind.color}38`;
      const number = el('span', 'moss-layout-region-number', pad2(index + 1));
      number.style.backgroundColor = kind.color;
      const handle = el('span', 'moss-layout-handle');
      handle.setAttribute('aria-label', '调整区域大小');
      handle.setAttribute('data-ui-tip', '拖动缩放区域');
      box.append(number, handle);
      board.append(box);
    });
  }

  function focusField(name) {
    const target = side.querySelector(name === 'text' ? '.moss-layout-text' : '.moss-layout-caption');
    if (target) target.focus();
    else board.focus();
  }

  function renderSide() {
    side.replaceChildren();
    if (!draft.length) {
      side.append(el('p', 'moss-layout-side-empty', '画好框后，在这里填写内容。'));
      return;
    }
    side.append(el('div', 'moss-layout-side-title', '选择画框'));
    const tags = el('div', 'moss-layout-tags');
    draft.forEach((region, index) => {
      const kind = KINDS[region.label] || KINDS.object;
      const tag = el('div', 'moss-layout-tag');
      const pick = button('moss-layout-tag-pick');
      pick.setAttribute('aria-pressed', String(region.id === selected));
      pick.dataset.id = String(region.id);
      const dot = el('span', 'moss-layout-tag-number', pad2(index + 1));
      dot.style.color = kind.color;
      pick.append(dot, el('span', 'moss-layout-tag-kind', kind.name));
      const remove = button('icon-button moss-layout-tag-delete', '', `删除第 ${index + 1} 个框`);
      remove.dataset.id = String(region.id);
      remove.append(icon('close'));
      tag.append(pick, remove);
      tags.append(tag);
    });
    side.append(tags);

    const region = selectedRegion();
    if (!region) return;
    const form = el('div', 'moss-layout-form');
    form.append(el('div', 'field-label', '画框类型'));
    const kinds = el('div', 'segmented moss-layout-kinds');
    kinds.setAttribute('role', 'group');
    kinds.setAttribute('aria-label', '画框类型');
    for (const [id, kind] of Object.entries(KINDS)) {
      const b = button(`segment${region.label === id ? ' active' : ''}`, kind.name);
      b.dataset.kind = id;
      b.setAttribute('aria-pressed', String(region.label === id));
      kinds.append(b);
    }
    form.append(kinds);
    if (region.label === 'text') {
      const label = el('label', 'field-label', '要显示的文字');
      const input = el('input', 'moss-layout-text');
      input.type = 'text';
      input.maxLength = MAX_TEXT;
      input.placeholder = '例如，欢迎光临';
      input.value = region.text || '';
      input.id = 'mossLayoutText';
      label.htmlFor = input.id;
      form.append(label, input, el('p', 'field-hint', '这段文字会按原样出现在画面里'));
    }
    const captionLabel = el('label', 'field-label', '框内内容');
    const caption = el('textarea', 'moss-layout-caption');
    caption.id = 'mossLayoutCaption';
    captionLabel.htmlFor = caption.id;
    caption.rows = 4;
    caption.maxLength = MAX_CAPTION;
    caption.placeholder = (KINDS[region.label] || KINDS.object).placeholder;
    caption.value = region.caption || '';
    form.append(captionLabel, el('p', 'field-hint', '只写框里要画的内容。'), caption);
    if (typeof window.bindPromptOptimizer === 'function') {
      const optimize = button('text-button moss-layout-optimize');
      const label = el('span', 'prompt-enhance-label', '优化提示词');
      optimize.append(label);
      form.append(optimize);
      bindCaptionOptimizer(optimize, caption);
    }
    side.append(form);
  }

  function render() {
    renderBoard();
    renderSide();
    clearAllButton.disabled = !draft.length;
  }

  function select(id, focus) {
    selected = id;
    render();
    if (focus) focusField(focus);
  }

  // ------------------------------------------------------------------ optimiser of the caption

  function bindCaptionOptimizer(optimizeButton, caption) {
    optimizerCancel = null;
    const startedFor = selected;
    optimizerCancel = window.bindPromptOptimizer({
      button: optimizeButton,
      input: caption,
      recoveryModes: [],
      getContext: () => ({ mode: 'moss_layout', images: [], regionId: selected }),
      isCurrent: (context) => dialog.open && context.regionId === selected,
      readValue: (context) => draft.find((r) => r.id === context.regionId)?.caption ?? '',
      prepareResult: (value) => fitCaption(value).text,
      applyResult: (value, context) => applyOptimizedCaption(value, context?.regionId ?? startedFor),
    });
  }

  function applyOptimizedCaption(value, regionId) {
    const fitted = fitCaption(value);
    if (!draft.length) {
      toast('没有可写入的画框，请先在画布中框选区域');
      return;
    }
    let target = draft.find((r) => r.id === regionId);
    const moved = !target;
    if (!target) target = selectedRegion() || draft[0];
    target.caption = fitted.text;
    select(target.id);
    if (moved) toast('原画框已变动，优化结果已填入当前画框');
    else if (fitted.shortened) toast('优化结果已收成一句');
  }

  const optimizing = () => Boolean(window.QuorvelPromptOptimizer?.isOptimizing?.('moss_layout'));

  // ------------------------------------------------------------------ board pointer

  function pointOf(event) {
    const rect = board.getBoundingClientRect();
    return {
      x: clamp((event.clientX - rect.left) / (rect.width || 1), 0, 1),
      y: clamp((event.clientY - rect.top) / (rect.height || 1), 0, 1),
    };
  }

  function updateRegionElement(region) {
    const box = board.querySelector(`.moss-layout-region[data-id="${region.id}"]`);
    if (!box) return;
    box.style.left = `${region.x * 100}%`;
    box.style.top = `${region.y * 100}%`;
    box.style.width = `${region.width * 100}%`;
    box.style.height = `${region.height * 100}%`;
  }

  board.addEventListener('pointerdown', (event) => {
    if (event.button !== 0 || drag) return;
    const point = pointOf(event);
    const regionElement = event.target.closest('.moss-layout-region');
    if (regionElement) {
      const region = draft.find((r) => String(r.id) === regionElement.dataset.id);
      if (!region) return;
      event.preventDefault();
      const resizing = Boolean(event.target.closest('.moss-layout-handle'));
      drag = { id: event.pointerId, regionId: region.id, mode: resizing ? 'resize' : 'move', start: point, box: { ...region } };
      select(region.id);
    } else {
      if (draft.length >= MAX_REGIONS) {
        toast(`最多可设置 ${MAX_REGIONS} 个区域`);
        return;
      }
      event.preventDefault();
      const region = { id: nextId++, label: 'object', caption: '', x: round4(point.x), y: round4(point.y), width: 0, height: 0 };
      draft.push(region);
      drag = { id: event.pointerId, regionId: region.id, mode: 'draw', start: point, box: { ...region } };
      select(region.id);
    }
    try { board.setPointerCapture(event.pointerId); } catch (_) { /* the pointer is gone already */ }
  });

  board.addEventListener('pointermove', (event) => {
    if (!drag || drag.id !== event.pointerId) return;
    const region = draft.find((r) => r.id === drag.regionId);
    if (!region) return;
    const point = pointOf(event);
    let next;
    if (drag.mode === 'draw') next = boxBetween(drag.start, point);
    else if (drag.mode === 'move') next = moveBox(drag.box, point.x - drag.start.x, point.y - drag.start.y);
    else next = resizeBox(drag.box, drag.box.width + point.x - drag.start.x, drag.box.height + point.y - drag.start.y);
    Object.assign(region, { x: next.x, y: next.y, width: next.width, height: next.height });
    updateRegionElement(region);
  });

  function endDrag(event) {
    if (!drag || drag.id !== event.pointerId) return;
    const finished = drag;
    drag = null;
    const index = draft.findIndex((r) => r.id === finished.regionId);
    if (index < 0) { render(); return; }
    const region = draft[index];
    const fitted = fitBox(region);
    const tooSmall = finished.mode === 'draw' && !(region.width >= MIN_SIZE && region.height >= MIN_SIZE);
    if (!fitted || tooSmall) {
      draft.splice(index, 1);
      select(draft.length ? draft[draft.length - 1].id : null);
      return;
    }
    Object.assign(region, fitted);
    select(region.id, finished.mode === 'draw' ? 'caption' : null);
  }
  board.addEventListener('pointerup', endDrag);
  board.addEventListener('pointercancel', endDrag);

  board.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    const regionElement = event.target.closest?.('.moss-layout-region');
    if (!regionElement) return;
    event.preventDefault();
    const id = Number(regionElement.dataset.id);
    select(id);
    board.querySelector(`.moss-layout-region[data-id="${id}"]`)?.focus();
  });

  // ------------------------------------------------------------------ side panel events

  side.addEventListener('click', (event) => {
    const pick = event.target.closest('.moss-layout-tag-pick');
    if (pick) { select(Number(pick.dataset.id)); return; }
    const remove = event.target.closest('.moss-layout-tag-delete');
    if (remove) {
      const index = draft.findIndex((r) => String(r.id) === remove.dataset.id);
      if (index < 0) return;
      draft.splice(index, 1);
      const next = draft[index] || draft[index - 1] || null;
      select(next ? next.id : null);
      const focusTarget = next ? side.querySelector(`.moss-layout-tag-pick[data-id="${next.id}"]`) : board;
      (focusTarget || board).focus();
      return;
    }
    const kindButton = event.target.closest('[data-kind]');
    if (kindButton) {
      const region = selectedRegion();
      if (!region || region.label === kindButton.dataset.kind) return;
      region.label = kindButton.dataset.kind;
      if (region.label !== 'text') delete region.text;
      else if (typeof region.text !== 'string') region.text = '';
      select(region.id, region.label === 'text' ? 'text' : null);
      if (region.label !== 'text') side.querySelector(`[data-kind="${region.label}"]`)?.focus();
    }
  });

  side.addEventListener('input', (event) => {
    const region = selectedRegion();
    if (!region) return;
    if (event.target.classList.contains('moss-layout-caption')) region.caption = event.target.value;
    else if (event.target.classList.contains('moss-layout-text')) region.text = event.target.value;
  });

  // ------------------------------------------------------------------ presets, clear, done

  presetRow.addEventListener('click', (event) => {
    const presetButton = event.target.closest('.moss-layout-preset');
    if (!presetButton || drag) return;
    if (draft.some((r) => String(r.caption || '').trim() || String(r.text || '').trim())) {
      toast('已有区域写了内容，删除后再套用划分');
      return;
    }
    const preset = PRESETS.find((p) => p.id === presetButton.dataset.preset);
    if (!preset) return;
    draft = preset.boxes.map(([x, y, width, height, label]) => ({ id: nextId++, label: label || 'object', caption: '', x, y, width, height }));
    select(draft[0].id, 'caption');
  });

  clearAllButton.addEventListener('click', () => {
    if (!draft.length || drag) return;
    draft = [];
    select(null);
    toast('已清空所有区域');
  });

  function closeDialog() {
    optimizerCancel = null;
    if (typeof window.closeAnimatedDialog === 'function') window.closeAnimatedDialog(dialog, () => openButton.focus());
    else {
      dialog.close();
      openButton.focus();
    }
  }

  doneButton.addEventListener('click', () => {
    if (optimizing()) {
      toast('正在优化提示词，请等待优化完成');
      return;
    }
    const problem = validateDraft(draft);
    if (problem) {
      select(draft[problem.index].id);
      toast(problem.message);
      if (problem.field === 'board') board.querySelector(`.moss-layout-region[data-id="${selected}"]`)?.focus();
      else focusField(problem.field);
      return;
    }
    const regions = draft.map((region) => {
      const box = fitBox(region);
      const out = { label: region.label, caption: String(region.caption).trim(), ...box };
      if (region.label === 'text') out.text = String(region.text).trim();
      return out;
    });
    saved = regions.length ? regions : null;
    sync();
    persist();
    closeDialog();
  });

  cancelButton.addEventListener('click', closeDialog);
  closeButton.addEventListener('click', closeDialog);
  if (typeof window.bindAnimatedDialog !== 'function') {
    dialog.addEventListener('cancel', (event) => {
      event.preventDefault();
      closeDialog();
    });
  }
  dialog.addEventListener('close', () => {
    drag = null;
    optimizerCancel = null;
    if (document.activeElement === document.body || !document.activeElement) openButton.focus();
  });

  function openDialog() {
    draft = withIds(saved);
    selected = draft.length ? draft[0].id : null;
    drag = null;
    if (!dialog.open) dialog.showModal();
    sizeBoard();
    render();
    board.focus();
  }

  openButton.addEventListener('click', openDialog);
  window.addEventListener('resize', () => { if (dialog.open) sizeBoard(); });

  document.getElementById('createModel')?.addEventListener('change', sync);
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', sync, { once: true });
  else sync();

  window.MossLayout = Object.freeze({
    /** The request's `layout` with MOSS Image and saved regions; nothing otherwise. */
    payload() {
      if (currentModel() !== MOSS_MODEL || !saved || !saved.length) return undefined;
      return { regions: saved.map((region) => ({ ...region })) };
    },
    snapshot() {
      return saved ? { regions: saved.map((region) => ({ ...region })) } : null;
    },
    restore(layout) {
      saved = normalizeLayout(layout)?.regions || null;
      sync();
    },
    clear() {
      saved = null;
      sync();
    },
    sync,
    // The pure rules, for tests.
    helpers,
  });
})();
