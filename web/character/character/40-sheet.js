// The board on screen (two panels on the 1800 × 800 sheet), the extension-asset strip with its
// manage mode, and full-screen inspection of panels, turnaround columns and shots.

const CH_PLACEHOLDERS = ['local-upload', 'board-slice'];

function chPercent(value, total) { return `${(value / total) * 100}%`; }

function chRenderSheet() {
  const sheet = chById('characterSheet');
  const previewBoard = chById('characterPreviewBoard');
  const previewing = Boolean(chRun.selectedBoard);
  sheet.hidden = previewing;
  previewBoard.hidden = !previewing;
  if (previewing) return;
  // The panel buttons stay across redraws (progress redraws the sheet many times a run): the
  // generation overlay sits in the panel being generated, and a new button would leave it on
  // a detached one. Everything else on the sheet is drawn anew.
  const panels = new Map();
  for (const child of Array.from(sheet.children)) {
    if (child.matches('.character-panel[data-panel]') && !panels.has(child.dataset.panel)) panels.set(child.dataset.panel, child);
    else child.remove();
  }
  const busy = chRun.busy;
  for (const panel of CL.CHARACTER_PANELS) {
    const record = CL.bestRecord(chState.images[panel.id]);
    const generating = busy && chRun.current?.id === panel.id;
    let button = panels.get(panel.id);
    if (!button) {
      button = chEl('button', { type: 'button', class: 'character-panel', 'data-panel': panel.id });
      Object.assign(button.style, {
        left: chPercent(panel.rect.x, 1800), top: chPercent(panel.rect.y, 800), width: chPercent(panel.rect.w, 1800), height: chPercent(panel.rect.h, 800),
      });
    }
    if (generating) button.setAttribute('data-generation-slot', 'character');
    else button.removeAttribute('data-generation-slot');
    const content = [];
    if (record) {
      const shown = button.querySelector(':scope > .character-panel-image');
      content.push(shown && shown.getAttribute('src') === record.url ? shown
        : chEl('img', { class: 'character-panel-image', src: record.url, alt: panel.title, draggable: 'false' }));
    } else if (!generating) {
      content.push(chEl('span', { class: 'character-panel-empty', text: panel.id === 'base' ? '填写描述生成半身照，或导入角色图' : '确认半身照后生成全身三视图' }));
    }
    content.push(chEl('span', { class: 'character-panel-label', text: generating ? `生成中 · ${panel.title}` : panel.title }));
    // Whatever another script placed in the panel (the generation overlay) stays.
    for (const child of Array.from(button.children)) {
      if (child.matches('.character-panel-image, .character-panel-empty, .character-panel-label') && !content.includes(child)) child.remove();
    }
    button.prepend(...content);
    const label = record ? `查看${panel.title}` : panel.id === 'base' ? '填写角色描述' : `生成${panel.title}`;
    button.setAttribute('aria-label', label);
    // The panel being generated holds the overlay with its cancel button: it only says it is
    // unavailable, as a disabled button would swallow the overlay's clicks.
    button.disabled = !generating && ((!record && busy) || (!record && panel.id === 'turnaround' && !chState.confirmed));
    if (generating) button.setAttribute('aria-disabled', 'true');
    else button.removeAttribute('aria-disabled');
    if (button.parentNode !== sheet) sheet.append(button);
  }
  const turn = CL.bestRecord(chState.images.turnaround);
  if (turn && !(busy && chRun.current?.id === 'turnaround')) {
    CL.CHARACTER_VIEWS.forEach((name, column) => {
      const view = chEl('button', { type: 'button', class: 'character-view', 'data-view': String(column), 'aria-label': `查看${name}全身图`, text: name });
      Object.assign(view.style, { left: `${((3 + 2 * column) / 9) * 100}%`, width: `${(2 / 9) * 100}%` });
      sheet.append(view);
    });
  }
  const idle = !busy;
  if (chState.images.turnaround && idle && chState.confirmed) {
    sheet.append(chEl('button', { type: 'button', class: 'character-redo is-turnaround', 'data-redo': 'turnaround', title: '重新生成全身三视图', text: '重新生成三视图' }));
  }
  if (chState.images.base && idle && chState.description.trim()) {
    sheet.append(chEl('button', { type: 'button', class: 'character-redo is-base', 'data-redo': 'base', title: '重新生成半身照', text: '重绘半身照' }));
  }
}

function chOnSheetClick(event) {
  const redo = event.target.closest('[data-redo]');
  if (redo) { chLaunch([redo.dataset.redo]); return; }
  const view = event.target.closest('[data-view]');
  if (view) { chInspectColumn(Number(view.dataset.view)); return; }
  const panel = event.target.closest('[data-panel]');
  if (!panel || panel.disabled || panel.getAttribute('aria-disabled') === 'true') return;
  const id = panel.dataset.panel;
  if (CL.bestRecord(chState.images[id])) chInspect(id);
  else if (id === 'base') chById('characterDescription').focus();
  else chLaunch(['turnaround']);
}

function chOnSheetContextMenu(event) {
  const panel = event.target.closest('[data-panel]');
  if (!panel) return;
  const record = CL.bestRecord(chState.images[panel.dataset.panel]);
  if (!record || String(record.url).startsWith('blob:')) return;
  const open = chCanvas('openImageContextMenu');
  if (typeof open === 'function') open(event, { url: record.url, filename: record.filename, record });
}

// ---------------------------------------------------------------- extension assets

function chThumbSource(record) {
  const name = CL.outputNameOf(record);
  if (!name) return record.url;
  const version = record.thumbnail_version;
  return `/api/thumbnail?filename=${encodeURIComponent(name)}${version !== undefined && version !== null && version !== '' ? `&v=${encodeURIComponent(version)}` : ''}`;
}

/** A strip thumbnail: the thumbnail, then the full image, then three retries (250, 700, 1600 ms). */
function chThumb(record, alt) {
  const img = chEl('img', { class: 'character-card-image', alt, loading: 'lazy', draggable: 'false' });
  const full = record.url;
  const first = chThumbSource(record);
  let attempt = 0;
  const token = chRun.inspectVersion;
  img.addEventListener('error', () => {
    attempt += 1;
    if (attempt === 1 && first !== full) { img.src = full; return; }
    const delays = [250, 700, 1600];
    const index = attempt - (first !== full ? 2 : 1);
    if (index >= delays.length) return;
    setTimeout(() => {
      if (!img.isConnected || token !== chRun.inspectVersion) return;
      if (/^(blob|data):/.test(full)) img.src = full;
      else img.src = `${full}${full.includes('?') ? '&' : '?'}_r=${index + 1}`;
    }, delays[index]);
  });
  img.src = first;
  return img;
}

function chRenderAssets() {
  const section = chById('characterAssets');
  const strip = chById('characterAssetStrip');
  const previewing = Boolean(chRun.selectedBoard);
  const count = chById('characterAssetsCount');
  let items;
  if (previewing) {
    items = chPreviewShots();
    const open = chRun.boardShotsOpen[chRun.selectedBoard] ?? items.length > 0;
    section.classList.toggle('is-open', open);
    strip.hidden = !open;
    count.textContent = items.length ? `共 ${items.length} 张` : '当前没有内容';
    chById('characterManage').hidden = true;
    chById('characterManageBar').hidden = true;
    chById('characterCollage').hidden = !(open && items.length >= 2);
    chById('characterCollage').title = '把该角色的扩展图拼成一张';
    strip.replaceChildren(...items.map((entry, index) => chBuildCard(entry.shot, entry.image, { readOnly: true, index })));
    chById('characterAssetsToggle').setAttribute('aria-expanded', String(open));
    return;
  }
  const shots = CL.sortShots(chState.shots);
  const open = chRun.assetsOpen;
  section.classList.toggle('is-open', open);
  strip.hidden = !open;
  chById('characterAssetsToggle').setAttribute('aria-expanded', String(open));
  const done = shots.filter((s) => chState.images[s.id]).length;
  if (chRun.manage) count.textContent = `已选 ${chRun.manageSelected.size} / ${chState.shots.length} 项`;
  else if (!shots.length) count.textContent = chState.confirmed ? '当前没有内容，可在右侧补充表情与角度' : '当前没有内容';
  else if (done === shots.length) count.textContent = `共 ${done} 张`;
  else count.textContent = `已完成 ${done} / ${chState.shots.length}`;
  chById('characterManage').hidden = chRun.manage || !shots.length;
  chById('characterCollage').hidden = false;
  chById('characterCollage').title = '把已生成的扩展图拼成一张';
  const bar = chById('characterManageBar');
  bar.hidden = !chRun.manage;
  chById('characterSelectAll').textContent = chRun.manageSelected.size === shots.length && shots.length ? '取消全选' : '全选';
  chById('characterRedoSelected').textContent = `重新生成 (${chRun.manageSelected.size})`;
  chById('characterDeleteSelected').textContent = `删除 (${chRun.manageSelected.size})`;
  const cards = shots.map((shot) => chBuildCard(shot, chState.images[shot.id], { readOnly: false }));
  if (!chRun.manage && chState.confirmed) {
    cards.push(chEl('button', { type: 'button', class: 'character-card is-add', 'data-add': '1' }, [chEl('span', { text: shots.length ? '补充表情 / 角度' : '+ 补充表情 / 角度' })]));
  }
  strip.replaceChildren(...cards);
}

function chBuildCard(shot, image, { readOnly }) {
  const category = CL.shotCategory(shot);
  const label = { expression: '表情', angle: '角度', detail: '细节', custom: '自定义' }[category] || '补图';
  const title = shot.title || '扩展资产';
  const running = !readOnly && chRun.busy && chRun.current?.id === shot.id;
  const queued = !readOnly && !running && chRun.queued.has(shot.id);
  const card = chEl('div', { class: `character-card${shot.ratio === '1:1' ? ' is-square' : ''}`, 'data-shot': shot.id });
  const body = chEl('button', { type: 'button', class: 'character-card-body', 'data-open': shot.id });
  const record = CL.bestRecord(image);
  if (record) body.append(chThumb(record, title));
  let prefix = '';
  if (running) {
    const verb = chRun.current.hd ? '放大中' : '生成中';
    prefix = `${verb} · `;
    body.append(chEl('span', { class: 'character-card-state is-running', text: `${verb} ${chRun.progressPercent !== null && chRun.progressPercent !== undefined ? `${chRun.progressPercent}%` : '…'}` }));
  } else if (queued) {
    prefix = '排队中 · ';
    body.append(chEl('span', { class: 'character-card-state', text: '排队中…' }));
  } else if (!record) {
    body.append(chEl('span', { class: 'character-card-state', text: '等待生成' }), chEl('span', { class: 'character-card-hint', text: '点击生成' }));
  }
  body.append(chEl('span', { class: 'character-card-badge', text: label }), chEl('span', { class: 'character-card-title', text: `${prefix}${title}` }));
  card.append(body);
  if (readOnly) return card;
  if (chRun.manage) {
    const on = chRun.manageSelected.has(shot.id);
    card.classList.toggle('is-checked', on);
    body.setAttribute('aria-pressed', String(on));
    return card;
  }
  if (record) card.append(chEl('button', { type: 'button', class: 'character-card-redo', 'data-card-redo': shot.id, 'aria-label': `重新生成${title}`, title: '重新生成' }, [chIcon('refresh-anticlockwise-1')]));
  card.append(chEl('button', { type: 'button', class: 'character-card-remove', 'data-card-remove': shot.id, 'aria-label': `删除${title}`, title: '删除' }, [chIcon('delete')]));
  return card;
}

async function chOnStripClick(event) {
  if (event.target.closest('[data-add]')) {
    chOpenShotControls();
    return;
  }
  const remove = event.target.closest('[data-card-remove]');
  if (remove) {
    if (chRun.busy) { chToast('图片正在生成中，请等待生成结束'); return; }
    const shot = chShot(remove.dataset.cardRemove);
    if (!shot) return;
    if (!await chConfirm(`删除「${shot.title}」？`, '删除后将从角色扩展资产中移除。', '确认删除', true)) return;
    const { failed } = await chDeleteShotsByIds([shot.id]);
    chToast(failed ? '已从画板移除（原图文件删除失败）' : '已删除该资产及原图');
    return;
  }
  const redo = event.target.closest('[data-card-redo]');
  if (redo) { chLaunch([redo.dataset.cardRedo]); return; }
  const open = event.target.closest('[data-open]');
  if (!open) return;
  const id = open.dataset.open;
  if (chRun.selectedBoard) { chInspectBoardShot(id); return; }
  if (chRun.manage) {
    if (chRun.manageSelected.has(id)) chRun.manageSelected.delete(id);
    else chRun.manageSelected.add(id);
    chRender();
    return;
  }
  if (CL.bestRecord(chState.images[id])) chInspect(id);
  else chLaunch([id]);
}

function chOpenShotControls() {
  const group = document.querySelector('[data-character-shots-group]');
  if (group && 'open' in group) group.open = true;
  chById('characterTabs').querySelector('.active')?.focus();
}

/** Moves the shots' outputs to the trash and removes them from the character. */
async function chDeleteShotsByIds(ids) {
  const names = [];
  let failed = 0;
  const moved = [];
  for (const id of ids) {
    const record = chState.images[id];
    for (const r of [record, record?.hd]) {
      const name = r?.filename;
      if (name && /^Quorvel_[A-Za-z0-9_-]+\.png$/.test(name)) names.push(name);
    }
  }
  const trash = chCanvas('deleteHistoryToTrash');
  for (const name of names) {
    try {
      if (typeof trash !== 'function') throw new Error('trash');
      const response = await trash(name);
      if (response && response.ok === false) throw new Error('trash');
      moved.push(name);
    } catch (_) {
      failed += 1;
    }
  }
  const gone = new Set(ids);
  chState.shots = chState.shots.filter((s) => !gone.has(s.id));
  for (const id of ids) {
    chReleaseUrl(chState.images[id]?.url);
    delete chState.images[id];
    chRun.manageSelected.delete(id);
  }
  if (chState.retry && chState.retry.some((s) => gone.has(s.id))) chState.retry = null;
  chSave({ allowEmpty: true, immediate: true });
  if (moved.length) window.dispatchEvent(new CustomEvent('quorvel:image-deleted', { detail: { filenames: moved } }));
  chRender();
  return { removed: ids.length, failed };
}

// ---------------------------------------------------------------- inspection

let chInspectUrl = '';
function chEndInspection() {
  chReleaseUrl(chInspectUrl);
  chInspectUrl = '';
  chRun.inspectVersion += 1;
}

function chInspectBar(title, { onRedo, onTurnaround, send, download }) {
  const bar = chEl('div', { class: 'character-inspect-bar' });
  bar.append(chEl('strong', { class: 'character-inspect-title', text: title }));
  const button = (text, handler, disabled = false) => {
    const b = chEl('button', { type: 'button', class: 'character-action', text });
    b.disabled = disabled;
    b.addEventListener('click', handler);
    bar.append(b);
    return b;
  };
  if (onTurnaround) button('查看三视图', onTurnaround);
  button('发送到图生图', send);
  if (onRedo) button('重新生成', onRedo.run, onRedo.disabled);
  button('下载单图', download);
  return bar;
}

/** Downloads under the workbench's download name ("quorvel-" and the time), as the other saves do. */
function chDownloadName(name) {
  try { return window.UiControls.downloadName(name); } catch (_) { return name; }
}

/** Saves an image address or a composed Blob under its download name; `savedText` once it landed. */
function chDownload(source, name, savedText = '') {
  return window.UiControls.saveDownload(source, chDownloadName(name), savedText);
}

function chRedoAllowed(id) {
  if (chHasWaitingJob()) return false;
  if (id === 'base') return Boolean(chState.description.trim()) && !chRun.busy;
  if (!chState.confirmed) return false;
  if (!chRun.busy) return true;
  return chIsShotId(id) && chRun.current && chIsShotId(chRun.current.id) && chRun.current.id !== id && !chRun.stopping;
}

function chCloseViewer() { chCanvas('closeAssetFullscreen')?.(); }

function chSendToImg2Img(url, name) {
  chCloseViewer();
  const send = chCanvas('sendImageToMode');
  if (typeof send === 'function') send(url, name || '角色图.png', 'img2img');
}

/** Full-screen view of a panel or a current shot (shots navigate among the finished ones). */
function chInspect(id) {
  const show = chCanvas('showFullscreenImage');
  if (typeof show !== 'function') return;
  chEndInspection();
  const shotIds = () => CL.sortShots(chState.shots).filter((s) => CL.bestRecord(chState.images[s.id])).map((s) => s.id);
  let current = id;
  const open = (target, nav) => {
    const record = CL.bestRecord(chState.images[target]);
    if (!record) return;
    const title = chTitleOf(target);
    const name = record.filename && !String(record.filename).includes('#') ? record.filename : `${title}.png`;
    const bar = chInspectBar(title, {
      onRedo: { run: () => { chCloseViewer(); chLaunch([target]); }, disabled: !chRedoAllowed(target) },
      send: () => chSendToImg2Img(record.url, name),
      download: () => chDownload(record.url, name),
    });
    show(record.url, title, bar, chEndInspection, nav);
  };
  if (!chIsShotId(id)) { open(id, null); return; }
  const nav = {
    canPrev: () => shotIds().indexOf(current) > 0,
    canNext: () => { const list = shotIds(); return list.indexOf(current) < list.length - 1; },
    onMove: (delta) => {
      const list = shotIds();
      const next = list[list.indexOf(current) + delta];
      if (!next) return;
      current = next;
      open(next, nav);
    },
  };
  open(id, nav);
}

async function chInspectColumn(column) {
  const record = CL.bestRecord(chState.images.turnaround);
  const show = chCanvas('showFullscreenImage');
  if (!record || typeof show !== 'function') return;
  chEndInspection();
  const version = chRun.inspectVersion;
  try {
    const blob = await chCropPng(record.url, (w, h) => CL.columnCrop(w, h, column));
    if (version !== chRun.inspectVersion) return;
    const url = URL.createObjectURL(blob);
    chInspectUrl = url;
    const name = `${CL.CHARACTER_VIEWS[column]}.png`;
    const bar = chInspectBar(CL.CHARACTER_VIEWS[column], {
      onTurnaround: () => chInspect('turnaround'),
      send: () => {
        const copy = URL.createObjectURL(blob);
        setTimeout(() => URL.revokeObjectURL(copy), 30000);
        chSendToImg2Img(copy, name);
      },
      download: () => chDownload(url, name),
    });
    show(url, CL.CHARACTER_VIEWS[column], bar, chEndInspection, null);
  } catch (_) {
    chToast('图片暂时无法读取，请重试');
  }
}

function chInspectBoardShot(id) {
  const show = chCanvas('showFullscreenImage');
  if (typeof show !== 'function') return;
  let list = chPreviewShots();
  let index = list.findIndex((e) => e.shot.id === id);
  if (index < 0) return;
  const open = (nav) => {
    const { shot, image } = list[index];
    const record = CL.bestRecord(image);
    if (!record) return;
    const name = record.filename || `${shot.title || '扩展资产'}.png`;
    const bar = chInspectBar(shot.title || '扩展资产', { send: () => chSendToImg2Img(record.url, name), download: () => chDownload(record.url, name) });
    show(record.url, shot.title || '扩展资产', bar, null, nav);
  };
  const nav = {
    canPrev: () => index > 0,
    canNext: () => index < list.length - 1,
    onMove: (delta) => { list = chPreviewShots(); index = Math.max(0, Math.min(list.length - 1, index + delta)); open(nav); },
  };
  open(nav);
}

/** Horizontal wheel scrolling of a strip (line deltas × 16, page deltas × its width). */
function chBindWheel(strip) {
  strip.addEventListener('wheel', (event) => {
    if (Math.abs(event.deltaY) <= Math.abs(event.deltaX)) return;
    const unit = event.deltaMode === 1 ? 16 : event.deltaMode === 2 ? strip.clientWidth : 1;
    if (strip.scrollWidth <= strip.clientWidth) return;
    event.preventDefault();
    strip.scrollLeft += event.deltaY * unit;
  }, { passive: false });
  const fades = () => {
    strip.classList.toggle('fade-start', strip.scrollLeft > 1);
    strip.classList.toggle('fade-end', strip.scrollLeft + strip.clientWidth < strip.scrollWidth - 1);
  };
  strip.addEventListener('scroll', fades, { passive: true });
  new ResizeObserver(fades).observe(strip);
}
