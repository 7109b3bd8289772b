// The composed board, saving it, the board snapshots (local and backend), the strip of saved
// boards with preview and continued editing, and the board download.

/** The board PNG: both panels cover-fitted on one canvas; smaller when too large to keep. */
async function chComposeBoard() {
  const base = CL.bestRecord(chState.images.base);
  const turn = CL.bestRecord(chState.images.turnaround);
  if (!base || !turn) throw new Error('请先完成半身照与三视图再保存');
  const [portrait, turnaround] = await Promise.all([chLoadImage(base.url), chLoadImage(turn.url)]);
  const sizes = [{ width: portrait.naturalWidth, height: portrait.naturalHeight }, { width: turnaround.naturalWidth, height: turnaround.naturalHeight }];
  let factor = 1;
  for (;;) {
    const layout = CL.composeLayout(sizes[0], sizes[1], factor);
    let blob = null;
    if (layout.width * layout.height <= CL.CHARACTER_BOARD_LIMITS.pixels) {
      try {
        const { canvas, ctx } = chCanvasOf(layout.width, layout.height);
        ctx.scale(layout.width / 1800, layout.height / 800);
        const probe = chCanvasOf(1, 1);
        probe.ctx.drawImage(portrait, 2, 2, 1, 1, 0, 0, 1, 1);
        const [r, g, b, a] = probe.ctx.getImageData(0, 0, 1, 1).data;
        ctx.fillStyle = a >= 240 ? `rgb(${r}, ${g}, ${b})` : '#ffffff';
        ctx.fillRect(0, 0, 1800, 800);
        ctx.imageSmoothingQuality = 'high';
        layout.draws.forEach((d, i) => ctx.drawImage(i ? turnaround : portrait, d.sx, d.sy, d.sw, d.sh, d.x, d.y, d.w, d.h));
        blob = await chPng(canvas, '设定图暂时无法读取，请重试');
      } catch (_) {
        blob = null;
      }
    }
    if (blob && blob.size <= CL.CHARACTER_BOARD_LIMITS.bytes) return blob;
    const next = CL.smallerBoardScale(layout.scale);
    if (!next) throw new Error('设定图暂时无法读取，请重试');
    factor *= next / layout.scale;
  }
}

async function chSaveBoard() {
  if (chRun.busy || chHasWaitingJob()) { chToast('图片正在生成中，请等待生成结束'); return; }
  const version = CL.boardVersion(chState.images, chState.uploadKey);
  if (!version) { chToast('请先完成半身照与三视图再保存'); return; }
  if (chRun.saving) return chRun.saving;
  if (chState.archivedBoardFile && version === chState.archivedBoard) {
    chSyncBoardSnapshot({ immediate: true });
    chToast('当前角色设定板及扩展资产已保存');
    return;
  }
  chRun.saving = (async () => {
    chRender();
    try {
      const blob = await chComposeBoard();
      const response = await fetch('/api/character-board-save', { method: 'POST', headers: { 'Content-Type': 'image/png' }, body: blob });
      const reply = await (window.UiControls?.readJsonResponse ? window.UiControls.readJsonResponse(response, '保存失败') : response.json());
      if (!response.ok || !reply?.filename) throw new Error('保存失败');
      if (CL.boardVersion(chState.images, chState.uploadKey) === version) {
        chState.archivedBoard = version;
        chState.archivedBoardFile = String(reply.filename);
        chSave({ immediate: true });
      }
      window.HistoryView?.invalidate?.('character_board');
      chToast('角色已保存到资产与底部缩略图');
      chLoadBoards();
    } catch (_) {
      chToast('保存失败，可点「保存角色」重试或先下载');
    } finally {
      chRun.saving = null;
      chRender();
    }
  })();
  return chRun.saving;
}

// ---------------------------------------------------------------- snapshots

function chLocalSnapshots() {
  try {
    const parsed = JSON.parse(window.localStorage.getItem(CL.CHARACTER_SNAPSHOTS_KEY) || '{}');
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
  } catch (_) {
    return {};
  }
}

function chBoardSnapshot(filename) {
  return CL.getBoardSnapshot(chLocalSnapshots()[filename] || null, chRun.backendBoards[filename] || null);
}

async function chPushSnapshot(filename, snapshot, allowEmpty) {
  try {
    const response = await fetch('/api/character-boards', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ filename, snapshot, ...(allowEmpty ? { allow_empty_shots: true } : {}) }),
    });
    if (!response.ok) return;
    const reply = await response.json();
    if (reply && typeof reply.boards === 'object' && reply.boards) chRun.backendBoards = reply.boards;
  } catch (_) { /* the local snapshot stays */ }
}

/** Keeps the saved board's snapshot current (locally at once, on the backend 350 ms later). */
function chSyncBoardSnapshot(options = {}) {
  const file = chState.archivedBoardFile;
  if (!file || CL.boardVersion(chState.images, chState.uploadKey) !== chState.archivedBoard) return;
  const existing = chBoardSnapshot(file);
  if (!chState.shots.length && !options.allowEmpty && existing && Array.isArray(existing.shots) && existing.shots.length) return;
  const snapshot = CL.buildBoardSnapshot(chState, Date.now());
  const local = options.allowEmpty && !snapshot.shots.length ? { ...snapshot, shotsCleared: true } : snapshot;
  try {
    // One board's entry put over what is stored now: other tabs keep theirs.
    QuorvelStoredRecord.open(CL.CHARACTER_SNAPSHOTS_KEY).update((all) => CL.putLocalSnapshot(all, file, local));
  } catch (_) { /* storage full: the backend keeps it */ }
  clearTimeout(chRun.pushTimer);
  const allowEmpty = Boolean(options.allowEmpty);
  if (options.immediate) chPushSnapshot(file, snapshot, allowEmpty);
  else chRun.pushTimer = setTimeout(() => chPushSnapshot(file, snapshot, allowEmpty), 350);
}

// ---------------------------------------------------------------- saved boards

async function chLoadBoards() {
  chRun.boardsVersion += 1;
  const version = chRun.boardsVersion;
  try {
    const [items, boards] = await Promise.all([
      window.HistoryView ? window.HistoryView.list('character_board') : Promise.resolve([]),
      fetch('/api/character-boards', { cache: 'no-store' }).then((r) => (r.ok ? r.json() : Promise.reject(new Error('boards')))),
    ]);
    if (version !== chRun.boardsVersion) return;
    chRun.boards = (Array.isArray(items) ? items : []).filter((item) => item && /^Quorvel_character_board_/.test(String(item.filename)));
    chRun.backendBoards = boards && typeof boards.boards === 'object' && boards.boards ? boards.boards : {};
    const file = chState.archivedBoardFile;
    if (!chRun.busy && !chRun.selectedBoard && file && chState.images.base && chState.images.turnaround && !chState.shots.length) {
      const snapshot = chBoardSnapshot(file);
      if (snapshot && Array.isArray(snapshot.shots) && snapshot.shots.length) {
        chAdoptSnapshotShots(snapshot);
        chRun.assetsOpen = true;
        chSave();
      }
    }
  } catch (_) {
    if (version !== chRun.boardsVersion) return;
    if (chRun.shown) chToast('暂时无法读取设定板历史');
  }
  chRender();
}

function chAdoptSnapshotShots(snapshot) {
  const images = snapshot.shotImages && typeof snapshot.shotImages === 'object' ? snapshot.shotImages : {};
  chState.shots = snapshot.shots.filter((s) => s && typeof s.id === 'string').map(CL.refillShot);
  for (const shot of chState.shots) if (images[shot.id]?.url) chState.images[shot.id] = { ...images[shot.id] };
}

function chRenderBoards() {
  const strip = chById('characterBoards');
  const cards = [];
  if (chHasContent() || chRun.busy) {
    const base = CL.bestRecord(chState.images.base);
    const current = chEl('button', { type: 'button', class: 'character-board-thumb is-current', 'data-board': '', role: 'option' });
    current.setAttribute('aria-selected', String(!chRun.selectedBoard));
    if (chRun.busy) current.append(chEl('span', { class: 'character-board-tag', text: chRun.progressPercent !== null && chRun.progressPercent !== undefined ? `生成中 ${chRun.progressPercent}%` : '生成中' }));
    else if (base) current.append(chEl('img', { src: base.url, alt: '' }), chEl('span', { class: 'character-board-tag', text: '当前' }));
    else current.append(chEl('span', { class: 'character-board-tag', text: '当前' }));
    current.title = chRun.selectedBoard ? (chRun.busy ? '点击返回当前生成中的角色' : '点击返回当前编辑中的角色') : (chRun.busy ? '当前角色正在生成中' : '当前编辑中的角色');
    cards.push(current);
  }
  const thumbUrl = chCanvas('thumbnailUrl');
  for (const item of chRun.boards) {
    const card = chEl('button', { type: 'button', class: 'character-board-thumb', 'data-board': item.filename, role: 'option', 'aria-label': '查看完整设定板' });
    card.setAttribute('aria-selected', String(chRun.selectedBoard === item.filename));
    card.title = String(item.created || item.filename || '').replace('T', ' ').slice(0, 16) || item.filename;
    card.append(chEl('img', { src: typeof thumbUrl === 'function' ? thumbUrl(item) : item.url, alt: '', loading: 'lazy' }));
    cards.push(card);
  }
  strip.replaceChildren(...cards);
  strip.hidden = !cards.length;
}

function chPreviewShots() {
  if (!chRun.selectedBoard) return [];
  return CL.boardShots(chBoardSnapshot(chRun.selectedBoard), chRun.deleted);
}

function chPreviewBoard(filename) {
  if (!filename || chRun.selectedBoard === filename) { chLeavePreview(); chRender(); return; }
  const item = chRun.boards.find((b) => b.filename === filename);
  if (!item) return;
  chRun.selectedBoard = filename;
  const img = chById('characterPreviewImage');
  img.src = item.url || `/api/image?${new URLSearchParams({ filename, type: 'output' })}`;
  const link = chById('characterPreviewDownload');
  link.href = img.src;
  link.setAttribute('download', '角色设定板.png');
  chRender();
}

// The saved board's link takes its download name at the click, so the time is the user's.
function chNameBoardDownload() {
  const link = chById('characterPreviewDownload');
  if (link) link.setAttribute('download', chDownloadName('角色设定板.png'));
}

function chLeavePreview() {
  if (!chRun.selectedBoard) return;
  chRun.selectedBoard = '';
}

async function chContinueEditing() {
  const filename = chRun.selectedBoard;
  if (!filename || chRun.busy || chRun.exporting || chHasWaitingJob()) return;
  const snapshot = chBoardSnapshot(filename);
  const snapshotShots = Array.isArray(snapshot?.shots) ? snapshot.shots.length : 0;
  if (chState.archivedBoardFile === filename && chState.images.base && chState.images.turnaround && chState.shots.length >= snapshotShots) {
    chLeavePreview();
    chRender();
    chToast('已切回该角色，可在右侧补充表情与角度');
    return;
  }
  const unsaved = chHasContent() && CL.boardVersion(chState.images, chState.uploadKey) !== chState.archivedBoard;
  if (unsaved) {
    const text = chState.images.turnaround ? '当前设定板未保存，切换后将被替换。' : '当前未完成的半身照草稿将被替换。';
    if (!await chConfirm('继续编辑该历史角色？', text, '继续编辑')) return;
  }
  try {
    const slices = await chSliceBoardPanels(filename);
    if (chRun.busy) { chReleaseUrl(slices.base); chReleaseUrl(slices.turnaround); return; }
    const oldKey = chState.uploadKey;
    chReleaseImages(chState.images);
    const next = CL.emptyCharacterState({
      model: CL.CHARACTER_MODELS[snapshot?.model] ? snapshot.model : chState.model,
      megapixels: [1, 2, 4].includes(snapshot?.megapixels) ? snapshot.megapixels : chState.megapixels,
      hd: typeof snapshot?.hd === 'boolean' ? snapshot.hd : chState.hd,
    });
    next.hd = typeof snapshot?.hd === 'boolean' ? snapshot.hd : chState.hd;
    next.confirmed = true;
    next.images = { base: { url: slices.base, filename: `${filename}#base` }, turnaround: { url: slices.turnaround, filename: `${filename}#turnaround` } };
    next.description = CL.characterCut(String(snapshot?.description ?? ''), 750);
    next.baseDescription = String(snapshot?.baseDescription ?? next.description);
    next.uploadKey = `board:${filename}`;
    next.restoredBoardFile = filename;
    next.archivedBoardFile = filename;
    chState = next;
    if (snapshot && Array.isArray(snapshot.shots)) chAdoptSnapshotShots(snapshot);
    chState.archivedBoard = CL.boardVersion(chState.images, chState.uploadKey);
    if (oldKey && !oldKey.startsWith('board:')) chForgetUpload(oldKey, '未能清理上一位角色的导入缓存');
    chRun.assetsOpen = chState.shots.length > 0;
    chLeavePreview();
    chSave();
    chRender();
    chToast('已载入该角色，可在右侧补充表情与角度');
  } catch (error) {
    chToast(error?.message || '角色设定板读取失败，请重试');
  }
}

async function chDownloadBoard() {
  if (chRun.exporting || chRun.busy || !chState.images.base) return;
  const turn = chState.images.turnaround;
  if (!turn) {
    const base = CL.bestRecord(chState.images.base);
    if (base) chDownload(base.url, String(base.filename || '半身照.png').replace(/#.*$/, ''));
    return;
  }
  chRun.exporting = true;
  chRender();
  try {
    chDownload(await chComposeBoard(), '角色设定板.png');
  } catch (_) {
    chToast('设定图暂时无法读取，请重试');
  } finally {
    chRun.exporting = false;
    chRender();
  }
}
