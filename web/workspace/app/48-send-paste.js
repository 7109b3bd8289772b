// Sending an image to a main mode or a tool page, and pasting an image onto the canvas.

const SEND_FETCH_TIMEOUT_MS = 60000;
const SEND_FREEZE_MS = 1200;
const PASTE_TYPES = new Set(['image/png', 'image/jpeg', 'image/webp']);
const ALWAYS_SENDABLE = new Set(['color', 'background_removal']);

let sendRequest = 0;
let pasteRequest = 0;

function imageToolFor(target) {
  const tools = window.quorvelImageTools;
  const tool = tools && Object.prototype.hasOwnProperty.call(tools, target) ? tools[target] : null;
  return tool && typeof tool.receive === 'function' ? tool : null;
}

function targetLabel(target) {
  const labels = window.QuorvelTools && window.QuorvelTools.labelsMap;
  if (labels && Object.prototype.hasOwnProperty.call(labels, target)) return labels[target];
  const mode = modeById(target);
  return mode ? mode.name : target;
}

// Runs `change` inside a view transition when the page has them: the old page stays on
// screen until the target holds the image (at most 1.2 s), then the new one shows at once.
async function switchWithFreeze(change) {
  if (typeof document.startViewTransition !== 'function') return change();
  let outcome;
  let failure = null;
  const root = document.documentElement;
  root.classList.add('send-transition');
  const transition = document.startViewTransition(async () => {
    const work = (async () => {
      try { outcome = await change(); } catch (error) { failure = error; }
    })();
    await Promise.race([work, new Promise((resolve) => setTimeout(resolve, SEND_FREEZE_MS))]);
    // The switch goes on behind the page when the freeze ended first.
    transition.finishedWork = work;
  });
  try { await transition.finished; } catch (_) { /* a skipped transition still switched */ }
  root.classList.remove('send-transition');
  if (transition.finishedWork) await transition.finishedWork;
  if (failure) throw failure;
  return outcome;
}

/** Sends an image (by address) to a main mode or a tool page, as its new source. */
async function sendImageToMode(address, filename, target) {
  const createJob = running && mainGenerationBusy && generationMode === 'create';
  const allowDuring = createJob && target !== 'create';
  if (running && !allowDuring && !ALWAYS_SENDABLE.has(target)) {
    showToast('请等待当前任务完成');
    return false;
  }
  const mode = modeById(target);
  const tool = mode ? null : imageToolFor(target);
  sendRequest += 1;
  const request = sendRequest;
  try {
    if (mode && isEditingMode(target) && modeHasUnsavedWork(target)) {
      const ok = await confirmPasteReplacement('更换目标图片？', '目标页有未生成的调整，发新图会清空。', '更换图片');
      if (!ok || request !== sendRequest) return false;
    }
    const version = uploadVersion;
    let response;
    try {
      response = await fetch(address, { signal: AbortSignal.timeout(SEND_FETCH_TIMEOUT_MS) });
    } catch (_) {
      throw new Error('无法读取图片');
    }
    if (!response.ok) throw new Error('无法读取图片');
    const blob = await readBlobWithin(response, IMAGE_BYTE_LIMIT, '图片超过 18 MB，暂时无法作为编辑底图');
    if (request !== sendRequest || version !== uploadVersion) return false;
    if (!mode && !tool) throw new Error('目标功能不可用');
    const type = blob.type || 'image/png';
    const file = new File([blob], filename || imageUrlFilename(address) || '图片.png', { type });
    await UiControls.validateImageFile(file, sendPixelCap(target));
    if (request !== sendRequest || version !== uploadVersion) return false;
    const received = await switchWithFreeze(async () => {
      if (tool) return tool.receive(file, { allowDuringGeneration: allowDuring });
      setMode(mode);
      return loadFile(file, { allowDuringGeneration: allowDuring });
    });
    if (received === false) return false;
    showToast(`图片已发送到${targetLabel(target)}`);
    return true;
  } catch (error) {
    if (request === sendRequest) showToast((error && error.message) || '发送失败');
    return false;
  }
}

// ---------------------------------------------------------------- paste

async function onCanvasPaste(event) {
  if (!isEditingMode(active.id) || !mainCanvasVisible() || document.querySelector('dialog[open]')) return;
  // With the caret in a text box a copied picture is still the new source; text stays the box's.
  const raw = UiControls.takeClipboardImage(event);
  if (!raw) return;
  pasteRequest += 1;
  const request = pasteRequest;
  const modeId = active.id;
  const source = sourceFile;
  let file;
  try {
    // A clipboard file of another type is refused as it is, not converted.
    if (typeof Blob !== 'undefined' && raw instanceof Blob && !PASTE_TYPES.has(raw.type)) {
      throw Object.assign(new Error('请粘贴 JPG、PNG 或 WEBP 图片'), { plain: true });
    }
    if (raw.url) showToast('正在读取网络图片…');
    file = await UiControls.resolveClipboardImage(raw);
  } catch (error) {
    if (request !== pasteRequest) return;
    showToast(error.plain ? error.message : `粘贴图片失败：${(error && error.message) || '请重试'}`);
    return;
  }
  if (!file || request !== pasteRequest || active.id !== modeId || sourceFile !== source || !mainCanvasVisible()) return;
  if (running) {
    showToast('请等待当前任务完成后再更换图片');
    return;
  }
  if (!PASTE_TYPES.has(file.type)) {
    showToast('请粘贴 JPG、PNG 或 WEBP 图片');
    return;
  }
  if (file.size > IMAGE_BYTE_LIMIT) {
    showToast('请选择小于 18 MB 的图片');
    return;
  }
  if (hasUnsavedWork() && !(await confirmPasteReplacement())) return;
  if (request !== pasteRequest || active.id !== modeId) return;
  await loadFile(file);
}

function bindSendAndPaste() {
  document.addEventListener('paste', onCanvasPaste);
  document.addEventListener('quorvel:mode-change', () => { sendRequest += 1; pasteRequest += 1; });
}

bindSendAndPaste();
