// The asset library's selection with batch download and batch delete, moving one file to
// the trash, and what a deletion changes in the lists.

const TRASH_UNSUPPORTED = '请先重启羽澄再删除，以便支持回收站恢复';

function assetToast(text) {
  if (typeof showToast === 'function') showToast(text);
}

function setAssetSelectionMode(on) {
  if (!on && batchBusy) return;
  assetSelectionMode = Boolean(on);
  assetSelection.clear();
  document.dispatchEvent(new Event('quorvel:close-asset-popovers'));
  renderAssetGallery();
  updateAssetBatchUI();
}

function assetToggleSelected(name) {
  if (batchBusy || !name) return;
  if (assetSelection.has(name)) assetSelection.delete(name);
  else assetSelection.add(name);
  updateAssetBatchUI();
}

function assetSelectDay(day, on) {
  if (batchBusy) return;
  for (const item of filteredAssetItems()) {
    if (assetDayOf(item) !== day) continue;
    if (on) assetSelection.add(item.filename);
    else assetSelection.delete(item.filename);
  }
  updateAssetBatchUI();
}

function assetToggleSelectAll() {
  if (batchBusy) return;
  const visible = filteredAssetItems();
  const all = visible.length > 0 && visible.every((item) => assetSelection.has(item.filename));
  for (const item of visible) {
    if (all) assetSelection.delete(item.filename);
    else assetSelection.add(item.filename);
  }
  updateAssetBatchUI();
}

function assetSetBatchBusy(on) {
  batchBusy = on;
  updateAssetBatchUI();
  window.AssetWorkspace?.syncControls();
}

/** Packs the selection into one ZIP: saved to the default folder, or downloaded. */
async function assetBatchDownload() {
  const names = Array.from(assetSelection);
  if (!names.length || batchBusy) return;
  const button = assetEl('assetBatchDownload');
  const label = button?.querySelector('span');
  if (label) label.textContent = '打包中…';
  assetSetBatchBusy(true);
  try {
    const controls = typeof UiControls !== 'undefined' ? UiControls : null;
    const stamp = controls?.downloadStamp ? controls.downloadStamp() : String(Date.now());
    const save = Boolean(controls?.isAutoDownloadEnabled?.());
    const response = await fetch('/api/assets/archive', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ filenames: names, download_stamp: stamp, save_to_default: save }),
    });
    if (!response.ok) {
      let data = {};
      try { data = await response.json(); } catch (_) { data = {}; }
      throw new Error(typeof data?.error === 'string' && data.error ? data.error : '打包失败');
    }
    if ((response.headers.get('content-type') || '').includes('application/json')) {
      const data = await response.json();
      assetToast(`已保存至默认下载目录：${data.filename || ''}`);
      return;
    }
    UiControls.saveDownload(await response.blob(), `quorvel-${stamp}.zip`, `已打包 ${names.length} 张图片`);
  } catch (error) {
    assetToast(error?.message || '打包失败');
  } finally {
    if (label) label.textContent = '下载';
    assetSetBatchBusy(false);
  }
}

/**
 * Moves one output to the trash. Fails, marked `trashUnsupported`, when the backend cannot
 * restore from a trash; otherwise answers the DELETE's response as it is.
 */
async function deleteHistoryToTrash(filename) {
  let version = 0;
  try {
    const caps = await assetApi('/api/tool-capabilities');
    version = Number(caps?.history_trash_version);
  } catch (_) {
    version = 0;
  }
  if (version !== 1) {
    const error = new Error(TRASH_UNSUPPORTED);
    error.trashUnsupported = true;
    throw error;
  }
  return fetch('/api/history', {
    method: 'DELETE',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ filename }),
  });
}

function openAssetBatchDelete() {
  const dialog = assetEl('batchDeleteDialog');
  if (!dialog || !assetSelection.size || batchBusy || dialog.open) return;
  const text = assetEl('batchDeleteDescription');
  if (text) text.textContent = `已选 ${assetSelection.size} 张图将移入回收站，随时可恢复。`;
  const confirm = assetEl('confirmBatchDelete');
  if (confirm) confirm.disabled = false;
  const cancel = assetEl('cancelBatchDelete');
  if (cancel) cancel.disabled = false;
  dialog.showModal();
  cancel?.focus();
}

function closeAssetBatchDialog() {
  const dialog = assetEl('batchDeleteDialog');
  if (!dialog?.open) return;
  if (typeof closeAnimatedDialog === 'function') closeAnimatedDialog(dialog);
  else dialog.close();
}

/** Moves the selection to the trash one file per request. */
async function assetBatchDelete() {
  const names = Array.from(assetSelection);
  if (!names.length || batchBusy) return;
  const text = assetEl('batchDeleteDescription');
  const confirm = assetEl('confirmBatchDelete');
  const cancel = assetEl('cancelBatchDelete');
  if (confirm) confirm.disabled = true;
  if (cancel) cancel.disabled = true;
  assetSetBatchBusy(true);
  const moved = [];
  let failed = 0;
  let unsupported = '';
  try {
    for (let i = 0; i < names.length; i += 1) {
      if (text) text.textContent = `正在删除 ${i + 1} / ${names.length}…`;
      try {
        const response = await deleteHistoryToTrash(names[i]);
        if (response.ok) moved.push(names[i]);
        else failed += 1;
      } catch (error) {
        if (error?.trashUnsupported) {
          unsupported = error.message;
          failed += names.length - i;
          break;
        }
        failed += 1;
      }
    }
  } finally {
    assetSetBatchBusy(false);
    if (moved.length) assetAfterDelete(moved);
    closeAssetBatchDialog();
    assetToast(assetBatchDeleteToast(moved.length, failed, unsupported));
  }
}

function assetFileOfValue(value) {
  if (!value) return '';
  if (typeof value === 'object') return String(value.filename || '');
  const text = String(value);
  try {
    const url = new URL(text, window.location.href);
    return url.searchParams.get('filename') || text;
  } catch (_) {
    return text;
  }
}

/** Forgets deleted files in every editor: viewed names, the pending result, shown results. */
function forgetDeletedInEditors(names) {
  const gone = new Set(names);
  if (!gone.size) return;
  const has = (value) => gone.has(assetFileOfValue(value));
  if (typeof readSessionViewed === 'function' && typeof rememberSessionViewed === 'function') {
    const kinds = new Set(typeof modes !== 'undefined' ? modes.map((m) => m.id) : []);
    if (typeof QuorvelTools !== 'undefined' && typeof QuorvelTools.kinds === 'function') {
      for (const kind of QuorvelTools.kinds()) kinds.add(kind);
    }
    for (const kind of kinds) if (has(readSessionViewed(kind))) rememberSessionViewed(kind, '');
  }
  try { if (typeof pendingCreateResult !== 'undefined' && has(pendingCreateResult)) pendingCreateResult = null; } catch (_) { /* read-only */ }
  try { if (typeof selectedResult !== 'undefined' && has(selectedResult)) selectedResult = null; } catch (_) { /* read-only */ }
  const clearShown = (holder) => {
    if (!holder) return;
    if (has(holder.removeResult)) {
      holder.removeResult = null;
      holder.removeEditing = true;
      holder.removeCanEdit = false;
    }
    if (has(holder.expansionResult)) {
      holder.expansionResult = null;
      holder.showExpansionResult = false;
      holder.expansionEditing = true;
    }
    if (has(holder.selectedResult)) holder.selectedResult = null;
  };
  if (typeof editorSources !== 'undefined' && editorSources) Object.values(editorSources).forEach(clearShown);
  if (typeof preGenMainStates !== 'undefined' && preGenMainStates) Object.values(preGenMainStates).forEach(clearShown);
  try {
    if (typeof removeResult !== 'undefined' && has(removeResult)) {
      removeResult = null;
      removeEditing = true;
      removeCanEdit = false;
    }
    if (typeof expansionResult !== 'undefined' && has(expansionResult)) {
      expansionResult = null;
      showExpansionResult = false;
      expansionEditing = true;
    }
  } catch (_) { /* a canvas without these states */ }
}

/** After files went to the trash: lists, selection, editors, then "quorvel:image-deleted". */
function assetAfterDelete(names) {
  const gone = new Set(names);
  if (typeof results !== 'undefined' && Array.isArray(results)) {
    for (let i = results.length - 1; i >= 0; i -= 1) if (gone.has(results[i]?.filename)) results.splice(i, 1);
  }
  forgetDeletedInEditors(names);
  document.dispatchEvent(new CustomEvent('quorvel:image-deleted', { detail: { filenames: Array.from(gone) } }));
  if (typeof renderResults === 'function') {
    try { renderResults(true); } catch (_) { /* the strip redraws on its next visit */ }
  }
}

// Whoever deleted (this library, the context menu, a tool page), the library forgets the names.
function assetOnDeleted(event) {
  const gone = new Set(Array.isArray(event.detail?.filenames) ? event.detail.filenames : []);
  if (!gone.size) return;
  const shown = assetCurrent;
  const before = filteredAssetItems();
  const index = shown ? before.findIndex((item) => item.filename === shown.filename) : -1;
  const had = assetItems.some((item) => gone.has(item.filename));
  assetItems = assetItems.filter((item) => !gone.has(item.filename));
  for (const name of gone) assetSelection.delete(name);
  if (!had || !assetLibraryShown() || assetTrashOpen) return;
  if (assetDetailOpen() && shown && gone.has(shown.filename)) {
    const now = filteredAssetItems();
    assetGalleryDirty = true;
    if (now.length) showAssetDetail(now[Math.min(Math.max(0, index), now.length - 1)]);
    else showAssetGallery({ instant: true });
  } else if (assetDetailOpen()) {
    assetGalleryDirty = true;
    assetUpdateSteps(shown);
  } else {
    renderAssetGallery();
  }
  updateAssetBatchUI();
}

/** The detail's delete through `#deleteImageDialog`, for a canvas without its own opener. */
function assetConfirmDelete(item) {
  const dialog = assetEl('deleteImageDialog');
  const confirm = assetEl('confirmDeleteImage');
  const cancel = assetEl('cancelDeleteImage');
  if (!dialog || !confirm || dialog.open) return;
  confirm.disabled = false;
  const close = () => {
    if (typeof closeAnimatedDialog === 'function') closeAnimatedDialog(dialog);
    else dialog.close();
  };
  const onConfirm = async () => {
    confirm.disabled = true;
    try {
      const response = await deleteHistoryToTrash(item.filename);
      if (!response.ok) {
        let data = {};
        try { data = await response.json(); } catch (_) { data = {}; }
        throw new Error(typeof data?.error === 'string' && data.error ? data.error : '删除失败');
      }
      assetAfterDelete([item.filename]);
      close();
      assetToast('图片已删除');
    } catch (error) {
      confirm.disabled = false;
      assetToast(error?.message || '删除失败');
    }
  };
  const onCancel = () => close();
  confirm.addEventListener('click', onConfirm);
  cancel?.addEventListener('click', onCancel);
  dialog.addEventListener('close', () => {
    confirm.removeEventListener('click', onConfirm);
    cancel?.removeEventListener('click', onCancel);
  }, { once: true });
  dialog.showModal();
  cancel?.focus();
}
