// The tool page factory: markup with its id rewriting, the per-page state, the sidebar button,
// opening and closing, and the image slots (every way an image arrives, removal undo).

const OT = OutfitLogic;
const otToast = (text) => { try { window.showToast?.(text); } catch (_) { /* no toast */ } };
// Top-level bindings of the canvas script, read at event time (absent: undefined).
const otShared = (read) => { try { return read(); } catch (_) { return undefined; } };
const otCanvasRunning = () => Boolean(otShared(() => running));
function otSetCanvasRunning(on) {
  try { running = on; } catch (_) { /* no canvas: nothing shared to mark */ }
}
const otUi = () => window.UiControls;
const otIcon = (name) => (otUi() ? otUi().icon(name) : '');
const otTimeout = (ms) => (typeof AbortSignal !== 'undefined' && AbortSignal.timeout ? AbortSignal.timeout(ms) : undefined);
const OT_TIMEOUTS = Object.freeze({ capabilities: 10000, submit: 120000, cancel: 15000, image: 30000 });

/** An element with attributes and children (`UiControls.element`). */
const otEl = (tag, attrs, children) => UiControls.element(tag, attrs, children);

const OT_STROKE = {
  shirt: 'M8 3 4 6l2 4 2-1v12h8V9l2 1 2-4-4-3c-.5 1.5-2 2.5-4 2.5S8.5 4.5 8 3Z',
  person: 'M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8Zm-7 9c0-3.9 3.1-7 7-7s7 3.1 7 7',
  sparkle: 'M12 3l1.8 5.2L19 10l-5.2 1.8L12 17l-1.8-5.2L5 10l5.2-1.8L12 3Zm6 12 .8 2.2L21 18l-2.2.8L18 21l-.8-2.2L15 18l2.2-.8L18 15Z',
};
function otStrokeIcon(name) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('class', 'mingcute-icon outfit-nav-icon');
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', OT_STROKE[name]);
  path.setAttribute('fill', 'none');
  path.setAttribute('stroke', 'currentColor');
  path.setAttribute('stroke-width', '1.8');
  path.setAttribute('stroke-linejoin', 'round');
  path.setAttribute('stroke-linecap', 'round');
  svg.append(path);
  return svg;
}

// The one page template; our own wording only (labels come from the page table).
function otTemplate(config) {
  const ui = otUi();
  const compare = ui ? ui.comparisonMarkup('outfit') : '';
  const zoom = ui ? ui.zoomMarkup('outfit') : '';
  return `
<header class="outfit-header">
  <div class="outfit-title"><h2>换装</h2><p class="outfit-subtitle"></p></div>
  <div class="outfit-progress" id="outfitProgress" hidden><div class="outfit-progress-track" id="outfitProgressTrack" role="progressbar" aria-label="换装生成进度" aria-valuemin="0" aria-valuemax="100"><div class="outfit-progress-fill" id="outfitProgressFill"></div></div></div>
  <span class="outfit-status" id="outfitStatus" role="status"></span>
  <button type="button" class="retouch-replace" id="outfitReplace" hidden>更换图片</button>
  <a class="outfit-download" id="outfitDownload" hidden download>保存图片</a>
</header>
<div class="outfit-layout">
  <div class="outfit-canvas">
    <div class="outfit-viewer" id="outfitViewer" tabindex="-1">
      <div class="outfit-empty" id="outfitEmpty">
        <button type="button" class="outfit-import" id="outfitImport">
          <strong class="outfit-empty-title"></strong><span class="outfit-empty-text"></span>
          <span class="outfit-empty-hint">JPG、PNG、WebP 格式，单张不超过 18 MB</span>
        </button>
      </div>
      <div class="outfit-stage" id="outfitStage">
        <div class="outfit-result-frame" id="outfitResultFrame" hidden>
          <img id="outfitResult" alt="" draggable="false">
          <div class="outfit-compare" id="outfitCompare" hidden>
            <img id="outfitBefore" alt="" draggable="false">
            <span class="outfit-compare-label is-before">原图</span><span class="outfit-compare-label is-after">效果</span>
            <div class="outfit-compare-handle" id="outfitCompareHandle" role="slider" tabindex="0" aria-label="对比分隔线" aria-valuemin="0" aria-valuemax="100"></div>
          </div>
        </div>
      </div>
      <div class="outfit-reference" id="outfitReference" hidden>
        <figure><img id="outfitReferenceBefore" alt="原图"><figcaption>原图</figcaption></figure>
        <figure><img id="outfitReferenceAfter" alt="效果"><figcaption>效果</figcaption></figure>
      </div>
      <div class="outfit-view-tools canvas-comparison" id="outfitCompareMode" hidden>${compare}</div>
      <div class="outfit-zoom zoom-controls" id="outfitZoomControls">${zoom}</div>
      <span class="outfit-size-badge" id="outfitSizeBadge" hidden></span>
    </div>
    <div class="generation-feedback-area"></div>
    <div class="outfit-history result-strip" id="outfitHistory" role="listbox" aria-label="换装历史"></div>
  </div>
  <aside class="outfit-panel">
    <div class="outfit-panel-head"><h3>参数设置</h3><button type="button" class="outfit-reset" id="outfitReset">恢复默认参数</button></div>
    <div class="outfit-inputs" id="outfitInputs"></div>
    <p class="outfit-message" id="outfitMessage" hidden></p>
    <div class="outfit-footer"><button type="button" id="outfitGenerate"></button><button type="button" id="outfitStop"></button></div>
  </aside>
</div>`;
}

/** The section with every id rewritten to the page's prefix and the wording to its labels. */
function otBuildSection(config) {
  const section = otEl('section', { class: 'outfit-page', 'data-kind': config.kind, hidden: true, 'aria-label': config.name });
  // The template holds only this script's strings; the label words are swapped in the text.
  let markup = otTemplate(config).replace(/\b(id|for)="outfit/g, `$1="${config.prefix}`);
  markup = markup.replace(/换装/g, config.name);
  section.innerHTML = markup;
  section.querySelector('.outfit-title h2').textContent = config.name;
  section.querySelector('.outfit-subtitle').textContent = config.description;
  return section;
}

function otBuildNavButton(config) {
  const nav = document.getElementById('nav');
  if (!nav) return null;
  const icon = config.kind === 'head_swap' ? 'person' : config.single ? 'sparkle' : 'shirt';
  const label = config.kind === 'retouch' ? '精修' : config.kind === 'restore' ? '模糊重绘' : config.name;
  const button = otEl('button', { type: 'button', class: 'nav-item', 'data-page': config.kind, title: config.name, 'aria-label': config.name }, [
    otStrokeIcon(icon), otEl('span', { class: 'nav-label', text: label }),
  ]);
  const edit = nav.querySelector('[data-id=edit]');
  if (config.kind === 'img2img' && edit) edit.before(button);
  else nav.append(button);
  try { window.registerSidebarTooltip?.(button); } catch (_) { /* optional */ }
  return button;
}

/** One tool page. */
function createImageTool(config) {
  const main = document.querySelector('.main');
  if (!main) return null;
  const t = {
    config,
    kind: config.kind,
    multi: config.kind === 'img2img',
    slots: OT.slotsFor(config),
    files: {},
    urls: {},
    dims: {},
    referenceVersion: {},
    uploadNavigationVersion: 0,
    originalPersonFile: null,
    originalPersonDims: null,
    currentPersonDims: null,
    busy: false,
    toolJob: null,
    toolCancelPending: false,
    outcome: '',
    submittedVersions: null,
    restoringInputs: false,
    shrinking: false,
    pasteTarget: null,
    hoverSlot: null,
    removedUploads: [],
    redoneUploads: [],
    shown: false,
    settings: null,
    items: [],
    selected: null,
    resultSource: null,
    view: 'single',
    split: 0.5,
    held: false,
    zoom: 1,
    panX: 0,
    panY: 0,
    historyRequest: 0,
    deletedDuringLoad: null,
    pendingViewReset: false,
    standbyUrl: null,
  };
  for (const slot of t.slots) t.referenceVersion[slot.id] = 0;
  t.section = otBuildSection(config);
  main.append(t.section);
  t.el = (id) => document.getElementById(OT.prefixId(config.prefix, id));
  t.q = (selector) => t.section.querySelector(selector);
  t.navButton = otBuildNavButton(config);
  otBuildInputs(t);
  otBindSettings(t);
  otBindRun(t);
  otBindViewer(t);
  otBindPageEvents(t);
  return t;
}

// ---------------------------------------------------------------- opening and closing

function openImageTool(t) {
  if (typeof clearPromptOnNavigation === 'function') clearPromptOnNavigation(t.kind);
  t.opening = true;
  try {
    if (typeof dispatchModeChange === 'function') dispatchModeChange({ page: t.kind });
    else document.dispatchEvent(new CustomEvent('quorvel:mode-change', { detail: { page: t.kind } }));
  } finally {
    t.opening = false;
  }
  if (typeof closeAssets === 'function') otShared(() => closeAssets());
  document.querySelector('.main')?.classList.add('outfit-active');
  if (typeof markNavButton === 'function') markNavButton(t.navButton);
  else t.navButton?.classList.add('active');
  if (typeof rememberPage === 'function') rememberPage(t.kind);
  t.section.hidden = false;
  t.shown = true;
  otRefreshGenerate(t);
  try { window.QuorvelGenerationGuards?.syncOtherGenerateButtons?.(); } catch (_) { /* optional */ }
  if (t.pendingViewReset) { t.pendingViewReset = false; otResetView(t); }
  otLayout(t);
  loadOutfitHistory(t);
  return true;
}

function otClose(t) {
  if (!t.shown) return;
  t.shown = false;
  otReleaseHand(t);
  if (t.held) otSetHeld(t, false);
  t.section.hidden = true;
  document.querySelector('.main')?.classList.remove('outfit-active');
  if (t.navButton) {
    t.navButton.classList.remove('active');
    t.navButton.removeAttribute('aria-current');
  }
  t.removedUploads = [];
  t.redoneUploads = [];
}

function otBindPageEvents(t) {
  t.navButton?.addEventListener('click', () => openImageTool(t));
  document.addEventListener('quorvel:mode-change', () => {
    t.uploadNavigationVersion += 1;
    if (!t.opening) otClose(t);
  });
  document.getElementById('historyOpen')?.addEventListener('click', () => otClose(t));
}

// ---------------------------------------------------------------- inputs

function otSlot(t, id) {
  return t.slots.find((s) => s.id === id) || null;
}

function otUploadCard(t, slot, index) {
  const key = slot.key[0].toUpperCase() + slot.key.slice(1);
  const inputId = `${t.config.prefix}${key}`;
  const card = otEl('div', { class: 'outfit-upload', 'data-slot': slot.id });
  const head = otEl('div', { class: 'outfit-upload-head' }, [
    otEl('span', { class: 'outfit-upload-label', text: slot.label }),
    t.multi ? otEl('span', { class: 'outfit-upload-need', text: slot.required ? '必选' : '可选' }) : null,
    otEl('button', { type: 'button', class: 'outfit-upload-remove', title: `移除${slot.label}`, 'aria-label': `移除${slot.label}`, hidden: true, text: '×' }),
  ]);
  const preview = otEl('img', { class: 'outfit-upload-preview', alt: '', hidden: true, draggable: 'false' });
  const button = otEl('button', { type: 'button', class: 'outfit-upload-button', 'data-for': slot.id, title: `上传${slot.label}`, 'aria-label': `上传${slot.label}` }, [
    preview, otEl('span', { class: 'outfit-upload-hint', text: '点击上传 / Ctrl+V 粘贴' }),
  ]);
  const zoom = otEl('button', { type: 'button', class: 'outfit-upload-zoom', 'aria-label': '查看大图', title: '查看大图', hidden: true, text: '⤢' });
  const input = otEl('input', { type: 'file', id: inputId, accept: 'image/png,image/jpeg,image/webp', hidden: true, 'data-slot': slot.id });
  // The zoom button sits on the picture's corner, not on whatever follows the picture.
  card.append(head, otEl('div', { class: 'outfit-upload-frame' }, [button, zoom]), input);
  if (t.multi && index > 0) {
    const roleId = `${t.config.prefix}Role${slot.key}`;
    const select = otEl('select', { id: roleId, class: 'outfit-role', 'aria-label': `${slot.label}用途` });
    for (const role of OT.ROLE_IDS) {
      const option = otEl('option', { value: role, text: OT.ROLE_LABELS[role] });
      if (OT.HIDDEN_ROLES.includes(role)) option.hidden = true;
      select.append(option);
    }
    card.append(select);
  }
  t.cards = t.cards || {};
  t.cards[slot.id] = { card, button, preview, remove: head.querySelector('.outfit-upload-remove'), zoom, input };
  button.addEventListener('click', () => { t.pasteTarget = slot.id; input.click(); });
  button.addEventListener('focus', () => { t.pasteTarget = slot.id; });
  card.addEventListener('pointerenter', () => { t.hoverSlot = slot.id; });
  card.addEventListener('pointerleave', () => { if (t.hoverSlot === slot.id) t.hoverSlot = null; });
  input.addEventListener('change', () => {
    const file = input.files && input.files[0];
    input.value = '';
    if (file) acceptOutfitFile(t, slot.id, file);
  });
  head.querySelector('.outfit-upload-remove').addEventListener('click', () => otRemove(t, slot.id));
  zoom.addEventListener('click', () => otPreviewSlot(t, slot.id));
  otBindDrop(t, card, slot.id);
  return card;
}

function otPreviewSlot(t, id) {
  const url = t.urls[id];
  if (!url) return;
  const dialog = otEl('dialog', { class: 'outfit-preview-dialog', 'aria-label': '查看大图' }, [
    otEl('img', { src: url, alt: otSlot(t, id).label }),
    otEl('button', { type: 'button', class: 'outfit-preview-close', text: '关闭' }),
  ]);
  dialog.querySelector('button').addEventListener('click', () => dialog.close());
  dialog.addEventListener('close', () => dialog.remove());
  dialog.addEventListener('click', (event) => { if (event.target === dialog) dialog.close(); });
  document.body.append(dialog);
  dialog.showModal();
}

function otBuildInputs(t) {
  const inputs = t.el('outfitInputs');
  const cards = t.slots.map((slot, index) => otUploadCard(t, slot, index));
  const kind = t.kind;
  const title = t.q('.outfit-empty-title');
  const text = t.q('.outfit-empty-text');
  if (kind === 'outfit' || kind === 'head_swap') {
    title.textContent = kind === 'outfit' ? '导入人物照片' : '导入原人物照片';
    text.textContent = kind === 'outfit' ? '点击上传人物照，再到右侧选服装图' : '点击上传人物照，再到右侧传头部图';
  } else {
    title.textContent = '导入图片';
    text.textContent = '点击上传，或按 Ctrl+V 粘贴图片';
  }
  t.el('outfitImport').addEventListener('click', () => t.cards.outfitPerson.input.click());
  t.el('outfitReplace').addEventListener('click', () => t.cards.outfitPerson.input.click());
  if (t.multi) {
    inputs.append(otEl('p', { class: 'outfit-hint', text: '上传参考图片，再描述你想要的画面' }), cards[0]);
    const counter = otEl('span', { class: 'outfit-reference-count', text: '可选 · 最多 2 张' });
    const details = otEl('details', { class: 'outfit-references' }, [
      otEl('summary', {}, [otEl('span', { text: '参考图片' }), counter]), cards[1], cards[2],
    ]);
    t.referenceCounter = counter;
    t.referenceDetails = details;
    inputs.append(details);
    t.section.classList.add('character-page');
    for (const select of details.querySelectorAll('.outfit-role')) {
      try { window.applySharedMenu?.(select); } catch (_) { /* a plain select still works */ }
    }
  } else {
    const row = otEl('div', { class: 'outfit-upload-row' }, cards);
    if (t.config.single) row.hidden = true;
    inputs.append(row);
  }
  if (t.config.single) t.section.classList.add('outfit-single');
  if (!t.multi && !t.config.single) t.section.classList.add('outfit-pair');
  otBindDrop(t, t.el('outfitViewer'), 'outfitPerson');
  otBindPaste(t);
  otBindUndo(t);
}

// The lock on changing inputs during a job.
function otInputLocked(t, options = {}) {
  const queueable = t.kind === 'retouch' || t.kind === 'outfit';
  if (queueable) {
    let remote = false;
    try { remote = Boolean(window.QuorvelGenerationGuards?.hasRemoteActiveJob?.()); } catch (_) { remote = false; }
    if (!remote) return false;
  }
  if (t.busy) return true;
  if (!otCanvasRunning()) return false;
  // The canvas's send action names the create allowance `allowDuringGeneration`.
  const createAllowed = options.allowWhileCreateRunning || options.allowDuringGeneration;
  if (createAllowed && otShared(() => mainGenerationBusy) && otShared(() => generationMode) === 'create') return false;
  if (options.allowWhileOtherJobRunning) {
    let jobs = [];
    try { jobs = window.GenerationRecovery?.list?.() || []; } catch (_) { jobs = []; }
    if (jobs.length && jobs.every((j) => j.kind !== t.kind)) return false;
  }
  return true;
}

/** Puts `file` into slot `id`; resolves true when accepted. */
async function acceptOutfitFile(t, id, file, options = {}) {
  if (otInputLocked(t, options)) {
    otToast('请等待当前任务完成后再更换图片');
    return false;
  }
  t.referenceVersion[id] += 1;
  const version = t.referenceVersion[id];
  const navigation = t.uploadNavigationVersion;
  const cap = t.kind === 'upscale' || t.kind === 'restore' ? Infinity : OT.SOURCE_LIMIT;
  let dims;
  try {
    dims = await otUi().validateImageFile(file, cap);
  } catch (error) {
    if (t.referenceVersion[id] === version && t.uploadNavigationVersion === navigation) otToast(error.message);
    return false;
  }
  if (t.referenceVersion[id] !== version || t.uploadNavigationVersion !== navigation || !t.shown || otInputLocked(t, options)) return false;
  if (id === 'outfitPerson') {
    t.currentPersonDims = dims;
    if (!options.keepOriginal) {
      t.originalPersonFile = file;
      t.originalPersonDims = dims;
    }
  }
  otStore(t, id, file, dims);
  if (id === 'outfitPerson') showOutfitPerson(t);
  try { otUi().imageImportFeedback(t.cards[id].card); } catch (_) { /* decorative */ }
  t.pasteTarget = null;
  return true;
}

/** Stores (or clears, with a null file) one slot and redraws what depends on it. */
function otStore(t, id, file, dims) {
  if (t.urls[id]) URL.revokeObjectURL(t.urls[id]);
  const card = t.cards[id];
  if (file) {
    t.files[id] = file;
    t.urls[id] = URL.createObjectURL(file);
    t.dims[id] = dims || null;
    card.preview.src = t.urls[id];
    card.preview.alt = file.name || '';
  } else {
    delete t.files[id];
    delete t.urls[id];
    delete t.dims[id];
    card.preview.removeAttribute('src');
    if (id === 'outfitPerson') t.currentPersonDims = null;
  }
  const filled = Boolean(file);
  card.preview.hidden = !filled;
  card.remove.hidden = !(filled && t.multi);
  card.zoom.hidden = !filled;
  card.card.classList.toggle('has-image', filled);
  card.button.title = filled ? '更换图片' : `上传${otSlot(t, id).label}`;
  if (t.referenceCounter) {
    const count = ['outfitHair', 'outfitPose'].filter((s) => t.files[s]).length;
    t.referenceCounter.textContent = count ? `已添加 ${count} / 2` : '可选 · 最多 2 张';
    if (filled && id !== 'outfitPerson') t.referenceDetails.open = true;
  }
  t.outcome = '';
  otRefreshGenerate(t);
  otRefreshDependent(t);
  t.mentionRefresh?.();
}

function otRemove(t, id, { redo = false } = {}) {
  if (t.busy) {
    otToast('请等待当前任务完成后再更换图片');
    return false;
  }
  const file = t.files[id];
  if (!file) return false;
  t.referenceVersion[id] += 1;
  const entry = { id, file, label: otSlot(t, id).label, version: t.referenceVersion[id] };
  t.removedUploads.push(entry);
  if (!redo) t.redoneUploads = [];
  otStore(t, id, null);
  if (id === 'outfitPerson' && !t.selected) otShowEmpty(t);
  return true;
}

function otBindUndo(t) {
  const provider = {
    id: `tool-${t.kind}`,
    active: () => t.shown,
    canUndo: () => t.shown && t.removedUploads.length > 0,
    canRedo: () => t.shown && t.redoneUploads.length > 0,
    undo() {
      if (t.busy) { otToast('请等待当前任务完成后再更换图片'); return true; }
      const entry = t.removedUploads.pop();
      if (!entry) return false;
      if (t.referenceVersion[entry.id] !== entry.version || t.files[entry.id]) return false;
      t.referenceVersion[entry.id] += 1;
      otStore(t, entry.id, entry.file, t.dims[entry.id] || null);
      entry.version = t.referenceVersion[entry.id];
      t.redoneUploads.push(entry);
      if (entry.id === 'outfitPerson') {
        otUi().validateImageFile(entry.file).then((d) => { t.currentPersonDims = d; t.dims[entry.id] = d; showOutfitPerson(t); }, () => {});
      }
      otToast(`已恢复${entry.label}`);
      return true;
    },
    redo() {
      if (t.busy) { otToast('请等待当前任务完成后再更换图片'); return true; }
      const entry = t.redoneUploads.pop();
      if (!entry) return false;
      if (t.referenceVersion[entry.id] !== entry.version || t.files[entry.id] !== entry.file) return false;
      otRemove(t, entry.id, { redo: true });
      otToast(`已移除${entry.label}`);
      return true;
    },
  };
  t.undoProvider = provider;
  window.workspaceHistoryProviders = window.workspaceHistoryProviders || [];
  window.workspaceHistoryProviders.push(provider);
}

// Files and history thumbnails dropped on a slot or the viewer.
function otBindDrop(t, target, id) {
  target.addEventListener('dragover', (event) => {
    const types = Array.from(event.dataTransfer?.types || []);
    if (types.includes('Files') || types.includes('application/x-zentiro-image')) event.preventDefault();
  });
  target.addEventListener('drop', async (event) => {
    const data = event.dataTransfer;
    if (!data) return;
    event.preventDefault();
    event.stopPropagation();
    const file = Array.from(data.files || [])[0];
    if (file) { acceptOutfitFile(t, id, file); return; }
    const name = data.getData('application/x-zentiro-image');
    if (!name || !OT.OUTPUT_NAME.test(name)) return;
    const version = t.referenceVersion[id];
    const navigation = t.uploadNavigationVersion;
    try {
      const query = new URLSearchParams({ filename: name, subfolder: '', type: 'output' });
      const response = await fetch(`/api/image?${query}`, { signal: otTimeout(OT_TIMEOUTS.image) });
      if (!response.ok) throw new Error('read');
      const blob = await response.blob();
      if (t.referenceVersion[id] !== version || t.uploadNavigationVersion !== navigation) return;
      acceptOutfitFile(t, id, new File([blob], name, { type: blob.type || 'image/png' }));
    } catch (_) {
      if (t.referenceVersion[id] === version) otToast('无法读取原图');
    }
  });
}

function otBindPaste(t) {
  document.addEventListener('paste', async (event) => {
    if (!t.shown || document.querySelector('dialog[open]')) return;
    const ui = otUi();
    // From a text box too: a picture pasted there belongs in a slot, never inside the text.
    const found = ui.takeClipboardImage(event);
    if (!found) return;
    let id = 'outfitPerson';
    if (!t.config.single) id = t.hoverSlot || t.pasteTarget || (t.slots.find((s) => !t.files[s.id]) || {}).id;
    const noSlot = () => otToast('请先选中要替换的图片框');
    // The desktop window's clipboard may hold no picture at all: the slot matters only once one came.
    if (!id && !found.desktop) { noSlot(); return; }
    try {
      if (found.url) otToast('正在读取网络图片…');
      const file = await ui.resolveClipboardImage(found);
      if (file && !id) noSlot();
      else if (file) await acceptOutfitFile(t, id, file);
    } catch (error) {
      otToast(`粘贴图片失败：${(error && error.message) || ''}`);
    }
  });
}

/**
 * Refills the slots from a record's reference addresses. With `preserveOnFailure` nothing
 * changes unless every image arrived and no slot changed meanwhile. Resolves the failed labels.
 */
async function restoreOutfitReferences(t, record, { preserveOnFailure = false } = {}) {
  const versions = {};
  for (const slot of t.slots) {
    t.referenceVersion[slot.id] += 1;
    versions[slot.id] = t.referenceVersion[slot.id];
    if (!preserveOnFailure) otStore(t, slot.id, null);
  }
  const failures = [];
  const fetched = await Promise.all(t.slots.map(async (slot) => {
    const address = record && record[slot.url];
    if (!address) {
      if (slot.required) failures.push({ label: slot.label, reason: '没有保存参考图' });
      return null;
    }
    try {
      const response = await fetch(address, { signal: otTimeout(OT_TIMEOUTS.image) });
      if (!response.ok) throw new Error('read');
      const blob = await response.blob();
      const problem = OT.referenceTypeProblem(blob.type || response.headers.get('content-type'));
      if (problem) { failures.push({ label: slot.label, reason: problem }); return null; }
      const type = blob.type === 'image/jpg' ? 'image/jpeg' : blob.type;
      const file = new File([blob], OT.referenceFileName(address, slot.label), { type });
      const dims = await otUi().validateImageFile(file).catch(() => null);
      if (!preserveOnFailure && t.referenceVersion[slot.id] === versions[slot.id]) {
        otStore(t, slot.id, file, dims);
        if (slot.id === 'outfitPerson') { t.currentPersonDims = dims; t.originalPersonFile = file; t.originalPersonDims = dims; }
      }
      return { slot, file, dims };
    } catch (_) {
      failures.push({ label: slot.label, reason: '无法读取参考图' });
      return null;
    }
  }));
  if (preserveOnFailure && !failures.length) {
    if (t.slots.some((s) => t.referenceVersion[s.id] !== versions[s.id])) failures.push({ label: '参考图（编辑内容已更改）', reason: 'changed' });
  }
  if (failures.length) {
    otToast(`无法恢复${failures.map((f) => f.label).join('和')}，请重新上传`);
    return failures;
  }
  if (preserveOnFailure) {
    for (const slot of t.slots) {
      const got = fetched.find((f) => f && f.slot === slot);
      t.referenceVersion[slot.id] += 1;
      otStore(t, slot.id, got ? got.file : null, got ? got.dims : null);
      if (slot.id === 'outfitPerson' && got) { t.currentPersonDims = got.dims; t.originalPersonFile = got.file; t.originalPersonDims = got.dims; }
    }
  }
  if (t.files.outfitPerson) showOutfitPerson(t);
  return failures;
}
