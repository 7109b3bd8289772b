// The updates tab's engine and plugin rows: the engine version switch (check, update or roll
// back, followed in a staged dialog with an eased percentage) and the plugin list with its
// synchronisation; `window.QuorvelRuntimeUpdates` opens either dialog for the preflight.

const rt = {
  engine: null,
  release: null,
  checkedNone: false,
  engineError: '',
  comfyChecking: false,
  comfyRunning: false,
  mode: 'update',
  // What the switch aims at (a tag, or for a rollback the commit) and how the dialog names it.
  target: '',
  targetLabel: '',
  completed: false,
  eased: null,
  frame: 0,
  frameAt: 0,
  engineTimer: 0,
  plugins: null,
  pluginsFailed: false,
  rcRunning: false,
  rcDone: false,
  rcTimer: 0,
};

const RT_ENGINE_POLL_MS = 650;
const RT_PLUGIN_POLL_MS = 700;
const RT_RETRY_MS = 1200;
const RT_PLUGIN_FIRST_MS = 1500;

const rtLan = () => Boolean(se.lan || (rt.engine && rt.engine.lan_client) || (rt.plugins && rt.plugins.lan_client));

/** A fold: a toggle button and a body that is inert while closed. */
function rtFold(id, title, body) {
  const toggle = seEl('button', { type: 'button', class: 'rt-fold-toggle', 'aria-expanded': 'false', 'aria-controls': `${id}Body` }, [
    seEl('span', { text: title }), seIcon('down', 'se-icon rt-fold-icon'),
  ]);
  const inner = seEl('div', { class: 'rt-fold-body', id: `${id}Body`, hidden: true, inert: '' }, [body]);
  const fold = seEl('div', { class: 'rt-fold', id }, [toggle, inner]);
  toggle.addEventListener('click', () => rtSetFold(fold, toggle.getAttribute('aria-expanded') !== 'true'));
  return fold;
}

function rtSetFold(fold, open) {
  const toggle = fold.querySelector('.rt-fold-toggle');
  const body = fold.querySelector('.rt-fold-body');
  toggle.setAttribute('aria-expanded', String(open));
  body.hidden = !open;
  body.inert = !open;
  fold.classList.toggle('is-open', open);
}

/** The progress card shared by both dialogs. */
function rtProgressCard(prefix, steps) {
  return seEl('div', { class: 'rt-progress', id: `${prefix}Progress`, hidden: true }, [
    seEl('div', { class: 'rt-progress-line' }, [
      seEl('span', { class: 'rt-progress-label', id: `${prefix}State`, role: 'status', 'aria-live': 'polite', text: '准备中…' }),
      seEl('strong', { class: 'rt-progress-percent', id: `${prefix}Percent`, text: '0%' }),
    ]),
    seEl('div', { class: 'rt-bar' }, [seEl('span', { class: 'rt-bar-fill', id: `${prefix}BarFill` })]),
    seEl('progress', { class: 'rt-progress-bar', id: `${prefix}Bar`, max: '100', value: '0', 'aria-label': '进度' }),
    seEl('ol', { class: 'rt-steps', id: `${prefix}Steps` }, steps.map((text) => seEl('li', { class: 'rt-step' }, [seEl('span', { class: 'rt-step-dot', 'aria-hidden': 'true' }), seEl('span', { text })]))),
    seEl('p', { class: 'rt-stage-note', id: `${prefix}Note`, hidden: true }),
  ]);
}

function rtSubmitButton(id, text) {
  return seEl('button', { type: 'button', class: 'confirm-action rt-submit', id }, [
    seEl('span', { class: 'se-spinner', 'aria-hidden': 'true' }), seEl('span', { class: 'rt-submit-label', text }),
  ]);
}

const rtSubmitLabel = (id, text) => { seById(id).querySelector('.rt-submit-label').textContent = text; };

function rtBuild() {
  const view = seView('updates');
  if (!view) return;
  const engineRow = seEl('div', { class: 'se-row rt-row', id: 'comfyUpdateRow' }, [
    seEl('div', { class: 'se-row-text' }, [
      seEl('strong', { class: 'se-row-title' }, [seEl('span', { text: 'ComfyUI 主程序' }), seEl('span', { class: 'rt-pill', id: 'comfyVersionPill', text: '—' })]),
      seEl('span', { class: 'se-row-hint rt-hint', id: 'comfyUpdateHint', text: '当前为稳定正式版' }),
    ]),
    seEl('div', { class: 'se-row-controls' }, [
      seButton('回撤', { id: 'comfyRollback', hidden: true }),
      seEl('button', { type: 'button', class: 'secondary-button se-button rt-check', id: 'comfyCheckUpdate' }, [
        seEl('span', { class: 'se-spinner', 'aria-hidden': 'true' }), seEl('span', { class: 'rt-check-label', text: '检查更新' }),
      ]),
    ]),
  ]);
  const pluginRow = seEl('div', { class: 'se-row rt-row', id: 'runtimeComponentsRow' }, [
    seEl('div', { class: 'se-row-text' }, [
      seEl('strong', { class: 'se-row-title' }, [seEl('span', { text: '插件列表' }), seEl('span', { class: 'rt-pill', id: 'rcPill', text: '—' })]),
      seEl('span', { class: 'se-row-hint rt-hint', id: 'rcHint', text: '正在检测插件与运行依赖…' }),
    ]),
    seEl('div', { class: 'se-row-controls' }, [seButton('查看详情', { id: 'rcOpen' })]),
  ]);
  view.append(seEl('section', { class: 'se-card rt-card', id: 'runtimeRows' }, [engineRow, pluginRow]));

  seById('comfyCheckUpdate').addEventListener('click', rtCheck);
  seById('comfyRollback').addEventListener('click', () => {
    if (rt.comfyChecking || rt.comfyRunning || rtLan() || !(rt.engine && rt.engine.can_rollback)) return;
    rtOpenEngineDialog('rollback');
  });
  seById('rcOpen').addEventListener('click', async () => {
    if (!rt.plugins) await rtLoadPlugins();
    if (rt.plugins) rtOpenPluginDialog();
  });
  rtBuildEngineDialog();
  rtBuildPluginDialog();
  rt.eased = createEasedPercent();

  document.addEventListener('quorvel:settings-saved', () => {
    rt.release = null;
    rt.checkedNone = false;
    rt.engineError = '';
    rtLoadEngine();
    rtLoadPlugins();
  });
  document.addEventListener('quorvel:settings-lan', () => { rtDrawEngineRow(); rtDrawPluginRow(); });
  stWhenVisible(view, () => {
    rtLoadEngine();
    rtLoadPlugins();
  });
  setTimeout(rtLoadPlugins, RT_PLUGIN_FIRST_MS);
}

// ---- engine row ----

function rtDrawEngineRow() {
  const s = rt.engine || {};
  const pill = seById('comfyVersionPill');
  if (!pill) return;
  pill.textContent = s.current_version || '—';
  const hint = seById('comfyUpdateHint');
  const check = seById('comfyCheckUpdate');
  const rollback = seById('comfyRollback');
  if (rtLan()) {
    check.hidden = true;
    rollback.hidden = true;
    hint.textContent = '仅支持在主电脑上更新 ComfyUI';
    hint.dataset.kind = '';
    return;
  }
  check.hidden = false;
  const supported = Boolean(s.supported);
  const idle = !rt.comfyChecking && !rt.comfyRunning;
  rollback.hidden = !(supported && s.can_rollback);
  rollback.disabled = !idle;
  check.disabled = !(supported && idle);
  check.classList.toggle('is-spinning', rt.comfyChecking);
  const available = Boolean(rt.release && rt.release.available);
  const outdated = Boolean(rt.plugins && rt.plugins.comfyui_outdated && rt.plugins.min_comfyui_version);
  check.querySelector('.rt-check-label').textContent = rt.comfyChecking ? '检查中…' : available ? '立即更新' : '检查更新';
  const primary = idle && supported && (available || outdated);
  check.classList.toggle('confirm-action', primary);
  check.classList.toggle('secondary-button', !primary);
  if (rt.comfyChecking) {
    hint.textContent = '正在检查更新…';
    hint.dataset.kind = '';
  } else if (rt.engineError) {
    hint.textContent = rt.engineError;
    hint.dataset.kind = 'error';
  } else if (rt.comfyRunning) {
    const task = s.task || {};
    hint.textContent = task.message || (rt.mode === 'rollback' ? '正在回撤 ComfyUI' : '正在更新 ComfyUI');
    hint.dataset.kind = '';
  } else {
    const h = rtEngineHint(s, rt.release, rt.plugins, rt.checkedNone);
    hint.textContent = h.text;
    hint.dataset.kind = h.kind;
  }
}

async function rtLoadEngine() {
  try {
    const data = await stRequest('/api/comfy-update/status');
    rt.engine = data;
    if (rtRunning(data.task) && !rt.comfyRunning) {
      rt.comfyRunning = true;
      if (data.task.mode) rt.mode = data.task.mode;
      rtScheduleEnginePoll(RT_ENGINE_POLL_MS);
    }
    rtDrawEngineRow();
  } catch (_) { /* silent: the row keeps its last state */ }
  return rt.engine;
}

async function rtCheck() {
  if (rt.comfyChecking || rt.comfyRunning || rtLan()) return;
  if (rt.release && rt.release.available) {
    rtOpenEngineDialog('update');
    return;
  }
  rt.comfyChecking = true;
  rt.engineError = '';
  rtDrawEngineRow();
  try {
    const data = await stRequest('/api/comfy-update/check', { body: {}, timeout: 60000 });
    rt.release = data;
    rt.checkedNone = !data.available;
    rt.comfyChecking = false;
    await rtLoadEngine();
    if (data.available) rtOpenEngineDialog('update');
    else seToast(`ComfyUI 已是最新正式版（${data.current_version || data.latest_version || ''}）`);
  } catch (error) {
    rt.engineError = seReadable(error, '检查 ComfyUI 更新失败，请稍后重试');
    seToast(rt.engineError);
  } finally {
    rt.comfyChecking = false;
    rtDrawEngineRow();
  }
}

// ---- engine dialog ----

function rtBuildEngineDialog() {
  const versions = seEl('div', { class: 'rt-choices', id: 'comfyVersionChoices', role: 'radiogroup', 'aria-label': '选择目标正式版' });
  const dialog = seEl('dialog', { id: 'comfyUpdateDialog', class: 'confirm-dialog rt-dialog', tabindex: '-1', 'aria-labelledby': 'comfyUpdateTitle' }, [
    seEl('div', { class: 'rt-dialog-head' }, [
      seEl('div', {}, [
        seEl('h2', { class: 'dialog-title', id: 'comfyUpdateTitle', text: 'ComfyUI 更新' }),
        seEl('p', { class: 'rt-meta', id: 'comfyUpdateMeta' }),
      ]),
      seEl('span', { class: 'rt-badge', id: 'comfyUpdateBadge', hidden: true }),
    ]),
    seEl('div', { class: 'rt-prep', id: 'comfyUpdatePrep' }, [
      seEl('ul', { class: 'rt-points', id: 'comfyUpdatePoints' }),
      rtFold('comfyVersionFold', '切换其他正式版', versions),
      rtFold('comfyNotesFold', '更新日志', seEl('pre', { class: 'rt-notes', id: 'comfyUpdateNotes' })),
    ]),
    rtProgressCard('comfyUpdate', ['备份版本', '切换代码', '同步依赖', '完成就绪']),
    seEl('div', { class: 'dialog-actions' }, [seButton('稍后再说', { id: 'comfyUpdateCancel' }), rtSubmitButton('comfyUpdateSubmit', '立即更新')]),
  ]);
  document.body.append(dialog);
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    if (rt.comfyRunning) return;
    rtStopAnimation();
    rtCloseDialog(dialog);
  });
  dialog.addEventListener('click', (event) => {
    if (event.target !== dialog || rt.comfyRunning) return;
    rtStopAnimation();
    rtCloseDialog(dialog);
  });
  seById('comfyUpdateCancel').addEventListener('click', () => {
    if (rt.comfyRunning) return;
    rtStopAnimation();
    rtCloseDialog(dialog);
    rtResetEngineTask();
  });
  seById('comfyUpdateSubmit').addEventListener('click', rtSubmitEngine);
}

function rtCloseDialog(dialog) {
  if (typeof closeAnimatedDialog === 'function') closeAnimatedDialog(dialog);
  else if (dialog.open) dialog.close();
}

async function rtResetEngineTask() {
  try {
    const data = await stRequest('/api/comfy-update/reset', { body: {} });
    if (rt.engine && data && typeof data === 'object') rt.engine.task = data.task || data;
  } catch (_) { /* the next status read shows the server's task */ }
  rt.completed = false;
  rtLoadEngine();
}

function rtOpenEngineDialog(mode) {
  if (rtLan()) return;
  const s = rt.engine || {};
  const dialog = seById('comfyUpdateDialog');
  rtStopAnimation();
  rt.eased.set(0, 0);
  rt.completed = false;
  rt.mode = mode;
  seById('comfyUpdatePrep').hidden = false;
  seById('comfyUpdateProgress').hidden = true;
  seById('comfyUpdateNote').hidden = true;
  rtDrawPercent();
  seById('comfyUpdateBarFill').classList.remove('is-done', 'is-error');
  seById('comfyUpdateState').classList.remove('is-error');
  const cancel = seById('comfyUpdateCancel');
  const submit = seById('comfyUpdateSubmit');
  cancel.hidden = false;
  cancel.disabled = false;
  submit.disabled = false;
  submit.classList.remove('is-busy');
  const versionFold = seById('comfyVersionFold');
  const notesFold = seById('comfyNotesFold');
  rtSetFold(versionFold, false);
  rtSetFold(notesFold, false);
  let points;
  if (mode === 'update') {
    const r = rt.release || {};
    rt.target = r.latest_version || '';
    rt.targetLabel = rt.target;
    seById('comfyUpdateTitle').textContent = 'ComfyUI 更新';
    seById('comfyUpdateMeta').textContent = r.published_at ? `正式版 · ${String(r.published_at).slice(0, 10)}` : 'ComfyUI 稳定正式版';
    points = ['更新前自动备份当前版本，不兼容可随时一键回撤', '自动同步所需依赖，不影响模型与已生成作品'];
    versionFold.hidden = true;
    const notes = String(r.notes || '');
    notesFold.hidden = !notes.trim();
    seById('comfyUpdateNotes').textContent = notes;
    cancel.textContent = '稍后再说';
    rtSubmitLabel('comfyUpdateSubmit', '立即更新');
  } else {
    const prev = s.previous_snapshot || null;
    rt.target = prev ? (prev.commit || prev.tag || '') : '';
    rt.targetLabel = prev ? (prev.tag || prev.short_commit || rt.target) : '';
    seById('comfyUpdateTitle').textContent = '回撤 ComfyUI 版本';
    seById('comfyUpdateMeta').textContent = '恢复到先前使用的稳定版本';
    notesFold.hidden = true;
    const choices = rtRollbackChoices(s);
    const group = seById('comfyVersionChoices');
    group.replaceChildren(...choices.map((c, i) => {
      const input = seEl('input', { type: 'radio', name: 'comfyVersionChoice', value: c.target, checked: i === 0 });
      input.checked = i === 0;
      input.addEventListener('change', () => {
        if (rt.comfyRunning) return;
        rt.target = c.target;
        rt.targetLabel = c.label;
        rtDrawEngineBadge();
        rtDrawRollbackPoints();
      });
      return seEl('label', { class: 'rt-choice' }, [input, seEl('span', { class: 'rt-choice-label', text: c.label }), seEl('span', { class: 'rt-choice-note', text: c.note })]);
    }));
    if (choices.length) {
      rt.target = choices[0].target;
      rt.targetLabel = choices[0].label;
    }
    versionFold.hidden = choices.length <= 1;
    cancel.textContent = '取消';
    rtSubmitLabel('comfyUpdateSubmit', '确认回撤');
  }
  if (mode === 'update') seById('comfyUpdatePoints').replaceChildren(...points.map((text) => seEl('li', { text })));
  else rtDrawRollbackPoints();
  rtDrawEngineBadge();
  if (!dialog.open) dialog.showModal();
}

function rtDrawRollbackPoints() {
  const prev = (rt.engine && rt.engine.previous_snapshot) || null;
  const isPrev = prev && rt.target && rt.target === prev.commit;
  const shown = isPrev && prev.created_at ? `${rt.targetLabel}（${prev.created_at} 备份）` : rt.targetLabel;
  seById('comfyUpdatePoints').replaceChildren(...[`恢复至 ${shown}，并自动同步对应依赖`, '模型、自定义节点与已生成作品均不受影响'].map((text) => seEl('li', { text })));
}

function rtDrawEngineBadge() {
  const badge = seById('comfyUpdateBadge');
  badge.hidden = !rt.target;
  badge.textContent = rt.target ? `${(rt.engine && rt.engine.current_version) || '当前版本'} → ${rt.targetLabel}` : '';
  badge.classList.toggle('is-upgrade', rt.mode === 'update');
}

async function rtSubmitEngine() {
  if (rt.comfyRunning) return;
  const dialog = seById('comfyUpdateDialog');
  if (rt.completed) {
    rtStopAnimation();
    rtCloseDialog(dialog);
    rtResetEngineTask();
    return;
  }
  if (!rt.target) {
    seToast('未找到可用的目标版本');
    return;
  }
  rt.comfyRunning = true;
  rt.engineError = '';
  rtShowEngineTask({ state: 'stopping', percent: 10, message: '正在准备…', mode: rt.mode });
  rtDrawEngineRow();
  try {
    const data = await stRequest('/api/comfy-update/apply', { body: { mode: rt.mode, target: rt.target } });
    const task = data.task || { state: 'stopping', percent: 10, mode: rt.mode };
    if (rt.engine) rt.engine.task = task;
    rtShowEngineTask(task);
    rtScheduleEnginePoll(RT_ENGINE_POLL_MS);
  } catch (error) {
    rt.comfyRunning = false;
    rtShowEngineTask({ state: 'error', percent: 0, message: seReadable(error, '操作启动失败，请稍后重试'), mode: rt.mode });
    rtDrawEngineRow();
  }
}

function rtScheduleEnginePoll(ms) {
  clearTimeout(rt.engineTimer);
  rt.engineTimer = setTimeout(rtPollEngine, ms);
}

/** Follows a running switch to its end, whether or not its panel is shown. */
async function rtPollEngine() {
  rt.engineTimer = 0;
  let data;
  try {
    data = await stRequest('/api/comfy-update/status');
  } catch (_) {
    rtScheduleEnginePoll(RT_RETRY_MS);
    return;
  }
  rt.engine = data;
  const task = data.task || { state: 'idle' };
  if (seById('comfyUpdateDialog').open) rtShowEngineTask(task);
  if (rtRunning(task)) {
    rtDrawEngineRow();
    rtScheduleEnginePoll(RT_ENGINE_POLL_MS);
    return;
  }
  rt.comfyRunning = false;
  if (task.state === 'done') {
    rt.completed = true;
    if ((task.mode || rt.mode) === 'update') {
      if (rt.release) rt.release = { ...rt.release, available: false };
    } else {
      rt.release = null;
    }
    document.dispatchEvent(new Event('zentiro:comfy-refresh'));
    seToast(task.message || 'ComfyUI 版本切换完成');
  }
  rtDrawEngineRow();
  // Whether the engine meets the plugins' minimum version, and the attention marks that follow
  // from it, changed with the switch: read them again.
  rtLoadPlugins();
}

function rtShowEngineTask(task) {
  const state = task.state || 'idle';
  const switching = rtRunning(task);
  if (switching) rt.comfyRunning = true;
  seById('comfyUpdatePrep').hidden = state !== 'idle';
  seById('comfyUpdateProgress').hidden = state === 'idle';
  if (state === 'idle') return;
  if (state === 'done') rt.completed = true;
  rt.eased.set(Number(task.percent) || 0, RT_CEILINGS[state] ?? 0);
  if (state === 'error') rt.eased.set(0, 0);
  rtAnimate();
  rtDrawSteps('comfyUpdateSteps', rtSteps(state, RT_ENGINE_STEPS));
  const fill = seById('comfyUpdateBarFill');
  fill.classList.toggle('is-done', state === 'done');
  fill.classList.toggle('is-error', state === 'error');
  const label = seById('comfyUpdateState');
  label.textContent = task.message || (state === 'error' ? '操作失败' : '处理中…');
  label.classList.toggle('is-error', state === 'error');
  const note = seById('comfyUpdateNote');
  let noteText = '';
  if (task.warning) noteText = String(task.warning);
  else if (state === 'done') noteText = task.restarted ? 'ComfyUI 已自动重启，可继续创作。' : '已完成版本切换，随时可继续使用。';
  note.hidden = !noteText;
  note.textContent = noteText;
  note.classList.toggle('is-warning', Boolean(task.warning));
  const taskMode = task.mode || rt.mode;
  const cancel = seById('comfyUpdateCancel');
  const submit = seById('comfyUpdateSubmit');
  const title = seById('comfyUpdateTitle');
  if (switching) {
    title.textContent = taskMode === 'rollback' ? '正在回撤 ComfyUI' : '正在更新 ComfyUI';
    cancel.hidden = false;
    cancel.disabled = true;
    submit.disabled = true;
    submit.classList.add('is-busy');
    rtSubmitLabel('comfyUpdateSubmit', taskMode === 'rollback' ? '正在回撤…' : '正在更新…');
  } else if (state === 'done') {
    title.textContent = taskMode === 'rollback' ? '回撤完成' : '更新完成';
    cancel.hidden = true;
    submit.disabled = false;
    submit.classList.remove('is-busy');
    rtSubmitLabel('comfyUpdateSubmit', '完成');
  } else {
    title.textContent = taskMode === 'rollback' ? '回撤未完成' : '更新未完成';
    cancel.hidden = false;
    cancel.disabled = false;
    cancel.textContent = '关闭';
    submit.disabled = false;
    submit.classList.remove('is-busy');
    rtSubmitLabel('comfyUpdateSubmit', rt.mode === 'rollback' ? '重试回撤' : '重试更新');
  }
}

function rtDrawSteps(id, marks) {
  seById(id).querySelectorAll('.rt-step').forEach((li, i) => {
    li.classList.toggle('is-done', marks[i] === 'done');
    li.classList.toggle('is-active', marks[i] === 'active');
  });
}

function rtDrawPercent() {
  const value = rt.eased.shown;
  seById('comfyUpdatePercent').textContent = `${Math.round(value)}%`;
  seById('comfyUpdateBarFill').style.width = `${value.toFixed(1)}%`;
  seById('comfyUpdateBar').value = Math.round(value);
}

/** Runs display frames only while the shown value moves. */
function rtAnimate() {
  if (rt.frame) return;
  rt.frameAt = 0;
  const tick = (now) => {
    const seconds = rt.frameAt ? (now - rt.frameAt) / 1000 : 1 / 60;
    rt.frameAt = now;
    const moved = rt.eased.frame(seconds, rt.comfyRunning);
    rtDrawPercent();
    rt.frame = moved ? requestAnimationFrame(tick) : 0;
  };
  rtDrawPercent();
  rt.frame = requestAnimationFrame(tick);
}

function rtStopAnimation() {
  if (rt.frame) cancelAnimationFrame(rt.frame);
  rt.frame = 0;
}

// ---- plugins ----

function rtDrawPluginRow() {
  const pill = seById('rcPill');
  if (!pill) return;
  const hint = seById('rcHint');
  const button = seById('rcOpen');
  if (!rt.plugins) {
    if (rt.pluginsFailed) hint.textContent = '暂无法读取插件状态';
    return;
  }
  const r = rtPluginRow(rt.plugins, rtLan(), rt.rcRunning);
  pill.textContent = r.pill.text;
  pill.classList.toggle('is-pending', r.pill.pending);
  hint.textContent = r.hint;
  hint.dataset.kind = r.kind;
  button.textContent = r.button;
  button.disabled = r.disabled;
  button.classList.toggle('confirm-action', r.primary);
  button.classList.toggle('secondary-button', !r.primary);
}

async function rtLoadPlugins() {
  try {
    const data = await stRequest('/api/runtime-components/status');
    rt.plugins = data;
    rt.pluginsFailed = false;
    if (typeof stSetRuntimeAttention === 'function') stSetRuntimeAttention(Boolean(data.needs_attention));
    if (rtRunning(data.task) && !rt.rcRunning) {
      rt.rcRunning = true;
      rtSchedulePluginPoll(RT_PLUGIN_POLL_MS);
    }
  } catch (_) {
    rt.pluginsFailed = true;
    seById('rcHint').textContent = '暂无法读取插件状态';
    return rt.plugins;
  }
  rtDrawPluginRow();
  rtDrawEngineRow();
  if (seById('runtimeComponentsDialog').open && !rt.rcRunning) rtDrawPluginList();
  return rt.plugins;
}

function rtBuildPluginDialog() {
  const dialog = seEl('dialog', { id: 'runtimeComponentsDialog', class: 'confirm-dialog rt-dialog', tabindex: '-1', 'aria-labelledby': 'rcDialogTitle' }, [
    seEl('div', { class: 'rt-dialog-head' }, [
      seEl('div', {}, [
        seEl('h2', { class: 'dialog-title', id: 'rcDialogTitle', text: '插件列表' }),
        seEl('p', { class: 'rt-meta', id: 'rcDialogMeta' }),
      ]),
      seEl('span', { class: 'rt-badge', id: 'rcDialogBadge' }),
    ]),
    seEl('ul', { class: 'rt-components', id: 'rcList' }),
    rtProgressCard('rc', ['准备环境', '下载插件', '同步依赖', '完成就绪']),
    seEl('div', { class: 'dialog-actions' }, [seButton('关闭', { id: 'rcCancel' }), rtSubmitButton('rcSubmit', '立即同步')]),
  ]);
  document.body.append(dialog);
  seById('rcSubmit').hidden = true;
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    if (!rt.rcRunning) rtCloseDialog(dialog);
  });
  dialog.addEventListener('click', (event) => { if (event.target === dialog && !rt.rcRunning) rtCloseDialog(dialog); });
  seById('rcCancel').addEventListener('click', () => {
    if (rt.rcRunning) return;
    rtCloseDialog(dialog);
    if (!rtLan()) rtResetPluginTask();
  });
  seById('rcSubmit').addEventListener('click', rtSubmitPlugins);
}

function rtDrawPluginList() {
  const view = rtPluginDialog(rt.plugins);
  seById('rcDialogMeta').textContent = view.meta;
  const badge = seById('rcDialogBadge');
  badge.textContent = view.badge.text;
  badge.classList.toggle('is-upgrade', view.badge.upgrade);
  seById('rcList').replaceChildren(...view.rows.map((row) => seEl('li', { class: 'rt-component', 'data-state': row.state }, [
    seEl('span', { class: 'rt-dot', 'aria-hidden': 'true' }),
    seEl('div', { class: 'rt-component-text' }, [
      seEl('div', {}, [seEl('strong', { text: row.name }), seEl('span', { class: 'rt-kind', text: row.kind })]),
      seEl('span', { class: 'rt-component-line', text: row.line }),
    ]),
    seEl('span', { class: 'rt-component-status', text: row.status }),
  ])));
}

function rtOpenPluginDialog() {
  const dialog = seById('runtimeComponentsDialog');
  rt.rcDone = false;
  rtDrawPluginList();
  const task = (rt.plugins && rt.plugins.task) || { state: 'idle' };
  if (task.state && task.state !== 'idle') rtShowPluginTask(task);
  else rtShowPluginIdle();
  if (!dialog.open) dialog.showModal();
}

function rtShowPluginIdle() {
  const syncable = !rtLan() && Number(rt.plugins && rt.plugins.syncable_count) > 0;
  seById('rcList').hidden = false;
  seById('rcProgress').hidden = true;
  const cancel = seById('rcCancel');
  cancel.hidden = false;
  cancel.disabled = false;
  cancel.textContent = syncable ? '稍后再说' : '关闭';
  const submit = seById('rcSubmit');
  submit.hidden = !syncable;
  submit.disabled = false;
  submit.classList.remove('is-busy');
  rtSubmitLabel('rcSubmit', '立即同步');
}

function rtShowPluginTask(task) {
  const state = task.state || 'idle';
  if (state === 'idle') {
    rtShowPluginIdle();
    return;
  }
  const running = rtRunning(task);
  seById('rcList').hidden = true;
  seById('rcProgress').hidden = false;
  const pct = Math.max(0, Math.min(100, Math.round(Number(task.percent) || 0)));
  seById('rcPercent').textContent = `${pct}%`;
  seById('rcBarFill').style.width = `${pct}%`;
  seById('rcBar').value = pct;
  seById('rcBarFill').classList.toggle('is-done', state === 'done');
  seById('rcBarFill').classList.toggle('is-error', state === 'error');
  const label = seById('rcState');
  label.textContent = task.message || (state === 'error' ? '插件同步失败，请稍后重试' : '处理中…');
  label.classList.toggle('is-error', state === 'error');
  rtDrawSteps('rcSteps', rtSteps(state, RT_PLUGIN_STEPS));
  let noteText = '';
  if (task.warning) noteText = String(task.warning);
  else if (state === 'done') noteText = task.restarted ? 'ComfyUI 已自动重启，新插件已生效。' : '插件已同步就绪。';
  const note = seById('rcNote');
  note.hidden = !noteText;
  note.textContent = noteText;
  note.classList.toggle('is-warning', Boolean(task.warning));
  const cancel = seById('rcCancel');
  const submit = seById('rcSubmit');
  submit.hidden = false;
  if (!running && rtLan()) {
    // A finished or failed sync belongs to the host: a local-network client can only close it.
    cancel.hidden = false;
    cancel.disabled = false;
    cancel.textContent = '关闭';
    submit.hidden = true;
  } else if (running) {
    cancel.hidden = false;
    cancel.disabled = true;
    submit.disabled = true;
    submit.classList.add('is-busy');
    rtSubmitLabel('rcSubmit', '正在同步…');
  } else if (state === 'done') {
    rt.rcDone = true;
    cancel.hidden = true;
    submit.disabled = false;
    submit.classList.remove('is-busy');
    rtSubmitLabel('rcSubmit', '完成');
  } else {
    cancel.hidden = false;
    cancel.disabled = false;
    cancel.textContent = '关闭';
    submit.disabled = false;
    submit.classList.remove('is-busy');
    rtSubmitLabel('rcSubmit', '重试');
  }
}

async function rtSubmitPlugins() {
  if (rt.rcRunning || rtLan()) return;
  const dialog = seById('runtimeComponentsDialog');
  if (rt.rcDone) {
    rtCloseDialog(dialog);
    rtResetPluginTask();
    return;
  }
  rt.rcRunning = true;
  rtShowPluginTask({ state: 'preparing', percent: 5, message: '正在准备同步插件…' });
  rtDrawPluginRow();
  try {
    const data = await stRequest('/api/runtime-components/sync', { body: {} });
    if (data.task) rtShowPluginTask(data.task);
    rtSchedulePluginPoll(RT_PLUGIN_POLL_MS);
  } catch (error) {
    rt.rcRunning = false;
    rtShowPluginTask({ state: 'error', percent: 0, message: seReadable(error, '插件同步启动失败，请稍后重试') });
    rtDrawPluginRow();
  }
}

function rtSchedulePluginPoll(ms) {
  clearTimeout(rt.rcTimer);
  rt.rcTimer = setTimeout(rtPollPlugins, ms);
}

/** Follows a running sync to its end, whether or not its panel is shown. */
async function rtPollPlugins() {
  rt.rcTimer = 0;
  let data;
  try {
    data = await stRequest('/api/runtime-components/status');
  } catch (_) {
    rtSchedulePluginPoll(RT_RETRY_MS);
    return;
  }
  rt.plugins = data;
  const task = data.task || { state: 'idle' };
  if (seById('runtimeComponentsDialog').open) rtShowPluginTask(task);
  if (rtRunning(task)) {
    rtDrawPluginRow();
    rtSchedulePluginPoll(RT_PLUGIN_POLL_MS);
    return;
  }
  rt.rcRunning = false;
  if (typeof stSetRuntimeAttention === 'function') stSetRuntimeAttention(Boolean(data.needs_attention));
  rtDrawPluginRow();
  rtDrawEngineRow();
  rtDrawPluginList();
}

async function rtResetPluginTask() {
  try {
    await stRequest('/api/runtime-components/reset', { body: {} });
  } catch (_) { /* the next status read shows the server's task */ }
  rt.rcDone = false;
  rtLoadPlugins();
}

function rtOpenUpdatesTab() {
  document.querySelector('.settings-nav')?.click();
  se.tabs.get('updates')?.button.click();
}

async function rtOpenPluginSync() {
  if (rtLan()) return;
  rtOpenUpdatesTab();
  await rtLoadPlugins();
  if (rt.plugins && !rtLan()) rtOpenPluginDialog();
}

async function rtOpenComfyUpdate() {
  if (rtLan()) return;
  rtOpenUpdatesTab();
  await rtLoadEngine();
  if (!rt.comfyChecking && !rt.comfyRunning && !rtLan()) rtCheck();
}

function rtStart() {
  if (typeof se === 'undefined' || !se.section) return;
  rtBuild();
  window.QuorvelRuntimeUpdates = Object.freeze({ openPluginSync: rtOpenPluginSync, openComfyUpdate: rtOpenComfyUpdate });
}

rtStart();
