// The image context menu used across the page (canvas, strips, asset library, tool pages),
// its actions (favourite, copy as PNG, save, delete, reuse, project, prompt, send), the
// canvas's current image, and renaming result downloads at click time.

const CONTEXT_MENU_FETCH_MS = 30000;
const HISTORY_READ_MS = 20000;

let contextImage = null;

function imageContextMenu() {
  return $('imageContextMenu');
}

function resultByUrl(address) {
  if (!address) return null;
  return results.find((r) => r.url === address || sameAddress(r.url, address)) || null;
}

/** The canvas image the toolbar and menu act on; `preferOriginal` picks the before image. */
function currentContextImage(preferOriginal = false) {
  if (expansionGuideVisible() && sourceFile && url) {
    const name = sourceFile.name || '图片.png';
    const record = expansionResult && expansionResult.filename === name ? expansionResult : null;
    return { url, filename: name, record };
  }
  if (preferOriginal) {
    let before = '';
    if (compareEnabled && compareView === 'reference') before = ($('referenceBefore') || {}).src || '';
    else if (compareEnabled && compareView === 'compare') before = ($('compareBefore') || {}).src || '';
    if (!before) before = url || (($('compareBefore') || {}).getAttribute?.('src') || '');
    if (!before) return null;
    const record = resultByUrl(before);
    const filename = (record && record.filename) || imageUrlFilename(before) || (sourceFile && sourceFile.name) || '原图.png';
    return { url: before, filename, record };
  }
  const preview = $('preview');
  if (!preview || preview.hidden || !preview.getAttribute('src')) return null;
  const address = preview.getAttribute('src');
  let record = resultByUrl(address);
  if (!record && address === url && sourceFile) {
    const shown = [removeResult, expansionResult].find((r) => r && r.filename === sourceFile.name);
    record = shown || null;
  }
  const filename = (record && record.filename) || (address === url && sourceFile ? sourceFile.name : '') || '图片.png';
  return { url: address, filename, record };
}

function contextItem(selector) {
  const menu = imageContextMenu();
  return menu ? menu.querySelector(selector) : null;
}

function reuseToolFor(record) {
  if (!record) return null;
  const kind = resultKind(record);
  if (kind === 'create') return { create: true };
  const tools = window.quorvelImageTools;
  const tool = tools && tools[kind];
  return tool && typeof tool.reuse === 'function' ? { tool } : null;
}

/** Opens the menu at the pointer for one image ({ url, filename, record }). */
function openImageContextMenu(event, image) {
  const menu = imageContextMenu();
  if (!menu || !image || !image.url) return;
  if (event && typeof event.preventDefault === 'function') event.preventDefault();
  contextImage = image;
  const actionMenu = $('actionMenu');
  if (actionMenu) actionMenu.open = false;
  optionalCall('hideThumbnailPreview');
  const record = image.record || null;
  const project = contextItem('[data-context-action="project"]');
  if (project) {
    project.hidden = !record;
    if (record) {
      let label = '添加到项目夹';
      try { label = window.AssetWorkspace && typeof AssetWorkspace.labelFor === 'function' ? AssetWorkspace.labelFor(record.filename) || label : label; } catch (_) { /* keep */ }
      project.textContent = label;
    }
  }
  const prompt = contextItem('[data-context-action="prompt"]');
  if (prompt) prompt.hidden = !record;
  const remove = contextItem('[data-context-action="delete"]');
  if (remove) remove.hidden = !record;
  const reuse = contextItem('[data-context-action="reuse"]');
  const reusable = reuseToolFor(record);
  if (reuse) {
    reuse.hidden = !reusable;
    reuse.textContent = reusable && reusable.tool ? '复用这次设置' : '做同款';
  }
  const favorite = contextItem('[data-context-favorite]');
  if (favorite) favorite.textContent = record && record.favorite ? '已收藏' : '收藏';
  menu.classList.remove('submenu-left');
  menu.hidden = false;
  const x = event && Number.isFinite(event.clientX) ? event.clientX : 0;
  const y = event && Number.isFinite(event.clientY) ? event.clientY : 0;
  const box = menu.getBoundingClientRect();
  const place = contextMenuPlacement(x, y, box.width, box.height, window.innerWidth, window.innerHeight);
  menu.style.left = `${place.left}px`;
  menu.style.top = `${place.top}px`;
  menu.classList.toggle('submenu-left', place.submenuLeft);
  const first = menu.querySelector('button:not([hidden])');
  if (first && event && event.type === 'keydown') first.focus();
}

function closeImageContextMenu() {
  const menu = imageContextMenu();
  if (!menu || menu.hidden) return;
  menu.hidden = true;
  const trigger = menu.querySelector('.context-submenu-trigger');
  if (trigger) trigger.setAttribute('aria-expanded', 'false');
}

function placeContextSubmenu() {
  const menu = imageContextMenu();
  const panel = menu && menu.querySelector('.context-submenu-panel');
  const parent = panel && panel.closest('.context-submenu');
  if (!panel || !parent) return;
  const item = parent.getBoundingClientRect();
  panel.style.top = `${contextSubmenuTop(item.top, panel.offsetHeight || panel.scrollHeight, window.innerHeight)}px`;
}

async function readHistoryItems() {
  const response = await fetch('/api/history', { cache: 'no-store', signal: AbortSignal.timeout(HISTORY_READ_MS) });
  const body = await UiControls.readJsonResponse(response, '读取资产失败');
  return Array.isArray(body && body.items) ? body.items : [];
}

function absoluteAddress(address) {
  try { return new URL(address, window.location.href).href; } catch (_) { return String(address || ''); }
}

function markFavorite(filename) {
  const lists = [results];
  if (typeof assetItems !== 'undefined' && Array.isArray(assetItems)) lists.push(assetItems);
  for (const list of lists) for (const item of list) if (item && item.filename === filename) item.favorite = true;
  if (typeof assetLibraryShown === 'function' && assetLibraryShown()) {
    if (typeof assetDetailOpen === 'function' && assetDetailOpen() && typeof showAssetDetail === 'function' && typeof assetCurrent !== 'undefined' && assetCurrent) {
      optionalCall('assetUpdateSteps', assetCurrent);
    }
    optionalCall('renderAssetGallery');
  }
}

/** Adds an image to the favourites (saving an unsaved page image first). */
async function favoriteContextImage(image = contextImage || currentContextImage()) {
  if (!image || !(image.url || image.blob)) {
    showToast('请先选择图片');
    return;
  }
  try {
    let filename = '';
    if (image.blob) {
      const response = await fetch(image.saveEndpoint || '/api/color-save', {
        method: 'POST', headers: { 'Content-Type': 'image/png' }, body: image.blob, signal: AbortSignal.timeout(CONTEXT_MENU_FETCH_MS),
      });
      const saved = await UiControls.readJsonResponse(response, '保存图片失败');
      filename = saved && saved.filename;
      if (!filename) throw new Error('保存图片失败');
    } else {
      const items = await readHistoryItems();
      const wanted = image.record && image.record.filename ? image.record.filename : image.filename;
      const target = absoluteAddress(image.url);
      const item = items.find((i) => i.filename === wanted) || items.find((i) => absoluteAddress(i.url) === target);
      if (!item) {
        showToast('请先生成图片后再收藏');
        return;
      }
      if (item.favorite) {
        showToast('图片已在我的收藏中');
        return;
      }
      filename = item.filename;
    }
    const response = await fetch('/api/history/annotations', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ filename, favorite: true }),
      signal: AbortSignal.timeout(CONTEXT_MENU_FETCH_MS),
    });
    await UiControls.readJsonResponse(response, '请重试');
    markFavorite(filename);
    showToast('已添加到我的收藏');
  } catch (error) {
    showToast(`收藏失败：${(error && error.message) || '请重试'}`);
  }
}

// Decodes any picture and encodes it as PNG at its natural size, tagged as sRGB.
async function pngFromImageBlob(blob) {
  if (blob.type === 'image/png') return blob;
  let bitmap;
  try {
    bitmap = await createImageBitmap(blob);
  } catch (_) {
    throw new Error('图片转换失败');
  }
  const canvas = document.createElement('canvas');
  canvas.width = bitmap.width;
  canvas.height = bitmap.height;
  const context = canvas.getContext('2d');
  if (!context) throw new Error('图片转换失败');
  context.drawImage(bitmap, 0, 0);
  if (typeof bitmap.close === 'function') bitmap.close();
  const png = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
  if (!png) throw new Error('图片转换失败');
  return UiControls.tagPngSrgb(png);
}

/** Puts the image on the clipboard as PNG. */
async function copyContextImage(image = contextImage || currentContextImage()) {
  if (!image || !image.url || !navigator.clipboard || typeof navigator.clipboard.write !== 'function' || typeof ClipboardItem !== 'function') {
    showToast('当前浏览器不支持复制图片');
    return;
  }
  const pending = (async () => {
    let blob = image.blob || null;
    if (!blob) {
      let response;
      try {
        response = await fetch(image.url, { signal: AbortSignal.timeout(CONTEXT_MENU_FETCH_MS) });
      } catch (_) {
        throw new Error('无法读取图片');
      }
      if (!response.ok) throw new Error('无法读取图片');
      blob = await response.blob();
    }
    return pngFromImageBlob(blob);
  })();
  try {
    // The item is made at once (inside the click) with the PNG still on its way.
    await navigator.clipboard.write([new ClipboardItem({ 'image/png': pending })]);
    showToast('图片已复制');
  } catch (error) {
    pending.catch(() => {});
    let message = error && error.message;
    try { await pending; } catch (reason) { message = reason.message; }
    showToast(`复制图片失败：${message || '请重试'}`);
  }
}

function saveContextImage(image) {
  UiControls.saveDownload(image.url, UiControls.downloadName(image.filename || image.url));
}

// Forgets a deleted file on the main canvas when the asset library's helper is absent.
function forgetDeletedOnCanvas(filename) {
  results = results.filter((r) => r.filename !== filename);
  if (selectedResult === filename) selectedResult = null;
  const clear = (holder) => {
    if (!holder) return;
    if (holder.removeResult && holder.removeResult.filename === filename) Object.assign(holder, { removeResult: null, removeEditing: true, removeCanEdit: false });
    if (holder.expansionResult && holder.expansionResult.filename === filename) Object.assign(holder, { expansionResult: null, showExpansionResult: false, expansionEditing: true });
  };
  Object.values(editorSources).forEach(clear);
  Object.values(preGenMainStates).forEach(clear);
  if (removeResult && removeResult.filename === filename) { removeResult = null; removeEditing = true; removeCanEdit = false; }
  if (expansionResult && expansionResult.filename === filename) { expansionResult = null; showExpansionResult = false; expansionEditing = true; }
  for (const mode of MAIN_MODE_IDS) if (readSessionViewed(mode) === filename) rememberSessionViewed(mode, '');
  document.dispatchEvent(new CustomEvent('quorvel:image-deleted', { detail: { filenames: [filename] } }));
}

async function moveToTrash(filename) {
  if (typeof window.deleteHistoryToTrash === 'function') return window.deleteHistoryToTrash(filename);
  return fetch('/api/history', {
    method: 'DELETE', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ filename }), signal: AbortSignal.timeout(CONTEXT_MENU_FETCH_MS),
  });
}

let deleteTarget = null;

function openDeleteImageDialog(record) {
  const dialog = $('deleteImageDialog');
  const confirm = $('confirmDeleteImage');
  if (!dialog || !record || dialog.open) return;
  deleteTarget = record;
  if (confirm) confirm.disabled = false;
  dialog.showModal();
  $('cancelDeleteImage')?.focus();
}

async function confirmDeleteImage() {
  const dialog = $('deleteImageDialog');
  const confirm = $('confirmDeleteImage');
  const record = deleteTarget;
  if (!record || !confirm || confirm.disabled) return;
  confirm.disabled = true;
  try {
    const response = await moveToTrash(record.filename);
    await UiControls.readJsonResponse(response, '删除失败');
    if (typeof window.assetAfterDelete === 'function') window.assetAfterDelete([record.filename]);
    else forgetDeletedOnCanvas(record.filename);
    deleteTarget = null;
    if (mainCanvasVisible()) {
      if (active.id === 'expand') optionalCall('updateExpandUI');
      else if (active.id !== 'create') optionalCall('updateRemoveUI');
      renderResults(active.id !== 'create' && !shownEditingResult(active.id) ? true : false);
      if (active.id !== 'create' && !shownEditingResult(active.id)) {
        if (url) setPreviewSource(url, '原图');
        else setMode(active);
      }
    }
    closeAnimatedDialog(dialog);
    showToast('图片已删除');
  } catch (error) {
    confirm.disabled = false;
    showToast((error && error.message) || '删除失败');
  }
}

function runContextAction(action, image) {
  const record = image.record || null;
  if (action === 'project') {
    try {
      const result = window.AssetWorkspace && AssetWorkspace.actOn(record.filename);
      if (result && typeof result.catch === 'function') result.catch((error) => showToast(error.message));
    } catch (error) {
      showToast(error.message);
    }
  } else if (action === 'prompt') {
    showImagePrompt(record.filename, record);
  } else if (action === 'reuse') {
    const reusable = reuseToolFor(record);
    if (reusable && reusable.tool) reusable.tool.reuse(record);
    else if (reusable) reuseCreateSettings(record);
  } else if (action === 'copy') {
    copyContextImage(image);
  } else if (action === 'save') {
    saveContextImage(image);
  } else if (action === 'delete') {
    openDeleteImageDialog(record);
  }
}

// Right-click on the main canvas: the before image over its frame or the split's left part,
// the current image over the picture, nothing elsewhere.
function onCanvasContextMenu(event) {
  const target = event.target;
  if (target.closest('button, summary, .send-menu, .zoom-controls, #outputSizeControl, .canvas-actions, .compare-mode')) return;
  let before = false;
  if (originalHeld) before = true;
  else if (compareEnabled && compareView === 'reference' && target.closest('#referenceBeforeFrame')) before = true;
  else if (compareEnabled && compareView === 'compare' && target.closest('#compareLayer')) {
    const box = $('compareLayer').getBoundingClientRect();
    before = event.clientX - box.left < box.width * compareSplit;
  }
  const onImage = target.closest('#referenceAfterFrame, #preview, #compareLayer, #maskOverlay, #expandGuide, #referenceBeforeFrame');
  if (!onImage && !before) return;
  const image = currentContextImage(before);
  if (!image) return;
  openImageContextMenu(event, image);
}

function onResultStripContextMenu(event) {
  const thumb = event.target.closest('.result-thumb');
  let image = null;
  if (thumb && thumb.dataset.filename) {
    const record = results.find((r) => r.filename === thumb.dataset.filename);
    if (record) image = { url: record.url, filename: record.filename, record };
  }
  if (!image) image = currentContextImage();
  if (image) openImageContextMenu(event, image);
  else event.preventDefault();
}

function bindImageContextMenu() {
  const menu = imageContextMenu();
  if (!menu) return;
  menu.addEventListener('click', (event) => {
    const image = contextImage;
    const send = event.target.closest('[data-context-send]');
    const favorite = event.target.closest('[data-context-favorite]');
    const action = event.target.closest('[data-context-action]');
    if (!send && !favorite && !action) return;
    if (action && action.dataset.contextAction === 'submenu') return;
    if (action && action.classList.contains('context-submenu-trigger')) return;
    closeImageContextMenu();
    if (!image) return;
    if (favorite) favoriteContextImage(image);
    else if (send) sendImageToMode(image.url, image.filename, send.dataset.contextSend);
    else runContextAction(action.dataset.contextAction, image);
  });
  const trigger = menu.querySelector('.context-submenu-trigger');
  const submenu = menu.querySelector('.context-submenu');
  for (const type of ['pointerenter', 'focusin']) submenu?.addEventListener(type, placeContextSubmenu);
  trigger?.addEventListener('click', () => {
    placeContextSubmenu();
    trigger.setAttribute('aria-expanded', trigger.getAttribute('aria-expanded') === 'true' ? 'false' : 'true');
  });
  document.addEventListener('pointerdown', (event) => { if (!menu.hidden && !menu.contains(event.target)) closeImageContextMenu(); }, true);
  document.addEventListener('scroll', (event) => { if (!(event.target instanceof Node && menu.contains(event.target))) closeImageContextMenu(); }, true);
  window.addEventListener('resize', () => closeImageContextMenu());
  document.addEventListener('quorvel:mode-change', () => closeImageContextMenu());
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || menu.hidden) return;
    event.preventDefault();
    event.stopPropagation();
    closeImageContextMenu();
  }, true);
  $('drop')?.addEventListener('contextmenu', onCanvasContextMenu);
  $('resultToolbar')?.addEventListener('contextmenu', onResultStripContextMenu);
  $('confirmDeleteImage')?.addEventListener('click', confirmDeleteImage);
  $('cancelDeleteImage')?.addEventListener('click', () => closeAnimatedDialog($('deleteImageDialog')));
}

// Result links are named when clicked, so the stamp is the user's local click time.
function bindDownloadNames() {
  document.addEventListener('click', (event) => {
    const link = event.target.closest && event.target.closest('#downloadResult, #assetDownload, .outfit-download');
    if (!link || link.hidden || !link.hasAttribute('download') || link.closest('[hidden]')) return;
    const current = link.getAttribute('download') || link.getAttribute('href') || '';
    link.setAttribute('download', UiControls.downloadName(imageUrlFilename(link.getAttribute('href')) || current));
  }, true);
}

bindImageContextMenu();
bindDownloadNames();
