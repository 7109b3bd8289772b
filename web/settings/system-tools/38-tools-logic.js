// The page-free rules of the model center, the engine version switch and the plugin list:
// item statuses, summary and banner texts, task rows, rollback choices and the eased
// percentage. Nothing here touches the document; node loads this part after the settings
// page's page-free part (it uses `settingsSize`).

const MC_ACTIVE = Object.freeze(['queued', 'downloading', 'verifying']);
const MC_TIGHT_MARGIN = 256 * 1024 * 1024;
const MC_QUEUED_SHOWN = 3;

const MC_TOOL_NAMES = Object.freeze({
  background_removal: '智能抠图', upscale: '细节放大', moss_image: 'MOSS 文生图', flux_klein: 'FLUX.2 Klein', img2img: '图生图',
  text_to_image: 'Qwen 文生图', edit: '编辑', outpaint: '扩图', remove: '移除', repaint: '重绘', outfit: '人物换装',
  head_swap: '头部替换', retouch: '万物精修', z_image_turbo: 'Z-Image 文生图', restore: '模糊重绘', photography_original: '摄影风格',
});
const MC_REGISTRY_TOOLS = Object.freeze(['background_removal', 'outfit']);
const MC_CATEGORIES = Object.freeze([
  ['diffusion', '图像模型'], ['text', '文字理解模型'], ['vae', '图像转换模型（VAE）'], ['lora', 'LoRA 模型'], ['other', '辅助模型'],
]);

const mcSize = (bytes) => settingsSize(bytes, '—');
const mcHasSize = (value) => value !== null && value !== undefined && value !== '' && Number.isFinite(Number(value));
const mcIsActive = (task) => Boolean(task && MC_ACTIVE.includes(task.state));
const mcIsPaused = (task) => Boolean(task && task.state === 'cancelled');

/** A tool or workflow id as the user knows it; `registryName(id)` answers the registry's title. */
function mcToolName(id, registryName) {
  const key = String(id || '');
  if (MC_REGISTRY_TOOLS.includes(key) && typeof registryName === 'function') {
    const name = registryName(key);
    if (name) return String(name);
  }
  return MC_TOOL_NAMES[key] || key;
}

/** The list category of an inventory category. */
function mcCategory(category) {
  return MC_CATEGORIES.some(([id]) => id === category) ? category : 'other';
}

/** Seconds as {hh:mm:ss}, whole seconds rounded up. */
function mcClock(seconds) {
  const total = Math.max(0, Math.ceil(Number(seconds) || 0));
  const pad = (n) => String(n).padStart(2, '0');
  return `${pad(Math.floor(total / 3600))}:${pad(Math.floor((total % 3600) / 60))}:${pad(total % 60)}`;
}

/** The active task of each model name. */
function mcActiveByName(tasks) {
  const map = new Map();
  for (const task of tasks || []) if (mcIsActive(task)) map.set(task.name, task);
  return map;
}

/** The status of one inventory item: { kind, label }. */
function mcItemStatus(item, activeTask) {
  if (mcIsActive(activeTask)) {
    const label = activeTask.state === 'queued' ? '排队中' : activeTask.state === 'verifying' ? '校验中' : '下载中';
    return { kind: 'downloading', label };
  }
  if (!mcHasSize(item.size)) return { kind: 'missing', label: item.optional ? '可选缺失' : '未找到' };
  if (item.needs_reload) return { kind: 'reload', label: '待重启' };
  if (item.match === 'alias') return { kind: 'alias', label: '已替代' };
  if (item.match === 'similar') return { kind: 'similar', label: '相似匹配' };
  if (item.match === 'unreachable') return { kind: 'reload', label: '目录外' };
  return { kind: 'ready', label: '已就绪' };
}

/** The expected size of a missing item: its own, else its source's. */
function mcExpectedSize(item, sources) {
  if (mcHasSize(item.size)) return Number(item.size);
  const source = sources && sources[item.name];
  return source && mcHasSize(source.size) ? Number(source.size) : 0;
}

/** The summary card's texts from the last reply. */
function mcSummary({ inventory, sources, downloads, disk, lan }) {
  const items = (inventory && Array.isArray(inventory.items)) ? inventory.items : [];
  const active = mcActiveByName(downloads);
  const missing = items.filter((item) => !mcHasSize(item.size));
  const required = missing.filter((item) => !item.optional);
  const headline = required.length ? `缺少 ${required.length} 个必需模型`
    : missing.length ? `缺少 ${missing.length} 个可选模型` : '全部模型已就绪';
  const missingTotal = missing.reduce((sum, item) => sum + mcExpectedSize(item, sources), 0);
  let diskLine = null;
  if (disk && mcHasSize(disk.free)) {
    const prefix = disk.drive ? `${disk.drive} 盘` : '模型所在盘';
    const free = Number(disk.free);
    diskLine = missingTotal > 0 && free < missingTotal + MC_TIGHT_MARGIN
      ? { tight: true, text: `${prefix}剩余 ${mcSize(free)}，不足以下载全部（需 ${mcSize(missingTotal)}），建议释放空间或逐个下载` }
      : { tight: false, text: `${prefix}可用空间 ${mcSize(free)}` };
  }
  let ready = 0; let similar = 0; let alias = 0; let reload = 0;
  for (const item of items) {
    const kind = mcItemStatus(item, null).kind;
    if (kind === 'ready' || kind === 'similar' || kind === 'alias') ready += 1;
    if (kind === 'similar') similar += 1;
    if (kind === 'alias') alias += 1;
    if (item.needs_reload && mcHasSize(item.size)) reload += 1;
  }
  const small = [similar ? `匹配 ${similar}` : '', alias ? `替代 ${alias}` : ''].filter(Boolean).join(' · ');
  const figures = [
    { label: '已就绪', value: `${ready} / ${items.length}`, small },
    { label: '待处理', value: `${missing.length} 个`, small: required.length ? `必需 ${required.length}` : '全部就绪' },
    { label: '已占空间', value: mcSize(inventory && inventory.total_bytes) },
    missing.length
      ? { label: '待下载', value: mcSize(missingTotal) }
      : { label: '磁盘可用', value: disk && mcHasSize(disk.free) ? mcSize(disk.free) : '—' },
  ];
  const downloadable = lan ? [] : missing.filter((item) => sources && sources[item.name] && sources[item.name].downloadable && !active.has(item.name));
  const downloadAll = downloadable.length
    ? { names: downloadable.map((item) => item.name), text: `下载全部缺失 · ${mcSize(downloadable.reduce((s, item) => s + mcExpectedSize(item, sources), 0))}` }
    : null;
  const notes = [];
  const needsReload = items.some((item) => item.needs_reload);
  const checked = !(inventory && inventory.comfy_checked === false);
  if (needsReload) notes.push('新下载模型需重启 ComfyUI 后生效。');
  if (!checked) notes.push('ComfyUI 未启动，启动后将自动刷新可用状态。');
  if (lan) notes.push('局域网设备仅支持查看，下载与替代请在主电脑操作。');
  return { headline, disk: diskLine, figures, downloadAll, notes: notes.join(' '), restart: needsReload && checked && !lan, reload };
}

/** The banner while tasks are active: null without active tasks. */
function mcBanner(tasks) {
  const list = tasks || [];
  if (!list.some(mcIsActive)) return null;
  let total = 0; let doneBytes = 0; let speed = 0; let done = 0;
  for (const task of list) {
    total += Number(task.total) || 0;
    if (task.state === 'done') {
      done += 1;
      doneBytes += Number(task.total) || Number(task.downloaded) || 0;
    } else {
      doneBytes += Number(task.downloaded) || 0;
    }
    if (task.state === 'downloading') speed += Number(task.speed) || 0;
  }
  const pct = total > 0 ? Math.min(100, Math.floor((doneBytes * 100) / total)) : 0;
  const left = Math.max(0, total - doneBytes);
  return {
    pct,
    speed: speed > 0 ? `${mcSize(speed)}/s` : '准备连接…',
    progress: `总进度 ${done} / ${list.length}（${pct}%） · ${mcSize(doneBytes)} / ${mcSize(total)}`,
    eta: speed > 0 && total > 0 ? `预计剩余 ${mcClock(left / speed)}` : '4 线程加速 · 自动校验',
  };
}

/** Which download tab shows: { tab, picked } after the tasks changed. */
function mcPickTab(tasks, tab, picked) {
  const doneCount = (tasks || []).filter((t) => t.state === 'done').length;
  const restCount = (tasks || []).length - doneCount;
  if (!picked) return { tab: restCount ? 'active' : 'done', picked: false };
  if (tab === 'active' && !restCount && doneCount) return { tab: 'done', picked };
  if (tab === 'done' && !doneCount && restCount) return { tab: 'active', picked };
  return { tab, picked };
}

/**
 * The rows of a download tab: { rows, empty, toggle }. The active tab lists running tasks,
 * then failed and paused ones, then the queued ones (three unless expanded).
 */
function mcTabRows(tasks, tab, expanded) {
  const list = tasks || [];
  if (tab === 'done') {
    const rows = list.filter((t) => t.state === 'done');
    return { rows, empty: rows.length ? '' : '暂无已完成的下载任务', toggle: null };
  }
  const rest = list.filter((t) => t.state !== 'done');
  if (!rest.length) return { rows: [], empty: '全部任务已下载完成', toggle: null };
  const running = rest.filter((t) => t.state === 'downloading' || t.state === 'verifying');
  const stopped = rest.filter((t) => t.state === 'failed' || t.state === 'cancelled');
  const queued = rest.filter((t) => t.state === 'queued');
  const shownQueued = expanded ? queued : queued.slice(0, MC_QUEUED_SHOWN);
  const toggle = queued.length > MC_QUEUED_SHOWN
    ? (expanded ? '收起排队任务' : `展开其余 ${queued.length - MC_QUEUED_SHOWN} 个排队任务`) : null;
  return { rows: [...running, ...stopped, ...shownQueued], empty: '', toggle };
}

/** One task row's figures: meter, size, state column, time column and action. */
function mcTaskView(task, lan) {
  const total = Number(task.total) || 0;
  const got = Number(task.downloaded) || 0;
  const pct = total > 0 ? Math.min(100, Math.floor((got * 100) / total)) : 0;
  let meter = pct;
  if (task.state === 'done') meter = 100;
  else if (task.state === 'verifying') meter = mcHasSize(task.verify_progress) ? Math.max(pct, Number(task.verify_progress)) : 100;
  let size;
  if (task.state === 'done') size = mcSize(total || got);
  else if (total > 0) size = `${mcSize(got)} / ${mcSize(total)}`;
  else size = got > 0 ? mcSize(got) : '—';
  const speed = Number(task.speed) || 0;
  let state;
  switch (task.state) {
    case 'downloading': state = speed > 0 ? `${mcSize(speed)}/s` : `${pct}%`; break;
    case 'queued': state = '排队中'; break;
    case 'verifying': state = mcHasSize(task.verify_progress) ? `校验 ${Math.round(Number(task.verify_progress))}%` : '校验中…'; break;
    case 'cancelled': state = got > 0 && pct > 0 ? `已暂停 · ${pct}%` : '已暂停'; break;
    case 'failed': state = '下载失败'; break;
    default: state = '已完成';
  }
  let time = '';
  if (task.state === 'downloading') time = speed > 0 && total > 0 ? mcClock(Math.max(0, total - got) / speed) : `${pct}%`;
  let action = null;
  if (!lan) {
    if (task.state === 'downloading' || task.state === 'verifying') action = { kind: 'cancel', label: '暂停下载' };
    else if (task.state === 'queued') action = { kind: 'cancel', label: '取消排队' };
    else if (task.state === 'cancelled') action = { kind: 'start', label: '继续下载' };
    else if (task.state === 'failed') action = { kind: 'start', label: '重试下载' };
  }
  const file = String(task.name || '').split(/[\\/]/).pop();
  return { file, meter, size, state, time, action, error: task.state === 'failed' && task.error ? String(task.error) : '' };
}

/**
 * The group buttons of the downloads card, in order. A local-network client gets none, the
 * clear included: the backend refuses every change from one.
 */
function mcGroupButtons(tasks, lan) {
  const list = tasks || [];
  const any = (states) => list.some((t) => states.includes(t.state));
  const buttons = [];
  if (lan) return buttons;
  if (any(MC_ACTIVE)) buttons.push({ action: 'cancel_all', label: '全部暂停' });
  if (any(['cancelled'])) buttons.push({ action: 'resume_all', label: '全部继续' });
  if (any(['failed']) && !any(['cancelled'])) buttons.push({ action: 'retry_failed', label: '重试失败' });
  if (any(['done', 'failed', 'cancelled'])) buttons.push({ action: 'clear', label: '清除已结束' });
  return buttons;
}

/** The model list's groups: the attention group first (when any), then each category with items. */
function mcGroups(items, sources, tasks) {
  const active = mcActiveByName(tasks);
  const rows = (items || []).map((item) => ({ item, status: mcItemStatus(item, active.get(item.name)) }));
  const groups = [];
  const attention = rows.filter((r) => ['missing', 'reload', 'downloading'].includes(r.status.kind));
  const sizeOf = (list) => list.reduce((sum, r) => sum + (mcHasSize(r.item.size) ? Number(r.item.size) : 0), 0);
  if (attention.length) {
    const want = attention.filter((r) => !mcHasSize(r.item.size)).reduce((sum, r) => sum + mcExpectedSize(r.item, sources), 0);
    groups.push({ id: 'attention', title: '需要处理', rows: attention, meta: `${attention.length} 个 · ${want > 0 ? `待下载 ${mcSize(want)}` : mcSize(sizeOf(attention))}` });
  }
  for (const [id, title] of MC_CATEGORIES) {
    const list = rows.filter((r) => mcCategory(r.item.category) === id);
    if (!list.length) continue;
    const installed = sizeOf(list);
    const want = list.filter((r) => !mcHasSize(r.item.size)).reduce((sum, r) => sum + mcExpectedSize(r.item, sources), 0);
    const size = installed > 0 ? mcSize(installed) : want > 0 ? `需 ${mcSize(want)}` : '0 B';
    groups.push({ id, title, rows: list, meta: `${list.length} 个 · ${size}` });
  }
  return groups;
}

/** The "used by" line of an item: { text, title }. */
function mcUsedBy(item, registryName) {
  const names = (Array.isArray(item.workflows) ? item.workflows : []).map((id) => mcToolName(id, registryName));
  let text = names.slice(0, 3).join(' · ');
  if (names.length > 3) text += ` 等 ${names.length} 项`;
  if (item.optional) text = text ? `${text} · 可选` : '可选';
  return { text, title: names.length > 3 ? names.join('、') : '' };
}

// ---- engine version switch and plugins ----

const RT_CEILINGS = Object.freeze({
  stopping: 26, backing_up: 44, fetching: 65, checking_out: 79, installing_deps: 93, restarting: 98, done: 100, error: 0,
});
const RT_ENGINE_STEPS = Object.freeze({ stopping: 1, backing_up: 1, fetching: 2, checking_out: 2, installing_deps: 3, restarting: 4, done: 5 });
const RT_PLUGIN_STEPS = Object.freeze({ preparing: 1, downloading: 2, installing: 2, syncing_deps: 3, restarting: 4, done: 5 });
const RT_MAX_CHOICES = 6;

/** True while a server task is neither idle, done nor error. */
const rtRunning = (task) => Boolean(task && task.state && !['idle', 'done', 'error'].includes(task.state));

/** Each of the four steps as "done", "active" or "" for a task state. */
function rtSteps(state, table) {
  const current = table[state] || 0;
  return [1, 2, 3, 4].map((n) => (n < current ? 'done' : n === current ? 'active' : ''));
}

/**
 * The rollback choices of an engine status, at most six, without repeats. Each aims at the
 * commit it stands for (a snapshot's recorded commit, a tag's commit); its tag only labels it.
 */
function rtRollbackChoices(status) {
  const s = status || {};
  const choices = [];
  const seen = new Set();
  const add = (target, label, note) => {
    if (!target || seen.has(target)) return;
    seen.add(target);
    choices.push({ target, label, note });
  };
  const prev = s.previous_snapshot;
  if (prev) add(prev.commit, prev.tag || prev.short_commit, prev.created_at ? `上一版本 · ${prev.created_at}` : '上一版本');
  for (const snap of Array.isArray(s.snapshots) ? s.snapshots : []) {
    if (!snap || (prev && snap.commit && snap.commit === prev.commit)) continue;
    add(snap.commit, snap.tag || snap.short_commit, snap.created_at ? `历史备份 · ${snap.created_at}` : '历史备份');
  }
  for (const tag of Array.isArray(s.recent_stable_tags) ? s.recent_stable_tags : []) {
    if (choices.length >= RT_MAX_CHOICES) break;
    if (tag && tag.tag) add(tag.commit || tag.tag, tag.tag, '本地正式版');
  }
  return choices;
}

/** The engine row's hint while idle: { text, kind }. */
function rtEngineHint(status, release, plugins, checkedNone) {
  const s = status || {};
  if (!s.supported) return { text: s.reason || '当前目录暂不支持在线更新', kind: '' };
  // What the backend did at start about a switch a kill interrupted.
  const task = s.task || {};
  if (task.interrupted && task.message && (task.state === 'done' || task.state === 'error')) {
    return { text: String(task.message), kind: task.state === 'error' ? 'error' : 'latest' };
  }
  if (release && release.available) return { text: `新版本 ${release.latest_version} 已就绪`, kind: 'available' };
  if (plugins && plugins.comfyui_outdated && plugins.min_comfyui_version) {
    return { text: `当前版本低于最低要求 ${plugins.min_comfyui_version}，建议立即升级`, kind: 'available' };
  }
  const tag = s.previous_snapshot && s.previous_snapshot.tag;
  if (checkedNone) return { text: tag ? `已是最新正式版 · 可回撤至 ${tag}` : '已是最新正式版', kind: 'latest' };
  return { text: tag ? `可随时回撤至 ${tag}` : '当前为稳定正式版', kind: '' };
}

/** The plugin row: pill, hint, button label and looks. */
function rtPluginRow(status, lan, syncing) {
  const s = status || {};
  const pending = Number(s.pending_count) || 0;
  const syncable = Number(s.syncable_count) || 0;
  const pill = pending > 0 ? { text: `待同步 +${pending}`, pending: true } : { text: `${Number(s.ready_count) || 0}/${Number(s.total_count) || 0}`, pending: false };
  if (lan) {
    return { pill, hint: pending > 0 ? `主机有 ${pending} 个插件待同步` : '全部插件已就绪', kind: '', button: '查看详情', primary: false, disabled: false };
  }
  let hint = '全部插件已就绪'; let kind = '';
  if (pending > 0) {
    hint = syncable > 0 ? `本次更新需同步 ${syncable} 个插件` : `有 ${pending} 个插件缺失，请检查运行环境`;
    kind = 'available';
  }
  return {
    pill, hint, kind,
    button: syncing ? '同步中…' : syncable > 0 ? '一键同步' : '查看详情',
    primary: !syncing && syncable > 0,
    disabled: Boolean(syncing),
  };
}

/** The plugin dialog's meta line, badge and ordered list rows. */
function rtPluginDialog(status) {
  const s = status || {};
  const pending = Number(s.pending_count) || 0;
  const ready = Number(s.ready_count) || 0;
  const total = Number(s.total_count) || 0;
  let meta = pending > 0 ? `待同步 ${pending} 项 · 已就绪 ${ready}/${total}` : `已就绪 ${ready}/${total} 项`;
  const tags = [s.py_tag, s.cuda_tag].filter(Boolean).join(' · ');
  if (tags) meta += ` · ${tags}`;
  const kinds = { custom_node: '插件', python_package: '依赖', runtime_file: '配置' };
  const statuses = { installed: '已就绪', missing: '待安装', outdated: '可升级' };
  const list = Array.isArray(s.components) ? s.components : [];
  const ordered = [...list.filter((c) => c.status !== 'installed'), ...list.filter((c) => c.status === 'installed')];
  return {
    meta,
    badge: pending > 0 ? { text: `待同步 +${pending}`, upgrade: true } : { text: '全部就绪', upgrade: false },
    rows: ordered.map((c) => ({
      name: String(c.name || c.target || ''),
      kind: kinds[c.kind] || '插件',
      line: Array.isArray(c.features) && c.features.length ? c.features.join(' · ') : String(c.target || ''),
      status: statuses[c.status] || String(c.detail || ''),
      state: c.status || '',
    })),
  };
}

/**
 * The eased percentage: `set(value, ceiling)` takes a new reading, `frame(seconds, switching)`
 * advances one display frame and answers whether anything moved.
 */
function createEasedPercent() {
  const e = { shown: 0, target: 0, ceiling: 0 };
  e.set = (value, ceiling) => {
    const v = Math.max(0, Math.min(100, Number(value) || 0));
    if (v > e.target || v === 0 || v === 100) {
      e.target = v;
      if (v === 0) e.shown = 0;
    }
    e.ceiling = v === 100 ? 100 : Math.max(e.target, Math.min(96, Number(ceiling) || 0));
  };
  e.frame = (seconds, switching) => {
    const step = Math.max(0.008, Math.min(0.05, Number(seconds) || 0));
    if (e.shown < e.target) {
      const full = e.target >= 100;
      const rate = full ? 8.5 : 4.2;
      const floor = full ? 55 : 14;
      e.shown += Math.max((e.target - e.shown) * Math.min(1, step * rate), step * floor);
      if (e.shown > e.target || e.target - e.shown <= 0.15) e.shown = e.target;
      return true;
    }
    if (switching && e.shown < e.ceiling) {
      e.shown = Math.min(e.ceiling, e.shown + Math.max((e.ceiling - e.shown) * step * 0.25, step * 0.65));
      return true;
    }
    return false;
  };
  return e;
}

if (typeof window !== 'undefined') {
  window.QuorvelToolsLogic = Object.freeze({
    mcToolName, mcCategory, mcClock, mcItemStatus, mcSummary, mcBanner, mcPickTab, mcTabRows, mcTaskView, mcGroupButtons,
    mcGroups, mcUsedBy, rtRunning, rtSteps, rtRollbackChoices, rtEngineHint, rtPluginRow, rtPluginDialog, createEasedPercent,
    RT_CEILINGS, RT_ENGINE_STEPS, RT_PLUGIN_STEPS,
  });
}
