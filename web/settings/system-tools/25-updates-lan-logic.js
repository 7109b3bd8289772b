// The page-free part of the program-update and local-network sections: the changelog reader,
// the automatic-check schedule, graphics-memory figures and the local-network address list.
// Loaded alone by the page-logic tests, so it touches no page element.

const ST_CHANGE_KINDS = [
  ['new', '新功能', ['new', 'feat', 'feature', 'add', '新增', '新功能']],
  ['improve', '优化', ['improve', 'opt', 'perf', 'enhance', 'update', '优化', '升级', '改进']],
  ['fix', '修复', ['fix', 'bugfix', 'repair', '修复', '修正']],
];
const ST_CHANGE_ORDER = ['new', 'improve', 'fix', 'other'];
const ST_CHANGE_DEFAULT_TITLES = { new: '新功能', improve: '优化', fix: '修复', other: '更新内容' };
const ST_CHANGE_EMPTY = '包含最新功能优化与稳定性改进，自动替换并保留所有模型与资产。';

/** The tag of a change word: {kind, label}, or null for an empty word. */
function stChangeTag(word) {
  const text = String(word == null ? '' : word).trim();
  if (!text) return null;
  const lower = text.toLowerCase();
  for (const [kind, label, words] of ST_CHANGE_KINDS) {
    if (words.includes(lower)) return { kind, label };
  }
  return { kind: 'other', label: Array.from(text).slice(0, 8).join('') };
}

const ST_LINE_BULLET = /^(?:[-•*·]+|\d+[.)、])\s*/u;
const ST_LINE_TAG = /^(?:\[(新增|新功能|优化|升级|改进|修复|修正)\]|【(新增|新功能|优化|升级|改进|修复|修正)】|(新增|新功能|优化|升级|改进|修复|修正)\s*[:：])\s*/u;

/** One text line as a change item {tag, text}, or null when it is empty. */
function stChangeLine(line) {
  let text = String(line == null ? '' : line).trim().replace(ST_LINE_BULLET, '');
  let tag = null;
  const match = ST_LINE_TAG.exec(text);
  if (match) {
    tag = stChangeTag(match[1] || match[2] || match[3]);
    text = text.slice(match[0].length);
  }
  text = text.trim();
  if (!text && !tag) return null;
  return { tag, text };
}

/** The change items of a release record (its `changes`, else its `notes`). */
function stReleaseItems(release) {
  const r = release || {};
  const items = [];
  if (Array.isArray(r.changes)) {
    for (const entry of r.changes) {
      if (typeof entry === 'string') {
        const item = stChangeLine(entry);
        if (item) items.push(item);
      } else if (entry && typeof entry === 'object') {
        const title = typeof entry.title === 'string' ? entry.title.trim() : '';
        const descRaw = [entry.text, entry.desc, entry.description].find((v) => typeof v === 'string' && v.trim());
        const desc = descRaw ? descRaw.trim() : '';
        const text = title && desc ? `${title}：${desc}` : title || desc;
        if (!text) continue;
        items.push({ tag: stChangeTag(entry.type != null && String(entry.type).trim() ? entry.type : entry.tag), text });
      }
    }
  }
  if (items.length) return items;
  const notes = typeof r.notes === 'string' ? r.notes.trim() : '';
  if (!notes) return items;
  let lines;
  if (/\r|\n/.test(notes)) lines = notes.split(/\r\n|\r|\n/);
  else if (Array.from(notes).length > 36 && notes.includes('；')) lines = notes.split('；');
  else lines = [notes];
  for (const line of lines) {
    const item = stChangeLine(line);
    if (item) items.push(item);
  }
  return items;
}

/**
 * The drawing plan of a changelog: {heading, empty, groups: [{kind, title, texts}]}, groups in
 * the order new, improve, fix, other; the other group is untitled when it is the only one.
 */
function stChangelogPlan(release, fallbackVersion) {
  const version = (release && release.version) || fallbackVersion || '';
  const items = stReleaseItems(release);
  const plan = { heading: version ? `v${version}` : '', empty: items.length ? '' : ST_CHANGE_EMPTY, groups: [] };
  for (const kind of ST_CHANGE_ORDER) {
    const members = items.filter((item) => (item.tag ? item.tag.kind : 'other') === kind);
    if (!members.length) continue;
    const first = members[0].tag;
    plan.groups.push({ kind, title: first ? first.label : ST_CHANGE_DEFAULT_TITLES[kind], texts: members.map((m) => m.text) });
  }
  if (plan.groups.length === 1 && plan.groups[0].kind === 'other') plan.groups[0].title = '';
  return plan;
}

/** The download percentage of a state record (0 without a total, at most 100). */
function stDownloadPercent(state) {
  const total = Number(state && state.total) || 0;
  if (total <= 0) return 0;
  return Math.min(100, Math.floor(((Number(state.downloaded) || 0) * 100) / total));
}

/**
 * The update feed named by the page head, trimmed; '' when there is none. A host under the
 * reserved ".invalid" name (a build without a real download host) never resolves, so it
 * counts as none rather than failing every check.
 */
function stFeedAddress(content) {
  const text = String(content == null ? '' : content).trim();
  if (!text) return '';
  try {
    if (/(^|\.)invalid\.?$/i.test(new URL(text).hostname)) return '';
  } catch (_) { /* not an address: the backend refuses it with its own message */ }
  return text;
}

const ST_MINUTE = 60 * 1000;
const ST_AUTO_INTERVALS = Object.freeze({ load: 0, timer: 30 * ST_MINUTE, focus: 5 * ST_MINUTE, home: ST_MINUTE, tab: ST_MINUTE });
const ST_RETRY_MS = 12000;

/**
 * The automatic update checks. `check()` runs one silent check and resolves 'ok', 'failed' or
 * 'dropped' (a superseded answer); `busy()` is true while a visible check or an install runs;
 * `known()` while an update is known; `sync()` redraws the marks. Checks never overlap, and
 * the first failure of a page load is retried once after 12 s.
 */
function createUpdateSchedule({ check, busy, known, sync = () => {}, now = () => Date.now(), setTimer = setTimeout }) {
  const state = { lastSuccess: null, inFlight: false, retried: false };
  async function silent() {
    state.inFlight = true;
    let result;
    try {
      result = await check();
    } catch (_) {
      result = 'failed';
    } finally {
      state.inFlight = false;
    }
    if (result === 'failed') schedule.failed();
    return result;
  }
  const schedule = {
    inFlight: () => state.inFlight,
    lastSuccess: () => state.lastSuccess,
    noteSuccess() { state.lastSuccess = now(); },
    /** A silent check unless busy, known or checked within `interval` ms. */
    auto(interval) {
      if (busy() || state.inFlight) return Promise.resolve('skipped');
      if (known()) { sync(); return Promise.resolve('synced'); }
      if (state.lastSuccess !== null && now() - state.lastSuccess < interval) return Promise.resolve('fresh');
      return silent();
    },
    /** After a failed silent check: the one retry of the page load, when nothing is known. */
    failed() {
      if (state.retried || known()) return false;
      state.retried = true;
      setTimer(() => {
        if (!known() && !busy() && !state.inFlight) silent();
      }, ST_RETRY_MS);
      return true;
    },
  };
  return schedule;
}

/** Graphics-memory megabytes: "{n} MB" below 1024, else gigabytes with one decimal; missing "—". */
function stMegabytes(mb) {
  if (mb === null || mb === undefined || mb === '' || !Number.isFinite(Number(mb))) return '—';
  const n = Number(mb);
  if (n < 1024) return `${Math.round(n)} MB`;
  return `${(n / 1024).toFixed(1)} GB`;
}

const stGiven = (v) => v !== null && v !== undefined && v !== '' && Number.isFinite(Number(v));

/** The toast after the engine freed graphics memory. */
function stFreedToast(reply) {
  const r = reply || {};
  if (!stGiven(r.freed_mb)) return '已通知 ComfyUI 卸载模型并释放显存';
  const freed = Number(r.freed_mb);
  if (freed > 64 && stGiven(r.after_mb)) {
    const after = Number(r.after_mb);
    return `显存已释放：${stMegabytes(after + freed)} → ${stMegabytes(after)}（释放 ${stMegabytes(freed)}）`;
  }
  return `显存已清理，当前占用 ${stMegabytes(r.after_mb)}`;
}

/** The local-network addresses without repeats: a later entry replaces an earlier one in place. */
function stLanAddresses(list) {
  const out = [];
  for (const entry of Array.isArray(list) ? list : []) {
    if (!entry || typeof entry.address !== 'string' || !entry.address) continue;
    const item = { address: entry.address, interface: typeof entry.interface === 'string' && entry.interface ? entry.interface : entry.address };
    const at = out.findIndex((e) => e.address === item.address);
    if (at >= 0) out[at] = item;
    else out.push(item);
  }
  return out;
}

/** The status line of a local-network state: {text, kind} ('error', 'success' or ''). */
function stLanStatus(state) {
  const s = state || {};
  if (typeof s.error === 'string' && s.error) return { text: s.error, kind: 'error' };
  if (!s.enabled) return { text: '', kind: '' };
  if (s.running) return { text: `已开启 · 端口 ${s.port}`, kind: 'success' };
  return { text: '已开启，但服务未运行，请关闭后重新开启', kind: '' };
}

/** The toast of a copy button from its tooltip ("复制地址" → "地址已复制"). */
const stCopiedToast = (tooltip) => `${String(tooltip).replace(/^复制/, '')}已复制`;

if (typeof window !== 'undefined') {
  window.QuorvelUpdateLanLogic = Object.freeze({
    stChangeTag, stChangeLine, stReleaseItems, stChangelogPlan, stDownloadPercent, stFeedAddress, createUpdateSchedule,
    ST_AUTO_INTERVALS, ST_RETRY_MS, stMegabytes, stFreedToast, stLanAddresses, stLanStatus, stCopiedToast,
  });
}
