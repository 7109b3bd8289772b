// The program row of the updates tab: the installed version, the update checks (visible and
// automatic), the update dialog with its changelog, the download through the backend, the
// hand-over to the desktop shell, and the "new version" marks.

const su = {
  feed: '',
  checking: false,          // a visible check runs
  checkFromHome: false,
  installing: false,
  applying: false,
  checkId: 0,               // answers of older checks are dropped
  readyVersion: '',
  installed: '',
  release: null,            // a found release
  runtimeNeedsAttention: false,
  pollTimer: 0,
  autoTimer: 0,
  dialogAction: null,
  schedule: null,
  homeWatched: false,
};

const SU_RUNNING_STATES = ['checking', 'downloading', 'verifying', 'applying'];
const SU_POLL_MS = 250;

const suKnown = () => !se.lan && Boolean(su.readyVersion || (su.release && su.release.version));

/** Called by the engine and plugin rows when they need (or stop needing) attention. */
function stSetRuntimeAttention(flag) {
  su.runtimeNeedsAttention = Boolean(flag);
  suSync();
}

// ---------------------------------------------------------------- markup

function suBuild() {
  const view = seView('updates');
  if (!view) return;
  const button = seEl('button', { type: 'button', class: 'secondary-button se-button st-check-button', id: 'programUpdateCheck' }, [
    seEl('span', { class: 'st-spinner', 'aria-hidden': 'true' }), seEl('span', { class: 'st-button-label', text: '检查更新' }),
  ]);
  const row = seEl('div', { class: 'se-row st-update-row', id: 'programUpdateRow' }, [
    seEl('div', { class: 'se-row-text' }, [
      seEl('strong', { class: 'se-row-title st-update-name' }, [
        seEl('span', { text: '羽澄工作台' }), seEl('span', { class: 'se-version st-version-pill', id: 'programVersion', text: '—' }),
      ]),
      seEl('span', { class: 'se-row-hint st-update-hint', id: 'programUpdateHint' }),
    ]),
    seEl('div', { class: 'se-row-controls' }, [button]),
  ]);
  // The engine and plugin rows (built by the runtime section) join this card after the program row.
  view.append(seEl('section', { class: 'se-card st-update-rows', id: 'updateRows' }, [row]));
  button.addEventListener('click', () => suRowAction(false));

  const action = seEl('button', { type: 'button', class: 'confirm-action st-update-action', id: 'onlineUpdateAction' }, [
    seEl('span', { class: 'st-spinner', 'aria-hidden': 'true' }), seEl('span', { class: 'st-button-label', text: '更新' }),
  ]);
  const dialog = seEl('dialog', {
    id: 'onlineUpdateDialog', class: 'confirm-dialog st-update-dialog', 'data-state': 'available', 'aria-labelledby': 'onlineUpdateTitle',
  }, [
    seEl('div', { class: 'st-update-head' }, [
      seEl('h2', { class: 'dialog-title', id: 'onlineUpdateTitle', text: '新版本就绪' }),
      seEl('span', { class: 'st-update-badge', id: 'onlineUpdateBadge', hidden: true }),
    ]),
    seEl('p', { class: 'st-update-meta', id: 'onlineUpdateMeta', hidden: true }),
    seEl('div', { class: 'st-changelog', id: 'onlineUpdateChangelog', tabindex: '0' }),
    seEl('div', { class: 'st-update-progress', id: 'onlineUpdateProgress' }, [
      seEl('div', { class: 'st-bar', id: 'onlineUpdateBar', hidden: true }, [seEl('div', { class: 'st-bar-fill', id: 'onlineUpdateFill' })]),
      seEl('p', { class: 'st-update-status', id: 'onlineUpdateStatus', role: 'status', 'aria-live': 'polite' }),
    ]),
    seEl('div', { class: 'dialog-actions' }, [seButton('取消', { id: 'onlineUpdateDismiss' }), action]),
  ]);
  document.body.append(dialog);
  dialog.addEventListener('cancel', (event) => { event.preventDefault(); suDismiss(); });
  dialog.addEventListener('click', (event) => { if (event.target === dialog && !su.installing && !su.applying) suDismiss(); });
  seById('onlineUpdateDismiss').addEventListener('click', suDismiss);
  action.addEventListener('click', () => { if (!action.disabled && su.dialogAction) su.dialogAction(); });
}

const suDialog = () => seById('onlineUpdateDialog');

function suSetButton(button, { label, disabled, spinning = false, primary = false }) {
  if (!button) return;
  button.querySelector('.st-button-label').textContent = label;
  button.disabled = Boolean(disabled);
  button.classList.toggle('is-busy', spinning);
  button.setAttribute('aria-busy', String(spinning));
  if (button.id === 'programUpdateCheck') {
    button.classList.toggle('confirm-action', primary);
    button.classList.toggle('secondary-button', !primary);
  }
}

function suHint(text, kind = '') {
  const hint = seById('programUpdateHint');
  if (!hint) return;
  hint.textContent = text;
  if (kind) hint.dataset.kind = kind;
  else delete hint.dataset.kind;
}

/** The marks, the row button, its hint and the start-page button from the page state. */
function suSync() {
  const known = suKnown();
  const attention = known || (!se.lan && su.runtimeNeedsAttention);
  for (const node of [se.navButton, se.tabs.get('updates')?.button]) {
    if (!node) continue;
    if (attention) node.setAttribute('data-has-update', '');
    else node.removeAttribute('data-has-update');
  }
  const button = seById('programUpdateCheck');
  if (su.checking) {
    suSetButton(button, { label: su.checkFromHome ? (known ? '立即更新' : '检查更新') : '检查中…', disabled: true, spinning: !su.checkFromHome });
  } else {
    suSetButton(button, { label: known ? '立即更新' : '检查更新', disabled: se.lan, primary: known });
    if (su.readyVersion && !se.lan) suHint(`v${su.readyVersion} 已下载就绪`, 'available');
    else if (known) suHint(`发现新版本 v${su.release.version}`, 'available');
  }
  suSyncHome(known);
}

function suSyncHome(known) {
  const home = seById('homeUpdates');
  if (!home) return;
  if (!home.dataset.updateBound) {
    home.dataset.updateBound = 'true';
    home.addEventListener('click', () => suRowAction(true));
  }
  home.classList.toggle('is-checking', su.checking && su.checkFromHome);
  if (!known) {
    home.hidden = true;
    home.removeAttribute('data-available');
    return;
  }
  const label = home.querySelector('span') || home;
  label.textContent = su.readyVersion ? `更新就绪 · v${su.readyVersion}` : `新版本 v${su.release.version}`;
  home.setAttribute('data-available', '');
  home.hidden = false;
}

function suShowVersion(version) {
  su.installed = typeof version === 'string' ? version.trim() : '';
  const pill = seById('programVersion');
  if (pill) pill.textContent = su.installed ? `v${su.installed}` : '—';
}

// ---------------------------------------------------------------- dialog

function suSetDismiss(label, disabled = false) {
  const dismiss = seById('onlineUpdateDismiss');
  dismiss.textContent = label;
  dismiss.disabled = disabled;
}

/** The primary action: a label and handler, or null for none. */
function suSetAction(label, handler, busy = false) {
  const action = seById('onlineUpdateAction');
  su.dialogAction = handler;
  action.hidden = !label;
  if (!label) return;
  suSetButton(action, { label, disabled: busy, spinning: busy });
}

/**
 * The progress area: `state` is one of available, loading, downloading, done, error; `pct` a
 * number for a determinate bar (null for none); `text` the status line.
 */
function suProgress(state, text = '', pct = null, busy = false) {
  const dialog = suDialog();
  dialog.dataset.state = state;
  const bar = seById('onlineUpdateBar');
  const fill = seById('onlineUpdateFill');
  const withBar = state === 'loading' || state === 'downloading' || state === 'done';
  bar.hidden = !withBar;
  const full = state === 'done';
  const indeterminate = withBar && !full && (state === 'loading' || pct === null);
  bar.classList.toggle('is-indeterminate', indeterminate);
  bar.classList.toggle('is-busy', busy);
  fill.style.width = full ? '100%' : indeterminate ? '' : `${pct}%`;
  const status = seById('onlineUpdateStatus');
  status.textContent = text;
  const area = seById('onlineUpdateProgress');
  area.classList.toggle('is-active', withBar || Boolean(text));
  area.classList.toggle('is-error', state === 'error');
}

/** The title, badge, meta items and changelog of the dialog. */
function suFillDialog({ title, badge, meta, release, version }) {
  seById('onlineUpdateTitle').textContent = title;
  const badgeNode = seById('onlineUpdateBadge');
  badgeNode.textContent = badge || '';
  badgeNode.hidden = !badge;
  const metaNode = seById('onlineUpdateMeta');
  const items = meta.filter(Boolean);
  metaNode.textContent = items.join(' · ');
  metaNode.hidden = !items.length;
  suDrawChangelog(release, version);
}

function suDrawChangelog(release, version) {
  const box = seById('onlineUpdateChangelog');
  const plan = stChangelogPlan(release, version);
  const nodes = [];
  if (plan.heading) nodes.push(seEl('h3', { class: 'st-changelog-version', text: plan.heading }));
  if (plan.empty) nodes.push(seEl('p', { class: 'st-changelog-empty', text: plan.empty }));
  for (const group of plan.groups) {
    const section = seEl('section', { class: 'st-changelog-group', 'data-kind': group.kind });
    if (group.title) section.append(seEl('h4', { class: 'st-changelog-title', text: group.title }));
    section.append(seEl('ul', { class: 'st-changelog-list' }, group.texts.map((text) => seEl('li', { text }))));
    nodes.push(section);
  }
  box.replaceChildren(...nodes);
  box.scrollTop = 0;
}

function suOpen(focusDismiss) {
  const dialog = suDialog();
  if (!dialog.open) dialog.showModal();
  if (focusDismiss) seById('onlineUpdateDismiss').focus();
}

function suOpenRelease() {
  const r = su.release;
  suFillDialog({
    title: `v${r.version} 版本就绪`,
    badge: r.current_version ? `v${r.current_version} → v${r.version}` : `v${r.version}`,
    meta: [Number(r.size) > 0 ? stSize(Number(r.size)) : '', r.released_at || '', '自动替换重启 · 保留模型与资产'],
    release: r,
  });
  seById('onlineUpdateBadge').dataset.look = 'upgrade';
  suSetDismiss('取消');
  suProgress('available');
  suSetAction('更新', suInstall);
  suOpen(true);
}

function suOpenReady() {
  const v = su.readyVersion;
  suFillDialog({
    title: `v${v} 版本就绪`,
    badge: su.installed ? `v${su.installed} → v${v}` : `v${v}`,
    meta: ['已下载并校验完成', '保留所有模型与资产'],
    release: su.release && su.release.version === v ? su.release : su.release ? { ...su.release, version: v } : null,
    version: v,
  });
  seById('onlineUpdateBadge').dataset.look = 'upgrade';
  suSetDismiss('取消');
  suProgress('done', '100% · 已下载就绪，点击更新自动替换重启');
  if (suHasBridge()) suSetAction('更新', suApply);
  else suSetAction(null, null);
  suOpen(true);
}

function suClose() {
  const dialog = suDialog();
  if (!dialog.open) return;
  if (typeof closeAnimatedDialog === 'function') closeAnimatedDialog(dialog);
  else dialog.close();
}

/** The dismiss button and Escape: a running download is cancelled, else the dialog closes. */
function suDismiss() {
  const dismiss = seById('onlineUpdateDismiss');
  if (su.installing) {
    if (!dismiss.disabled) stRequest('/api/update/cancel', { method: 'POST', body: {} }).catch(() => {});
    return;
  }
  if (su.applying || dismiss.disabled) return;
  su.checkId += 1;
  suClose();
}

// ---------------------------------------------------------------- checks

/** Reads the local status into the pill; a pending update becomes the ready version. */
function suTakeStatus(status) {
  suShowVersion(status.version);
  if (typeof status.pending === 'string' && status.pending) su.readyVersion = status.pending;
  else if (status.pending && typeof status.pending === 'object' && status.pending.version) su.readyVersion = String(status.pending.version);
}

/**
 * One check; `visible` when the user asked. Resolves 'ok', 'failed', 'dropped' or 'skipped'
 * for the schedule (which retries a failed silent check once).
 */
async function suCheck({ visible = false, fromHome = false } = {}) {
  if (su.installing) {
    if (visible && !suDialog().open) suOpen(false);
    return 'skipped';
  }
  if (visible && su.checking) return 'skipped';
  if (visible && su.readyVersion) {
    suOpenReady();
    return 'skipped';
  }
  const id = ++su.checkId;
  if (visible) {
    su.checking = true;
    su.checkFromHome = fromHome;
    suSync();
  }
  try {
    const status = await stRequest('/api/update/status');
    if (id !== su.checkId) return 'dropped';
    suTakeStatus(status);
    if (su.readyVersion) {
      if (visible) {
        su.checking = false;
        suOpenReady();
      }
      return 'ok';
    }
    if (se.lan) {
      suHint('仅支持在主电脑上检查更新');
      if (visible) seToast('请在主电脑上检查更新');
      return 'ok';
    }
    if (!su.feed) {
      suHint('未配置在线更新源');
      if (visible) seToast('暂未配置在线更新源地址');
      return 'ok';
    }
    const release = await stRequest('/api/update/check', { body: { feed_url: su.feed }, timeout: 30000 });
    if (id !== su.checkId) return 'dropped';
    su.schedule.noteSuccess();
    if (!release.available || !release.version) {
      su.release = null;
      suHint('');
      if (visible) {
        const message = typeof release.message === 'string' && release.message ? release.message : '羽澄工作台已是最新版本';
        seToast(su.installed ? `羽澄工作台已是最新版本（v${su.installed}）` : message);
      }
      return 'ok';
    }
    su.release = release;
    suHint(`发现新版本 v${release.version}`, 'available');
    if (visible) {
      su.checking = false;
      suOpenRelease();
    }
    return 'ok';
  } catch (error) {
    if (id !== su.checkId) return 'dropped';
    if (visible) seToast(seReadable(error, '检查更新失败，请稍后重试'));
    return 'failed';
  } finally {
    if (visible) su.checking = false;
    suSync();
  }
}

/** The row button and the start-page button. */
function suRowAction(fromHome) {
  if (se.lan) return;
  if (su.readyVersion) suOpenReady();
  else if (su.release && su.release.version && !su.installing) suOpenRelease();
  else suCheck({ visible: true, fromHome });
}

function suSilentCheck() {
  return suCheck({ visible: false });
}

/** The updates tab became visible: the pill and hint first, then an automatic check. */
async function suTabShown() {
  try {
    suTakeStatus(await stRequest('/api/update/status'));
  } catch (_) { /* silent */ }
  if (se.lan) suHint('仅支持在主电脑上检查更新');
  suSync();
  if (!se.lan && su.feed) su.schedule.auto(ST_AUTO_INTERVALS.tab);
}

function suAutomatic(interval) {
  if (se.lan || !su.feed) return;
  su.schedule.auto(interval);
}

function suScheduleTimer() {
  clearTimeout(su.autoTimer);
  su.autoTimer = setTimeout(() => {
    suAutomatic(ST_AUTO_INTERVALS.timer);
    suScheduleTimer();
  }, ST_AUTO_INTERVALS.timer);
}

/** The start page: its update button, and an automatic check each time it is shown. */
function suWatchHome() {
  const home = seById('homePage');
  if (!home || su.homeWatched) return;
  su.homeWatched = true;
  let shown = !home.hidden;
  new MutationObserver(() => {
    const now = !home.hidden;
    if (now && !shown) suAutomatic(ST_AUTO_INTERVALS.home);
    shown = now;
  }).observe(home, { attributes: true, attributeFilter: ['hidden'] });
  suSync();
}

// ---------------------------------------------------------------- install and apply

const suHasBridge = () => Boolean(window.quorvelDesktop && typeof window.quorvelDesktop.applyUpdate === 'function');

function suWait(ms) {
  return new Promise((resolve) => { su.pollTimer = setTimeout(resolve, ms); });
}

function suDrawInstall(state) {
  if (state.state === 'verifying' || state.state === 'applying') {
    suSetDismiss('取消', true);
    suProgress('done', state.state === 'verifying' ? '100% · 正在校验完整性…' : '100% · 正在准备替换…', 100, true);
    return;
  }
  suSetDismiss('取消');
  if (state.state === 'downloading') {
    const pct = stDownloadPercent(state);
    const speed = Number(state.speed) > 0 ? ` · ${stSize(Number(state.speed))}/s` : '';
    suProgress('downloading', `${pct}%${speed}`, pct);
  } else {
    suProgress('loading', '正在连接下载…');
  }
}

async function suInstall() {
  if (su.installing || !su.feed || se.lan) return;
  su.installing = true;
  suSetDismiss('取消');
  suSetAction('更新', suInstall, true);
  suProgress('loading', '正在连接下载…');
  suSync();
  let apply = false;
  try {
    let state = await stRequest('/api/update/install', { body: { feed_url: su.feed }, timeout: 30000 });
    while (SU_RUNNING_STATES.includes(state.state)) {
      suDrawInstall(state);
      await suWait(SU_POLL_MS);
      state = await stRequest('/api/update/online-status');
    }
    if (state.state === 'done' && state.version) {
      su.readyVersion = String(state.version);
      apply = true;
    } else if (state.state === 'cancelled') {
      suProgress('available', '已取消下载');
      suSetAction('更新', suInstall);
    } else {
      throw new Error(typeof state.error === 'string' && state.error ? state.error : '更新下载失败，请重试');
    }
  } catch (error) {
    suProgress('error', seReadable(error, '更新失败，请重试'));
    suSetAction('重试', suInstall);
  } finally {
    clearTimeout(su.pollTimer);
    su.pollTimer = 0;
    su.installing = false;
    suSetDismiss('取消');
    suSync();
  }
  if (apply) suApply();
}

async function suApply() {
  if (su.applying) return;
  if (!suHasBridge()) {
    suProgress('done', '已下载并校验完成，请在桌面客户端中重启应用更新');
    suSetDismiss('关闭');
    suSetAction(null, null);
    return;
  }
  su.applying = true;
  suSetDismiss('取消', true);
  suSetAction('更新', suApply, true);
  suProgress('done', '校验通过，正在自动替换并重启羽澄…', 100, true);
  try {
    await window.quorvelDesktop.applyUpdate();
  } catch (error) {
    suProgress('error', seReadable(error, '自动替换未完成，请重试或手动关闭后重启羽澄'));
    suSetAction('重试', suApply);
  } finally {
    su.applying = false;
    suSetDismiss('取消');
  }
}

// ---------------------------------------------------------------- start

function suStart() {
  if (typeof se === 'undefined' || !se.section) return;
  const meta = document.querySelector('meta[name="quorvel-update-feed"]');
  su.feed = stFeedAddress(meta ? meta.getAttribute('content') : '');
  su.schedule = createUpdateSchedule({
    check: suSilentCheck,
    busy: () => su.installing || su.checking,
    known: suKnown,
    sync: suSync,
  });
  suBuild();
  if (se.lan) suHint('仅支持在主电脑上检查更新');
  suSync();
  stWhenVisible(seView('updates'), suTabShown);
  document.addEventListener('quorvel:settings-lan', () => {
    suHint('仅支持在主电脑上检查更新');
    suSync();
  });
  suWatchHome();
  if (!su.homeWatched) window.addEventListener('load', suWatchHome, { once: true });
  window.addEventListener('focus', () => suAutomatic(ST_AUTO_INTERVALS.focus));
  window.stSetRuntimeAttention = stSetRuntimeAttention;
  if (!se.lan && su.feed) {
    suAutomatic(ST_AUTO_INTERVALS.load);
    suScheduleTimer();
  }
}

suStart();
