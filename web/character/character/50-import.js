// Importing a portrait, starting a new character, restoring defaults, and restoring the stored
// character at load (board slices cut again, imported originals read back).

async function chImportFile(file) {
  if (chRun.busy || chHasWaitingJob()) {
    chToast('角色造型正在生成中，请等待完成');
    return false;
  }
  chRun.importVersion += 1;
  const version = chRun.importVersion;
  const stale = () => version !== chRun.importVersion || chRun.busy || !chRun.shown;
  try {
    const check = window.UiControls?.validateImageFile;
    if (typeof check === 'function') await check(file, 20000000);
  } catch (error) {
    chToast(error?.message || '这张图片无法读取，请换一张图片');
    return false;
  }
  if (stale()) return false;
  if (chState.images.base) {
    const unsavedTurn = chState.images.turnaround && CL.boardVersion(chState.images, chState.uploadKey) !== chState.archivedBoard;
    const text = unsavedTurn ? '换图后会切换为新角色，当前设定板尚未保存。' : '换图后会切换为新角色，已保存角色仍保留在历史中。';
    if (!await chConfirm('更换角色原图？', text, '更换')) return false;
    if (stale()) return false;
  }
  const oldKey = chState.uploadKey;
  const key = `${Date.now()}-${Math.random()}`;
  try {
    await chPutUpload(key, file);
  } catch (error) {
    console.warn('角色原图未能缓存', error);
  }
  if (stale()) { chForgetUpload(key); return false; }
  if (oldKey && oldKey !== key) chForgetUpload(oldKey, '未能清理上一位角色的导入缓存');
  chReleaseImages(chState.images);
  const url = URL.createObjectURL(file);
  Object.assign(chState, {
    images: { base: { url, filename: file.name || '角色原图.png' } }, shots: [], source: file.name || '角色原图.png',
    baseDescription: chState.description, confirmed: false, retry: null, uploadKey: key,
    restoredBoardFile: '', archivedBoard: '', archivedBoardFile: '',
  });
  chRun.tone = null;
  chSave();
  chRender();
  return true;
}

async function chRemoveImport() {
  if (chRun.busy) return;
  const more = Object.keys(chState.images).some((id) => id !== 'base') || chState.shots.length > 0;
  if (more) {
    const unsaved = CL.boardVersion(chState.images, chState.uploadKey) !== chState.archivedBoard;
    if (!await chConfirm('移除角色原图？', unsaved ? '当前设定板尚未保存，移除后将清空画板。' : '移除后将清空画板，已保存角色可在底部查看。', '移除', true)) return;
  }
  chForgetUpload(chState.uploadKey, '未能清理角色原图缓存');
  chReleaseImages(chState.images);
  chState = CL.emptyCharacterState({ description: chState.description, model: chState.model, hd: chState.hd, megapixels: chState.megapixels });
  chSave();
  chRender();
  chToast('已移除角色原图');
}

async function chNewCharacter() {
  if (chRun.busy || chRun.exporting || chHasWaitingJob()) return;
  const changed = Boolean(chState.images.base) && chState.description.trim() !== chState.baseDescription.trim();
  if (chHasContent()) {
    const unsaved = chState.images.turnaround && CL.boardVersion(chState.images, chState.uploadKey) !== chState.archivedBoard;
    const text = `${changed ? '将带入新描述，' : '将清空当前画板，'}${unsaved ? '当前设定板未保存，请先保存。' : '已保存角色可在底部查看。'}`;
    if (!await chConfirm('新建角色？', text, '新建角色')) return;
    if (chRun.busy) return;
  }
  if (chState.uploadKey && !chState.uploadKey.startsWith('board:')) chForgetUpload(chState.uploadKey, '未能清理角色原图缓存');
  chReleaseImages(chState.images);
  try { window.QuorvelPromptOptimizer?.discard?.('character'); } catch (_) { /* optional */ }
  chState = CL.emptyCharacterState({ description: changed ? chState.description : '', model: chState.model, hd: chState.hd, megapixels: chState.megapixels });
  chRun.selected.clear();
  chRun.notice = '';
  chShowError('');
  chSave();
  chRender();
}

function chResetDefaults() {
  if (chRun.busy || chHasWaitingJob()) { chToast('请等待当前任务完成'); return; }
  Object.assign(chState, { megapixels: 1, model: 'z_image_turbo', hd: false });
  chSave({ allowEmpty: true });
  chRender();
  chToast('已恢复默认参数');
}

/** Cuts a saved board into portrait and turnaround object URLs. */
async function chSliceBoardPanels(filename) {
  try {
    const url = `/api/image?${new URLSearchParams({ filename, type: 'output' })}`;
    const image = await chLoadImage(url);
    const parts = CL.sliceBoardLayout(image.naturalWidth, image.naturalHeight);
    const cut = async (r) => {
      const { canvas, ctx } = chCanvasOf(r.w, r.h);
      ctx.drawImage(image, r.x, r.y, r.w, r.h, 0, 0, r.w, r.h);
      return URL.createObjectURL(await chPng(canvas, '无法解析设定板图片'));
    };
    return { base: await cut(parts.base), turnaround: await cut(parts.turnaround) };
  } catch (_) {
    throw new Error('无法解析设定板图片');
  }
}

async function chRestoreAtLoad() {
  chRun.restoring = true;
  chRender();
  try {
    const base = chState.images.base;
    const turn = chState.images.turnaround;
    if ((base?.url === 'board-slice' || turn?.url === 'board-slice') && chState.restoredBoardFile) {
      try {
        const slices = await chSliceBoardPanels(chState.restoredBoardFile);
        if (base?.url === 'board-slice') base.url = slices.base; else chReleaseUrl(slices.base);
        if (turn?.url === 'board-slice') turn.url = slices.turnaround; else chReleaseUrl(slices.turnaround);
      } catch (_) {
        chState = CL.emptyCharacterState({ model: chState.model, hd: chState.hd, megapixels: chState.megapixels });
        chRun.notice = '历史设定板已移除或无法读取';
      }
    } else if (base?.url === 'board-slice' || turn?.url === 'board-slice') {
      chState = CL.emptyCharacterState({ model: chState.model, hd: chState.hd, megapixels: chState.megapixels });
      chRun.notice = '历史设定板已移除或无法读取';
    }
    if (chState.images.base?.url === 'local-upload') {
      try {
        const file = await chGetUpload(chState.uploadKey);
        if (!file) throw new Error('missing');
        chState.images.base.url = URL.createObjectURL(file);
      } catch (_) {
        chState.images = {};
        chState.confirmed = false;
        chRun.notice = '原图暂时无法读取，请重新导入';
      }
    }
  } finally {
    chRun.restoring = false;
  }
  chSave();
  window.GenerationRecovery?.register?.(CH_KIND, chRecoveryView);
  chRender();
}
