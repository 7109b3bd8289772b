// The asset library's trash: the grid, its detail, restoring and emptying.

const ASSET_MAIN_KINDS = ['create', 'edit', 'expand', 'remove', 'repaint'];

function openAssetTrash() {
  if (batchBusy || assetOrganizeBusy || assetSelectionMode || assetTrashOpen) return;
  assetTrashOpen = true;
  assetTrashItems = [];
  assetTrashCurrent = null;
  document.dispatchEvent(new Event('quorvel:close-asset-popovers'));
  showAssetGallery({ instant: true, keepFocus: true });
  assetDisconnectObserver();
  const footer = assetEl('assetGalleryFooter');
  if (footer) footer.hidden = true;
  assetEl('assetGallery')?.replaceChildren();
  const count = assetEl('assetsCount');
  if (count) count.textContent = '';
  renderAssetOrganize();
  assetEl('assetTrashBack')?.focus({ preventScroll: true });
  loadAssetTrash();
}

/** Leaves the trash, which re-opens the library. */
function closeAssetTrash() {
  if (!assetTrashOpen) return;
  assetTrashOpen = false;
  assetTrashRequest += 1;
  assetTrashItems = [];
  assetTrashCurrent = null;
  clearTimeout(assetTimers.trashLoading);
  openAssets();
}

async function loadAssetTrash() {
  assetTrashRequest += 1;
  const request = assetTrashRequest;
  const gallery = assetEl('assetGallery');
  clearTimeout(assetTimers.trashLoading);
  assetTimers.trashLoading = setTimeout(() => {
    if (request !== assetTrashRequest || !gallery) return;
    const note = document.createElement('p');
    note.className = 'asset-empty asset-trash-loading';
    note.textContent = '正在加载回收站…';
    gallery.replaceChildren(note);
  }, ASSET_SKELETON_DELAY_MS);
  try {
    const reply = await assetApi('/api/history/trash');
    if (request !== assetTrashRequest || !assetTrashOpen) return;
    assetTrashItems = Array.isArray(reply.items) ? reply.items.filter((item) => item && typeof item.id === 'string') : [];
    if (assetDetailOpen()) {
      assetGalleryDirty = true;
      if (assetTrashCurrent) assetUpdateSteps(assetTrashCurrent);
    } else {
      renderAssetTrash();
    }
  } catch (error) {
    if (request !== assetTrashRequest || !assetTrashOpen || !gallery) return;
    const box = document.createElement('div');
    box.className = 'asset-empty';
    const text = document.createElement('p');
    text.textContent = `回收站加载失败：${error?.message || '请重试'}`;
    const retry = assetButton('', 'secondary-button', '重试');
    retry.addEventListener('click', () => loadAssetTrash());
    box.append(text, retry);
    gallery.replaceChildren(box);
  } finally {
    if (request === assetTrashRequest) clearTimeout(assetTimers.trashLoading);
    renderAssetOrganize();
  }
}

function renderAssetTrash() {
  const gallery = assetEl('assetGallery');
  if (!gallery || !assetTrashOpen) return;
  const count = assetEl('assetsCount');
  if (count) count.textContent = `${assetTrashItems.length} 项`;
  if (!assetTrashItems.length) {
    const box = document.createElement('div');
    box.className = 'asset-empty';
    const text = document.createElement('p');
    text.className = 'asset-empty-text';
    text.textContent = '回收站为空';
    box.append(text);
    gallery.replaceChildren(box);
    return;
  }
  const grid = document.createElement('div');
  grid.className = 'asset-day-grid asset-trash-grid';
  for (const item of assetTrashItems) {
    const card = document.createElement('div');
    card.className = 'trash-card';
    card.dataset.trashId = item.id;
    const preview = document.createElement('div');
    preview.className = 'trash-card-preview';
    preview.tabIndex = 0;
    preview.setAttribute('role', 'button');
    preview.dataset.trashId = item.id;
    preview.setAttribute('aria-label', `查看图片详情 ${item.filename}`);
    const image = document.createElement('img');
    image.alt = '';
    image.loading = 'lazy';
    image.decoding = 'async';
    image.draggable = false;
    image.addEventListener('error', () => {
      card.classList.add('unavailable');
      preview.setAttribute('aria-label', '图片预览不可用');
    }, { once: true });
    image.src = `/api/history/trash/thumbnail?id=${encodeURIComponent(item.id)}`;
    preview.append(image);
    const name = document.createElement('span');
    name.className = 'trash-card-name';
    name.textContent = item.filename;
    const restore = assetButton('', 'ghost-button trash-card-restore', '恢复');
    restore.dataset.restoreId = item.id;
    restore.setAttribute('aria-label', `恢复图片 ${item.filename}`);
    restore.disabled = assetOrganizeBusy;
    card.append(preview, name, restore);
    grid.append(card);
  }
  gallery.replaceChildren(grid);
}

function assetTrashItem(id) {
  return assetTrashItems.find((item) => item.id === id) || null;
}

// Re-reads the whole list and merges it into the canvas results.
async function assetMergeRestored() {
  const reply = await assetApi('/api/history');
  assetTakeList(assetListOf(reply));
  const items = assetItems;
  if (typeof results === 'undefined' || !Array.isArray(results)) return;
  const main = items.filter((item) => ASSET_MAIN_KINDS.includes(assetKindOf(item)));
  const merged = typeof mergeResults === 'function' ? mergeResults(results, main) : results.concat(main);
  results.splice(0, results.length, ...merged);
  try {
    if (typeof selectedResult !== 'undefined' && !selectedResult && results.length) selectedResult = results[0].filename;
  } catch (_) { /* a canvas without a selection */ }
  if (typeof renderResults === 'function') {
    try { renderResults(true); } catch (_) { /* the strip redraws on its next visit */ }
  }
}

async function assetRestore(id) {
  const item = assetTrashItem(id);
  if (!item || assetOrganizeBusy) return;
  const fromDetail = assetDetailOpen() && assetTrashCurrent?.id === id;
  assetOrganizeBusy = true;
  renderAssetOrganize();
  for (const button of document.querySelectorAll('.trash-card-restore, #assetDetailRestore')) button.disabled = true;
  try {
    await assetApi('/api/history/trash/restore', { id });
    try {
      await assetMergeRestored();
    } catch (error) {
      console.warn('恢复后无法读取历史记录', error);
    }
    document.dispatchEvent(new Event('quorvel:image-restored'));
    assetToast('图片已恢复');
    if (fromDetail) {
      assetGalleryDirty = false;
      showAssetGallery({ instant: true });
    }
  } catch (error) {
    assetToast(`恢复失败：${error?.message || '请重试'}`);
  } finally {
    assetOrganizeBusy = false;
    for (const button of document.querySelectorAll('.trash-card-restore, #assetDetailRestore')) button.disabled = false;
    renderAssetOrganize();
    if (assetTrashOpen) loadAssetTrash();
  }
}

async function assetEmptyTrash() {
  if (assetOrganizeBusy || !assetTrashOpen) return;
  const confirmed = typeof confirmPasteReplacement === 'function'
    ? await confirmPasteReplacement('清空回收站？', '回收站内所有图片将被永久删除，无法恢复。', '永久删除', true)
    : window.confirm('清空回收站？');
  if (!confirmed || !assetTrashOpen) return;
  assetOrganizeBusy = true;
  renderAssetOrganize();
  try {
    await assetApi('/api/history/trash/empty', {});
    assetToast('回收站已清空');
  } catch (error) {
    assetToast(`清空失败：${error?.message || '请重试'}`);
  } finally {
    assetOrganizeBusy = false;
    renderAssetOrganize();
    if (assetTrashOpen) loadAssetTrash();
  }
}
