// The sidebar's device entry: polls processor, memory and graphics-memory use and the
// engine's state, fills the hover panel and the health dot, publishes QuorvelHardware,
// warns when graphics memory stays nearly full while idle, and shows the engine start notice.
(function () {
  'use strict';

  const VISIBLE_MS = 3000;
  const HIDDEN_MS = 15000;
  const TIMEOUT_MS = 5000;
  const FIRST_LOOK_MS = 200;
  const FIRST_LOOK_LATEST_MS = 1000;
  const HIGH = 90;
  const LOW = 82;
  const WARN_HEALTH = 85;
  const SNOOZE_FREED_MS = 180000;
  const SNOOZE_IGNORED_MS = 600000;
  const CLOSE_DELAY_MS = 70;
  const ENGINE_TEXT = {
    starting: 'ComfyUI 启动中', stopped: 'ComfyUI 未连接', unresponsive: 'ComfyUI 无响应',
    failed: 'ComfyUI 启动失败', port_conflict: 'ComfyUI 连接异常',
  };

  // Canvas names, read at event time (web/jobs/workspace-interface.md).
  const canvasReaders = {
    running: () => running, // eslint-disable-line no-undef
    updateDimensions: () => updateDimensions, // eslint-disable-line no-undef
    showToast: () => window.showToast,
    freeVram: () => window.QuorvelFreeVram,
  };
  function canvas(name) {
    try { return canvasReaders[name](); } catch (_) { return undefined; }
  }
  function toast(text) {
    const show = canvas('showToast');
    if (typeof show === 'function') { try { show(text); } catch (_) { /* nothing more */ } }
  }
  const byId = (id) => document.getElementById(id);
  const setText = (id, text) => { const el = byId(id); if (el) el.textContent = text; };
  const clampPct = (v) => Math.max(0, Math.min(100, Number(v) || 0));
  const setBar = (id, pct) => { const el = byId(id); if (el) el.style.width = `${clampPct(pct)}%`; };

  const state = {
    timer: null, inFlight: false, queued: false, everRead: false, lastGpuName: '', lastState: '', lastVramPct: 0,
    revision: 0, startPending: false, startingSeen: false, streak: 0, snoozeUntil: 0, vramTotal: 0,
  };

  // ---- notices --------------------------------------------------------------------------------

  function makeNotice(className) {
    const notice = document.createElement('div');
    notice.className = className;
    notice.hidden = true;
    notice.setAttribute('role', 'status');
    return notice;
  }
  const startNotice = makeNotice('comfy-startup-notice');
  const startSpinner = document.createElement('span');
  startSpinner.className = 'comfy-startup-spinner';
  startSpinner.setAttribute('aria-hidden', 'true');
  const startText = document.createElement('span');
  startText.className = 'comfy-startup-text';
  startNotice.append(startSpinner, startText);

  const vramNotice = makeNotice('vram-warning-notice');
  const vramDot = document.createElement('span');
  vramDot.className = 'vram-warning-dot';
  vramDot.setAttribute('aria-hidden', 'true');
  const vramText = document.createElement('span');
  vramText.className = 'vram-warning-text';
  const freeButton = document.createElement('button');
  freeButton.type = 'button';
  freeButton.className = 'vram-warning-free';
  freeButton.dataset.freeVram = '';
  freeButton.textContent = '释放显存';
  const closeButton = document.createElement('button');
  closeButton.type = 'button';
  closeButton.className = 'vram-warning-close';
  closeButton.setAttribute('aria-label', '暂时忽略显存提醒');
  closeButton.dataset.tooltip = '忽略提醒';
  closeButton.textContent = '×';
  vramNotice.append(vramDot, vramText, freeButton, closeButton);
  if (document.body) document.body.append(startNotice, vramNotice);

  // The spinner turns as an animated image the compositor runs alone (see the stage's marks).
  function spinMark(node) {
    const stage = window.ZentiroGenerationStage;
    if (stage && stage.marks) stage.marks.spin(node);
  }
  function syncToastRoom() {
    if (document.body) document.body.classList.toggle('has-top-notice', !startNotice.hidden || !vramNotice.hidden);
  }
  function showStart(text, error) {
    startText.textContent = text;
    startNotice.classList.toggle('is-error', Boolean(error));
    startNotice.hidden = false;
    syncToastRoom();
    if (!error) spinMark(startSpinner);
  }
  function hideStart() { startNotice.hidden = true; syncToastRoom(); }
  function showVram(pct) {
    vramText.textContent = `显存占用 ${pct}%，建议清理以防中断`;
    // Freeing memory belongs to the settings pages: without them the button would do nothing.
    freeButton.hidden = typeof canvas('freeVram') !== 'function';
    vramNotice.hidden = false;
    syncToastRoom();
  }
  function hideVram() { vramNotice.hidden = true; syncToastRoom(); }

  freeButton.addEventListener('click', () => {
    hideVram();
    state.snoozeUntil = Date.now() + SNOOZE_FREED_MS;
    const free = canvas('freeVram');
    if (typeof free === 'function') { try { free(freeButton); } catch (_) { /* the settings page reports */ } }
  });
  closeButton.addEventListener('click', () => {
    hideVram();
    state.snoozeUntil = Date.now() + SNOOZE_IGNORED_MS;
  });

  // ---- readings ----------------------------------------------------------------------------------

  function busy() {
    if (canvas('running')) return true;
    const recovery = window.GenerationRecovery;
    try { return Boolean(recovery && recovery.list().length); } catch (_) { return false; }
  }

  async function getJson(url) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), TIMEOUT_MS);
    try {
      const response = await fetch(url, { cache: 'no-store', signal: controller.signal });
      if (!response.ok) throw new Error(`status ${response.status}`);
      return await response.json();
    } finally {
      clearTimeout(timer);
    }
  }

  const gb = (v) => v.toFixed(1);

  function applyDevice(data) {
    const gpu = data && data.gpu && typeof data.gpu === 'object' ? data.gpu : null;
    const total = gpu ? Number(gpu.total_mb) || 0 : 0;
    const previous = state.vramTotal;
    window.QuorvelHardware = Object.freeze({ vramMB: total, gpuName: gpu && gpu.name ? String(gpu.name) : '' });
    state.vramTotal = total;
    if (total && total !== previous) {
      const update = canvas('updateDimensions');
      if (typeof update === 'function') { try { update(); } catch (_) { /* sizing hints are optional */ } }
      document.dispatchEvent(new CustomEvent('quorvel:hardware-info', { detail: window.QuorvelHardware }));
    }
    state.everRead = true;
    state.lastGpuName = gpu && gpu.name ? String(gpu.name) : '';
    setText('systemGpu', gpu && gpu.name ? String(gpu.name) : '未检测到可读取的显卡');
    const p = gpu ? Math.round(Number(gpu.percent) || 0) : 0;
    const high = Boolean(gpu) && p >= HIGH;
    state.lastVramPct = p;
    setText('systemVram', gpu ? `${gb((Number(gpu.used_mb) || 0) / 1024)} / ${gb(total / 1024)} GB · ${p}%` : '暂不可用');
    const memPct = Math.round(Number(data.memory_percent) || 0);
    setText('systemMemory', `${gb((Number(data.memory_used) || 0) / 2 ** 30)} / ${gb((Number(data.memory_total) || 0) / 2 ** 30)} GB · ${memPct}%`);
    const cpuPct = Math.round(Number(data.cpu_percent) || 0);
    setText('systemCpu', `${cpuPct}%`);
    setBar('systemVramBar', p);
    setBar('systemMemoryBar', memPct);
    setBar('systemCpuBar', cpuPct);
    for (const id of ['systemStatusToggle', 'systemVram', 'systemVramBar']) {
      const el = byId(id);
      if (el) el.classList.toggle('is-vram-high', high);
    }
    const isBusy = busy();
    const alert = byId('systemVramAlert');
    if (alert) {
      alert.hidden = !high;
      alert.textContent = isBusy ? `显存占用 ${p}%，请待生成结束后再释放` : `显存占用已达 ${p}%，建议释放以防断连`;
    }
    const panelFree = document.querySelector('#systemStatusPanel [data-free-vram]');
    if (panelFree) {
      panelFree.classList.toggle('is-recommended', high && !isBusy);
      panelFree.classList.toggle('is-locked', isBusy);
      if (isBusy) panelFree.setAttribute('aria-disabled', 'true');
      else panelFree.removeAttribute('aria-disabled');
      panelFree.dataset.tooltip = isBusy ? '出图完成后才能释放显存' : '空闲时清理显存，无需重启';
    }
    if (isBusy) {
      state.streak = 0;
      hideVram();
    } else if (p < LOW) {
      state.streak = 0;
      state.snoozeUntil = 0;
      hideVram();
    } else if (p >= HIGH) {
      state.streak += 1;
      if (state.streak >= 2 && Date.now() >= state.snoozeUntil && startNotice.hidden) showVram(p);
    } else {
      state.streak = 0;
    }
  }

  function deviceFailed() {
    const stale = state.lastGpuName ? `${state.lastGpuName} · 数据暂未更新` : '数据暂未更新';
    setText('systemGpu', state.everRead ? stale : '暂时无法读取设备信息');
  }

  function applyEngine(status, revision) {
    if (revision !== state.revision || state.startPending) return;
    const online = Boolean(status && status.online);
    const engineState = (status && status.state) || (online ? 'running' : 'stopped');
    state.lastState = online ? 'running' : engineState;
    if (engineState === 'starting' && !online) {
      showStart('ComfyUI 正在启动，请稍候…', false);
      state.startingSeen = true;
    } else if (state.startingSeen) {
      state.startingSeen = false;
      if (online) {
        hideStart();
        toast('ComfyUI 已启动，可以开始创作');
      } else {
        showStart('ComfyUI 启动未完成，请到「设置」查看', true);
      }
    } else if (online) {
      hideStart();
    }
    setupButton.hidden = !(status && status.setup_error);
    badge.dataset.state = online ? 'running' : engineState;
    badge.textContent = online ? 'ComfyUI 连接正常' : ENGINE_TEXT[engineState] || 'ComfyUI 未连接';
  }

  function engineFailed(revision) {
    if (revision !== state.revision || state.startPending) return;
    state.lastState = 'error';
    setupButton.hidden = true;
    badge.dataset.state = 'error';
    badge.textContent = '状态暂不可用';
  }

  function health() {
    const s = state.lastState;
    if (['failed', 'unresponsive', 'port_conflict', 'error'].includes(s)) return 'error';
    if (s === 'starting' || state.lastVramPct >= WARN_HEALTH) return 'warn';
    if (s === 'running') return 'ok';
    return 'off';
  }

  async function refresh() {
    if (state.inFlight) return;
    clearTimeout(state.timer);
    state.timer = null;
    state.inFlight = true;
    state.queued = false;
    const revision = state.revision;
    await Promise.all([
      getJson('/api/system-status').then(applyDevice, deviceFailed).catch(() => {}),
      getJson('/api/comfy-status').then((data) => applyEngine(data && data.status, revision), () => engineFailed(revision)).catch(() => {}),
    ]);
    if (toggle) toggle.dataset.health = health();
    state.inFlight = false;
    const delay = state.queued ? 0 : document.hidden ? HIDDEN_MS : VISIBLE_MS;
    state.timer = setTimeout(refresh, delay);
  }
  function refreshSoon() {
    if (state.inFlight) state.queued = true;
    else refresh();
  }

  // ---- panel ---------------------------------------------------------------------------------------

  const toggle = byId('systemStatusToggle');
  const panel = byId('systemStatusPanel');
  const badge = byId('systemComfyState') || document.createElement('span');
  const setupButton = document.createElement('button');
  setupButton.type = 'button';
  setupButton.className = 'system-setup-folder';
  setupButton.textContent = '设置 ComfyUI 文件夹';
  setupButton.hidden = true;
  const head = panel && panel.querySelector('.system-status-head');
  if (head) head.after(setupButton);

  const clickSel = (selector) => { const el = document.querySelector(selector); if (el) el.click(); return Boolean(el); };
  setupButton.addEventListener('click', () => {
    closePanel();
    clickSel('.settings-nav');
    clickSel('[data-settings-tab=paths]');
    const change = byId('changeComfyFolder');
    if (change) change.click();
  });
  badge.setAttribute('role', 'button');
  badge.tabIndex = 0;
  badge.dataset.tooltip = '查看运行状态';
  const openGeneral = () => { closePanel(); clickSel('.settings-nav'); clickSel('[data-settings-tab=general]'); };
  badge.addEventListener('click', openGeneral);
  badge.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' || event.key === ' ') { event.preventDefault(); openGeneral(); }
  });

  let closeTimer = null;
  function openPanel() {
    if (!panel || !toggle) return;
    clearTimeout(closeTimer);
    panel.hidden = false;
    toggle.setAttribute('aria-expanded', 'true');
  }
  function closePanel() {
    if (!panel || !toggle) return;
    clearTimeout(closeTimer);
    panel.hidden = true;
    toggle.setAttribute('aria-expanded', 'false');
  }
  function scheduleClose() {
    clearTimeout(closeTimer);
    closeTimer = setTimeout(() => {
      if (!panel || !toggle) return;
      const hovered = toggle.matches(':hover') || panel.matches(':hover');
      const focusInside = panel.contains(document.activeElement);
      const focusVisible = toggle.matches(':focus-visible');
      if (!hovered && !focusInside && !focusVisible) closePanel();
    }, CLOSE_DELAY_MS);
  }
  if (toggle && panel) {
    for (const el of [toggle, panel]) {
      el.addEventListener('pointerenter', (event) => { if (event.pointerType === 'mouse' || event.pointerType === 'pen') openPanel(); });
      el.addEventListener('pointerleave', (event) => { if (event.pointerType === 'mouse' || event.pointerType === 'pen') scheduleClose(); });
    }
    let lastPointer = '';
    toggle.addEventListener('pointerdown', (event) => { lastPointer = event.pointerType; });
    toggle.addEventListener('click', (event) => {
      if (event.detail === 0 || lastPointer === 'touch') {
        if (panel.hidden) openPanel();
        else closePanel();
      }
      lastPointer = '';
    });
    let suppressFocusOpen = false;
    toggle.addEventListener('focus', () => { if (!suppressFocusOpen) openPanel(); suppressFocusOpen = false; });
    toggle.addEventListener('blur', scheduleClose);
    panel.addEventListener('focusout', scheduleClose);
    document.addEventListener('pointerdown', (event) => {
      if (!panel.hidden && !toggle.contains(event.target) && !panel.contains(event.target)) closePanel();
    });
    document.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || panel.hidden) return;
      event.stopPropagation();
      closePanel();
      suppressFocusOpen = true;
      toggle.focus();
      suppressFocusOpen = false;
    });
  }

  // ---- events --------------------------------------------------------------------------------------

  document.addEventListener('quorvel:mode-change', closePanel);
  document.addEventListener('quorvel:vram-freed', () => { state.streak = 0; hideVram(); refreshSoon(); });
  document.addEventListener('quorvel:task-change', (event) => {
    const phase = event.detail && event.detail.event;
    if (phase === 'start' || phase === 'submitted') { state.streak = 0; hideVram(); }
  });
  document.addEventListener('zentiro:comfy-start-requested', () => {
    state.revision += 1;
    state.startPending = true;
    state.startingSeen = true;
    showStart('ComfyUI 正在启动，请稍候…', false);
  });
  document.addEventListener('zentiro:comfy-start-settled', (event) => {
    state.revision += 1;
    state.startPending = false;
    if (!(event.detail && event.detail.ok)) {
      state.startingSeen = false;
      showStart('ComfyUI 启动失败，请到「设置」查看', true);
    }
  });
  document.addEventListener('zentiro:comfy-refresh', refreshSoon);
  document.addEventListener('visibilitychange', () => { if (!document.hidden) refreshSoon(); });

  // While the page starts, the first look comes a moment after its first frame: its two requests
  // and the filling of the panel are no part of that frame. A start that keeps the page busy
  // longer still gets its first look within FIRST_LOOK_LATEST_MS. A look already due, running
  // or done leaves a timer or a request behind, so the later of the two calls adds none.
  const firstLook = (delay) => {
    if (state.inFlight || state.timer) return;
    state.timer = setTimeout(refresh, delay);
  };
  if (document.readyState === 'complete') refresh();
  else {
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => firstLook(FIRST_LOOK_MS));
    setTimeout(() => firstLook(0), FIRST_LOOK_LATEST_MS);
  }
})();
