// The launcher page: enters the workbench at once for a returning user, otherwise
// shows the one-page setup (engine folder, device summary, enter), and settles a
// conflict with an older backend. It reaches the shell only through window.launcher.
(function (root) {
  'use strict';

  const DEFAULT_FALLBACK = '操作失败，请稍后重试。';
  const LOW_CARD_MB = 7500;
  const LOW_MEMORY_GB = 15;

  // A failure as a Chinese line for the user.
  function readableError(error, fallback = DEFAULT_FALLBACK) {
    let text = '';
    if (typeof error === 'string') text = error;
    else if (error && typeof error.message === 'string') text = error.message;
    text = text.replace(/^\s*Error invoking remote method\s*(['"])[^'"]*\1\s*:\s*/i, '');
    text = text.replace(/^\s*(TypeError|SyntaxError|FetchError|AbortError|TimeoutError|Error)\s*:\s*/i, '');
    text = text.trim();
    if (!text) return fallback;
    const lower = text.toLowerCase();
    if (['failed to fetch', 'fetch failed', 'econnrefused', 'econnreset', 'etimedout', 'err_connection']
      .some((s) => lower.includes(s))) return '无法连接本地服务，请稍后重试。';
    if (['aborterror', 'aborted', 'timeout', 'timed out'].some((s) => lower.includes(s))) return '请求超时，请稍后重试。';
    if (!/[\u4e00-\u9fff]/.test(text)) return fallback;
    return text;
  }

  // "V1.1.0" from " v1.1.0 ", or '' when nothing is left.
  function versionText(version) {
    const text = String(version === undefined || version === null ? '' : version).trim().replace(/^[vV]/, '');
    return text ? 'V' + text : '';
  }

  const finite = (n) => typeof n === 'number' && Number.isFinite(n);

  // What the device strip, the note and the driver button show for a device report.
  function deviceView(device) {
    const d = device && typeof device === 'object' ? device : {};
    const gpu = d.gpu && typeof d.gpu === 'object' ? d.gpu : {};
    const cardFound = typeof gpu.name === 'string' && gpu.name.trim() !== '' && finite(gpu.memoryMB) && gpu.memoryMB > 0;
    const view = {
      gpu: cardFound ? `${gpu.name} · ${(gpu.memoryMB / 1024).toFixed(1)} GB` : '未识别',
      memory: finite(d.memoryGB) && d.memoryGB > 0 ? `${Math.round(d.memoryGB)} GB` : '未识别',
      driver: (d.platform === undefined || d.platform === null || d.platform === 'win32') && !cardFound,
      note: '',
      level: '',
    };
    if (d.canContinue === false) {
      view.note = typeof d.message === 'string' && d.message ? d.message : '当前设备暂不满足运行要求。';
      view.level = 'error';
    } else if (!cardFound) {
      view.note = '未识别到 NVIDIA 显卡，可先安装驱动或继续进入。';
      view.level = 'warn';
    } else if (gpu.memoryMB < LOW_CARD_MB || (finite(d.memoryGB) && d.memoryGB < LOW_MEMORY_GB)) {
      view.note = '显存或内存偏小，建议优先使用轻量模型。';
      view.level = 'warn';
    }
    return view;
  }

  // The status lines when nothing went wrong.
  function resetStatus(config) {
    if (config.root && config.portableRuntime) return { title: '已识别运行环境', message: '已自动识别配套目录，可直接进入或更换文件夹。' };
    if (config.root) return { title: '已绑定运行环境', message: '目录已就绪，点击进入即可；模型可在设置中下载。' };
    return { title: '绑定运行环境', message: '选择 ComfyUI 文件夹即可进入，模型可在设置中下载。' };
  }

  // True when the page may enter on its own, without showing itself.
  function shouldAutoEnter(config, device) {
    return Boolean(config.deviceKey) && Boolean(config.root) && config.needsOnboarding !== true &&
      !(device && device.canContinue === false);
  }

  // The page controller over a document, a window (for frames) and window.launcher.
  function createLauncher(doc, win, shell) {
    const $ = (id) => doc.getElementById(id);
    const els = {};
    for (const id of ['stepBind', 'stepEnter', 'setupPage', 'statusTitle', 'statusMessage', 'enter', 'driverBtn', 'logs',
      'folder', 'choose', 'deviceGpu', 'deviceMemory', 'deviceNote', 'appVersion', 'conflictDialog', 'conflictError',
      'conflictCancel', 'conflictConfirm']) els[id] = $(id);
    const enterLabel = els.enter.querySelector('.label');
    const reducedMotion = () => Boolean(win.matchMedia && win.matchMedia('(prefers-reduced-motion: reduce)').matches);

    const page = { config: {}, device: null, busy: false, onboardingRevealed: false, conflictBusy: false, conflictNeedsRetry: false };
    const inError = () => doc.body.classList.contains('error');

    function setStatus(status) {
      if (!status || typeof status !== 'object') return;
      if (typeof status.title === 'string') els.statusTitle.textContent = status.title;
      if (typeof status.message === 'string') els.statusMessage.textContent = status.message;
      doc.body.classList.toggle('error', status.error === true);
      els.logs.hidden = status.error !== true;
    }

    function refresh(reset) {
      const root = page.config.root;
      const bound = typeof root === 'string' && root !== '';
      els.stepBind.className = bound && !inError() ? 'done' : 'current';
      els.stepEnter.className = bound && !inError() ? 'current' : '';
      els.folder.textContent = bound ? root : '尚未选择';
      els.folder.classList.toggle('empty', !bound);
      els.choose.textContent = bound ? '更改文件夹' : '选择文件夹';
      els.choose.disabled = page.busy || els.choose.dataset.picking === '1';
      els.driverBtn.disabled = page.busy;
      const blocked = page.device && page.device.canContinue === false;
      els.enter.disabled = page.busy || !bound || blocked;
      els.enter.title = blocked ? (page.device.message || '当前设备暂不支持直接进入') : (!bound ? '请先选择运行环境文件夹' : '');
      if (reset && !inError()) setStatus({ ...resetStatus(page.config), error: false });
    }

    function showDevice() {
      const view = deviceView(page.device);
      els.deviceGpu.textContent = view.gpu;
      els.deviceMemory.textContent = view.memory;
      els.driverBtn.hidden = !view.driver;
      els.deviceNote.hidden = !view.note;
      els.deviceNote.textContent = view.note;
      if (view.level) els.deviceNote.dataset.level = view.level;
      else delete els.deviceNote.dataset.level;
    }

    // Two display frames so the first state is painted; a hidden web view draws no frames
    // (the main window is hidden until the shell shows it), so a timer stands in for them.
    function afterTwoFrames(callback) {
      let done = false;
      const once = () => {
        if (done) return;
        done = true;
        callback();
      };
      win.requestAnimationFrame(() => win.requestAnimationFrame(once));
      win.setTimeout(once, 100);
    }

    function reveal() {
      if (page.onboardingRevealed) return;
      page.onboardingRevealed = true;
      afterTwoFrames(() => shell.bootStage('onboarding'));
    }

    function setLoading(on) {
      els.enter.classList.toggle('loading', on);
      if (on) els.enter.setAttribute('aria-busy', 'true');
      else els.enter.removeAttribute('aria-busy');
      enterLabel.textContent = on ? '正在进入…' : '进入羽澄';
    }

    async function enter() {
      if (page.busy || !page.config.root || (page.device && page.device.canContinue === false)) return;
      page.busy = true;
      doc.body.classList.add('busy');
      setLoading(true);
      refresh(false);
      try {
        const reply = await shell.start();
        if (reply && reply.ok === true) return;  // the shell replaces this page
        setStatus({ title: '启动未完成', message: readableError(reply && reply.error, '请检查运行环境文件夹后重试。'), error: true });
        if (reply && reply.conflict === true) openConflict();
      } catch (error) {
        setStatus({ title: '启动未完成', message: readableError(error, '请检查运行环境文件夹后重试。'), error: true });
      }
      page.busy = false;
      doc.body.classList.remove('busy');
      setLoading(false);
      refresh(false);
      reveal();
    }

    async function choose() {
      if (page.busy) return;
      els.choose.dataset.picking = '1';
      els.choose.disabled = true;
      try {
        const folder = await shell.choose();
        if (typeof folder === 'string' && folder) {
          page.config.root = folder;
          setStatus({ title: '已绑定运行环境', message: '目录已就绪，模型可在「设置 → 模型中心」按需下载。', error: false });
          refresh(false);
        }
      } catch (error) {
        setStatus({ title: '无法选择文件夹', message: readableError(error, '请重新选择运行环境文件夹。'), error: true });
      }
      delete els.choose.dataset.picking;
      els.choose.disabled = page.busy;
      refresh(false);
    }

    function openConflict() {
      page.conflictNeedsRetry = false;
      els.conflictConfirm.textContent = '关闭并继续';
      els.conflictError.hidden = true;
      const dialog = els.conflictDialog;
      dialog.classList.remove('leaving');
      if (!dialog.open) dialog.showModal();
      dialog.focus();
    }

    function closeConflict() {
      const dialog = els.conflictDialog;
      if (!dialog.open) return Promise.resolve();
      if (reducedMotion()) {
        dialog.close();
        return Promise.resolve();
      }
      dialog.classList.add('leaving');
      return new Promise((resolve) => win.setTimeout(() => {
        dialog.classList.remove('leaving');
        dialog.close();
        resolve();
      }, 140));
    }

    async function confirmConflict() {
      if (page.conflictBusy) return;
      if (page.conflictNeedsRetry) {
        page.conflictNeedsRetry = false;
        await closeConflict();
        enter();
        return;
      }
      page.conflictBusy = true;
      els.conflictCancel.disabled = true;
      els.conflictConfirm.disabled = true;
      els.conflictConfirm.textContent = '正在处理…';
      els.conflictError.hidden = true;
      try {
        const reply = await shell.resolveConflict();
        if (!reply || reply.ok !== true) throw (reply && reply.error) || '暂时无法关闭旧后台';
        await closeConflict();
        enter();
        els.conflictConfirm.textContent = '关闭并继续';
      } catch (error) {
        els.conflictError.textContent = readableError(error, '暂时无法关闭旧后台');
        els.conflictError.hidden = false;
        els.conflictConfirm.textContent = '重试';
        page.conflictNeedsRetry = true;
      }
      els.conflictCancel.disabled = false;
      els.conflictConfirm.disabled = false;
      page.conflictBusy = false;
    }

    async function start() {
      try {
        const config = await shell.getConfig();
        page.config = config && typeof config === 'object' ? config : {};
        const version = versionText(page.config.version);
        els.appVersion.hidden = !version;
        els.appVersion.textContent = version;
        shell.bootStage('hardware');
      } catch (error) {
        refresh(true);
        reveal();
        return;
      }
      try {
        page.device = await shell.hardware();
      } catch (error) {
        page.device = null;
      }
      showDevice();
      refresh(true);
      if (shouldAutoEnter(page.config, page.device)) {
        shell.bootStage('connecting');
        enter();
      } else {
        reveal();
      }
    }

    els.enter.addEventListener('click', enter);
    els.choose.addEventListener('click', choose);
    els.logs.addEventListener('click', () => { Promise.resolve(shell.logs()).catch(() => {}); });
    els.driverBtn.addEventListener('click', () => { Promise.resolve(shell.driver()).catch(() => {}); });
    els.conflictCancel.addEventListener('click', () => { if (!page.conflictBusy) closeConflict(); });
    els.conflictConfirm.addEventListener('click', confirmConflict);
    els.conflictDialog.addEventListener('cancel', (event) => {
      event.preventDefault();
      if (!page.conflictBusy) closeConflict();
    });
    if (typeof shell.onStatus === 'function') shell.onStatus((payload) => setStatus(payload));
    return { start, page };
  }

  root.QuorvelLauncher = { readableError, versionText, deviceView, resetStatus, shouldAutoEnter, createLauncher };
  if (typeof document !== 'undefined' && document.getElementById('enter') && root.launcher) {
    createLauncher(document, root, root.launcher).start();
  }
})(typeof window !== 'undefined' ? window : globalThis);
