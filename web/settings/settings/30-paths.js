// The paths tab: the default download folder, the four folder rows, changing the engine
// folder (detection, then save) and the in-page folder browser.

const SE_FOLDER_ROWS = Object.freeze([
  { key: 'comfy_dir', title: 'ComfyUI 文件夹', desc: 'ComfyUI 主程序所在文件夹', id: 'settingsComfyDir' },
  { key: 'models_dir', title: '模型保存位置', desc: '存放图片生成所需的模型', id: 'settingsModelsDir' },
  { key: 'input_dir', title: '上传图片保存位置', desc: '上传的图片保存在 ComfyUI 的 input 文件夹', id: 'settingsInputDir' },
  { key: 'output_dir', title: '生成图片保存位置', desc: '生成的图片保存在 ComfyUI 的 output 文件夹', id: 'settingsOutputDir' },
]);

const sePaths = {
  fields: {},
  detectCount: 0,
  lastRoot: '',
  choosing: false,
};

const seField = (key) => sePaths.fields[key];

sePaths.snapshot = () => ({
  comfy_dir: seField('comfy_dir')?.value ?? '', models_dir: seField('models_dir')?.value ?? '', output_dir: seField('output_dir')?.value ?? '',
});

function seUpdateInputFolder() {
  const input = seField('input_dir');
  if (input) input.value = settingsInputFolder(seField('comfy_dir')?.value);
  const comfy = seField('comfy_dir');
  if (comfy) comfy.placeholder = comfy.value ? '' : '选择 ComfyUI 或整合包文件夹';
}

/** Puts the saved folders into the fields that did not change while the read ran. */
sePaths.fill = (settings, before, force) => {
  if (!settings) return;
  if (!force && seField('comfy_dir')?.value.trim()) return;
  for (const key of ['comfy_dir', 'models_dir', 'output_dir']) {
    const field = seField(key);
    if (!field || (before && field.value !== before[key])) continue;
    field.value = settings[key] || '';
  }
  seUpdateInputFolder();
};

function seSetFolders(values) {
  for (const key of ['comfy_dir', 'models_dir', 'output_dir']) if (seField(key)) seField(key).value = values[key] || '';
  seUpdateInputFolder();
}

/** Detects the installation and saves the three folders; true when saved. */
async function seSaveFolders() {
  const comfy = seField('comfy_dir');
  const path = comfy.value.trim();
  const detection = ++sePaths.detectCount;
  let detected = false;
  try {
    const reply = await seRequest('/api/comfy-installation', { method: 'POST', body: { path } });
    if (detection !== sePaths.detectCount || comfy.value.trim() !== path) return false;
    const data = seExpect(reply, '无法识别目录');
    const previousRoot = sePaths.lastRoot || (se.settings && se.settings.comfy_dir) || '';
    if (data.comfy_dir) comfy.value = data.comfy_dir;
    for (const [key, sub] of [['models_dir', 'models'], ['output_dir', 'output']]) {
      if (data[key] && settingsFollowsRoot(seField(key).value, previousRoot, sub)) seField(key).value = data[key];
    }
    sePaths.lastRoot = comfy.value;
    seUpdateInputFolder();
    if (data.runtime_error) throw new Error(data.runtime_error);
    detected = true;
  } catch (error) {
    seToast(seReadable(error, '无法识别目录'));
  }
  if (!detected) return false;
  try {
    const values = sePaths.snapshot();
    const reply = await seRequest('/api/settings', {
      method: 'POST',
      body: { comfy_dir: values.comfy_dir.trim(), models_dir: values.models_dir.trim(), output_dir: values.output_dir.trim() },
    });
    const data = seExpect(reply, '保存失败，请稍后重试', (d) => d.settings);
    se.settings = data.settings;
    seSetFolders(data.settings);
    document.dispatchEvent(new Event('quorvel:settings-saved'));
    return true;
  } catch (error) {
    seToast(seReadable(error, '保存失败，请稍后重试'));
    return false;
  }
}
sePaths.save = seSaveFolders;

/** The system folder picker, else the in-page browser; resolves a path or null. */
async function seChooseFolder(start, failureFallback) {
  const desktop = window.quorvelDesktop;
  if (desktop && typeof desktop.chooseFolder === 'function') {
    try {
      const chosen = await desktop.chooseFolder(start || '');
      const path = typeof chosen === 'string' ? chosen : chosen && (chosen.path || '');
      return path || null;
    } catch (error) {
      seToast(seReadable(error, failureFallback));
      return null;
    }
  }
  return seBrowseFolder(start || '');
}

async function seChangeComfyFolder() {
  if (se.lan) return;
  if ((typeof running !== 'undefined' && running) || se.general.controlBusy?.()) {
    seToast('请等待当前任务完成');
    return;
  }
  const button = seById('changeComfyFolder');
  if (sePaths.choosing) return;
  sePaths.choosing = true;
  button.textContent = '选择中…';
  button.disabled = true;
  let chosen = null;
  try {
    chosen = await seChooseFolder(seField('comfy_dir').value.trim(), '无法打开系统文件夹选择窗口');
  } finally {
    sePaths.choosing = false;
    button.textContent = '更改文件夹';
    button.disabled = false;
  }
  if (!chosen) return;
  const previous = sePaths.snapshot();
  seField('comfy_dir').value = chosen;
  seUpdateInputFolder();
  if (await seSaveFolders()) {
    seToast(se.general.online?.() ? '文件夹已更新，重启 ComfyUI 后生效' : 'ComfyUI 文件夹已保存');
    seRefresh(false);
  } else {
    seSetFolders(previous);
  }
}

async function seOpenFolder(key) {
  try {
    const reply = await seRequest('/api/open-settings-folder', { method: 'POST', body: { key } });
    seExpect(reply, '无法打开文件夹');
  } catch (error) {
    seToast(seReadable(error, '无法打开文件夹'));
  }
}

// ---------------------------------------------------------------- in-page folder browser

const seBrowser = { dialog: null, resolve: null, count: 0, path: '' };

function seBuildBrowser() {
  const dialog = seEl('dialog', { id: 'settingsFolderBrowser', class: 'confirm-dialog se-browser', 'aria-labelledby': 'settingsFolderBrowserTitle' }, [
    seEl('div', { class: 'dialog-head' }, [
      seEl('h2', { id: 'settingsFolderBrowserTitle', class: 'dialog-title', text: '选择文件夹' }),
      seEl('button', { type: 'button', class: 'icon-button', id: 'settingsBrowserClose', 'aria-label': '关闭' }, [seIcon('close')]),
    ]),
    seEl('div', { class: 'se-browser-bar' }, [
      seButton('上一级', { id: 'settingsBrowserUp' }), seButton('磁盘列表', { id: 'settingsBrowserDrives' }),
    ]),
    seEl('div', { class: 'se-browser-path', id: 'settingsBrowserPath' }),
    seEl('div', { class: 'se-browser-list', id: 'settingsBrowserList', role: 'list' }),
    seEl('div', { class: 'dialog-actions' }, [
      seButton('取消', { id: 'settingsBrowserCancel' }),
      seEl('button', { type: 'button', class: 'confirm-action', id: 'settingsBrowserSelect', text: '选择此文件夹', disabled: true }),
    ]),
  ]);
  document.body.append(dialog);
  seBrowser.dialog = dialog;
  const finish = () => {
    seBrowser.count += 1;
    const resolve = seBrowser.resolve;
    seBrowser.resolve = null;
    if (resolve) resolve(seBrowser.chosen || null);
    seBrowser.chosen = null;
  };
  if (typeof bindAnimatedDialog === 'function') bindAnimatedDialog(dialog);
  dialog.addEventListener('close', finish);
  const close = () => (typeof closeAnimatedDialog === 'function' ? closeAnimatedDialog(dialog) : dialog.close());
  seById('settingsBrowserClose').addEventListener('click', close);
  seById('settingsBrowserCancel').addEventListener('click', close);
  seById('settingsBrowserDrives').addEventListener('click', () => seBrowseTo(''));
  seById('settingsBrowserUp').addEventListener('click', () => { if (seBrowser.parent) seBrowseTo(seBrowser.parent); });
  seById('settingsBrowserSelect').addEventListener('click', () => {
    if (!seBrowser.path) return;
    seBrowser.chosen = seBrowser.path;
    close();
  });
}

async function seBrowseTo(path) {
  const request = ++seBrowser.count;
  const up = seById('settingsBrowserUp');
  const select = seById('settingsBrowserSelect');
  const list = seById('settingsBrowserList');
  up.disabled = true;
  select.disabled = true;
  seById('settingsBrowserPath').textContent = path || '磁盘列表';
  list.replaceChildren(seEl('p', { class: 'se-browser-note', text: '正在读取…' }));
  try {
    const reply = await seRequest('/api/browse-folders', { method: 'POST', body: { path } });
    if (request !== seBrowser.count || !seBrowser.dialog.open) return;
    const data = seExpect(reply, '无法读取文件夹');
    seBrowser.path = data.path || '';
    seBrowser.parent = data.parent || null;
    seById('settingsBrowserPath').textContent = seBrowser.path || '磁盘列表';
    const entries = Array.isArray(data.entries) ? data.entries : [];
    list.replaceChildren(...(entries.length
      ? entries.map((entry) => {
        const button = seEl('button', { type: 'button', class: 'se-browser-entry', role: 'listitem' }, [seIcon('folder-open-line'), seEl('span', { text: String(entry.name || entry.path) })]);
        button.addEventListener('click', () => seBrowseTo(String(entry.path)));
        return button;
      })
      : [seEl('p', { class: 'se-browser-note', text: '没有子文件夹' })]));
    up.disabled = !seBrowser.parent;
    select.disabled = !seBrowser.path;
  } catch (error) {
    if (request !== seBrowser.count || !seBrowser.dialog.open) return;
    seBrowser.path = '';
    seBrowser.parent = null;
    list.replaceChildren(seEl('p', { class: 'se-browser-note is-error', text: seReadable(error, '无法读取文件夹') }));
  }
}

/** Opens the in-page browser at a folder; resolves the chosen folder or null. */
function seBrowseFolder(start) {
  if (!seBrowser.dialog) seBuildBrowser();
  if (seBrowser.dialog.open) return Promise.resolve(null);
  return new Promise((resolve) => {
    seBrowser.resolve = resolve;
    seBrowser.chosen = null;
    seBrowser.dialog.showModal();
    seBrowseTo(start);
  });
}

// ---------------------------------------------------------------- default download folder

const seDownload = { saving: false, readCount: 0, record: { download_dir: '', enabled: false }, choosing: false };

function seApplyDownload(record) {
  const dir = String((record && record.download_dir) || '');
  const enabled = Boolean(record && record.enabled === true && dir);
  seDownload.record = { download_dir: dir, enabled };
  const field = seById('settingsDownloadDir');
  if (field) field.value = dir;
  const toggle = seById('settingsDownloadEnabled');
  if (toggle) toggle.checked = enabled;
  const open = seById('settingsDownloadOpen');
  if (open) open.disabled = !dir;
  // A switched-on folder that has gone is told on, so the page's saves say it is gone.
  const missing = Boolean(record && record.folder_missing === true && dir);
  try { window.UiControls?.setDownloadSettings?.({ download_dir: dir, enabled, folder_missing: missing }); } catch (_) { /* optional */ }
  seSession(SETTINGS_DOWNLOAD_CACHE_KEY, JSON.stringify({ download_dir: dir, enabled, folder_missing: missing }));
}

async function seDownloadRead() {
  if (seDownload.saving) return;
  const id = ++seDownload.readCount;
  try {
    const reply = await seRequest('/api/download-settings');
    if (id !== seDownload.readCount || seDownload.saving || !reply.ok || !reply.data) return;
    seApplyDownload(reply.data);
  } catch (_) { /* silent: the cached record stays */ }
}

async function seDownloadSave(dir, enabled, toast) {
  seDownload.saving = true;
  const toggle = seById('settingsDownloadEnabled');
  const choose = seById('settingsDownloadChoose');
  if (toggle) toggle.disabled = true;
  if (choose) choose.disabled = true;
  let failed = false;
  try {
    const reply = await seRequest('/api/download-settings', { method: 'POST', body: { download_dir: dir, enabled } });
    seApplyDownload(seExpect(reply, '保存下载目录失败'));
    seToast(toast);
  } catch (error) {
    failed = true;
    seToast(seReadable(error, '保存下载目录失败'));
  } finally {
    seDownload.saving = false;
    if (toggle) toggle.disabled = false;
    if (choose) choose.disabled = false;
  }
  if (failed) seDownloadRead();
}

async function seDownloadChoose(fromSwitch = false) {
  if (seDownload.choosing || seDownload.saving) return;
  const choose = seById('settingsDownloadChoose');
  seDownload.choosing = true;
  choose.textContent = '选择中…';
  choose.disabled = true;
  let chosen = null;
  try {
    chosen = await seChooseFolder(seDownload.record.download_dir, '选择文件夹失败');
  } finally {
    seDownload.choosing = false;
    choose.textContent = '更改目录';
    choose.disabled = false;
  }
  if (!chosen) return;
  let enabled = seById('settingsDownloadEnabled').checked || fromSwitch;
  if (!enabled && typeof confirmPasteReplacement === 'function') {
    enabled = await confirmPasteReplacement('设为默认下载目录？', '开启后保存图片将直接存入该文件夹，不再弹窗。', '设为默认目录');
  }
  await seDownloadSave(chosen, enabled, enabled ? '已设为默认下载目录' : '已更新下载目录（当前仍保留每次弹窗选择）');
}

function seBuildDownloadSection() {
  if (se.lan) {
    const card = seCard('默认下载目录', '设置保存图片和批量打包下载时的存放位置', [], { id: 'settingsDownloadLan' });
    card.append(seEl('p', { class: 'se-note', text: '局域网设备下载的图片会直接保存到你当前使用的设备上。' }));
    return card;
  }
  const card = seCard('默认下载目录', '开启默认目录后，点击下载将直接保存，不再每次弹窗选择位置', [], { 'data-host-only': '' });
  const toggle = seSwitch('settingsDownloadEnabled', '设为默认下载目录');
  const field = seEl('input', { id: 'settingsDownloadDir', class: 'se-path-field', readonly: true, placeholder: '未选择文件夹', 'aria-label': '下载文件夹' });
  const choose = seButton('更改目录', { id: 'settingsDownloadChoose' });
  const open = seButton('打开', { id: 'settingsDownloadOpen', disabled: true, 'aria-label': '打开下载文件夹' });
  card.append(
    seRow('设为默认下载目录', '关闭后，每次点击下载仍会弹出保存窗口选择位置', [toggle]),
    seRow('下载文件夹', '保存单张图片与批量打包文件的目录', [field, choose, open], { class: 'se-row se-row-wide' }),
  );
  const input = toggle.querySelector('input');
  input.addEventListener('change', () => {
    const on = input.checked;
    if (on && !seDownload.record.download_dir) {
      input.checked = false;
      seDownloadChoose(true);
      return;
    }
    seDownloadSave(seDownload.record.download_dir, on, on ? '已设为默认下载目录，下载将直接保存' : '已关闭默认目录，下载时将弹窗选择位置');
  });
  choose.addEventListener('click', () => seDownloadChoose(false));
  open.addEventListener('click', () => seOpenFolder('download_dir'));
  return card;
}

function seBuildPathsTab() {
  const view = seView('paths');
  if (!view) return;
  view.append(seBuildDownloadSection());
  const change = se.lan ? null : seButton('更改文件夹', { id: 'changeComfyFolder', 'data-host-only': '' });
  const card = seCard('文件夹', '选好 ComfyUI 后会自动识别其余文件夹', change ? [change] : []);
  for (const row of SE_FOLDER_ROWS) {
    const field = seEl('input', { id: row.id, class: 'se-path-field', readonly: true, 'aria-label': row.title });
    sePaths.fields[row.key] = field;
    const controls = [field];
    if (!se.lan) {
      const open = seButton('打开', { 'aria-label': `打开${row.title}`, 'data-host-only': '', 'data-folder-key': row.key });
      open.addEventListener('click', () => seOpenFolder(row.key));
      controls.push(open);
    }
    card.append(seRow(row.title, row.desc, controls, { class: 'se-row se-row-wide' }));
  }
  view.append(card);
  change?.addEventListener('click', seChangeComfyFolder);
  // A reply that reveals a local-network client removed the host's download section: its
  // client form takes the place.
  document.addEventListener('quorvel:settings-lan', () => {
    if (!seById('settingsDownloadLan')) view.querySelector('.se-view-head').after(seBuildDownloadSection());
  });
}
