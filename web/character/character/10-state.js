// The character, the page-local run state, storage (session state, imported originals in
// IndexedDB, part markers) and the image helpers every later part uses.

const CL = QuorvelCharacterLogic;

const chRun = {
  busy: false, stopping: false, restoring: false, jobId: null, current: null, progressPercent: null,
  pending: [], queued: new Set(), notice: '', exporting: false, saving: null,
  shown: false, opening: false, activeTab: 'expression', selected: new Set(), manage: false, manageSelected: new Set(),
  importVersion: 0, inspectVersion: 0, boardsVersion: 0, tone: null,
  boards: [], backendBoards: {}, selectedBoard: '', deleted: new Set(), assetsOpen: false, boardShotsOpen: {},
  pushTimer: 0, importUrl: '',
};
let chState = CL.emptyCharacterState();

const chById = (id) => document.getElementById(id);
const chToast = (text) => { if (typeof window.showToast === 'function') window.showToast(text); };

/** An element with attributes and children (`UiControls.element`). */
const chEl = (tag, attrs, children) => UiControls.element(tag, attrs, children);

/** A sprite icon (`UiControls.spriteIcon`). */
const chIcon = (name) => UiControls.spriteIcon(name, 'character-icon');

// The canvas's shared functions (top-level declarations, so properties of window) are read
// only when present: the studio works without the canvas.
const chCanvas = (name) => (typeof window[name] === 'function' ? window[name] : undefined);
function chSetRunning(flag) {
  try { if (typeof running !== 'undefined') running = flag; } catch (_) { /* no canvas */ }
}
const chCanvasRunning = () => { try { return typeof running !== 'undefined' && running === true; } catch (_) { return false; } };
function chConfirm(title, text, action, danger = false) {
  const ask = chCanvas('confirmPasteReplacement');
  return typeof ask === 'function' ? Promise.resolve(ask(title, text, action, danger)) : Promise.resolve(window.confirm(`${title}\n${text}`));
}

// ---------------------------------------------------------------- the stored character

function chLoadState() {
  let raw = null;
  try {
    const text = window.sessionStorage.getItem(CL.CHARACTER_STATE_KEY);
    if (text) raw = JSON.parse(text);
  } catch (error) {
    console.warn('角色草稿已损坏，已重新开始', error);
    raw = null;
  }
  chState = CL.normalizeCharacterState(raw);
  for (const record of Object.values(chState.images)) chMarkPart(record);
}

/** Writes the character (blob addresses replaced) and updates the board snapshot. */
function chSave(options = {}) {
  try {
    window.sessionStorage.setItem(CL.CHARACTER_STATE_KEY, JSON.stringify(CL.storableCharacterState(chState)));
  } catch (_) {
    chToast('无法保存画板，请检查浏览器存储空间');
  }
  if (typeof chSyncBoardSnapshot === 'function') chSyncBoardSnapshot(options);
}

/** Hides a finished part from the asset gallery. */
function chMarkPart(record) {
  for (const r of [record, record?.hd]) {
    const key = CL.partMarkerKey(r);
    if (key) try { window.localStorage.setItem(key, '1'); } catch (_) { /* the gallery shows it then */ }
  }
}

function chReleaseUrl(url) {
  if (typeof url === 'string' && url.startsWith('blob:')) try { URL.revokeObjectURL(url); } catch (_) { /* already gone */ }
}
function chReleaseImages(images) {
  for (const record of Object.values(images || {})) {
    chReleaseUrl(record?.url);
    chReleaseUrl(record?.hd?.url);
  }
}

// ---------------------------------------------------------------- imported originals

const CH_UPLOAD_MAX_AGE = 30 * 24 * 3600 * 1000;

function chOpenUploads() {
  return new Promise((resolve, reject) => {
    if (!window.indexedDB) { reject(new Error('no IndexedDB')); return; }
    const request = window.indexedDB.open(CL.CHARACTER_UPLOAD_DB, 1);
    request.onupgradeneeded = () => { if (!request.result.objectStoreNames.contains('files')) request.result.createObjectStore('files'); };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error || new Error('IndexedDB'));
  });
}
async function chUploads(mode, work) {
  const db = await chOpenUploads();
  try {
    return await new Promise((resolve, reject) => {
      const tx = db.transaction('files', mode);
      const result = work(tx.objectStore('files'));
      tx.oncomplete = () => resolve(result && 'result' in result ? result.result : undefined);
      tx.onerror = () => reject(tx.error || new Error('IndexedDB'));
      tx.onabort = () => reject(tx.error || new Error('IndexedDB'));
    });
  } finally {
    db.close();
  }
}
const chPutUpload = (key, file) => chUploads('readwrite', (store) => store.put(file, key));
const chGetUpload = (key) => chUploads('readonly', (store) => store.get(key));
const chDeleteUpload = (key) => chUploads('readwrite', (store) => store.delete(key));

/** Removes stored originals older than 30 days by their key's time (board keys stay). */
async function chPruneUploads() {
  try {
    await chUploads('readwrite', (store) => {
      const req = store.openKeyCursor();
      req.onsuccess = () => {
        const cursor = req.result;
        if (!cursor) return;
        const time = Number(String(cursor.key).split('-')[0]);
        if (Number.isFinite(time) && time > 0 && Date.now() - time > CH_UPLOAD_MAX_AGE && cursor.key !== chState.uploadKey) store.delete(cursor.key);
        cursor.continue();
      };
      return req;
    });
  } catch (_) { /* nothing to prune */ }
}

function chForgetUpload(key, message) {
  if (!key) return;
  chDeleteUpload(key).catch((error) => console.warn(message || '未能清理上一位角色的导入缓存', error));
}

// ---------------------------------------------------------------- images

function chLoadImage(url) {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.decoding = 'async';
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error('图片暂时无法读取，请重试'));
    image.src = url;
  });
}

function chCanvasOf(width, height) {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('画布无法创建');
  return { canvas, ctx };
}

/** A PNG of a canvas, sRGB-tagged; an empty result is a failure with `message`. */
async function chPng(canvas, message) {
  const blob = await new Promise((resolve) => {
    try { canvas.toBlob(resolve, 'image/png'); } catch (_) { resolve(null); }
  });
  if (!blob || !blob.size) throw new Error(message);
  const tag = window.UiControls?.tagPngSrgb;
  return typeof tag === 'function' ? tag(blob) : blob;
}

/** A region of an image (natural pixels) as an sRGB-tagged PNG blob. */
async function chCropPng(url, rectOf, message = '图片暂时无法读取，请重试') {
  const image = await chLoadImage(url);
  const r = rectOf(image.naturalWidth, image.naturalHeight);
  const { canvas, ctx } = chCanvasOf(r.w, r.h);
  ctx.drawImage(image, r.x, r.y, r.w, r.h, 0, 0, r.w, r.h);
  return chPng(canvas, message);
}

function chBlobToDataUrl(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error || new Error('read'));
    reader.readAsDataURL(blob);
  });
}

async function chFetchBlob(url, message) {
  try {
    const response = await fetch(url, { cache: 'force-cache' });
    if (!response.ok) throw new Error(message);
    return await response.blob();
  } catch (_) {
    throw new Error(message);
  }
}

/** The tone of the portrait's background (by four corner samples of a 64 × 64 draw). */
async function chDetectTone() {
  const base = chState.images.base;
  const url = base && !['local-upload', 'board-slice'].includes(base.url) ? base.url : CL.bestRecord(base)?.url;
  if (!url) return 'white';
  try {
    const image = await chLoadImage(url);
    const { ctx } = chCanvasOf(64, 64);
    ctx.drawImage(image, 0, 0, 64, 64);
    const samples = CL.CHARACTER_TONE_SAMPLES.map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data));
    return CL.classifyBgTone(samples);
  } catch (_) {
    return 'white';
  }
}

const chPanel = (id) => CL.CHARACTER_PANELS.find((p) => p.id === id) || null;
const chShot = (id) => chState.shots.find((s) => s.id === id) || null;
const chTitleOf = (id) => chPanel(id)?.title || chShot(id)?.title || '';
const chHasWaitingJob = () => Boolean(window.GenerationRecovery?.waitingJob?.('character'));
const chRecoveryJobs = () => { try { return window.GenerationRecovery?.list?.() || []; } catch (_) { return []; } };
const chHasContent = () => Boolean(chState.description.trim() || Object.keys(chState.images).length || chState.shots.length || chState.retry || chState.shotDraft.trim());
