// The settings page's page-free rules: tabs, the settings read cache, folder arithmetic,
// status wording, log rewriting, sizes, model lists and the AI tab's form rules. Nothing here
// touches the document at load; node loads this part alone.

const SETTINGS_TABS = Object.freeze([
  { id: 'general', title: '运行状态', subtitle: '查看和管理 ComfyUI', icon: 'power-line', group: '运行与模型' },
  { id: 'modelCenter', title: '模型中心', subtitle: '查看已安装和缺少的模型', icon: 'download' },
  { id: 'paths', title: '文件位置', subtitle: '查看和更改默认下载目录、ComfyUI 与模型文件夹', icon: 'folder-open-line' },
  { id: 'storage', title: '存储空间', subtitle: '查看图片和模型占用的空间', icon: 'photo-album' },
  { id: 'promptApi', title: 'AI 助手', subtitle: '在线服务与提示词规则', icon: 'sparkles', group: '使用偏好' },
  { id: 'appearance', title: '外观与启动', subtitle: '设置主题色和默认打开页面', icon: 'palette' },
  { id: 'notifications', title: '声音通知', subtitle: '管理生成完成提示音', icon: 'volume-line' },
  { id: 'lan', title: '局域网访问', subtitle: '让同一网络的其他设备访问羽澄', icon: 'layout' },
  { id: 'licenses', title: '模型许可', subtitle: '了解模型许可和商业使用要求', icon: 'copy', group: '版本与许可' },
  { id: 'updates', title: '更新管理', subtitle: '管理工作台、ComfyUI 主程序与插件列表', icon: 'refresh-anticlockwise-1' },
  { id: 'about', title: '关于羽澄', subtitle: '了解羽澄 Quorvel 与作者', icon: 'question' },
].map((tab) => Object.freeze(tab)));

const SETTINGS_TAB_KEY = 'quorvel.settings.tab.v1';
const SETTINGS_PATHS_CACHE_KEY = 'quorvel.paths-cache.v1';
const SETTINGS_DOWNLOAD_CACHE_KEY = 'quorvel.download-settings-cache.v1';
const SETTINGS_START_ON_HOME_KEY = 'zentiro.start-on-home.v1';
const SETTINGS_SOUND_KEY = 'quorvel.completion-sound.v1';
const SETTINGS_CACHE_MS = 1500;

/** A known tab id, else "general". */
function settingsTabId(id) {
  return SETTINGS_TABS.some((tab) => tab.id === id) ? id : 'general';
}

/** True for a page served to another device of the network (any non-loopback host). */
function settingsIsLanHost(host) {
  const text = String(host || '').toLowerCase();
  return !['127.0.0.1', 'localhost', '::1', '[::1]'].includes(text);
}

/**
 * The settings read cache: one entry per scope, reused while pending or younger than 1.5 s.
 * `read(scope)` returns a promise of the answer; a failed read forgets its entry.
 */
function createSettingsCache(fetchScope, now = () => Date.now()) {
  const entries = new Map();
  return {
    read(scope) {
      const entry = entries.get(scope);
      if (entry && (entry.at === null || now() - entry.at < SETTINGS_CACHE_MS)) return entry.promise;
      const fresh = { at: null, promise: null };
      fresh.promise = Promise.resolve().then(() => fetchScope(scope)).then((answer) => {
        fresh.at = now();
        return answer;
      }, (error) => {
        if (entries.get(scope) === fresh) entries.delete(scope);
        throw error;
      });
      entries.set(scope, fresh);
      return fresh.promise;
    },
    drop(scope) { entries.delete(scope); },
    clear() { entries.clear(); },
  };
}

const settingsFolderKey = (text) => String(text || '').trim().replace(/\\/g, '/').replace(/\/+$/, '').toLowerCase();

/**
 * Whether a models or output field still follows the engine root: empty, or the previous
 * root joined with the sub folder (case, backslashes and a trailing slash ignored).
 */
function settingsFollowsRoot(field, previousRoot, sub) {
  if (!String(field || '').trim()) return true;
  if (!String(previousRoot || '').trim()) return false;
  return settingsFolderKey(field) === settingsFolderKey(`${String(previousRoot).trim().replace(/[\\/]+$/, '')}/${sub}`);
}

/** The display-only input folder of an engine folder. */
function settingsInputFolder(comfyDir) {
  const text = String(comfyDir || '').trim();
  if (!text) return '';
  const separator = text.includes('\\') ? '\\' : '/';
  return `${text.replace(/[\\/]+$/, '')}${separator}input`;
}

// ---------------------------------------------------------------- engine status

const SETTINGS_CHIP_LABELS = Object.freeze({
  running: '运行中', starting: '启动中', stopped: '未运行', unresponsive: '无响应', port_conflict: '端口被占用', failed: '启动失败',
});
const SETTINGS_BADGE_LABELS = Object.freeze({
  running: '已连接', starting: '启动中', stopped: '未启动', unresponsive: '无响应', port_conflict: '端口被占用', failed: '启动失败',
});
const SETTINGS_NOTES = Object.freeze({
  starting: '正在加载 ComfyUI，请稍候。',
  stopped: '点击启动后即可生成图片。',
  unresponsive: 'ComfyUI 没有响应时，可以尝试强制关闭。',
  port_conflict: '连接地址被其他程序占用，请先关闭冲突的程序。',
  failed: '启动未成功，请检查目录或启动日志。',
  ready: 'ComfyUI 已就绪，可以生成图片。',
  restart: '文件夹已更改，重启 ComfyUI 后生效。',
  unknownFolder: '已连接，但未识别文件夹，请在“文件位置”检查。',
});
// A local-network device sees the host's engine and can neither start nor stop it, nor change
// its folders: whatever is to be done is done on the host computer.
const SETTINGS_LAN_NOTES = Object.freeze({
  ...SETTINGS_NOTES,
  stopped: 'ComfyUI 未启动，请在运行羽澄的电脑上启动后再生成图片。',
  unresponsive: 'ComfyUI 没有响应，请在运行羽澄的电脑上处理。',
  port_conflict: '主机上的连接地址被其他程序占用，请在运行羽澄的电脑上处理。',
  failed: 'ComfyUI 启动未成功，请在运行羽澄的电脑上检查目录或启动日志。',
  restart: '主机上的文件夹已更改，需在运行羽澄的电脑上重启 ComfyUI 后生效。',
  unknownFolder: '已连接，但主机未识别文件夹，请在运行羽澄的电脑上检查“文件位置”。',
});

/** The general tab's words that depend on whose engine it shows: this computer's, or (`lan`) the host's. */
function settingsEngineWords(lan) {
  return lan
    ? { line: '主机运行状态', checking: '正在检查主机 ComfyUI 状态…', unreachable: '无法连接主机上的羽澄，请确认它仍在运行后刷新页面。', unreadable: '无法读取设置，请确认主机上的羽澄仍在运行。' }
    : { line: '本机运行状态', checking: '正在检查本机 ComfyUI 状态…', unreachable: '无法连接羽澄后台，请重新打开应用。', unreadable: '无法读取设置，请重启羽澄后台。' };
}
const SETTINGS_ENGINE_FALLBACK_URL = 'http://127.0.0.1:18888/';

/** The displayed kind of a status record. */
function settingsStatusKind(status) {
  const s = status || {};
  if (s.state) return String(s.state);
  if (s.starting) return 'starting';
  if (s.online) return 'running';
  return 'stopped';
}

/**
 * Everything the general tab shows for a status; `busy` while a control runs, `lan` on a
 * local-network device (its notes send every action to the host computer).
 */
function settingsStatusView(status, busy = false, lan = false) {
  const s = status || {};
  const kind = settingsStatusKind(s);
  const controllable = Boolean(s.controllable);
  const notes = lan ? SETTINGS_LAN_NOTES : SETTINGS_NOTES;
  let note = s.error ? String(s.error) : '';
  if (!note) {
    if (kind === 'running') {
      if (!controllable) note = notes.unknownFolder;
      else note = s.needs_restart ? notes.restart : notes.ready;
    } else note = Object.hasOwn(SETTINGS_BADGE_LABELS, kind) ? notes[kind] : '';  // the notes of running stay with it
  }
  const rawVersion = String(s.comfy_version || '').trim();
  const version = rawVersion && !/^v/i.test(rawVersion) ? `v${rawVersion}` : rawVersion;
  return {
    kind,
    chip: busy ? '正在处理' : (SETTINGS_CHIP_LABELS[kind] || '状态未知'),
    badge: busy ? '正在处理' : (SETTINGS_BADGE_LABELS[kind] || '未连接'),
    spinning: busy || kind === 'starting',
    online: Boolean(s.online),
    error: ['unresponsive', 'failed', 'port_conflict'].includes(kind),
    version,
    note,
    logPath: ['failed', 'unresponsive'].includes(kind) && s.log_path ? `启动日志：${s.log_path}` : '',
    disabled: {
      start: busy || Boolean(s.online) || controllable || kind === 'port_conflict' || Boolean(s.setup_error),
      stop: busy || !controllable,
      'force-stop': busy || !controllable,
      restart: busy || !controllable,
    },
    forceVisible: kind === 'unresponsive' && controllable,
    openDisabled: !s.online,
    url: /^http:\/\/127\.0\.0\.1:\d{1,5}\/$/.test(String(s.url || '')) ? s.url : SETTINGS_ENGINE_FALLBACK_URL,
  };
}

// ---------------------------------------------------------------- log console

const SETTINGS_PARTIAL_BLOCKS = ['', '\u258F', '\u258E', '\u258D', '\u258C', '\u258B', '\u258A', '\u2589'];

/** Redraws every progress bar of a log text as exactly 10 cells. */
function settingsRewriteBars(text) {
  return String(text).replace(/(\d{1,3})%\|([\u2588\u2593\u2592\u2591 ]*)\|/g, (whole, digits, bar) => {
    const value = Number(digits);
    if (value > 100 || !bar.includes('\u2588')) return whole;
    const units = Math.round((value * 80) / 100);
    let cells = '\u2588'.repeat(Math.floor(units / 8));
    if (units % 8) cells += SETTINGS_PARTIAL_BLOCKS[units % 8];
    return `${digits}%|${cells.padEnd(10, ' ')}|`;
  });
}

/** "error", "warning" or "" for one log line (whole words, any case). */
function settingsLogLineClass(line) {
  const text = String(line);
  if (/\b(error|exception|traceback|fatal)\b/i.test(text)) return 'error';
  if (/\b(warn|warning|cannot connect|failed)\b/i.test(text)) return 'warning';
  return '';
}

/** The saved name of an exported bundle: the server's name only when it has the expected form. */
function settingsBundleName(disposition) {
  const match = /filename="([^"]*)"/i.exec(String(disposition || ''));
  const name = match ? match[1] : '';
  return /^quorvel-diagnostics-\d{8}-\d{6}\.zip$/.test(name) ? name : 'quorvel-diagnostics.zip';
}

// ---------------------------------------------------------------- storage

/** Decimal sizes: B, then KB and MB with one decimal, GB with two; missing reads `missing`. */
function settingsSize(bytes, missing = '未找到') {
  const n = Number(bytes);
  if (bytes === null || bytes === undefined || bytes === '' || !Number.isFinite(n) || n < 0) return missing;
  if (n < 1000) return `${Math.round(n)} B`;
  if (n < 1e6) return `${(n / 1e3).toFixed(1)} KB`;
  if (n < 1e9) return `${(n / 1e6).toFixed(1)} MB`;
  return `${(n / 1e9).toFixed(2)} GB`;
}

/** The first of 30d, 7d, all whose favourites-kept bucket holds images, else "all". */
function settingsPreselectBucket(storage) {
  const kept = storage && storage.cleanup && storage.cleanup.keep_favorites || {};
  return ['30d', '7d', 'all'].find((key) => Number(kept[key] && kept[key].count) > 0) || 'all';
}

/** Natural order: numbers by value, case ignored. */
function settingsNaturalCompare(a, b) {
  return String(a).localeCompare(String(b), undefined, { numeric: true, sensitivity: 'base' });
}

const SETTINGS_MODEL_GROUPS = Object.freeze([
  ['diffusion', '图像模型'], ['lora', 'LoRA 模型'], ['text', '文字理解模型'], ['vae', 'VAE 模型'], ['other', '辅助模型'],
]);
const SETTINGS_MODEL_NAMES = Object.freeze({
  'ema_vae_fp16.safetensors': 'seedvr2_vae_fp16.safetensors',
  'seedvr2_ema_7b-Q4_K_M.gguf': 'seedvr2_ema_7b_Q4_K_M.gguf',
  'model.safetensors': 'bert_base_uncased',
});

/** The last component of a model name, with the three names shown otherwise. */
function settingsModelDisplayName(name) {
  const last = String(name || '').split(/[\\/]/).pop();
  return SETTINGS_MODEL_NAMES[last] || last;
}

/** The inventory's model files grouped for display: sized items only, each identity once. */
function settingsModelGroups(inventory) {
  const seen = new Set();
  const byGroup = new Map(SETTINGS_MODEL_GROUPS.map(([id]) => [id, []]));
  for (const item of (inventory && Array.isArray(inventory.items) ? inventory.items : [])) {
    if (!item || item.size === null || item.size === undefined || !Number.isFinite(Number(item.size))) continue;
    const key = String(item.identity || item.path || item.name || '').replace(/\\/g, '/').toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    const group = byGroup.has(item.category) ? item.category : 'other';
    byGroup.get(group).push(item);
  }
  return SETTINGS_MODEL_GROUPS.map(([id, title]) => {
    const items = byGroup.get(id).slice().sort((a, b) => settingsNaturalCompare(a.name, b.name));
    return { id, title, items, bytes: items.reduce((sum, item) => sum + Number(item.size), 0) };
  }).filter((group) => group.items.length);
}

// ---------------------------------------------------------------- sidebar tooltips

/** Where a sidebar tooltip goes: right of the button, or below it in a narrow window. */
function settingsTooltipPlace(button, tip, viewport) {
  const margin = 8;
  let left;
  let top;
  if (viewport.width <= 760) {
    left = button.left + button.width / 2 - tip.width / 2;
    top = button.bottom + 8;
  } else {
    left = button.right + 10;
    top = button.top + button.height / 2 - tip.height / 2;
  }
  left = Math.min(Math.max(margin, left), Math.max(margin, viewport.width - tip.width - margin));
  top = Math.min(Math.max(margin, top), Math.max(margin, viewport.height - tip.height - margin));
  return { left: Math.round(left), top: Math.round(top) };
}

// ---------------------------------------------------------------- AI assistant

const SETTINGS_PROMPT_CUSTOM = '__custom__';

/** The current model of a form: the manual text when manual, else the chosen id. */
function settingsPromptCurrentModel(form) {
  return form.manual || form.choice === SETTINGS_PROMPT_CUSTOM ? String(form.manualText || '').trim() : String(form.choice || '');
}

/** Whether the form differs from the last saved record. */
function settingsPromptUnsaved(form, record) {
  const r = record || {};
  if (String(form.key || '')) return true;
  if (form.provider !== r.provider) return true;
  if (settingsPromptCurrentModel(form) !== String(r.model || '').trim()) return true;
  if (form.provider === 'custom') {
    if (String(form.url || '') !== String(r.url || '')) return true;
    if ((form.protocol || 'chat') !== (r.protocol || 'chat')) return true;
  }
  return false;
}

/**
 * The model choice's options for a provider: [{id, desc}], ending with the manual entry;
 * `manual` true when only the manual field is to be shown.
 */
function settingsPromptModelOptions(record, provider, preferred, forceManual = false) {
  const r = record || {};
  const preset = (r.presets && r.presets[provider]) || {};
  const described = new Map((Array.isArray(preset.models) ? preset.models : []).map((m) => [m.id, m.desc || '']));
  const fetched = r.fetched_models && r.fetched_models[provider] && Array.isArray(r.fetched_models[provider].models)
    ? r.fetched_models[provider].models : null;
  let entries;
  if (fetched && fetched.length) {
    entries = [...new Set(fetched.map(String))].map((id) => ({ id, desc: described.get(id) || '官方最新可用' }));
  } else {
    entries = Array.from(described, ([id, desc]) => ({ id, desc }));
  }
  if (!entries.length) return { manual: true, options: [], selected: SETTINGS_PROMPT_CUSTOM, manualText: preferred || '' };
  const want = String(preferred || '');
  if (want && !forceManual && !entries.some((e) => e.id === want)) {
    const saved = String((r.saved_configs && r.saved_configs[provider] && r.saved_configs[provider].model) || '');
    const isSaved = want === saved || (provider === r.provider && want === String(r.model || ''));
    const desc = isSaved ? (fetched && fetched.length ? '已保存 · 未在最新列表中' : '当前已保存') : '当前填写';
    entries.unshift({ id: want, desc });
  }
  const options = [...entries, { id: SETTINGS_PROMPT_CUSTOM, label: '手动输入其他模型…', desc: '自行输入模型名称' }];
  if (forceManual) return { manual: false, options, selected: SETTINGS_PROMPT_CUSTOM, manualText: want };
  return { manual: false, options, selected: want || entries[0].id, manualText: '' };
}

if (typeof window !== 'undefined') {
  window.QuorvelSettingsLogic = Object.freeze({
    SETTINGS_TABS, settingsTabId, settingsIsLanHost, createSettingsCache, settingsFollowsRoot, settingsInputFolder,
    settingsStatusKind, settingsStatusView, settingsEngineWords, settingsRewriteBars, settingsLogLineClass, settingsBundleName, settingsSize,
    settingsPreselectBucket, settingsNaturalCompare, settingsModelGroups, settingsModelDisplayName, settingsTooltipPlace,
    settingsPromptCurrentModel, settingsPromptUnsaved, settingsPromptModelOptions,
  });
}
