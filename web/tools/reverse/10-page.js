// The reverse-prompting page: markup, loading, the analysis with stop, the result box with
// copy and both sends, the send menu and favourite of the loaded image, and the viewer.

const RV = ReverseLogic;
const RVL = window.QuorvelLocalTools;

function rvMarkup() {
  const zoom = UiControls.zoomMarkup('reverse');
  return `
<header class="outfit-header">
  <div class="outfit-title"><h2>图片反推</h2><p class="outfit-subtitle">看图提取描述词（图片发往已配 AI）</p></div>
  <button type="button" class="outfit-reset" id="reverseClear">清空结果</button>
</header>
<div class="outfit-layout">
  <div class="outfit-canvas">
    <div class="outfit-viewer reverse-viewer" id="reverseViewer" tabindex="-1">
      <div class="outfit-empty" id="reverseEmpty">
        <button type="button" class="outfit-import" id="reverseImport">
          <strong class="outfit-empty-title">导入图片</strong><span class="outfit-empty-text">点击上传，或按 Ctrl+V 粘贴图片</span>
          <span class="outfit-empty-hint">JPG、PNG、WebP 格式，不超过 2000 万像素</span>
        </button>
      </div>
      <div class="outfit-stage">
        <div class="reverse-frame" id="reverseFrame" hidden><img id="reverseImage" alt="反推图片" draggable="false"></div>
      </div>
      <div class="color-actions" id="reverseActions" hidden>
        <button type="button" class="retouch-replace" id="reverseReplace">更换图片</button>
        <span class="local-send"><button type="button" class="retouch-replace" id="reverseSend">发送到</button></span>
      </div>
      <div class="outfit-zoom zoom-controls reverse-zoom" id="reverseZoomControls" hidden>${zoom}</div>
      <span class="outfit-size-badge" id="reverseSizeBadge" hidden></span>
      <p class="reverse-toolbar-hint" id="reverseHint" hidden>分析后可在右侧编辑、复制或直接生图</p>
    </div>
  </div>
  <aside class="outfit-panel reverse-settings">
    <div class="outfit-panel-head"><h3>反推结果</h3></div>
    <div class="reverse-body">
      <textarea id="reverseResult" maxlength="${RV.MAX_TEXT}" placeholder="反推后的提示词显示在这里" aria-label="反推结果"></textarea>
      <div class="reverse-meta"><span id="reverseCounter">0 / ${RV.MAX_TEXT}</span></div>
    </div>
    <p class="reverse-error" id="reverseError" hidden><span id="reverseErrorText"></span><button type="button" id="reverseRetry">重试</button></p>
    <div class="reverse-result-actions">
      <button type="button" id="reverseCopy" disabled>复制</button>
      <button type="button" id="reverseToCreate" disabled>发送到文生图</button>
      <button type="button" id="reverseToImg2img" disabled>发送到图生图</button>
    </div>
    <div class="outfit-footer reverse-footer"><button type="button" id="reverseRun" class="is-primary">开始反推</button><button type="button" id="reverseStop" hidden>停止反推</button></div>
  </aside>
</div>
<input type="file" id="reverseFile" accept="image/png,image/jpeg,image/webp" hidden>`;
}

const rv = {
  section: null, navButton: null, shown: false,
  file: null, url: '', width: 0, height: 0, decoded: false,
  loadVersion: 0, busy: false, controller: null, run: 0,
};
const rvEl = (id) => document.getElementById(id);
const rvText = () => rvEl('reverseResult').value;

function rvRefresh() {
  const text = rvText();
  const loaded = Boolean(rv.file);
  rvEl('reverseCounter').textContent = RV.counter(text);
  rvEl('reverseCopy').disabled = !RV.sendable(text);
  rvEl('reverseToCreate').disabled = !RV.sendable(text);
  rvEl('reverseToImg2img').disabled = !(RV.sendable(text) && loaded);
  const run = rvEl('reverseRun');
  run.textContent = rv.busy ? '分析中' : '开始反推';
  run.disabled = rv.busy;
  run.classList.toggle('is-busy', rv.busy);
  rvEl('reverseStop').hidden = !rv.busy;
  rvEl('reverseReplace').disabled = rv.busy;
  rvEl('reverseSend').disabled = rv.busy;
  rvEl('reverseEmpty').hidden = loaded;
  rvEl('reverseFrame').hidden = !loaded;
  for (const id of ['reverseActions', 'reverseZoomControls', 'reverseSizeBadge', 'reverseHint']) rvEl(id).hidden = !loaded;
  rvEl('reverseSizeBadge').textContent = loaded ? `原图 ${rv.width} × ${rv.height} px` : '';
}

function rvSetError(text) {
  rvEl('reverseError').hidden = !text;
  rvEl('reverseErrorText').textContent = text || '';
}

/** Loads `file`; `ask` asks for confirmation whenever an image is loaded. */
async function rvAccept(file, { ask = false } = {}) {
  if (rv.busy) { RVL.toast('正在分析中，完成后再换图'); return false; }
  rv.loadVersion += 1;
  const version = rv.loadVersion;
  try {
    const dims = await UiControls.validateImageFile(file, RV.MAX_PIXELS).catch((error) => {
      throw new Error(/无法读取/.test(error.message) ? '图片打开失败' : error.message);
    });
    if (version !== rv.loadVersion || rv.busy) return false;
    const text = rvText();
    if (rv.file && (text || ask)) {
      const ok = await RVL.askReplace('更换图片？', text ? '换图后会清空当前提取的描述。' : '当前图片将被替换。', '更换图片');
      if (!ok || version !== rv.loadVersion || rv.busy) return false;
    }
    if (rv.file) {
      rvEl('reverseResult').value = '';
    }
    if (rv.url) URL.revokeObjectURL(rv.url);
    rv.file = file;
    rv.url = URL.createObjectURL(file);
    rv.width = dims.width;
    rv.height = dims.height;
    rvEl('reverseImage').src = rv.url;
    rvSetError('');
    rvRefresh();
    rvView.fit();
    rvView.layout();
    try { UiControls.imageImportFeedback(rvEl('reverseFrame')); } catch (_) { /* decorative */ }
    return true;
  } catch (error) {
    if (version === rv.loadVersion) RVL.toast((error && error.message) || '图片打开失败');
    return false;
  }
}

function rvDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(new Error('图片打开失败'));
    reader.readAsDataURL(file);
  });
}

async function rvAnalyse() {
  if (rv.busy) return;
  if (!rv.file) { RVL.toast('请先上传图片'); return; }
  const version = rv.loadVersion;
  const startText = rvText();
  const controller = new AbortController();
  rv.run += 1;
  const run = rv.run;
  rv.controller = controller;
  rv.busy = true;
  rvSetError('');
  rvRefresh();
  const current = () => !controller.signal.aborted && version === rv.loadVersion;
  try {
    const dataUrl = await rvDataUrl(rv.file);
    if (!current()) return;
    let response;
    try {
      response = await fetch('/api/prompt-enhance', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(RV.body(ColorLogic.uuid(), dataUrl)),
        signal: ColorLogic.anySignal(controller.signal, ColorLogic.timeoutSignal(ColorLogic.TIMEOUTS.submit)),
      });
    } catch (error) {
      if (!current()) return;
      throw new Error('提交失败');
    }
    const accepted = await UiControls.readJsonResponse(response, '提交失败');
    const jobId = accepted && accepted.prompt_id;
    if (!jobId) throw new Error('提交失败');
    const result = await RV.pollResult({
      wait: (ms) => RV.abortableWait(ms, controller.signal),
      current,
      edited: () => rvText() !== startText,
      async poll() {
        let reply;
        try {
          reply = await fetch(RV.statusPath(jobId), {
            cache: 'no-store',
            signal: ColorLogic.anySignal(controller.signal, ColorLogic.timeoutSignal(ColorLogic.TIMEOUTS.poll)),
          });
        } catch (_) {
          throw new Error('反推失败');
        }
        return UiControls.readJsonResponse(reply, '反推失败');
      },
    });
    if (result.kept) RVL.toast('图片或结果已更改，本次结果未覆盖');
    else {
      rvEl('reverseResult').value = result.prompt;
      rvRefresh();
    }
  } catch (error) {
    if (error instanceof RV.Stopped || !current()) return;
    const text = UiControls.readableError(error, '反推失败');
    rvSetError(text);
    const setup = window.QuorvelPromptOptimizer?.promptAiSetup;
    if (RV.asksSetup(text) && typeof setup === 'function') {
      try { setup('图片反推'); } catch (_) { RVL.toast(`图片反推失败：${text}`); }
    } else RVL.toast(`图片反推失败：${text}`);
  } finally {
    if (run === rv.run) {
      rv.busy = false;
      rv.controller = null;
      rvRefresh();
    }
  }
}

function rvStop() {
  if (!rv.busy) return;
  rv.controller?.abort();
  rv.run += 1;
  rv.busy = false;
  rv.controller = null;
  rvRefresh();
  RVL.toast('已停止反推');
}

async function rvCopy() {
  const text = rvText();
  if (!RV.sendable(text)) return;
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      await navigator.clipboard.writeText(text);
      RVL.toast('提示词已复制');
      return;
    }
  } catch (_) { /* the selected box below */ }
  // Plain-http origins have no clipboard API: a selected hidden box and the copy command.
  const box = document.createElement('textarea');
  box.value = text;
  box.setAttribute('readonly', '');
  box.style.cssText = 'position:fixed;left:-9999px;top:0;opacity:0';
  document.body.append(box);
  box.select();
  let ok = false;
  try { ok = document.execCommand('copy'); } catch (_) { ok = false; }
  box.remove();
  RVL.toast(ok ? '提示词已复制' : '复制失败，请手动复制');
}

function rvToCreate() {
  const text = rvText();
  if (!RV.sendable(text)) return;
  const mode = typeof modeById === 'function' ? RVL.shared(() => modeById('create')) : null;
  if (typeof setMode === 'function' && mode) RVL.shared(() => setMode(mode));
  const prompt = document.getElementById('prompt');
  if (prompt) {
    prompt.value = text;
    prompt.dispatchEvent(new Event('input', { bubbles: true }));
  }
  RVL.toast('已发送到文生图');
}

async function rvToImg2img() {
  const text = rvText();
  const tool = window.quorvelImageTools?.img2img;
  if (!RV.sendable(text) || !rv.file || !tool || typeof tool.receive !== 'function') return;
  const received = await tool.receive(rv.file, { allowWhileOtherJobRunning: true });
  if (received === false) return;
  const box = document.getElementById('img2imgExtraPrompt');
  if (box) {
    box.value = text;
    box.dispatchEvent(new Event('input', { bubbles: true }));
  }
  RVL.toast('已发送到图生图');
}

function rvClear() {
  if (rv.busy) { RVL.toast('正在分析图片，请稍候'); return; }
  if (!rvText() && rvEl('reverseError').hidden) { RVL.toast('当前没有可清空的结果'); return; }
  rvEl('reverseResult').value = '';
  rvSetError('');
  rvRefresh();
  RVL.toast('已清空反推结果');
}

async function rvSendTo(target) {
  if (!rv.url) return;
  try {
    if (typeof sendImageToMode !== 'function') throw new Error('目标功能不可用');
    await sendImageToMode(rv.url, (rv.file && rv.file.name) || '参考图.png', target);
  } catch (error) {
    RVL.toast((error && error.message) || '发送图片失败');
  }
}

async function rvFavorite() {
  try {
    const image = rvEl('reverseImage');
    if (!rv.file || !image.complete || !image.naturalWidth) throw new Error('图片尚未加载完成');
    let blob = rv.file;
    const png = blob.type === 'image/png' || (!blob.type && /\.png$/i.test(blob.name || ''));
    if (!png) {
      const canvas = document.createElement('canvas');
      canvas.width = image.naturalWidth;
      canvas.height = image.naturalHeight;
      canvas.getContext('2d').drawImage(image, 0, 0);
      const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      try {
        blob = await RVL.encodePng(new Uint8Array(data.buffer), canvas.width, canvas.height, false);
      } catch (_) {
        throw new Error('图片转换失败');
      }
    } else if (!blob.type) blob = new Blob([blob], { type: 'image/png' });
    if (typeof favoriteContextImage !== 'function') throw new Error('请重试');
    await favoriteContextImage({ blob, saveEndpoint: '/api/color-save' });
  } catch (error) {
    RVL.toast(`收藏失败：${(error && error.message) || '请重试'}`);
  }
}
