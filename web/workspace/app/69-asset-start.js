// The asset library's start-up: its controls and every listener of the page section.

function assetEditable(target) {
  if (typeof editableTarget === 'function') return Boolean(editableTarget(target));
  return Boolean(target?.closest?.('input, textarea, select, [contenteditable="true"], dialog[open]'));
}

function assetContextImage(item) {
  return { url: item.url, filename: item.filename, record: item };
}

function bindAssetLibrary() {
  buildAssetControls();
  const gallery = assetEl('assetGallery');
  const content = assetEl('historyContent');

  assetEl('assetScopeAll')?.addEventListener('click', () => {
    if (assetTrashOpen || batchBusy) return;
    assetFavoriteOnly = false;
    window.AssetWorkspace?.clearProject();
    renderAssetOrganize();
    renderAssetGallery();
    assetScrollTop();
  });
  assetEl('assetFavoriteFilter')?.addEventListener('click', () => {
    if (assetTrashOpen || batchBusy) return;
    if (window.AssetWorkspace?.project) {
      window.AssetWorkspace.clearProject();
      assetFavoriteOnly = true;
    } else {
      assetFavoriteOnly = !assetFavoriteOnly;
    }
    renderAssetOrganize();
    renderAssetGallery();
    assetScrollTop();
  });

  const pickFilter = (event) => {
    const button = event.target.closest('[data-filter]');
    if (button) setAssetFilter(button.dataset.filter);
  };
  assetEl('assetFilter')?.addEventListener('click', (event) => {
    if (event.target.closest('#assetFilterMoreBtn')) {
      if (assetEl('assetFilterMoreMenu')?.hidden) assetOpenFilterMenu();
      else assetCloseFilterMenu();
      return;
    }
    pickFilter(event);
  });
  // The menu is built once the page has loaded, so its clicks are taken on the document.
  document.addEventListener('click', (event) => {
    if (event.target.closest?.('#assetFilterMoreMenu')) pickFilter(event);
  });
  document.addEventListener('pointerdown', (event) => {
    const menu = assetEl('assetFilterMoreMenu');
    if (!menu || menu.hidden || menu.contains(event.target) || event.target.closest?.('#assetFilterMoreBtn')) return;
    assetCloseFilterMenu();
  }, true);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !assetEl('assetFilterMoreMenu')?.hidden) {
      event.preventDefault();
      assetCloseFilterMenu(true);
    }
  });
  document.addEventListener('quorvel:close-asset-popovers', () => assetCloseFilterMenu());
  document.addEventListener('quorvel:mode-change', () => assetCloseFilterMenu());
  window.addEventListener('resize', () => assetCloseFilterMenu());

  // At most one redraw per frame: a keystroke redraws at once unless one did in this frame
  // already; further keystrokes of that frame are drawn together in the next one.
  assetEl('assetSearch')?.addEventListener('input', () => {
    if (assetSearchFrame) return;
    if (!assetSearchDrawnFrame) {
      assetSearchDrawnFrame = requestAnimationFrame(() => { assetSearchDrawnFrame = 0; });
      renderAssetGallery();
      return;
    }
    assetSearchFrame = requestAnimationFrame(() => {
      assetSearchFrame = 0;
      renderAssetGallery();
    });
  });

  gallery?.addEventListener('load', assetOnThumbnailSettled, true);
  gallery?.addEventListener('error', assetOnThumbnailSettled, true);
  gallery?.addEventListener('click', (event) => {
    const action = event.target.closest('[data-empty-action]');
    if (action) { assetEmptyAction(action.dataset.emptyAction); return; }
    const restore = event.target.closest('[data-restore-id]');
    if (restore) { assetRestore(restore.dataset.restoreId); return; }
    const trashPreview = event.target.closest('.trash-card-preview');
    if (trashPreview) {
      const item = assetTrashItem(trashPreview.dataset.trashId);
      if (item) {
        assetReturnFocus = trashPreview;
        showAssetDetail(item, { fromGallery: true });
      }
      return;
    }
    const card = event.target.closest('.history-card');
    if (!card) return;
    if (assetSelectionMode) {
      assetToggleSelected(card.dataset.filename);
      return;
    }
    const item = assetItems.find((entry) => entry.filename === card.dataset.filename);
    if (!item) return;
    assetReturnFocus = card;
    showAssetDetail(item, { fromGallery: true });
  });
  gallery?.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    const preview = event.target.closest?.('.trash-card-preview');
    if (!preview) return;
    event.preventDefault();
    preview.click();
  });
  gallery?.addEventListener('change', (event) => {
    const box = event.target.closest('.asset-day-check');
    if (!box) return;
    assetSelectDay(box.dataset.day, box.checked);
    box.focus();
  });
  gallery?.addEventListener('contextmenu', (event) => {
    const card = event.target.closest('.history-card');
    if (!card || assetSelectionMode || typeof openImageContextMenu !== 'function') return;
    const item = assetItems.find((entry) => entry.filename === card.dataset.filename);
    if (!item) return;
    event.preventDefault();
    openImageContextMenu(event, assetContextImage(item));
  });
  assetEl('assetGalleryFooter')?.addEventListener('click', () => assetAppendMore());
  // Checked once per frame: reading the scroll height after every event would force layout.
  content?.addEventListener('scroll', () => {
    if (assetScrollFrame || assetTrashOpen) return;
    assetScrollFrame = requestAnimationFrame(() => {
      assetScrollFrame = 0;
      if (!assetTrashOpen && assetNearEnd()) assetAppendMore();
    });
  }, { passive: true });

  // Detail.
  assetEl('assetBack')?.addEventListener('click', () => showAssetGallery());
  for (const [id, delta] of [['assetPrevious', -1], ['assetNext', 1]]) {
    const button = assetEl(id);
    button?.addEventListener('mousedown', (event) => event.preventDefault());
    button?.addEventListener('click', () => assetStep(delta));
  }
  document.addEventListener('keydown', (event) => {
    if (!assetLibraryShown() || !assetDetailOpen() || event.defaultPrevented) return;
    if (event.ctrlKey || event.metaKey || event.altKey || event.isComposing) return;
    if (document.querySelector('dialog[open]') || assetEditable(event.target)) return;
    if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') {
      event.preventDefault();
      assetStep(event.key === 'ArrowLeft' ? -1 : 1);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      showAssetGallery();
    }
  });
  const stage = document.querySelector('#assetDetail .asset-detail-stage');
  stage?.addEventListener('click', (event) => {
    if (event.target.id === 'assetPreview' && typeof openAssetFullscreen === 'function') openAssetFullscreen();
  });
  stage?.addEventListener('keydown', (event) => {
    if (event.target.id !== 'assetPreview' || (event.key !== 'Enter' && event.key !== ' ')) return;
    event.preventDefault();
    if (typeof openAssetFullscreen === 'function') openAssetFullscreen();
  });
  stage?.addEventListener('contextmenu', (event) => {
    if (event.target.id !== 'assetPreview' || assetTrashOpen || !assetCurrent || typeof openImageContextMenu !== 'function') return;
    event.preventDefault();
    openImageContextMenu(event, assetContextImage(assetCurrent));
  });
  const strip = assetEl('assetDetailThumbs');
  strip?.addEventListener('click', (event) => {
    const thumb = event.target.closest('.asset-detail-thumb');
    const item = thumb && assetItems.find((entry) => entry.filename === thumb.dataset.filename);
    if (item && item.filename !== assetCurrent?.filename) showAssetDetail(item);
  });
  strip?.addEventListener('wheel', (event) => {
    if (!event.deltaY || Math.abs(event.deltaX) > Math.abs(event.deltaY)) return;
    event.preventDefault();
    strip.scrollLeft += event.deltaY;
  }, { passive: false });
  assetEl('assetFavorite')?.addEventListener('click', () => assetToggleFavourite());
  assetEl('assetCopyPrompt')?.addEventListener('click', () => assetCopyPromptText());
  assetEl('assetReuse')?.addEventListener('click', () => {
    if (assetCurrent && typeof reuseCreateSettings === 'function') reuseCreateSettings(assetCurrent);
  });
  document.querySelector('#assetDetail .asset-action-grid')?.addEventListener('click', (event) => {
    const send = event.target.closest('[data-asset-send]');
    if (!send || !assetCurrent || typeof sendImageToMode !== 'function') return;
    sendImageToMode(assetCurrent.url, assetCurrent.filename, send.dataset.assetSend);
  });
  assetEl('assetDelete')?.addEventListener('click', () => {
    if (!assetCurrent) return;
    if (typeof openDeleteImageDialog === 'function') openDeleteImageDialog(assetCurrent);
    else assetConfirmDelete(assetCurrent);
  });
  assetEl('assetDetailRestore')?.addEventListener('click', () => {
    if (assetTrashCurrent) assetRestore(assetTrashCurrent.id);
  });

  // Selection and batches.
  assetEl('assetSelectMode')?.addEventListener('click', () => {
    if (assetLoading || assetTrashOpen || !filteredAssetItems().length) return;
    setAssetSelectionMode(true);
  });
  assetEl('assetCancelSelect')?.addEventListener('click', () => setAssetSelectionMode(false));
  assetEl('assetSelectAll')?.addEventListener('click', () => assetToggleSelectAll());
  assetEl('assetBatchDownload')?.addEventListener('click', () => assetBatchDownload());
  assetEl('assetBatchDelete')?.addEventListener('click', () => openAssetBatchDelete());
  assetEl('confirmBatchDelete')?.addEventListener('click', () => assetBatchDelete());
  assetEl('cancelBatchDelete')?.addEventListener('click', () => {
    if (!batchBusy) closeAssetBatchDialog();
  });
  const batchDialog = assetEl('batchDeleteDialog');
  // While files move the dialog stays: no Escape, no backdrop click.
  for (const type of ['cancel', 'pointerdown', 'click']) {
    batchDialog?.addEventListener(type, (event) => {
      if (!batchBusy) return;
      if (type === 'cancel' || event.target === batchDialog) {
        event.preventDefault();
        event.stopImmediatePropagation();
      }
    }, true);
  }

  // Trash.
  assetEl('assetTrashToggle')?.addEventListener('click', () => openAssetTrash());
  assetEl('assetTrashBack')?.addEventListener('click', () => closeAssetTrash());
  assetEl('assetTrashEmpty')?.addEventListener('click', () => assetEmptyTrash());

  document.addEventListener('quorvel:image-deleted', assetOnDeleted);
  document.addEventListener('quorvel:settings-saved', () => {
    assetItems = [];
    assetLoadedOnce = false;
    assetSelection.clear();
    assetGalleryKey = '';
    if (assetLibraryShown() && !assetTrashOpen) openAssets();
  });

  // Tool pages append their kinds while the page loads; the bar is ordered once they have.
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => buildAssetFilterMenu(), { once: true });
  else buildAssetFilterMenu();
  renderAssetOrganize();
  updateAssetBatchUI();
}

let assetLibraryBound = false;

// Builds the library's controls and binds its listeners, once.
function ensureAssetLibrary() {
  if (assetLibraryBound) return;
  assetLibraryBound = true;
  bindAssetLibrary();
}

// The library is hidden while the page starts, so its controls are made a moment after the
// page's first frame, or at the first visit (`openAssets`) if that comes sooner. The list's
// warm-up read needs no controls and keeps its own time from the start.
function startAssetLibrary() {
  assetEl('historyOpen')?.addEventListener('click', () => {
    // While the trash is open the sidebar entry only leaves it.
    if (assetTrashOpen) closeAssetTrash();
    else openAssets();
  });
  if (document.readyState === 'complete') ensureAssetLibrary();
  else nextFrame(() => setTimeout(ensureAssetLibrary, ASSET_BIND_DELAY_MS));
  assetScheduleWarmup();
}

if (typeof document !== 'undefined') startAssetLibrary();
