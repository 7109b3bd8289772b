// The asset library's detail: the picture through the decoded transition, metadata, the
// same-day strip, previous / next, the favourite toggle and closing back to the gallery.

const ASSET_WAITING_MS = 350;
const ASSET_DETAIL_FADE_MS = 150;
let assetDetailTransition = null;
let assetGalleryScroll = 0;
let assetGalleryDirty = false;

function assetDetailTransitionObject() {
  if (!assetDetailTransition && typeof HistoryView !== 'undefined') {
    const stage = document.querySelector('#assetDetail .asset-detail-stage');
    if (stage) assetDetailTransition = HistoryView.createTransition(stage);
  }
  return assetDetailTransition;
}

function assetDetailOpen() {
  const detail = assetEl('assetDetail');
  return Boolean(detail && !detail.hidden);
}

/** The list the detail steps through: the trash or the visible gallery items. */
function assetDetailList() {
  return assetTrashOpen ? assetTrashItems : filteredAssetItems();
}

function assetDetailKey(item) {
  return assetTrashOpen ? `trash:${item.id}` : item.filename;
}

function assetDetailUrl(item) {
  return assetTrashOpen ? `/api/history/trash/image?id=${encodeURIComponent(item.id)}` : item.url;
}

function assetUpdateSteps(item) {
  const list = assetDetailList();
  const index = list.findIndex((entry) => assetDetailKey(entry) === assetDetailKey(item));
  const previous = assetEl('assetPrevious');
  const next = assetEl('assetNext');
  // A single picture has nowhere to step to: no arrows at all.
  const single = list.length <= 1;
  if (previous) { previous.disabled = index <= 0; previous.hidden = single; }
  if (next) { next.disabled = index < 0 || index >= list.length - 1; next.hidden = single; }
}

/** Shows an item in the detail; its picture is decoded first and swapped in. */
function showAssetDetail(item, options = {}) {
  if (!item) return;
  assetDetailRequest += 1;
  const request = assetDetailRequest;
  const trash = assetTrashOpen;
  assetPending = item;
  const detail = assetEl('assetDetail');
  const content = assetEl('historyContent');
  const stage = document.querySelector('#assetDetail .asset-detail-stage');
  const wasOpen = assetDetailOpen();
  if (!wasOpen) {
    clearTimeout(assetTimers.detailClose);
    assetGalleryScroll = content ? content.scrollTop : 0;
    detail.hidden = false;
    detail.classList.remove('is-closing');
    if (content) content.hidden = true;
    assetSyncSections();
  }
  if (options.fromGallery || !wasOpen) assetEl('assetPreview')?.classList.add('is-pending');
  assetUpdateSteps(item);
  const panel = assetEl('assetTrashPanel');
  if (panel) panel.hidden = !trash;
  const back = assetEl('assetBack');
  if (back) {
    back.setAttribute('aria-label', trash ? '回收站' : '返回');
    const label = back.querySelector('span');
    if (label) label.textContent = trash ? '回收站' : '返回';
  }
  clearTimeout(assetTimers.waiting);
  assetTimers.waiting = setTimeout(() => {
    if (request === assetDetailRequest) stage?.classList.add('is-waiting');
  }, ASSET_WAITING_MS);
  const transition = assetDetailTransitionObject();
  const url = assetDetailUrl(item);
  const commit = (image) => {
    if (request !== assetDetailRequest) return;
    const old = assetEl('assetPreview');
    if (image !== old) {
      image.id = 'assetPreview';
      image.className = 'asset-preview';
      image.draggable = false;
      if (old) old.replaceWith(image);
    }
    image.classList.remove('is-pending');
    if (typeof prepareAssetPreview === 'function') prepareAssetPreview(image);
    else {
      image.tabIndex = 0;
      image.setAttribute('role', 'button');
      image.setAttribute('aria-label', '全屏查看图片');
    }
    if (trash) assetTrashCurrent = item;
    else assetCurrent = item;
    assetPending = null;
    assetRenderDetailMeta(item, trash);
    if (!trash && typeof HistoryView !== 'undefined') HistoryView.prefetch(filteredAssetItems(), item.filename);
  };
  const onError = () => {
    if (request !== assetDetailRequest) return;
    assetPending = null;
    if (typeof showToast === 'function') showToast('图片加载失败，请重试');
    if (!(trash ? assetTrashCurrent : assetCurrent)) showAssetGallery({ instant: true });
  };
  const run = transition
    ? transition.run({ key: assetDetailKey(item), url, commit, onError, transition: wasOpen && !options.fromGallery })
    : (typeof HistoryView !== 'undefined' ? HistoryView.loadImage(url) : Promise.reject(new Error('')))
      .then((image) => { commit(image); return true; }, (error) => { onError(error); return false; });
  Promise.resolve(run).finally(() => {
    if (request !== assetDetailRequest) return;
    clearTimeout(assetTimers.waiting);
    stage?.classList.remove('is-waiting');
  });
}

function assetMetaRow(name, value) {
  const row = document.createElement('div');
  row.className = 'asset-meta-row';
  const key = document.createElement('span');
  key.className = 'asset-meta-key';
  key.textContent = name;
  const text = document.createElement('span');
  text.className = 'asset-meta-value';
  text.textContent = value;
  row.append(key, text);
  return row;
}

function assetRenderDetailMeta(item, trash) {
  const kind = trash ? (item.kind || '') : assetKindOf(item);
  const preview = assetEl('assetPreview');
  if (preview) preview.alt = trash ? '回收站图片' : `${assetKindLabel(kind)}图片`;
  const download = assetEl('assetDownload');
  if (download) {
    download.hidden = trash;
    if (!trash) {
      download.href = item.url || '';
      const name = typeof UiControls !== 'undefined' && typeof UiControls.downloadName === 'function'
        ? UiControls.downloadName(item.filename) : item.filename;
      download.setAttribute('download', name);
    }
  }
  const del = assetEl('assetDelete');
  if (del) del.hidden = trash;
  const prompt = trash ? String(item.prompt || '').trim() : assetDetailPrompt(item);
  const promptBox = assetEl('assetDetailPrompt');
  if (promptBox) {
    promptBox.textContent = prompt || '暂无描述';
    promptBox.classList.toggle('is-empty', !prompt);
  }
  const copy = assetEl('assetCopyPrompt');
  if (copy) {
    copy.disabled = !prompt;
    copy.dataset.prompt = prompt;
  }
  const width = Number(item.width);
  const height = Number(item.height);
  const meta = assetEl('assetDetailMeta');
  if (meta) {
    meta.replaceChildren(
      assetMetaRow('任务', kind ? assetKindLabel(kind) : '图片'),
      assetMetaRow('尺寸', width > 0 && height > 0 ? `${width} × ${height} px` : '暂无'),
      assetMetaRow('文件大小', assetFileSize(item.file_size)),
      assetMetaRow('时间', item.created ? String(item.created).replace('T', ' ') : '暂无'),
      assetMetaRow('种子', item.seed === null || item.seed === undefined || item.seed === '' ? '暂无' : String(item.seed)),
    );
  }
  const reuse = assetEl('assetReuse');
  if (reuse) reuse.hidden = trash || kind !== 'create';
  for (const send of document.querySelectorAll('#assetDetail .asset-send')) send.disabled = trash;
  const sendSection = document.querySelector('#assetDetail .asset-action-grid')?.closest('.asset-inspector-section');
  if (sendSection) sendSection.hidden = trash;
  assetRenderDayStrip(item, trash);
  assetSyncFavouriteButton();
  window.AssetWorkspace?.syncControls();
}

function assetRenderDayStrip(item, trash) {
  const strip = assetEl('assetDetailThumbs');
  if (!strip) return;
  strip.replaceChildren();
  const section = strip.closest('.asset-inspector-section');
  if (section) section.hidden = trash;
  if (trash) return;
  const day = assetDayOf(item);
  let current = null;
  for (const entry of filteredAssetItems()) {
    if (assetDayOf(entry) !== day) continue;
    const thumb = document.createElement('button');
    thumb.type = 'button';
    thumb.className = 'asset-detail-thumb';
    thumb.dataset.filename = entry.filename;
    const text = Array.from(String(entry.prompt || assetKindLabel(assetKindOf(entry)))).slice(0, 40).join('');
    thumb.setAttribute('aria-label', `查看图片 ${text}`);
    const on = entry.filename === item.filename;
    thumb.classList.toggle('active', on);
    thumb.setAttribute('aria-pressed', String(on));
    const image = document.createElement('img');
    image.alt = '';
    image.loading = 'lazy';
    image.decoding = 'async';
    image.src = assetThumbnailUrl(entry);
    thumb.append(image);
    strip.append(thumb);
    if (on) current = thumb;
  }
  if (current && typeof HistoryView !== 'undefined') HistoryView.revealSelection(strip, item.filename);
}

function assetSyncFavouriteButton() {
  const button = assetEl('assetFavorite');
  if (!button) return;
  button.hidden = assetTrashOpen;
  const item = assetCurrent;
  const on = Boolean(item?.favorite);
  const label = button.querySelector('span');
  if (label) label.textContent = on ? '已收藏' : '收藏';
  button.setAttribute('aria-label', on ? '取消收藏' : '收藏图片');
  button.setAttribute('aria-pressed', String(on));
  button.classList.toggle('active', on);
  button.disabled = assetOrganizeBusy || !item;
}

/** Moves through the visible items (or the trash) from the shown one. */
function assetStep(delta) {
  const list = assetDetailList();
  const shown = assetPending || (assetTrashOpen ? assetTrashCurrent : assetCurrent);
  if (!shown) return;
  const index = list.findIndex((entry) => assetDetailKey(entry) === assetDetailKey(shown));
  const next = list[index + delta];
  if (index < 0 || !next) return;
  showAssetDetail(next);
}

/** Back to the gallery (or the trash grid), with a short fade unless told otherwise. */
function showAssetGallery(options = {}) {
  assetDetailRequest += 1;
  clearTimeout(assetTimers.waiting);
  assetDetailTransition?.cancel();
  const detail = assetEl('assetDetail');
  const content = assetEl('historyContent');
  const focusCard = assetReturnFocus;
  assetReturnFocus = null;
  const finish = () => {
    if (detail) {
      detail.hidden = true;
      detail.classList.remove('is-closing');
    }
    if (content) {
      content.hidden = false;
      if (assetGalleryDirty) {
        assetGalleryDirty = false;
        if (assetTrashOpen) renderAssetTrash();
        else renderAssetGallery();
      }
      content.scrollTop = assetGalleryScroll;
    }
    assetCurrent = null;
    assetTrashCurrent = null;
    assetPending = null;
    document.querySelector('#assetDetail .asset-detail-stage')?.classList.remove('is-waiting');
    assetSyncSections();
    window.AssetWorkspace?.syncControls();
    if (!options.keepFocus && focusCard) {
      const name = focusCard.dataset.filename;
      const card = Array.from(document.querySelectorAll('#assetGallery [data-filename], #assetGallery [data-trash-id]'))
        .find((c) => c.dataset.filename === name || (focusCard.dataset.trashId && c.dataset.trashId === focusCard.dataset.trashId));
      (card || focusCard).focus?.({ preventScroll: false });
    }
  };
  const open = detail && !detail.hidden;
  const reduced = typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  if (!open || options.instant || reduced || typeof detail.animate !== 'function') {
    clearTimeout(assetTimers.detailClose);
    finish();
    return;
  }
  detail.classList.add('is-closing');
  detail.animate([{ opacity: 1, transform: 'none' }, { opacity: 0, transform: 'translateY(5px)' }],
    { duration: ASSET_DETAIL_FADE_MS, easing: 'ease-in' });
  clearTimeout(assetTimers.detailClose);
  assetTimers.detailClose = setTimeout(finish, ASSET_DETAIL_FADE_MS);
}

/** Favourite on or off for the shown item. */
async function assetToggleFavourite() {
  const item = assetCurrent;
  if (!item || assetOrganizeBusy) return;
  const favorite = !item.favorite;
  assetOrganizeBusy = true;
  assetSyncFavouriteButton();
  try {
    await assetApi('/api/history/annotations', {
      filename: item.filename, favorite, categories: Array.isArray(item.categories) ? item.categories : [],
    });
    for (const entry of assetItems) if (entry.filename === item.filename) entry.favorite = favorite;
    if (typeof results !== 'undefined' && Array.isArray(results)) {
      for (const entry of results) if (entry.filename === item.filename) entry.favorite = favorite;
    }
    item.favorite = favorite;
    if (assetDetailOpen()) assetGalleryDirty = true;
    else renderAssetGallery();
    if (favorite && assetCurrent === item) {
      const button = assetEl('assetFavorite');
      button?.classList.remove('favorite-feedback');
      void button?.offsetWidth;
      button?.classList.add('favorite-feedback');
    }
  } catch (error) {
    if (typeof showToast === 'function') showToast(`保存失败：${error?.message || '请重试'}`);
  } finally {
    assetOrganizeBusy = false;
    assetSyncFavouriteButton();
    renderAssetOrganize();
  }
}

async function assetCopyPromptText() {
  const text = assetEl('assetCopyPrompt')?.dataset.prompt || '';
  if (!text) return;
  try {
    await navigator.clipboard.writeText(text);
    if (typeof showToast === 'function') showToast('描述已复制');
  } catch (_) {
    if (typeof showToast === 'function') showToast('复制失败，请手动选择文字复制');
  }
}
