// The general tab of the settings page: the engine's status and controls, the live log
// console with the diagnostics export, and the offer to start the engine.

const sg = {
  status: null,
  controlBusy: false,
  pollTimer: 0,
  polling: false,
  logTimer: 0,
  logCount: 0,
  logBusy: false,
  logShown: null,
  logRaw: '',
  exporting: false,
  startupChecked: false,
  startupBusy: false,
  startupNeedsSettings: false,
  startupNeedsPaths: false,
  offerTimer: 0,
};

const SG_POLL_MS = 3000;
const SG_OFFER_WATCH_MS = 1500;

function sgBuild() {
  const view = seView('general');
  if (!view) return;
  const badge = seEl('span', { class: 'se-status', id: 'comfyStatusBadge', role: 'status', 'aria-live': 'polite' }, [
    seEl('span', { class: 'se-spinner', 'aria-hidden': 'true' }), seEl('span', { class: 'se-status-label', text: '正在检查' }),
  ]);
  const engine = seEl('section', { class: 'se-card se-engine' }, [
    seEl('div', { class: 'se-card-head' }, [
      seEl('div', {}, [
        seEl('h3', { class: 'se-card-title' }, [seEl('span', { text: 'ComfyUI' }), seEl('span', { class: 'se-version', id: 'comfyVersion', hidden: true })]),
        seEl('p', { class: 'se-card-line', id: 'comfyScope', text: settingsEngineWords(se.lan).line }),
      ]),
      badge,
    ]),
  ]);
  if (!se.lan) {
    const control = (action, text, attrs = {}) => seButton(text, { 'data-comfy': action, ...attrs });
    engine.append(seEl('div', { class: 'se-actions se-engine-actions', 'data-host-only': '' }, [
      control('start', '启动', { class: 'confirm-action se-button' }), control('stop', '关闭'), control('force-stop', '强制关闭', { hidden: true, class: 'danger-action se-button' }),
      control('restart', '重启'), seButton('打开 ComfyUI', { id: 'openNativeComfy', disabled: true }),
    ]));
  }
  engine.append(seEl('p', { class: 'se-note', id: 'comfyNote', text: settingsEngineWords(se.lan).checking }), seEl('p', { class: 'se-note se-log-path', id: 'comfyLog', hidden: true }));

  const consoleCard = seCard('运行日志', '查看 ComfyUI 的运行信息和错误详情', [], { id: 'comfyLogCard' });
  consoleCard.append(seEl('div', { class: 'se-console' }, [
    seEl('div', { class: 'se-console-bar' }, [
      seEl('span', { class: 'se-chip', id: 'comfyChip', 'data-state': 'checking', text: '正在检查' }),
      seEl('span', { class: 'se-console-title', text: 'COMFYUI CONSOLE' }),
      seEl('span', { class: 'se-console-tools' }, [
        seButton('复制日志', { id: 'comfyCopyLog', disabled: true }), seButton('导出排查包', { id: 'comfyExportBundle' }),
      ]),
    ]),
    seEl('div', { class: 'se-console-meta', id: 'comfyLogMeta', text: '正在连接后台服务…' }),
    seEl('div', { class: 'se-console-text', id: 'comfyLogText', tabindex: '0', role: 'log', 'aria-label': 'ComfyUI 运行日志' }, [seEl('div', { text: '等待日志输出…' })]),
  ]), seEl('p', { class: 'se-note', text: '排查包已自动脱敏 API 密钥，包含硬件信息、模型清单与运行日志，方便快速定位问题。' }));
  view.append(engine, consoleCard);
  document.addEventListener('quorvel:settings-lan', sgShowLogHostOnly);
  document.addEventListener('quorvel:settings-lan', sgSpeakOfHost);
  if (se.lan) sgShowLogHostOnly();

  view.querySelectorAll('[data-comfy]').forEach((button) => button.addEventListener('click', () => sgControl(button.dataset.comfy)));
  seById('openNativeComfy')?.addEventListener('click', () => {
    const url = settingsStatusView(sg.status).url;
    window.open(url, '_blank', 'noopener,noreferrer');
  });
  seById('comfyCopyLog')?.addEventListener('click', sgCopyLog);
  seById('comfyExportBundle')?.addEventListener('click', sgExportBundle);
}

/** Once the page turns out to be a local-network device, the card speaks of the host's engine. */
function sgSpeakOfHost() {
  const words = settingsEngineWords(true);
  const scope = seById('comfyScope');
  if (scope) scope.textContent = words.line;
  if (sg.status) sgShowStatus();
  else if (seById('comfyNote')?.textContent === settingsEngineWords(false).checking) seById('comfyNote').textContent = words.checking;
}

function sgShowStatus(status) {
  if (status) sg.status = status;
  sgCloseOfferWhenAlive(status);
  const badge = seById('comfyStatusBadge');
  if (!badge) return;
  const view = settingsStatusView(sg.status, sg.controlBusy, se.lan);
  // A local-network device has no log console (so no chip), yet sees the status as the host does.
  const chip = seById('comfyChip');
  if (chip) {
    chip.dataset.state = view.kind;
    chip.textContent = view.chip;
  }
  badge.querySelector('.se-status-label').textContent = view.badge;
  badge.classList.toggle('is-spinning', view.spinning);
  badge.classList.toggle('is-online', view.online);
  badge.classList.toggle('is-error', view.error);
  badge.setAttribute('aria-busy', String(view.spinning));
  const version = seById('comfyVersion');
  version.textContent = view.version;
  version.hidden = !view.version;
  seById('comfyNote').textContent = view.note;
  const log = seById('comfyLog');
  log.textContent = view.logPath;
  log.hidden = !view.logPath;
  for (const button of document.querySelectorAll('#settingsPage [data-comfy]')) {
    button.disabled = view.disabled[button.dataset.comfy];
    if (button.dataset.comfy === 'force-stop') button.hidden = !view.forceVisible;
  }
  const open = seById('openNativeComfy');
  if (open) open.disabled = view.openDisabled;
}

function sgShowUnavailable(label, note) {
  const badge = seById('comfyStatusBadge');
  if (!badge) return;
  const chip = seById('comfyChip');
  if (chip) {
    chip.dataset.state = 'unknown';
    chip.textContent = label;
  }
  badge.querySelector('.se-status-label').textContent = label;
  badge.classList.remove('is-spinning', 'is-online', 'is-error');
  badge.setAttribute('aria-busy', 'false');
  seById('comfyNote').textContent = note;
  for (const button of document.querySelectorAll('#settingsPage [data-comfy]')) button.disabled = true;
}

// ---------------------------------------------------------------- status poll

function sgStopPoll() {
  clearTimeout(sg.pollTimer);
  sg.pollTimer = 0;
}

/** The next status read, 3 s after the last one ended (or after `delay`), only while visible. */
function sgSchedulePoll(delay = SG_POLL_MS) {
  sgStopPoll();
  if (!se.shown || document.visibilityState === 'hidden') return;
  sg.pollTimer = setTimeout(sgPoll, delay);
}

async function sgPoll() {
  sg.pollTimer = 0;
  if (sg.polling || !se.shown) return;
  sg.polling = true;
  try {
    const reply = await seRequest('/api/comfy-status', { timeout: 10000 });
    const data = seExpect(reply, '无法读取运行状态', (d) => d.status);
    if (se.shown) sgShowStatus(data.status);
  } catch (_) {
    if (se.shown) sgShowUnavailable('后台未连接', settingsEngineWords(se.lan).unreachable);
  } finally {
    sg.polling = false;
    sgSchedulePoll();
  }
}

// ---------------------------------------------------------------- control

const SG_FORCE_TITLES = { 'force-stop': '强制关闭 ComfyUI？', restart: '重启无响应的 ComfyUI？', stop: '关闭无响应的 ComfyUI？' };
const SG_FORCE_ACTIONS = { 'force-stop': '强制关闭', restart: '重启', stop: '关闭' };

async function sgControl(action) {
  if (sg.controlBusy || se.lan) return;
  if (action !== 'force-stop' && typeof running !== 'undefined' && running) {
    seToast('请等待当前任务完成');
    return;
  }
  const kind = settingsStatusKind(sg.status);
  const force = action === 'force-stop' || ((action === 'stop' || action === 'restart') && kind === 'unresponsive');
  if (force) {
    const ok = typeof confirmPasteReplacement === 'function'
      && await confirmPasteReplacement(SG_FORCE_TITLES[action], '强制关闭可能中断当前出图，未完成的结果将丢失。', SG_FORCE_ACTIONS[action], true);
    if (!ok) return;
  }
  const expected = { pid: sg.status?.pid ?? null, created: sg.status?.created ?? null };
  sg.controlBusy = true;
  sgShowStatus();
  try {
    if (action === 'start' || action === 'restart') {
      if (!seField('comfy_dir')?.value.trim()) {
        if (se.settings && se.settings.comfy_dir) seSetFolders(se.settings);
        else await seRefresh(true);
      }
      if (!(await seSaveFolders())) return;
    }
    const reply = await seRequest('/api/comfy-control', { method: 'POST', body: { action, force, expected }, timeout: 120000 });
    const data = seExpect(reply, action === 'start' ? '启动失败，请检查设置后重试。' : '操作失败，请稍后重试');
    if (data.status) sg.status = data.status;
    seToast(action === 'stop' || action === 'force-stop' ? 'ComfyUI 已关闭' : '正在启动 ComfyUI');
  } catch (error) {
    seToast(seReadable(error, '操作失败，请稍后重试'));
  } finally {
    sg.controlBusy = false;
    sgShowStatus();
    sgSchedulePoll(0);
    document.dispatchEvent(new Event('zentiro:comfy-refresh'));
  }
}

// ---------------------------------------------------------------- log console

/** A local-network client may not read the host's log or bundle: the console says so instead. */
function sgShowLogHostOnly() {
  const card = seById('comfyLogCard');
  if (!card || seById('comfyLogHostOnly')) return;
  sgStopLog();
  card.querySelectorAll(':scope > :not(.se-card-head)').forEach((node) => node.remove());
  card.append(seEl('p', { class: 'se-note', id: 'comfyLogHostOnly', text: '运行日志与排查包只能在运行羽澄的电脑上查看。' }));
}

function sgStopLog() {
  clearTimeout(sg.logTimer);
  sg.logTimer = 0;
  sg.logCount += 1;
  sg.logBusy = false;
}

const sgLogVisible = () => se.shown && se.tab === 'general' && document.visibilityState !== 'hidden';

function sgStartLog() {
  sgStopLog();
  sgReadLog();
}

function sgDrawLog(text) {
  const shown = settingsRewriteBars(text);
  if (shown === sg.logShown) return;
  sg.logShown = shown;
  const box = seById('comfyLogText');
  const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight <= 36;
  const lines = shown.split('\n');
  box.replaceChildren(...lines.map((line) => {
    const kind = settingsLogLineClass(line);
    return seEl('div', { class: kind ? `se-log-line is-${kind}` : 'se-log-line', text: line });
  }));
  if (atBottom) box.scrollTop = box.scrollHeight;
}

async function sgReadLog() {
  if (sg.logBusy || se.lan || !sgLogVisible()) return;
  sg.logBusy = true;
  const id = ++sg.logCount;
  try {
    const data = seExpect(await seRequest('/api/comfy-logs', { timeout: 10000 }), '暂时无法读取日志');
    if (id !== sg.logCount || !sgLogVisible()) return;
    sg.logRaw = String(data.text || '');
    seById('comfyLogMeta').textContent = data.source === 'live' ? '正在显示当前运行信息'
      : data.source === 'previous' ? '当前无法读取实时信息，显示上次由羽澄启动的记录' : '暂无可用日志';
    seById('comfyCopyLog').disabled = !sg.logRaw;
    sgDrawLog(sg.logRaw || '暂无运行日志，启动 ComfyUI 后将在这里显示。');
  } catch (_) {
    if (id !== sg.logCount) return;
    sg.logRaw = '';
    seById('comfyLogMeta').textContent = '暂时无法读取日志';
    seById('comfyCopyLog').disabled = true;
    sgDrawLog('请检查羽澄是否正常运行。');
  } finally {
    if (id === sg.logCount) {
      sg.logBusy = false;
      if (sgLogVisible()) sg.logTimer = setTimeout(sgReadLog, SG_POLL_MS);
    }
  }
}

async function sgCopyLog() {
  try {
    await navigator.clipboard.writeText(sg.logRaw);
    seToast('日志已复制');
  } catch (_) {
    seToast('复制失败，请选择日志后手动复制');
  }
}

async function sgExportBundle() {
  if (sg.exporting) return;
  const button = seById('comfyExportBundle');
  sg.exporting = true;
  button.textContent = '正在打包…';
  button.disabled = true;
  try {
    const response = await fetch('/api/diagnostic-bundle', { cache: 'no-store' });
    if (!response.ok) {
      let message = '';
      try { message = (await response.json()).error || ''; } catch (_) { message = ''; }
      throw new Error(message || '导出排查包失败');
    }
    const name = settingsBundleName(response.headers.get('Content-Disposition'));
    UiControls.saveDownload(await response.blob(), name, '已导出排查包（已自动脱敏密钥）');
  } catch (error) {
    seToast(seReadable(error, '导出排查包失败'));
  } finally {
    sg.exporting = false;
    button.textContent = '导出排查包';
    button.disabled = false;
  }
}

// ---------------------------------------------------------------- start-up offer

function sgBuildStartupDialog() {
  const dialog = seEl('dialog', {
    id: 'comfyStartupDialog', class: 'confirm-dialog se-startup', tabindex: '-1', 'aria-labelledby': 'comfyStartupTitle', 'aria-describedby': 'comfyStartupText',
  }, [
    seEl('h2', { id: 'comfyStartupTitle', class: 'dialog-title', text: '启动 ComfyUI？' }),
    seEl('p', { id: 'comfyStartupText', class: 'dialog-description', role: 'status', 'aria-live': 'polite', text: '启动后即可生成和编辑图片，首次启动会稍慢一些。' }),
    seEl('div', { class: 'dialog-actions' }, [
      seButton('稍后再说', { id: 'comfyStartupLater' }),
      seEl('button', { type: 'button', class: 'confirm-action', id: 'comfyStartupStart', text: '启动 ComfyUI' }),
    ]),
  ]);
  document.body.append(dialog);
  const close = () => (typeof closeAnimatedDialog === 'function' ? closeAnimatedDialog(dialog) : dialog.close());
  dialog.addEventListener('close', () => { clearTimeout(sg.offerTimer); sg.offerTimer = 0; });
  dialog.addEventListener('cancel', (event) => { event.preventDefault(); if (!sg.startupBusy) close(); });
  dialog.addEventListener('click', (event) => { if (event.target === dialog && !sg.startupBusy) close(); });
  seById('comfyStartupLater').addEventListener('click', () => { if (!sg.startupBusy) close(); });
  seById('comfyStartupStart').addEventListener('click', sgStartupStart);
}

async function sgReadStatusForOffer() {
  const data = seExpect(await seRequest('/api/comfy-status', { timeout: 10000 }), '无法读取运行状态', (d) => d.status);
  return data.status;
}

const sgAlive = (s) => Boolean(s && (s.online || s.state === 'running' || s.state === 'starting' || s.starting));

function sgPresent(status, fromGeneration) {
  const s = status || {};
  sg.startupNeedsPaths = Boolean(s.setup_error);
  sg.startupNeedsSettings = sg.startupNeedsPaths || s.state === 'unresponsive' || s.state === 'port_conflict';
  let text = '';
  if (sg.startupNeedsSettings) {
    text = s.setup_error || s.error || (s.state === 'unresponsive' ? 'ComfyUI 暂无响应，请到设置里查看。' : s.state === 'port_conflict' ? '运行端口被占用，请在设置中检查。' : '');
  } else if (s.state === 'failed') {
    text = '上次启动未成功，可点击重试或到设置查看日志。';
  }
  if (!text) text = fromGeneration ? 'ComfyUI 尚未启动，启动后即可继续生图。' : '启动后即可生成和编辑图片，首次启动会稍慢一些。';
  seById('comfyStartupTitle').textContent = fromGeneration ? '当前服务未启动' : '启动 ComfyUI？';
  seById('comfyStartupText').textContent = text;
  seById('comfyStartupStart').textContent = sg.startupNeedsSettings ? '打开设置' : '启动 ComfyUI';
}

function sgShowStartup() {
  const dialog = seById('comfyStartupDialog');
  dialog.showModal();
  dialog.focus();
  sgWatchOffer();
}

// The engine may come up another way while the offer is open (another window, the desktop
// shell, a script): the offer closes itself once the engine is starting or running.
function sgCloseOfferWhenAlive(status) {
  const dialog = seById('comfyStartupDialog');
  if (!dialog || !dialog.open || sg.startupBusy || !sgAlive(status)) return false;
  if (typeof closeAnimatedDialog === 'function') closeAnimatedDialog(dialog);
  else dialog.close();
  return true;
}

/** Reads the engine status every 1.5 s (one read at a time) while the offer is open. */
function sgWatchOffer() {
  clearTimeout(sg.offerTimer);
  sg.offerTimer = setTimeout(async () => {
    const dialog = seById('comfyStartupDialog');
    if (!dialog.open || sg.startupBusy) return;
    let status = null;
    try { status = await sgReadStatusForOffer(); } catch (_) { status = null; }
    if (!dialog.open || sg.startupBusy) return;
    if (!sgCloseOfferWhenAlive(status)) sgWatchOffer();
  }, SG_OFFER_WATCH_MS);
}

async function sgOfferAtLoad() {
  if (sg.startupChecked || se.lan) return;
  sg.startupChecked = true;
  let status;
  try {
    status = await sgReadStatusForOffer();
  } catch (_) {
    console.warn('无法检查 ComfyUI 状态');
    return;
  }
  if (sgAlive(status) || seDialogOpen()) return;
  sgPresent(status, false);
  sgShowStartup();
}

async function promptComfyStartup(given) {
  if (se.lan || sg.startupBusy || seDialogOpen()) return false;
  try {
    const status = given && typeof given === 'object' ? given : await sgReadStatusForOffer();
    if (sgAlive(status) || seDialogOpen()) return false;
    sgPresent(status, true);
    sgShowStartup();
    return true;
  } catch (_) {
    return false;
  }
}

async function sgStartupStart() {
  if (sg.startupBusy) return;
  const dialog = seById('comfyStartupDialog');
  const close = () => (typeof closeAnimatedDialog === 'function' ? closeAnimatedDialog(dialog) : dialog.close());
  if (sg.startupNeedsSettings) {
    const tab = sg.startupNeedsPaths ? 'paths' : 'general';
    close();
    document.querySelector('.settings-nav')?.click();
    document.querySelector(`[data-settings-tab="${tab}"]`)?.click();
    return;
  }
  const later = seById('comfyStartupLater');
  const start = seById('comfyStartupStart');
  sg.startupBusy = true;
  later.disabled = true;
  start.disabled = true;
  close();
  const settle = (detail) => document.dispatchEvent(new CustomEvent('zentiro:comfy-start-settled', { detail }));
  document.dispatchEvent(new Event('zentiro:comfy-start-requested'));
  try {
    const status = await sgReadStatusForOffer();
    if (!sgAlive(status)) {
      if (status.setup_error || status.controllable || status.state === 'unresponsive' || status.state === 'port_conflict') {
        throw new Error(status.setup_error || status.error || '请到设置中的运行状态检查 ComfyUI。');
      }
      const reply = await seRequest('/api/comfy-control', { method: 'POST', body: { action: 'start', force: false, expected: { pid: null, created: null } }, timeout: 120000 });
      const data = seExpect(reply, '启动失败，请检查设置后重试。');
      if (data.status && data.status.state === 'failed') throw new Error(data.status.error || '启动失败，请检查设置后重试。');
      if (data.status) sgShowStatus(data.status);
    }
    settle({ ok: true });
    document.dispatchEvent(new Event('zentiro:comfy-refresh'));
  } catch (error) {
    const message = (error && error.message) || '启动失败，请检查设置后重试。';
    settle({ ok: false, message });
    seToast(`ComfyUI 启动失败：${message}`);
  } finally {
    sg.startupBusy = false;
    later.disabled = false;
    start.disabled = false;
    start.textContent = sg.startupNeedsSettings ? '打开设置' : '启动 ComfyUI';
  }
}

function sgStart() {
  if (typeof se === 'undefined' || !se.section) return;
  sgBuild();
  sgBuildStartupDialog();
  Object.assign(se.general, {
    showStatus: sgShowStatus,
    showUnavailable: sgShowUnavailable,
    schedulePoll: sgSchedulePoll,
    startLog: sgStartLog,
    stopLog: sgStopLog,
    stopTimers: () => { sgStopPoll(); sgStopLog(); },
    controlBusy: () => sg.controlBusy,
    online: () => Boolean(sg.status && sg.status.online),
  });
  if (se.shown && se.tab === 'general') sgStartLog();
  window.promptComfyStartup = promptComfyStartup;
  document.addEventListener('zentiro:setup-ready', sgOfferAtLoad);
}

sgStart();
