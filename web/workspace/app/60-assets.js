// The asset library page: its state, the request helper, opening and leaving, and reading
// the history list. The gallery, detail, selection and trash follow in the next parts.

let assetItems = [];
let assetFilter = 'all';
let assetFavoriteOnly = false;
let assetCurrent = null;
let assetPending = null;
let assetSelection = new Set();
let assetSelectionMode = false;
let assetTrashOpen = false;
let assetTrashItems = [];
let assetTrashCurrent = null;
let batchBusy = false;
let assetLoading = false;
let assetLoadedOnce = false;
let assetGalleryKey = '';
let assetShown = 0;
let assetLoadId = 0;
let assetOrganizeBusy = false;
let assetDetailRequest = 0;
let assetTrashRequest = 0;
let assetVisibleItems = [];
let assetReturnFocus = null;
// Lower-cased search texts by record, made on the first search after a read.
let assetSearchKeys = new WeakMap();
const assetTimers = { skeleton: 0, warmup: 0, waiting: 0, trashLoading: 0, detailClose: 0 };

const ASSET_REQUEST_TIMEOUT_MS = 30000;
const ASSET_SKELETON_DELAY_MS = 240;
const ASSET_WARMUP_DELAY_MS = 450;
const ASSET_BIND_DELAY_MS = 100;
const ASSET_APPEND_MARGIN_PX = 260;
const ASSET_FILL_MARGIN_PX = 120;

/** Kind labels of the library; the tool pages add their own kinds. */
const assetKindNames = Object.assign({
  character_board: '角色设定板', background_removal: '智能抠图', color: '画面调色', create: '文生图',
  edit: '编辑', expand: '扩图', remove: '移除', repaint: '重绘',
}, (typeof QuorvelTools !== 'undefined' && typeof QuorvelTools.assetKindNames === 'function') ? QuorvelTools.assetKindNames() : {});

const assetEl = (id) => document.getElementById(id);

function assetKindLabel(kind) {
  return assetKindNames[kind] || '图片';
}

function assetKindOf(item) {
  if (typeof resultKind === 'function') {
    try { return resultKind(item); } catch (_) { /* a record without a name falls back below */ }
  }
  return item?.kind || 'create';
}

function assetThumbnailUrl(item) {
  if (typeof thumbnailUrl === 'function') return thumbnailUrl(item);
  return `/api/thumbnail?filename=${encodeURIComponent(item.filename)}&v=${encodeURIComponent(item.thumbnail_version || '')}`;
}

/**
 * The library's requests: without a body a GET without caching, with one a POST of JSON.
 * A reply that cannot be parsed counts as empty; a non-2xx reply throws its `error`.
 * With `ifNoneMatch` (a tag the backend gave) a 304 reply answers null; `onTag` is handed the
 * reply's tag.
 */
async function assetApi(path, body, options = {}) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ASSET_REQUEST_TIMEOUT_MS);
  const method = options.method || (body === undefined ? 'GET' : 'POST');
  const init = { method, cache: 'no-store', signal: controller.signal };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  if (options.ifNoneMatch) init.headers = { ...init.headers, 'If-None-Match': options.ifNoneMatch };
  try {
    const response = await fetch(path, init);
    if (options.ifNoneMatch && response.status === 304) {
      await response.text(); // read to its end, so the request closes instead of being cancelled
      return null;
    }
    if (typeof options.onTag === 'function') options.onTag(response.headers.get('ETag') || '');
    let data = {};
    try {
      const text = await response.text();
      data = text ? JSON.parse(text) : {};
    } catch (_) {
      data = {};
    }
    if (!response.ok) {
      const error = new Error(typeof data?.error === 'string' && data.error ? data.error : (options.fallback || '操作失败，请重试'));
      error.status = response.status;
      throw error;
    }
    return data && typeof data === 'object' ? data : {};
  } catch (error) {
    if (error?.name === 'AbortError') throw new Error('请求超时，请稍后重试');
    throw error;
  } finally {
    clearTimeout(timer);
  }
}

const assetLibraryShown = () => Boolean(document.querySelector('.main')?.classList.contains('assets-active'));

// Every timer of a visit; the start-up warm-up read is not one of them.
function assetClearTimers() {
  for (const name of Object.keys(assetTimers)) {
    if (name === 'warmup') continue;
    clearTimeout(assetTimers[name]);
    assetTimers[name] = 0;
  }
}

function assetSetSidebar(open) {
  for (const item of document.querySelectorAll('.nav-item')) {
    if (open) {
      item.classList.remove('active');
      item.removeAttribute('aria-current');
    }
  }
  const button = assetEl('historyOpen');
  button?.classList.toggle('active', open);
  if (open) button?.setAttribute('aria-current', 'page');
  else button?.removeAttribute('aria-current');
}

/** Opens the asset library (the sidebar's "资产"). */
function openAssets() {
  ensureAssetLibrary();
  if (typeof clearPromptOnNavigation === 'function') clearPromptOnNavigation('assets');
  if (typeof releaseHand === 'function') releaseHand();
  document.dispatchEvent(new Event('quorvel:mode-change'));
  if (typeof rememberPage === 'function') rememberPage('assets');
  assetLoadId += 1;
  const loadId = assetLoadId;
  assetLoading = true;
  const selectButton = assetEl('assetSelectMode');
  if (selectButton) selectButton.disabled = true;
  document.querySelector('.main')?.classList.add('assets-active');
  parkResultsStrip();
  const page = assetEl('assetsPage');
  if (page) page.hidden = false;
  assetSetSidebar(true);
  showAssetGallery({ instant: true, keepFocus: true });
  renderAssetOrganize();
  const gallery = assetEl('assetGallery');
  if (assetLoadedOnce) {
    renderAssetGallery({ force: true });
  } else {
    gallery?.replaceChildren();
    assetTimers.skeleton = setTimeout(() => {
      if (loadId === assetLoadId && assetLoading) assetShowSkeleton();
    }, ASSET_SKELETON_DELAY_MS);
  }
  assetLoadList(loadId);
}

/** The library's items of a history reply: every record but character parts. */
function assetListOf(reply) {
  return (Array.isArray(reply?.items) ? reply.items : []).filter((item) => item && assetKindOf(item) !== 'character_part');
}

/**
 * Makes `items` the library's list. The records are the ones the canvas history holds too
 * (refreshed in place), so the library is kept in memory once.
 */
function assetTakeList(items, tag = '') {
  assetItems = typeof HistoryView !== 'undefined' && typeof HistoryView.adopt === 'function' ? HistoryView.adopt(items, true) : items;
  assetSearchKeys = new WeakMap();
  assetLoadedOnce = true;
  assetListTagged = tag ? { tag, items: assetItems, length: assetItems.length } : null;
}

// The backend's tag of the list held, with the array it describes: a later read sends it, and
// an unchanged list (answered 304) is neither sent nor parsed again, which on a large library
// is tens of milliseconds of the page's main thread. An array replaced or cut since has none.
let assetListTagged = null;
const assetHeldTag = () => (assetListTagged && assetListTagged.items === assetItems
  && assetItems.length === assetListTagged.length ? assetListTagged.tag : '');

/** The backend's list for the library, or null when the list held is still its list. */
async function assetReadList(options = {}) {
  let tag = '';
  const reply = await assetApi('/api/history', undefined, { ...options, ifNoneMatch: assetHeldTag(), onTag: (t) => { tag = t; } });
  return reply === null ? null : { items: assetListOf(reply), tag };
}

function assetShowSkeleton() {
  const gallery = assetEl('assetGallery');
  if (!gallery) return;
  const tiles = Math.min(24, Math.max(12, assetCurrentBatchSize()));
  const grid = document.createElement('div');
  grid.className = 'asset-day-grid asset-skeleton';
  grid.setAttribute('aria-hidden', 'true');
  for (let i = 0; i < tiles; i += 1) {
    const tile = document.createElement('div');
    tile.className = 'asset-skeleton-tile';
    grid.append(tile);
  }
  gallery.replaceChildren(grid);
}

async function assetLoadList(loadId) {
  try {
    const read = await assetReadList({ fallback: '加载失败' });
    if (loadId !== assetLoadId) return;
    const gallery = assetEl('assetGallery');
    const empty = !gallery || !gallery.querySelector('.history-card, .asset-empty');
    let changed = empty;
    if (read) {
      // Compared before the held records are refreshed from the new ones.
      changed = changed || !assetLoadedOnce || assetListChanged(assetItems, read.items);
      assetTakeList(read.items, read.tag);
    }
    const names = new Set(assetItems.map((item) => item.filename));
    for (const name of Array.from(assetSelection)) if (!names.has(name)) assetSelection.delete(name);
    assetFinishLoading(loadId);
    if (changed) renderAssetGallery();
    else updateAssetBatchUI();
  } catch (error) {
    if (loadId !== assetLoadId) return;
    assetFinishLoading(loadId);
    if (!assetLoadedOnce) assetShowLoadFailure(error?.message || '加载失败');
  } finally {
    assetFinishLoading(loadId);
  }
}

function assetFinishLoading(loadId) {
  if (loadId !== assetLoadId || !assetLoading) return;
  assetLoading = false;
  clearTimeout(assetTimers.skeleton);
  assetTimers.skeleton = 0;
  updateAssetBatchUI();
}

function assetShowLoadFailure(message) {
  const gallery = assetEl('assetGallery');
  if (!gallery) return;
  const box = document.createElement('div');
  box.className = 'asset-empty asset-load-failure';
  const text = document.createElement('p');
  text.textContent = `加载失败：${message}`;
  const retry = document.createElement('button');
  retry.type = 'button';
  retry.className = 'secondary-button';
  retry.textContent = '重试';
  retry.addEventListener('click', () => openAssets());
  box.append(text, retry);
  gallery.replaceChildren(box);
}

// A quiet read soon after start, so the first visit can show the gallery at once.
function assetScheduleWarmup() {
  assetTimers.warmup = setTimeout(async () => {
    assetTimers.warmup = 0;
    if (assetLoadedOnce || assetLoading) return;
    try {
      const read = await assetReadList();
      if (!read || assetLoadedOnce || assetLoading) return;
      assetTakeList(read.items, read.tag);
    } catch (_) {
      // The visit itself reads again and reports.
    }
  }, ASSET_WARMUP_DELAY_MS);
}

/** Leaves the asset library. */
function closeAssets() {
  assetLoadId += 1;
  assetDetailRequest += 1;
  assetTrashRequest += 1;
  assetClearTimers();
  assetLoading = false;
  assetDisconnectObserver();
  assetDetailTransitionObject()?.cancel();
  document.dispatchEvent(new Event('quorvel:close-asset-popovers'));
  if (assetTrashOpen) {
    assetTrashOpen = false;
    assetTrashCurrent = null;
    assetTrashItems = [];
  }
  if (!batchBusy) {
    assetSelectionMode = false;
    assetSelection.clear();
  }
  unparkResultsStrip();
  document.querySelector('.main')?.classList.remove('assets-active');
  const page = assetEl('assetsPage');
  if (page) page.hidden = true;
  assetEl('historyOpen')?.classList.remove('active');
  assetEl('historyOpen')?.removeAttribute('aria-current');
  assetEl('assetGallery')?.replaceChildren();
  assetEl('assetDetailThumbs')?.replaceChildren();
  assetEl('assetDetailMeta')?.replaceChildren();
  const prompt = assetEl('assetDetailPrompt');
  if (prompt) prompt.textContent = '';
  const preview = assetEl('assetPreview');
  if (preview) {
    preview.removeAttribute('src');
    preview.alt = '';
  }
  assetCurrent = null;
  assetPending = null;
  assetShown = 0;
  assetGalleryKey = '';
  const detail = assetEl('assetDetail');
  if (detail) detail.hidden = true;
  const content = assetEl('historyContent');
  if (content) content.hidden = false;
  assetSyncSections();
}
