// The cut-out page: markup, the kept results in IndexedDB, loading a source, cutting, showing
// and removing results, and the automatic save to the output folder.

const CO = CutoutLogic;
const COL = window.QuorvelLocalTools;
const CO_DB = 'zentiro-cutout-history';
const CO_SESSION_VIEWED = 'quorvel.cutout.viewed.v1';

function coMarkup() {
  const compare = UiControls.comparisonMarkup('cutout');
  const zoom = UiControls.zoomMarkup('cutout');
  return `
<header class="outfit-header">
  <div class="outfit-title"><h2>智能抠图</h2><p class="outfit-subtitle">去掉图片背景，保留主体</p></div>
  <button type="button" class="outfit-reset" id="cutoutResetHead">恢复默认参数</button>
</header>
<div class="outfit-layout">
  <div class="outfit-canvas">
    <div class="outfit-viewer color-viewer" id="cutoutViewer" tabindex="-1">
      <div class="outfit-empty" id="cutoutEmpty">
        <button type="button" class="outfit-import" id="cutoutImport">
          <strong class="outfit-empty-title">导入图片</strong><span class="outfit-empty-text">点击上传，或按 Ctrl+V 粘贴图片</span>
          <span class="outfit-empty-hint">JPG、PNG、WebP 格式，不超过 4000 万像素</span>
        </button>
      </div>
      <div class="outfit-stage">
        <div class="color-frame" id="cutoutFrame" hidden>
          <canvas id="cutoutCanvas"></canvas>
          <img id="cutoutSource" class="color-source" alt="原图" draggable="false">
          <div class="outfit-compare" id="cutoutCompare" hidden>
            <span class="outfit-compare-label is-before" id="cutoutLabelBefore">原图</span><span class="outfit-compare-label is-after" id="cutoutLabelAfter">效果</span>
            <div class="outfit-compare-handle" id="cutoutCompareHandle" role="slider" tabindex="0" aria-label="对比分隔线" aria-valuemin="0" aria-valuemax="100" aria-valuenow="50"></div>
          </div>
        </div>
      </div>
      <div class="outfit-reference" id="cutoutReference" hidden>
        <figure><img id="cutoutReferenceBefore" alt="原图"><figcaption>原图</figcaption></figure>
        <figure class="cutout-mirror-figure"><img id="cutoutReferenceAfter" alt="生成结果"><canvas id="cutoutMirror" class="cutout-mirror" hidden></canvas><figcaption>生成结果</figcaption></figure>
      </div>
      <div class="color-actions" id="cutoutActions" hidden>
        <button type="button" class="retouch-replace" id="cutoutReplace">更换图片</button>
        <span class="local-send"><button type="button" class="retouch-replace" id="cutoutSend" disabled>发送到</button></span>
        <button type="button" class="retouch-replace" id="cutoutSaveTop" disabled>保存图片</button>
      </div>
      <div class="outfit-view-tools canvas-comparison" id="cutoutViewTools" hidden>${compare}
        <button type="button" class="local-view-button" id="cutoutShowCompare" aria-pressed="false" disabled>滑动对比</button>
        <button type="button" class="local-view-button" id="cutoutShowReference" aria-pressed="false" disabled>并排对比</button>
        <span class="local-view-label" id="cutoutViewName">原图</span>
      </div>
      <div class="outfit-zoom zoom-controls" id="cutoutZoomControls" hidden>${zoom}</div>
      <span class="outfit-size-badge" id="cutoutSizeBadge" hidden></span>
    </div>
    <div class="outfit-history result-strip cutout-strip" id="cutoutStrip" role="listbox" aria-label="抠图记录"></div>
  </div>
  <aside class="outfit-panel color-panel">
    <div class="outfit-panel-head"><h3>参数设置</h3></div>
    <div class="outfit-inputs color-inputs">
      <details class="color-group" id="cutoutEdge"><summary>边缘优化</summary>
        <div class="field color-field"><div class="label-row"><label for="cutout-feather">边缘柔化</label><output id="cutout-feather-value">0</output></div>
          <input id="cutout-feather" type="range" min="0" max="20" step="1" value="0"><p class="color-hint">柔化边缘，去掉生硬的锯齿</p></div>
        <div class="field color-field"><div class="label-row"><label for="cutout-shrink">边缘收缩</label><output id="cutout-shrink-value">0</output></div>
          <input id="cutout-shrink" type="range" min="0" max="20" step="1" value="0"><p class="color-hint">收缩边缘，去掉残留的背景色</p></div>
        <p class="color-hint" id="cutoutEdgeNote">调整后点击“开始抠图”查看效果</p>
      </details>
      <details class="color-group" id="cutoutRepair"><summary>手动修补</summary>
        <div class="cutout-modes" role="group" aria-label="画笔模式">
          <button type="button" id="cutoutErase" class="active" aria-pressed="true">擦除</button>
          <button type="button" id="cutoutRestore" aria-pressed="false">恢复</button>
        </div>
        <p class="color-hint" id="cutoutBrushHint">涂抹多余的部分，让它变透明。</p>
        <div class="field color-field"><div class="label-row"><label for="cutoutBrush">画笔大小</label><output id="cutoutBrushValue">40 px</output></div>
          <input id="cutoutBrush" type="range" min="5" max="200" step="1" value="40"><p class="color-hint">按 [ 或 ] 快速调整画笔大小</p></div>
        <button type="button" class="cutout-clear" id="cutoutUndoAll" disabled>撤销所有修补</button>
      </details>
    </div>
    <div class="outfit-footer color-footer"><button type="button" id="cutoutSave" disabled>保存图片</button><button type="button" id="cutoutRun" class="cutout-run" disabled>开始抠图</button></div>
  </aside>
</div>
<div class="cutout-brush-cursor" id="cutoutCursor" hidden></div>
<input type="file" id="cutoutFile" accept="image/png,image/jpeg,image/webp" hidden>`;
}

const co = {
  section: null, navButton: null, shown: false, ready: null,
  results: [], selected: null,
  file: null, sourceUrl: '', sourceImage: null, width: 0, height: 0, sourcePixels: null,
  resultUrl: '', loadVersion: 0, imageVersion: 0, cutting: false,
  view: 'single', split: 50, held: false,
  transition: null, brush: null, brushContext: null, imageData: null, mode: 'erase', stroke: null, exportVersion: 0,
  queue: CO.createWriteQueue(), storageWarning: false, storageFailed: false, db: null,
};
const coEl = (id) => document.getElementById(id);
const coListed = (item) => Boolean(item) && !item.removed && co.results.includes(item);

// ---------------------------------------------------------------- storage

function coOpenDb() {
  if (co.db) return co.db;
  co.db = new Promise((resolve, reject) => {
    if (typeof indexedDB === 'undefined') { reject(new Error('no storage')); return; }
    const request = indexedDB.open(CO_DB, 1);
    request.onupgradeneeded = () => {
      const db = request.result;
      if (!db.objectStoreNames.contains('results')) db.createObjectStore('results', { keyPath: 'id' });
      if (!db.objectStoreNames.contains('state')) db.createObjectStore('state');
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error || new Error('open'));
  });
  co.db.catch(() => { co.db = null; });
  return co.db;
}

function coTransaction(run) {
  return coOpenDb().then((db) => new Promise((resolve, reject) => {
    const tx = db.transaction(['results', 'state'], 'readwrite');
    run(tx.objectStore('results'), tx.objectStore('state'));
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error || new Error('write'));
    tx.onabort = () => reject(tx.error || new Error('abort'));
  }));
}

/** Stores an item (with the selection when it is the selected one). */
function coPersist(item) {
  if (item === co.selected && co.brush) item.repair = co.brush.repair();
  return co.queue.push(async () => {
    if (!coListed(item) || !item.file || !item.blob) return;
    const record = CO.recordOf(item);
    const selected = co.selected === item;
    await coTransaction((results, state) => {
      results.put(record);
      if (selected) state.put(item.id, 'selected');
    });
    co.storageFailed = false;
    co.storageWarning = false;
  }).catch((error) => {
    console.warn('保存抠图记录失败', error);
    co.storageFailed = true;
    if (!co.storageWarning) { co.storageWarning = true; COL.toast('抠图记录保存失败，刷新后可能无法恢复'); }
  });
}

function coDeleteRecords(ids) {
  const selected = co.selected ? co.selected.id : null;
  return co.queue.push(() => coTransaction((results, state) => {
    for (const id of ids) results.delete(id);
    if (selected) state.put(selected, 'selected');
    else state.delete('selected');
  })).catch((error) => { console.warn('删除抠图记录失败', error); });
}

function coReadAll() {
  return coOpenDb().then((db) => new Promise((resolve, reject) => {
    const tx = db.transaction(['results', 'state'], 'readonly');
    const all = tx.objectStore('results').getAll();
    const selected = tx.objectStore('state').get('selected');
    tx.oncomplete = () => resolve({ records: all.result || [], selected: selected.result || null });
    tx.onerror = () => reject(tx.error || new Error('read'));
  }));
}

// ---------------------------------------------------------------- automatic save

async function coPostCutout(blob, filename) {
  const query = filename ? `?${new URLSearchParams({ filename })}` : '';
  const response = await fetch(`/api/cutout-save${query}`, {
    method: 'POST', headers: { 'Content-Type': 'image/png' }, body: blob, signal: ColorLogic.timeoutSignal(ColorLogic.TIMEOUTS.save),
  });
  const data = await UiControls.readJsonResponse(response, '保存失败');
  if (!data || !data.filename) throw new Error('保存失败');
  return data.filename;
}

async function coDeleteOutput(filename) {
  const response = await fetch('/api/history', {
    method: 'DELETE', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ filename }),
    signal: ColorLogic.timeoutSignal(ColorLogic.TIMEOUTS.remove),
  });
  await UiControls.readJsonResponse(response, '删除失败');
}

/** Saves the item's newest image (the brush export when it is shown) as an output. */
async function coSaveAsset(item, blob = null, silent = false) {
  if (!coListed(item)) return null;
  let next = blob;
  if (!next) {
    if (item === co.selected && co.brush) {
      try {
        next = await coExport();
      } catch (error) {
        console.warn('抠图记录导出失败', error);
        if (!silent) COL.toast('抠图结果未能保存到资产，请检查图片保存位置');
        return null;
      }
    } else next = item.blob;
  }
  return CO.saveAsset(item, next, {
    post: coPostCutout,
    remove: coDeleteOutput,
    persist: (it) => coPersist(it),
    live: coListed,
    onError(error, it) {
      console.warn('抠图资产保存失败', error);
      if (!silent && !it.removed) COL.toast('抠图结果未能保存到资产，请检查图片保存位置');
    },
  });
}

// ---------------------------------------------------------------- restore at load

async function coRestore() {
  let viewed = '';
  try { viewed = sessionStorage.getItem(CO_SESSION_VIEWED) || ''; } catch (_) { viewed = ''; }
  const loadAtStart = co.loadVersion;
  try {
    const { records, selected } = await coReadAll();
    const bad = [];
    const items = [];
    for (const raw of records) {
      const item = CO.readRecord(raw);
      if (item) items.push(item); else if (raw && raw.id) bad.push(raw.id);
    }
    items.sort((a, b) => a.created - b.created);
    co.results = items;
    const removed = CO.pruneResults(co.results, selected);
    for (const item of removed) item.removed = true;
    if (bad.length || removed.length) coDeleteRecords([...bad, ...removed.map((r) => r.id)]);
    coRenderStrip();
    for (const item of co.results) {
      if (!item.assetSaved && !CO.appliedStrokes(item)) await coSaveAsset(item, item.blob, true);
    }
    const target = co.results.find((item) => item.id === viewed);
    if (target && co.loadVersion === loadAtStart && !co.file) {
      await coShowResult(target);
    } else {
      try { sessionStorage.removeItem(CO_SESSION_VIEWED); } catch (_) { /* private mode */ }
    }
  } catch (error) {
    console.warn('读取抠图记录失败', error);
    COL.toast('抠图记录读取失败，请检查浏览器存储空间');
  } finally {
    coEl('cutoutEmpty').classList.remove('is-loading');
  }
}

// ---------------------------------------------------------------- source and cut

async function coDecodePixels(blob, fail) {
  let bitmap;
  try {
    bitmap = await createImageBitmap(blob, { premultiplyAlpha: 'none' });
  } catch (_) {
    throw new Error(fail);
  }
  const canvas = document.createElement('canvas');
  canvas.width = bitmap.width;
  canvas.height = bitmap.height;
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(bitmap, 0, 0);
  bitmap.close?.();
  return { width: canvas.width, height: canvas.height, pixels: context.getImageData(0, 0, canvas.width, canvas.height).data };
}

function coSetSource(file, width, height) {
  if (co.sourceUrl && !co.results.some((item) => item.file === co.file)) URL.revokeObjectURL(co.sourceUrl);
  co.file = file;
  co.sourceUrl = URL.createObjectURL(file);
  co.width = width;
  co.height = height;
  co.sourcePixels = null;
  coEl('cutoutSource').src = co.sourceUrl;
  coEl('cutoutReferenceBefore').src = co.sourceUrl;
}

/** Loads a new source (no result selected). */
async function coAccept(file) {
  await co.ready;
  co.loadVersion += 1;
  const version = co.loadVersion;
  try {
    const dims = await UiControls.validateImageFile(file, CO.MAX_PIXELS);
    const decoded = await coDecodePixels(file, '图片打开失败');
    if (version !== co.loadVersion) return false;
    co.transition?.cancel();
    if (co.selected && co.brush) co.selected.repair = co.brush.repair();
    co.imageVersion += 1;
    co.selected = null;
    co.brush = null;
    try { sessionStorage.removeItem(CO_SESSION_VIEWED); } catch (_) { /* private mode */ }
    coSetSource(file, dims.width, dims.height);
    co.sourcePixels = decoded.pixels;
    const canvas = coEl('cutoutCanvas');
    canvas.width = decoded.width;
    canvas.height = decoded.height;
    canvas.getContext('2d').putImageData(new ImageData(decoded.pixels, decoded.width, decoded.height), 0, 0);
    coSetView('single');
    coRefresh();
    coView.fit();
    try { UiControls.imageImportFeedback(coEl('cutoutFrame')); } catch (_) { /* decorative */ }
    return true;
  } catch (error) {
    if (version === co.loadVersion) COL.toast((error && error.message) || '图片打开失败');
    return false;
  }
}

function coStage(on) {
  try { window.ZentiroGenerationStage?.setLocalBusy?.('background_removal', on, '抠图中'); } catch (_) { /* optional */ }
}

async function coCut() {
  if (!co.file || co.cutting) return;
  const version = co.imageVersion;
  const file = co.file;
  co.cutting = true;
  coStage(true);
  coRefresh();
  try {
    const query = new URLSearchParams({ feather: coEl('cutout-feather').value, shrink: coEl('cutout-shrink').value });
    let response;
    try {
      response = await fetch(`/api/background-removal?${query}`, {
        method: 'POST', headers: { 'Content-Type': file.type || 'image/png' }, body: file,
        signal: ColorLogic.timeoutSignal(ColorLogic.TIMEOUTS.cut),
      });
    } catch (_) {
      throw new Error('抠图失败，请稍后重试');
    }
    if (!response.ok) {
      if (response.status === 404) throw new Error('请重启羽澄后再使用抠图');
      await UiControls.readJsonResponse(response, '抠图失败，请稍后重试');
      throw new Error('抠图失败，请稍后重试');
    }
    const blob = await response.blob();
    if (version !== co.imageVersion) return;
    const item = { id: ColorLogic.uuid(), created: Date.now(), blob, file, repair: null, thumb: '', assetSaved: false, assetFilename: null };
    co.results.push(item);
    const shown = await coShowResult(item, { fresh: true });
    if (!shown) { co.results.splice(co.results.indexOf(item), 1); return; }
    const removed = CO.pruneResults(co.results, item.id);
    for (const r of removed) coRelease(r);
    if (removed.length) coDeleteRecords(removed.map((r) => r.id));
    await coThumb(item);
    coRenderStrip();
    coPersist(item);
    coSaveAsset(item, blob);
  } catch (error) {
    if (version === co.imageVersion) COL.toast((error && error.message) || '抠图失败，请稍后重试');
  } finally {
    co.cutting = false;
    coStage(false);
    coRefresh();
  }
}

/** Shows a result with its brush; false when it cannot be shown. */
async function coShowResult(item, { keepView = false } = {}) {
  co.loadVersion += 1;
  const version = co.loadVersion;
  try {
    const source = await coDecodePixels(item.file, '原图记录无法读取');
    const cut = await coDecodePixels(item.blob, '原图记录无法读取');
    if (version !== co.loadVersion) return false;
    if (source.width !== cut.width || source.height !== cut.height) throw new Error('抠图结果尺寸不匹配');
    if (co.selected && co.selected !== item && co.brush) co.selected.repair = co.brush.repair();
    if (co.file !== item.file) coSetSource(item.file, source.width, source.height);
    co.sourcePixels = source.pixels;
    co.selected = item;
    try { sessionStorage.setItem(CO_SESSION_VIEWED, item.id); } catch (_) { /* private mode */ }
    const repair = CO.readRepair(item.repair);
    co.brush = CO.createBrush({ width: cut.width, height: cut.height, initial: cut.pixels, source: source.pixels, strokes: repair ? repair.strokes : [], position: repair ? repair.position : 0 });
    const canvas = coEl('cutoutCanvas');
    canvas.width = cut.width;
    canvas.height = cut.height;
    co.brushContext = canvas.getContext('2d');
    co.imageData = new ImageData(co.brush.pixels, cut.width, cut.height);
    co.brushContext.putImageData(co.imageData, 0, 0);
    coSyncMirror();
    if (!keepView) coSetView('single');
    coEl('cutoutRepair').open = true;
    coRefresh();
    coView.fit();
    coRenderStrip();
    if (!item.assetSaved && CO.appliedStrokes(item)) coSaveAsset(item, null, true);
    coRefreshPreview();
    return true;
  } catch (error) {
    if (version === co.loadVersion) COL.toast((error && error.message) || '打开抠图结果失败');
    return false;
  }
}

function coRelease(item) {
  item.removed = true;
  if (item.url) URL.revokeObjectURL(item.url);
}

async function coRemove(item) {
  if (co.cutting) return;
  const index = co.results.indexOf(item);
  if (index < 0) return;
  co.results.splice(index, 1);
  coRelease(item);
  if (item === co.selected) {
    co.selected = null;
    co.brush = null;
    const next = co.results[index] || co.results[co.results.length - 1];
    if (!next || !(await coShowResult(next))) coEmpty();
  }
  coRenderStrip();
  coDeleteRecords([item.id]);
}

function coEmpty() {
  co.selected = null;
  co.brush = null;
  co.file = null;
  co.imageVersion += 1;
  try { sessionStorage.removeItem(CO_SESSION_VIEWED); } catch (_) { /* private mode */ }
  coSetView('single');
  coRefresh();
}

function coClearAll() {
  if (co.cutting) return;
  const ids = co.results.map((r) => r.id);
  for (const item of co.results) coRelease(item);
  co.results = [];
  coEmpty();
  coRenderStrip();
  coDeleteRecords(ids);
  COL.toast('已清空抠图记录');
}

// ---------------------------------------------------------------- strip and thumbnails

/** The viewer's history transition (decode first, swap under a fading snapshot), when there is one. */
function coTransition() {
  if (!co.transition && window.HistoryView && typeof HistoryView.createTransition === 'function') {
    co.transition = COL.shared(() => HistoryView.createTransition(coEl('cutoutViewer'))) || null;
  }
  return co.transition;
}

/** The images the current view shows, decoded (the side-by-side view shows two). */
function coViewDecoded() {
  const images = co.view === 'reference' ? [coEl('cutoutReferenceBefore'), coEl('cutoutReferenceAfter')] : [coEl('cutoutSource')];
  return Promise.all(images.map((img) => (img.src && typeof img.decode === 'function' ? img.decode().catch(() => {}) : null)));
}

/** Selects a kept result from the strip through the history transition keyed by its id. */
async function coSelect(item) {
  if (co.selected && co.brush) co.selected.repair = co.brush.repair();
  const transition = coTransition();
  if (!transition) {
    if (await coShowResult(item)) coPersist(item);
    return;
  }
  co.loadVersion += 1;
  const version = co.loadVersion;
  if (!item.url) item.url = URL.createObjectURL(item.blob);
  await transition.run({
    key: item.id,
    url: item.url,
    strip: coEl('cutoutStrip'),
    transition: co.shown,
    async commit() {
      // A load or another selection while decoding wins; coShowResult toasts its own failures.
      if (version !== co.loadVersion || !coListed(item)) return;
      if (await coShowResult(item)) coPersist(item);
    },
    ready: () => coViewDecoded(),
    onError: () => COL.toast('打开抠图结果失败'),
  });
}

async function coThumb(item) {
  const canvas = coEl('cutoutCanvas');
  const scale = Math.min(1, 96 / Math.max(canvas.width, canvas.height));
  const thumb = document.createElement('canvas');
  thumb.width = Math.max(1, Math.round(canvas.width * scale));
  thumb.height = Math.max(1, Math.round(canvas.height * scale));
  thumb.getContext('2d').drawImage(canvas, 0, 0, thumb.width, thumb.height);
  item.thumb = thumb.toDataURL('image/png');
}

function coRenderStrip() {
  const strip = coEl('cutoutStrip');
  strip.replaceChildren();
  for (const item of co.results) {
    const on = item === co.selected;
    // `data-filename` is the key the history transition marks while the result decodes.
    const button = COL.el('div', { class: `cutout-thumb${on ? ' active' : ''}`, role: 'option', tabindex: on ? '0' : '-1', 'aria-selected': String(on), 'data-id': item.id, 'data-filename': item.id }, [
      COL.el('img', { src: item.thumb || '', alt: '抠图结果', draggable: 'false' }),
      COL.el('button', { type: 'button', class: 'cutout-remove', title: '删除此图', 'aria-label': '删除此图', text: '×' }),
    ]);
    button.addEventListener('click', async (event) => {
      if (event.target.closest('.cutout-remove')) { event.stopPropagation(); coRemove(item); return; }
      if (co.cutting || item === co.selected) return;
      coSelect(item);
    });
    button.addEventListener('keydown', (event) => {
      const index = co.results.indexOf(item);
      const next = event.key === 'ArrowRight' ? co.results[index + 1] : event.key === 'ArrowLeft' ? co.results[index - 1] : null;
      if (!next || co.cutting) return;
      event.preventDefault();
      coSelect(next).then(() => { if (co.selected === next) strip.querySelector(`[data-id="${next.id}"]`)?.focus(); });
    });
    strip.append(button);
  }
  if (co.results.length) {
    const clear = COL.el('button', { type: 'button', class: 'cutout-clear', id: 'cutoutClear', text: '清空记录', disabled: co.cutting });
    clear.addEventListener('click', coClearAll);
    strip.append(clear);
  }
}
