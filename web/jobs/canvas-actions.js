// The toolbar on every canvas (comparison buttons, "发送到", replace and save), the
// "恢复默认参数" button, the edit mode's stored detail-upscale switch, the global task panel
// that lists this tab's and other tabs' jobs, and the busy marking of generate buttons.
(function () {
  'use strict';

  const JOB_ID = /^[a-f0-9-]{36}$/;
  const TASK_PREFIX = 'quorvel.active-task.v1.';
  const EDIT_UPSCALE_KEY = 'quorvel.edit.upscale';
  const WATCH_START_MS = 2000;
  const WATCH_MAX_MS = 30000;
  const WATCH_TIMEOUT_MS = 8000;
  const PROBE_TIMEOUT_MS = 4000;
  const MAX_WATCH_UNKNOWN = 5;
  const REMOTE_TIP = '其他标签页正在生成图片，请等待完成后再试';
  const LOCAL_TIP = '有图片正在生成，请稍后再试';
  const TOOL_NAMES = {
    create: '文生图', img2img: '图生图', edit: '智能编辑', expand: '画面扩展', remove: '元素移除', repaint: '局部重绘',
    outfit: '人物换装', head_swap: '头部替换', retouch: '万物精修', restore: '模糊重绘', upscale: '细节放大',
  };
  const RESET_GROUPS = {
    create: ['createModel', 'megapixels', 'batch', 'cfg', 'seed', 'seedRandom', 'photographyStyle', 'zEnhance', 'fluxEnhance', 'mossEnhance', 'upscale', 'upscaleScale', 'transparent'],
    edit: ['editUpscale'],
    expand: ['expandTop', 'expandBottom', 'expandLeft', 'expandRight', 'expandStrength', 'expandFeather'],
    remove: ['brushSize'],
    repaint: ['brushSize', 'repaintFeather'],
  };
  const HIDDEN_DEFAULTS = { upscaleScale: '4', expandTop: '20', expandBottom: '20', expandLeft: '20', expandRight: '20', cfg: '1.0' };

  // Canvas names, read at event time (web/jobs/workspace-interface.md).
  const canvasReaders = {
    running: () => running, // eslint-disable-line no-undef
    active: () => active, // eslint-disable-line no-undef
    sourceFile: () => sourceFile, // eslint-disable-line no-undef
    strengthByMode: () => strengthByMode, // eslint-disable-line no-undef
    currentContextImage: () => currentContextImage, // eslint-disable-line no-undef
    favoriteContextImage: () => favoriteContextImage, // eslint-disable-line no-undef
    sendImageToMode: () => sendImageToMode, // eslint-disable-line no-undef
    confirmPasteReplacement: () => confirmPasteReplacement, // eslint-disable-line no-undef
    syncCreateModel: () => syncCreateModel, // eslint-disable-line no-undef
    updateDimensions: () => updateDimensions, // eslint-disable-line no-undef
    updateBatchOptions: () => updateBatchOptions, // eslint-disable-line no-undef
    captureExpansionRanges: () => captureExpansionRanges, // eslint-disable-line no-undef
    updateExpandUI: () => updateExpandUI, // eslint-disable-line no-undef
    updateBrush: () => updateBrush, // eslint-disable-line no-undef
    resetView: () => resetView, // eslint-disable-line no-undef
    saveSettings: () => saveSettings, // eslint-disable-line no-undef
    showToast: () => window.showToast,
  };
  function canvas(name) {
    try { return canvasReaders[name](); } catch (_) { return undefined; }
  }
  function call(name, ...args) {
    const fn = canvas(name);
    if (typeof fn !== 'function') return undefined;
    try { return fn(...args); } catch (error) { console.error(error); return undefined; }
  }
  // `expansionSnapshot` is written, which only a binding in the canvas's own scope can do.
  function setExpansionSnapshot(value) {
    try { expansionSnapshot = value; } catch (_) { /* no canvas yet */ } // eslint-disable-line no-undef
  }
  const toast = (text) => call('showToast', text);
  const icon = (name) => (window.UiControls && typeof window.UiControls.icon === 'function' ? window.UiControls.icon(name) : '');
  const raf = (fn) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(fn) : setTimeout(fn, 16));
  const recovery = () => window.GenerationRecovery;
  const guard = () => window.QuorvelCrossTabGuard;
  function localJobs() {
    try { return recovery() ? recovery().list() : []; } catch (_) { return []; }
  }
  function local() {
    try { return window.localStorage || null; } catch (_) { return null; }
  }
  const toolName = (kind) => {
    const tools = window.QuorvelTools;
    const map = tools && tools.labelsMap;
    return (map && (typeof map.get === 'function' ? map.get(kind) : map[kind])) || TOOL_NAMES[kind] || '图片生成';
  };

  // ---- global task panel ----------------------------------------------------------------------

  const entries = new Map();
  const watches = new Map(); // id -> token
  let order = 0;

  const indicator = document.createElement('div');
  indicator.className = 'global-tasks';
  indicator.hidden = true;
  const toggle = document.createElement('button');
  toggle.type = 'button';
  toggle.className = 'global-tasks-toggle';
  toggle.setAttribute('aria-controls', 'globalTasksPanel');
  toggle.setAttribute('aria-expanded', 'false');
  const dot = document.createElement('span');
  dot.className = 'task-indicator';
  dot.setAttribute('aria-hidden', 'true');
  const summary = document.createElement('span');
  summary.className = 'task-summary';
  toggle.append(dot, summary);
  const panel = document.createElement('section');
  panel.id = 'globalTasksPanel';
  panel.className = 'global-tasks-panel';
  panel.setAttribute('aria-label', '本应用任务，不包含外部生成队列');
  panel.hidden = true;
  const panelHead = document.createElement('div');
  panelHead.className = 'global-tasks-head';
  const heading = document.createElement('h2');
  heading.textContent = '本应用任务';
  const clearButton = document.createElement('button');
  clearButton.type = 'button';
  clearButton.className = 'global-tasks-clear';
  clearButton.textContent = '清除已结束';
  clearButton.setAttribute('aria-label', '清除已结束的任务');
  panelHead.append(heading, clearButton);
  const rows = document.createElement('div');
  rows.className = 'global-tasks-list';
  panel.append(panelHead, rows);
  indicator.append(toggle, panel);
  document.body.append(indicator);
  // A narrow window's top strip ends before the pill: it reads the pill's width from here.
  if (typeof ResizeObserver === 'function') {
    new ResizeObserver(() => {
      const width = Math.ceil(toggle.getBoundingClientRect().width);
      if (width) document.documentElement.style.setProperty('--global-tasks-width', `${width}px`);
    }).observe(toggle);
  }

  const isActive = (status) => status === 'running' || status === 'connecting';
  const terminalStatus = (t) => (t === 'success' || t === 'cancelled' ? t : 'error');

  function openPanel(open) {
    panel.hidden = !open;
    toggle.setAttribute('aria-expanded', String(open));
  }

  function promptOf(job) {
    const d = (job && job.details) || {};
    for (const settings of [d.recovery_settings, d.tool_settings]) {
      if (!settings || typeof settings !== 'object') continue;
      const text = settings.prompt || settings.extra_prompt || (settings.fields && settings.fields.prompt);
      if (typeof text === 'string' && text.trim()) return text.replace(/\s+/g, ' ').trim();
    }
    return '';
  }

  function when(ms) {
    if (!Number.isFinite(ms) || ms <= 0) return '历史记录';
    return new Date(ms).toLocaleString('zh-CN', { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });
  }

  const STATE_LABELS = { running: '生成中', connecting: '重新连接中', success: '已完成', error: '未完成', cancelled: '已停止' };

  function renderPanel() {
    const list = [...entries.values()].sort((a, b) => b.order - a.order);
    document.body.classList.toggle('has-global-tasks', list.length > 0);
    if (!list.length) {
      indicator.hidden = true;
      openPanel(false);
      rows.replaceChildren();
      return;
    }
    indicator.hidden = false;
    const any = (s) => list.some((e) => e.status === s);
    const wasRunning = indicator.dataset.state === 'running';
    indicator.dataset.state = any('running') || any('connecting') ? 'running' : any('error') ? 'error' : 'done';
    // The running spinner turns as an animated image the compositor runs alone (the stage's
    // marks), made when it starts turning, in the accent of that moment.
    const stage = window.ZentiroGenerationStage;
    if (!wasRunning && indicator.dataset.state === 'running' && stage && stage.marks) stage.marks.spin(dot);
    summary.textContent = any('running') ? '任务处理中' : any('connecting') ? '正在确认任务' : any('error') ? '任务待处理' : '任务已结束';
    clearButton.hidden = !list.some((e) => !isActive(e.status));
    rows.replaceChildren(...list.map((entry) => {
      const row = document.createElement('button');
      row.type = 'button';
      row.className = 'global-task-row';
      const name = document.createElement('span');
      name.className = 'global-task-name';
      name.textContent = toolName(entry.kind);
      const state = document.createElement('span');
      state.className = 'global-task-state';
      state.dataset.state = entry.status;
      state.textContent = STATE_LABELS[entry.status] || '处理中';
      const meta = document.createElement('span');
      meta.className = 'global-task-meta';
      const job = entry.job || {};
      const text = promptOf(job);
      meta.textContent = `${when(job.createdAt)} · ${text || String(entry.id || '').slice(0, 8)}`;
      row.append(name, state, meta);
      row.addEventListener('click', () => openEntry(entry));
      return row;
    }));
  }

  async function openEntry(entry) {
    const nav = document.querySelector(`#nav [data-id="${CSS.escape(entry.kind)}"], #nav [data-page="${CSS.escape(entry.kind)}"]`)
      || document.querySelector(`[data-id="${CSS.escape(entry.kind)}"], [data-page="${CSS.escape(entry.kind)}"]`);
    if (!nav) return;
    const restoring = entry.status === 'error' || entry.status === 'cancelled';
    if (restoring) {
      if ([...entries.values()].some((e) => isActive(e.status))) {
        toast('请等待当前任务完成');
        return;
      }
      const ask = canvas('confirmPasteReplacement');
      if (typeof ask !== 'function') return;
      let ok = false;
      try { ok = await ask('恢复上次编辑？', '恢复后会覆盖当前画面和参数。', '恢复编辑'); } catch (_) { ok = false; }
      if (!ok) return;
    }
    openPanel(false);
    const tools = window.quorvelImageTools;
    const tool = tools && tools[entry.kind];
    if (restoring && tool && typeof tool.open === 'function') tool.open();
    else nav.click();
    if (restoring && recovery()) recovery().restore(entry.job || { kind: entry.kind });
  }

  function update(job, phase) {
    if (!job || typeof job.kind !== 'string') return;
    const pendingKey = `pending:${job.kind}`;
    const statusOf = (j, fallback) => (j.terminal ? terminalStatus(j.terminal) : j.connection === 'connecting' ? 'connecting' : fallback);
    if (phase === 'start' || phase === 'submitted') {
      let entry = null;
      let key = pendingKey;
      if (phase === 'submitted' && job.id) {
        key = job.id;
        entry = entries.get(job.id);
        if (!entry && entries.has(pendingKey)) {
          entry = entries.get(pendingKey);
          entries.delete(pendingKey);
        }
      }
      if (!entry) entry = { kind: job.kind, status: 'running', order: ++order };
      entry.id = job.id || null;
      entry.job = job;
      entry.status = statusOf(job, 'running');
      entries.set(key, entry);
      return;
    }
    const entry = entries.get(job.id || pendingKey);
    if (!entry) return;
    if (phase === 'disconnected') entry.status = 'connecting';
    else if (phase === 'reconnected') entry.status = 'running';
    else if (phase === 'terminal' || phase === 'finish') {
      if (phase === 'finish' && !job.id) {
        entries.delete(pendingKey);
        return;
      }
      entry.status = terminalStatus(job.terminal);
      entry.job = job;
    }
  }

  function writeTaskKey(job) {
    const store = local();
    try {
      if (store) store.setItem(TASK_PREFIX + job.id, JSON.stringify({ id: job.id, kind: job.kind, createdAt: job.createdAt }));
    } catch (error) { console.warn('无法保存运行中的任务', error); }
  }
  function removeTaskKey(id) {
    const store = local();
    try { if (store) store.removeItem(TASK_PREFIX + id); } catch (error) { console.warn('无法清理任务记录', error); }
  }

  async function getJson(url, timeoutMs, fallback) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), timeoutMs);
    try {
      const response = await fetch(url, { cache: 'no-store', signal: controller.signal });
      if (!response.ok) throw new Error(fallback);
      const reader = window.UiControls && window.UiControls.readJsonResponse;
      return reader ? await reader(response, fallback) : await response.json();
    } finally {
      clearTimeout(timer);
    }
  }

  function endWatch(id, kind, status, job) {
    watches.delete(id);
    const entry = entries.get(id) || { kind, order: ++order, id };
    entry.status = status;
    entry.job = entry.job || job;
    entries.set(id, entry);
    removeTaskKey(id);
    if (guard()) guard().releaseRemoteJob(id);
    changed();
  }

  async function watch(record) {
    if (!record || typeof record.kind !== 'string' || typeof record.id !== 'string' || !JOB_ID.test(record.id)) return;
    if (watches.has(record.id) || localJobs().some((j) => j.id === record.id)) return;
    const token = {};
    const id = record.id;
    watches.set(id, token);
    const job = { kind: record.kind, id, createdAt: record.createdAt, details: {} };
    const entry = entries.get(id) || { kind: record.kind, order: ++order, id };
    entry.status = 'connecting';
    entry.job = entry.job || job;
    entries.set(id, entry);
    changed();
    let delay = WATCH_START_MS;
    let unknown = 0;
    const setStatus = (status) => {
      const e = entries.get(id);
      if (e && e.status !== status) { e.status = status; changed(); }
    };
    while (watches.get(id) === token) {
      let reply;
      try {
        reply = await getJson(`/api/jobs/${encodeURIComponent(id)}`, WATCH_TIMEOUT_MS, '无法读取任务');
      } catch (_) {
        reply = undefined;
      }
      if (watches.get(id) !== token) return;
      if (reply && typeof reply === 'object') {
        const s = reply.status;
        if (s === 'success' || s === 'error' || s === 'cancelled') {
          endWatch(id, record.kind, s, job);
          return;
        }
        if (s === 'queued' || s === 'running') {
          unknown = 0;
          delay = WATCH_START_MS;
          setStatus('running');
        } else {
          unknown += 1;
          if (unknown >= MAX_WATCH_UNKNOWN) {
            endWatch(id, record.kind, 'error', job);
            return;
          }
          setStatus('connecting');
          delay = Math.min(WATCH_MAX_MS, delay * 2);
        }
      } else {
        let gone = false;
        try {
          const data = await getJson('/api/comfy-status', PROBE_TIMEOUT_MS, '无法读取状态');
          const st = data && data.status;
          gone = Boolean(st && !st.online && (st.state === 'stopped' || st.state === 'failed') && !st.controllable);
        } catch (_) { gone = false; }
        if (watches.get(id) !== token) return;
        if (gone) {
          endWatch(id, record.kind, 'error', job);
          return;
        }
        setStatus('connecting');
        delay = Math.min(WATCH_MAX_MS, delay * 2);
      }
      await new Promise((resolve) => setTimeout(resolve, delay));
    }
  }

  function stopWatch(id) {
    watches.delete(id);
  }

  function changed() {
    renderPanel();
    syncOtherGenerateButtons();
  }

  document.addEventListener('quorvel:task-change', (event) => {
    const { event: phase, job } = event.detail || {};
    if (job && job.id && phase === 'submitted') {
      stopWatch(job.id);
      writeTaskKey(job);
    }
    if (job && job.id && phase === 'finish') removeTaskKey(job.id);
    const record = job || { kind: event.detail && event.detail.kind, id: null };
    update(record, phase);
    changed();
  });
  const dropEnded = () => { for (const [key, e] of entries) if (e.status === 'error' || e.status === 'cancelled') entries.delete(key); };
  document.addEventListener('quorvel:archive-clear', () => { dropEnded(); changed(); });
  document.addEventListener('quorvel:archive-sync', (event) => {
    dropEnded();
    for (const job of (event.detail && event.detail.jobs) || []) {
      stopWatch(job.id);
      update(job, 'submitted');
    }
    changed();
  });
  window.addEventListener('storage', (event) => {
    if (event.storageArea && event.storageArea !== local()) return;
    if (event.key === null) {
      for (const id of [...watches.keys()]) stopWatch(id);
      for (const [key, e] of entries) if (isActive(e.status) && !localJobs().some((j) => j.id === e.id)) entries.delete(key);
      changed();
      return;
    }
    if (!event.key.startsWith(TASK_PREFIX)) return;
    const id = event.key.slice(TASK_PREFIX.length);
    if (event.newValue) {
      try { watch(JSON.parse(event.newValue)); } catch (error) { console.warn('无法同步运行中的任务', error); }
    } else {
      stopWatch(id);
      const e = entries.get(id);
      if (e && isActive(e.status)) entries.delete(id);
    }
    changed();
  });

  toggle.addEventListener('click', () => openPanel(panel.hidden));
  clearButton.addEventListener('click', () => {
    if (recovery() && recovery().clearArchive()) {
      for (const [key, e] of entries) if (!isActive(e.status)) entries.delete(key);
      changed();
    }
  });
  document.addEventListener('pointerdown', (event) => {
    if (!panel.hidden && !indicator.contains(event.target)) openPanel(false);
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !panel.hidden) {
      openPanel(false);
      toggle.focus();
    }
  });

  // ---- busy marking ----------------------------------------------------------------------------------

  function isLocalTask(entry) {
    return localJobs().some((j) => j.kind === entry.kind && (!entry.id || j.id === entry.id));
  }
  function hasRemoteActiveJob() {
    const g = guard();
    const lock = g ? g.getActiveLock() : null;
    if (lock && lock.tabId !== g.tabId) return true;
    return [...entries.values()].some((e) => isActive(e.status) && !isLocalTask(e));
  }

  function buttonKind(button) {
    if (button.id === 'generate') {
      const item = document.querySelector('#nav .nav-item.active');
      return item ? item.dataset.id || '' : '';
    }
    const page = button.closest('.outfit-page, .styling-page');
    if (!page) return '';
    return page.dataset.kind || (page.classList.contains('styling-page') ? 'character' : '');
  }

  const GENERATE_BUTTONS = '#generate, .outfit-page button[id$="Generate"], .styling-page [data-run]';

  function syncOtherGenerateButtons() {
    const remote = hasRemoteActiveJob();
    const queue = window.QuorvelQueue;
    const g = guard();
    const lock = g ? g.getActiveLock() : null;
    const jobs = localJobs();
    for (const button of document.querySelectorAll(GENERATE_BUTTONS)) {
      const kind = buttonKind(button);
      let mayQueue = false;
      try { mayQueue = !remote && Boolean(queue && queue.supports(kind)); } catch (_) { mayQueue = false; }
      const localOther = jobs.some((j) => j.kind !== kind) || Boolean(lock && g && lock.tabId === g.tabId && lock.kind !== kind);
      const blocked = remote || (!mayQueue && localOther);
      if (blocked) {
        if (button.dataset.busyByOther !== '1') {
          button.dataset.busyByOther = '1';
          button.dataset.previousUiTip = button.getAttribute('data-ui-tip') || '';
        }
        button.setAttribute('aria-disabled', 'true');
        button.setAttribute('data-ui-tip', remote ? REMOTE_TIP : LOCAL_TIP);
      } else if (button.dataset.busyByOther === '1') {
        button.removeAttribute('aria-disabled');
        const previous = button.dataset.previousUiTip;
        if (previous) button.setAttribute('data-ui-tip', previous);
        else button.removeAttribute('data-ui-tip');
        delete button.dataset.busyByOther;
        delete button.dataset.previousUiTip;
      }
    }
  }

  // Registered before the preflight's listener, so a busy button never reaches it.
  document.addEventListener('click', (event) => {
    const button = event.target && event.target.closest ? event.target.closest(GENERATE_BUTTONS) : null;
    if (!button) return;
    syncOtherGenerateButtons();
    if (button.dataset.busyByOther === '1') {
      event.preventDefault();
      event.stopImmediatePropagation();
      toast(LOCAL_TIP);
    }
  }, true);
  document.addEventListener('quorvel:cross-tab-lock', syncOtherGenerateButtons);
  document.addEventListener('quorvel:mode-change', () => {
    openPanel(false);
    queueMicrotask(syncOtherGenerateButtons);
  });

  window.QuorvelGenerationGuards = Object.freeze({ hasRemoteActiveJob, syncOtherGenerateButtons });

  // ---- canvas toolbars ------------------------------------------------------------------------------

  function labelAction(node, text) {
    if (!node) return;
    const target = node;
    target.textContent = text;
    target.setAttribute('aria-label', text);
    target.classList.add('canvas-action-text');
    target.removeAttribute('title');
  }

  let openMenu = null;
  function closeMenu(menu, focusTrigger) {
    if (!menu) return;
    const list = menu.querySelector('.canvas-send-options');
    const trigger = menu.querySelector('.canvas-send-trigger');
    if (list) {
      UiControls.closeFloating(list);
      list.hidden = true;
    }
    if (trigger) trigger.setAttribute('aria-expanded', 'false');
    if (focusTrigger && trigger) trigger.focus();
    if (openMenu === menu) openMenu = null;
  }

  function sendList() {
    const source = document.querySelector('#imageContextMenu .context-submenu-panel, #imageContextMenu [data-context-submenu-panel]')
      || (document.querySelector('#imageContextMenu [data-context-send]') || {}).parentElement;
    const list = document.createElement('div');
    list.className = 'canvas-send-options ui-menu';
    list.setAttribute('role', 'menu');
    list.hidden = true;
    if (source) {
      for (const child of source.children) {
        if (child.matches('[data-context-send], [data-context-favorite]') || child.getAttribute('role') === 'separator' || child.matches('hr, .context-divider, .menu-divider')) {
          list.append(child.cloneNode(true));
        }
      }
    }
    return list;
  }

  function attachToolbar(bar, viewer, comparison, getImage) {
    if (!bar || !viewer) return;
    if (comparison) {
      const quick = comparison.querySelector('[id$="oldOriginal"], .quick-compare, [data-quick-compare]');
      if (quick && !quick.querySelector('use[href="#ming-canvas-eye"]')) quick.insertAdjacentHTML('afterbegin', icon('canvas-eye'));
      const menu = comparison.querySelector('.view-mode-menu');
      for (const [mode, text, iconName] of [['compare', '滑动对比', 'canvas-contrast'], ['reference', '并排对比', 'canvas-columns']]) {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'canvas-compare-button';
        button.dataset.mode = mode;
        button.setAttribute('aria-label', text);
        button.dataset.tooltip = text;
        button.setAttribute('aria-pressed', 'false');
        button.innerHTML = icon(iconName);
        const svg = button.querySelector('svg');
        if (svg) svg.classList.add('comparison-icon');
        const option = menu ? menu.querySelector(`.view-mode-option[data-view="${mode}"]`) : null;
        const single = menu ? menu.querySelector('.view-mode-option[data-view="single"]') : null;
        button.addEventListener('click', () => {
          if (!option) return;
          if (option.getAttribute('aria-pressed') === 'true' && single) single.click();
          else option.click();
        });
        if (option && typeof MutationObserver === 'function') {
          const copy = () => button.setAttribute('aria-pressed', option.getAttribute('aria-pressed') === 'true' ? 'true' : 'false');
          new MutationObserver(copy).observe(option, { attributes: true, attributeFilter: ['aria-pressed'] });
          copy();
        }
        if (menu) comparison.insertBefore(button, menu);
        else comparison.append(button);
      }
      bar.prepend(comparison);
    }
    const sendMenu = document.createElement('div');
    sendMenu.className = 'canvas-send-menu';
    sendMenu.hidden = true;
    const trigger = document.createElement('button');
    trigger.type = 'button';
    trigger.className = 'canvas-send-trigger canvas-action-button';
    trigger.setAttribute('aria-haspopup', 'menu');
    trigger.setAttribute('aria-expanded', 'false');
    const triggerText = document.createElement('span');
    triggerText.textContent = '发送到';
    trigger.append(triggerText);
    trigger.insertAdjacentHTML('beforeend', icon('down'));
    const list = sendList();
    sendMenu.append(trigger, list);
    sendMenu.addEventListener('wheel', (event) => event.stopPropagation(), { passive: true });
    trigger.addEventListener('click', () => {
      const open = list.hidden;
      if (openMenu && openMenu !== sendMenu) closeMenu(openMenu);
      if (!open) {
        closeMenu(sendMenu);
        return;
      }
      list.hidden = false;
      trigger.setAttribute('aria-expanded', 'true');
      openMenu = sendMenu;
      UiControls.openFloating(list, trigger, { align: 'end', onAway: () => closeMenu(sendMenu) });
    });
    list.addEventListener('click', (event) => {
      const send = event.target.closest('[data-context-send]');
      const favorite = event.target.closest('[data-context-favorite]');
      if (!send && !favorite) return;
      closeMenu(sendMenu);
      const image = getImage();
      if (favorite) {
        call('favoriteContextImage', image);
        return;
      }
      if (!image) {
        toast('请先选择图片');
        return;
      }
      call('sendImageToMode', image.url, image.filename, send.dataset.contextSend);
    });
    const download = bar.querySelector('a[download]');
    if (download) bar.insertBefore(sendMenu, download);
    else bar.append(sendMenu);
    const refresh = () => {
      let image = null;
      try { image = getImage(); } catch (_) { image = null; }
      // Written only on a change: the observer below sees this menu's own attributes too.
      if (sendMenu.hidden !== !image) sendMenu.hidden = !image;
      if (!image && !list.hidden) closeMenu(sendMenu);
    };
    if (typeof MutationObserver === 'function') {
      new MutationObserver((records) => {
        if (records.some((r) => !sendMenu.contains(r.target) && !bar.contains(r.target))) refresh();
      }).observe(viewer, { subtree: true, attributes: true, attributeFilter: ['src', 'hidden', 'class'] });
    }
    document.addEventListener('quorvel:mode-change', () => raf(() => { closeMenu(sendMenu); refresh(); }));
    refresh();
  }

  document.addEventListener('click', (event) => {
    if (openMenu && !openMenu.contains(event.target)) closeMenu(openMenu);
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && openMenu) {
      event.stopPropagation();
      closeMenu(openMenu, true);
    }
  });

  function mainToolbar() {
    const drop = document.getElementById('drop');
    const actions = document.querySelector('.workspace-actions') || (drop && drop.querySelector('.canvas-actions'));
    if (!drop || !actions) return;
    actions.classList.add('canvas-actions');
    if (actions.parentNode !== drop) drop.append(actions);
    labelAction(document.getElementById('replace'), '更换图片');
    labelAction(document.getElementById('replaceRepaint'), '更换图片');
    labelAction(document.getElementById('cancelExpansion'), '取消');
    const download = document.getElementById('downloadResult');
    if (download) {
      const span = download.querySelector('span');
      if (span) span.textContent = '保存图片';
      download.setAttribute('aria-label', '保存图片');
      download.classList.add('canvas-action-text');
      download.removeAttribute('title');
    }
    const more = document.querySelector('#actionMenu > summary');
    if (more) {
      more.setAttribute('aria-label', '更多操作');
      more.setAttribute('data-ui-tip', '更多操作');
      more.classList.add('canvas-action-text');
      more.removeAttribute('title');
    }
    attachToolbar(actions, drop, document.getElementById('compareMode'), () => {
      const image = call('currentContextImage');
      return image && image.url ? image : null;
    });
  }

  function toolToolbars() {
    for (const page of document.querySelectorAll('.outfit-page')) {
      const viewer = page.querySelector('.outfit-viewer');
      const header = page.querySelector('.outfit-header');
      const frame = page.querySelector('.outfit-result-frame');
      const img = frame && frame.querySelector('img');
      if (!viewer || !header || !frame || !img || viewer.querySelector('.tool-canvas-actions')) continue;
      const bar = document.createElement('div');
      bar.className = 'canvas-actions tool-canvas-actions';
      bar.setAttribute('role', 'group');
      bar.setAttribute('aria-label', '画板操作');
      viewer.append(bar);
      const replace = header.querySelector('.retouch-replace');
      const download = header.querySelector('.outfit-download');
      if (replace) { labelAction(replace, '更换图片'); bar.append(replace); }
      if (download) {
        download.setAttribute('aria-label', '保存图片');
        download.classList.add('canvas-action-text');
        download.removeAttribute('title');
        if (!download.textContent.trim()) download.textContent = '保存图片';
        bar.append(download);
      }
      attachToolbar(bar, viewer, viewer.querySelector('.canvas-comparison'), () => {
        const reference = viewer.querySelector('.outfit-reference');
        const hiddenBox = (node) => !node || node.hidden || node.classList.contains('hidden');
        if ((hiddenBox(frame) && hiddenBox(reference)) || !img.getAttribute('src')) return null;
        const url = img.currentSrc || img.src;
        let filename = '';
        if (download && !hiddenBox(download)) filename = download.getAttribute('download') || '';
        if (!filename) {
          try { filename = new URL(url, location.href).searchParams.get('filename') || ''; } catch (_) { filename = ''; }
        }
        return { url, filename: filename || '图片.png' };
      });
    }
  }

  // ---- reset to defaults ------------------------------------------------------------------------------

  function fire(node) {
    node.dispatchEvent(new Event('input', { bubbles: true }));
    node.dispatchEvent(new Event('change', { bubbles: true }));
  }
  const clickIf = (selector) => { const node = document.querySelector(selector); if (node) node.click(); };

  function resetDefaults() {
    if (canvas('running')) {
      toast('请等待当前任务完成');
      return;
    }
    const mode = (canvas('active') || {}).id;
    for (const id of RESET_GROUPS[mode] || []) {
      const node = document.getElementById(id);
      if (!node) continue;
      if (node.type === 'checkbox') node.checked = node.defaultChecked;
      else if (node.tagName === 'SELECT') {
        const option = [...node.options].find((o) => o.defaultSelected) || node.options[0];
        if (option) node.value = option.value;
      } else if (node.type === 'hidden' && HIDDEN_DEFAULTS[id] !== undefined) node.value = HIDDEN_DEFAULTS[id];
      else node.value = node.defaultValue;
      fire(node);
    }
    if (mode === 'create') {
      clickIf('#ratios [data-ratio="9:16"]');
      clickIf('[data-batch="1"], #batchOptions [data-value="1"]');
      call('syncCreateModel');
      call('updateDimensions');
      call('updateBatchOptions');
      if (window.MossLayout && typeof window.MossLayout.clear === 'function') window.MossLayout.clear();
    } else if (mode === 'expand') {
      clickIf('[data-expand-quality="1536"], [data-quality="1536"]');
      const guideImage = document.querySelector('#expandGuide img');
      if (canvas('sourceFile') && guideImage && guideImage.naturalWidth > 0) {
        const w = guideImage.naturalWidth;
        const h = guideImage.naturalHeight;
        const pad = 0.15 * Math.min(w, h);
        const sides = expandSides(w, h, pad);
        for (const [id, value] of Object.entries(sides)) {
          const node = document.getElementById(id);
          if (node) { node.value = String(value); fire(node); }
        }
        setExpansionSnapshot(call('captureExpansionRanges'));
        call('resetView');
      }
      call('updateExpandUI');
    } else if (mode === 'edit') {
      clickIf('[data-edit-quality="1"], [data-quality="1"]');
      clickIf('[data-edit-scale="4"]');
    } else if (mode === 'repaint') {
      const strengths = canvas('strengthByMode');
      if (strengths && typeof strengths === 'object') strengths.repaint = '0.7';
      const masked = document.getElementById('maskedStrength');
      if (masked) { masked.value = '0.7'; masked.dispatchEvent(new Event('input', { bubbles: true })); }
      clickIf('[data-repaint-quality="1536"]');
    }
    if (mode === 'remove' || mode === 'repaint') call('updateBrush');
    call('saveSettings');
    toast('已恢复默认参数');
  }

  function expandSides(width, height, pad) {
    const lr = Math.max(1, Math.round((pad / width) * 100));
    const tb = Math.max(1, Math.round((pad / height) * 100));
    return { expandLeft: lr, expandRight: lr, expandTop: tb, expandBottom: tb };
  }

  function resetButton() {
    // The main settings panel's head row carries the button.
    const header = document.querySelector('.settings-head, .settings-header');
    if (!header || header.querySelector('.parameter-reset')) return;
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'parameter-reset';
    button.dataset.tooltip = '恢复默认参数';
    button.setAttribute('aria-label', '恢复默认参数');
    button.innerHTML = icon('refresh-anticlockwise-1');
    button.addEventListener('click', resetDefaults);
    header.append(button);
  }

  // ---- edit detail upscale ------------------------------------------------------------------------------

  const upscaleOf = (stored) => {
    const value = stored && typeof stored === 'object' ? stored : {};
    return { enabled: value.enabled === true, scale: Number(value.scale) === 2 ? 2 : 4 };
  };

  function editUpscale() {
    const toggleInput = document.getElementById('editUpscale');
    const row = document.getElementById('editScaleRow');
    const buttons = [...document.querySelectorAll('[data-edit-scale]')];
    if (!toggleInput) return;
    const select = (scale) => {
      for (const b of buttons) {
        const on = Number(b.dataset.editScale) === scale;
        b.classList.toggle('active', on);
        b.setAttribute('aria-pressed', String(on));
      }
    };
    const chosen = () => {
      const activeButton = buttons.find((b) => b.classList.contains('active'));
      return { enabled: toggleInput.checked, scale: activeButton && Number(activeButton.dataset.editScale) === 2 ? 2 : 4 };
    };
    const show = (value) => {
      window.UiControls.setControlValue(toggleInput, value.enabled);
      select(value.scale);
      if (row) row.hidden = !toggleInput.checked;
    };
    // The other tabs' picks are followed here; each tab writes only what it changed.
    const record = window.QuorvelStoredRecord.open(EDIT_UPSCALE_KEY, { storage: local, collect: chosen });
    show(upscaleOf(record.read()));
    const save = () => {
      if (row) row.hidden = !toggleInput.checked;
      try { record.save(); } catch (_) { /* not kept */ }
    };
    for (const b of buttons) b.addEventListener('click', () => { select(Number(b.dataset.editScale)); save(); });
    toggleInput.addEventListener('change', save);
    record.watch((value) => show(upscaleOf(value)));
  }

  // ---- load ---------------------------------------------------------------------------------------------

  function loadTasks() {
    const r = recovery();
    if (r) {
      for (const job of r.archive()) update(job, 'submitted');
      for (const job of r.list()) {
        update(job, 'submitted');
        if (job.id) writeTaskKey(job);
      }
    }
    const store = local();
    if (store) {
      const keys = [];
      try { for (let i = 0; i < store.length; i += 1) { const k = store.key(i); if (k && k.startsWith(TASK_PREFIX)) keys.push(k); } } catch (_) { /* none */ }
      for (const key of keys) {
        try { watch(JSON.parse(store.getItem(key))); } catch (error) { console.warn('无法读取运行中的任务', error); }
      }
    }
    changed();
  }

  mainToolbar();
  toolToolbars();
  resetButton();
  editUpscale();
  loadTasks();

})();
