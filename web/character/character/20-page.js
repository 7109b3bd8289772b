// The page: sidebar button, opening and closing, and drawing every control from the state.

function chBuildNavButton() {
  const nav = chById('nav');
  if (!nav) return null;
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('class', 'mingcute-icon nav-state-icon');
  for (const [name, form] of [['user-2', 'nav-icon-line'], ['user-2-fill', 'nav-icon-fill']]) {
    const use = document.createElementNS(ns, 'use');
    use.setAttribute('href', `#ming-${name}`);
    use.setAttribute('class', form);
    svg.append(use);
  }
  const button = chEl('button', { type: 'button', class: 'nav-item', 'data-page': 'character', title: '角色造型', 'aria-label': '角色造型' }, [
    svg, chEl('span', { class: 'nav-label', text: '角色造型' }),
  ]);
  const after = nav.querySelector('[data-page="img2img"]');
  if (after) after.after(button);
  else nav.append(button);
  try { window.registerSidebarTooltip?.(button); } catch (_) { /* the tooltip is optional */ }
  return button;
}

let chNavButton = null;

function openCharacter() {
  const section = chById('characterPage');
  if (!section) return;
  chCanvas('clearPromptOnNavigation')?.('character');
  chRun.opening = true;
  try {
    document.dispatchEvent(new Event('quorvel:mode-change'));
  } finally {
    chRun.opening = false;
  }
  chCanvas('closeAssets')?.();
  document.querySelector('.main')?.classList.add('outfit-active');
  section.hidden = false;
  chRun.shown = true;
  chCanvas('markNavButton')?.(chNavButton);
  chCanvas('rememberPage')?.('character');
  chRender();
  chLoadBoards();
}

function closeCharacter() {
  if (!chRun.shown) return;
  chRun.shown = false;
  chLeavePreview();
  chRun.manage = false;
  chRun.manageSelected.clear();
  const section = chById('characterPage');
  if (section) section.hidden = true;
  document.querySelector('.main')?.classList.remove('outfit-active');
  if (chNavButton) {
    chNavButton.classList.remove('active');
    chNavButton.removeAttribute('aria-current');
  }
}

// ---------------------------------------------------------------- drawing

function chSetTip(el, tip) {
  if (!el) return;
  if (tip) el.title = tip;
  else el.removeAttribute('title');
}

function chRunState() {
  const waiting = chHasWaitingJob();
  const description = chState.description.trim();
  let label = CL.runButtonLabel(chState);
  if (chRun.busy) label = chRun.stopping ? '正在停止…' : (chRun.progressPercent !== null && chRun.progressPercent !== undefined ? `生成中 ${chRun.progressPercent}%` : '生成中');
  const canRun = waiting || Boolean(chState.retry) || chState.confirmed || Boolean(description);
  const disabled = chRun.busy || chRun.restoring || !canRun;
  const tip = chRun.busy ? '正在生成中，请稍候' : chRun.restoring ? '正在恢复角色草稿，请稍候' : !canRun ? '请先填写角色描述或导入角色图' : '';
  const stageId = chState.confirmed ? 'turnaround' : 'base';
  const outcome = waiting ? 'waiting' : chState.retry ? 'error' : chState.images[stageId] ? 'success' : '';
  return { label, disabled, tip, outcome };
}

function chRender() {
  const section = chById('characterPage');
  if (!section) return;
  const busy = chRun.busy;
  const preview = Boolean(chRun.selectedBoard);
  const run = chRunState();
  const runButton = chById('characterRun');
  runButton.textContent = run.label;
  runButton.disabled = run.disabled;
  runButton.dataset.outcome = run.outcome;
  chSetTip(runButton, run.tip);
  const confirm = chById('characterConfirm');
  confirm.hidden = !(chState.images.base && !chState.confirmed && !busy);
  chById('characterStop').hidden = !busy;
  chById('characterStop').disabled = chRun.stopping;
  const description = chById('characterDescription');
  if (description.value !== chState.description && document.activeElement !== description) description.value = chState.description;
  description.disabled = busy;
  chById('characterCount').textContent = `${description.value.length} / 750`;
  let hint = '';
  if (chState.images.base) {
    if (chState.retry && chState.retry[0]?.hd) hint = '重试会继续放大已有图片';
    else if (chState.description.trim() !== chState.baseDescription.trim()) hint = '描述已改，做新角色请点「新建角色」';
    else if (!chState.confirmed) hint = '重绘半身照用新描述；三视图沿用旧图';
  }
  chById('characterHint').textContent = hint;
  for (const b of section.querySelectorAll('[data-model-id]')) {
    b.classList.toggle('active', b.dataset.modelId === chState.model);
    b.setAttribute('aria-pressed', String(b.dataset.modelId === chState.model));
    b.disabled = busy;
  }
  for (const b of section.querySelectorAll('[data-megapixels]')) {
    const on = Number(b.dataset.megapixels) === chState.megapixels;
    b.classList.toggle('active', on);
    b.setAttribute('aria-pressed', String(on));
    b.disabled = busy;
  }
  const hd = chById('characterHdInput');
  hd.checked = chState.hd;
  hd.disabled = busy;
  chRenderShotControls();
  chRenderImport();
  chRenderSheet();
  chRenderAssets();
  chRenderBoards();
  chRenderToolbar();
  chById('characterNotice').textContent = chRun.notice || '';
  section.classList.toggle('is-previewing', preview);
  section.querySelector('.character-settings').inert = preview;
}

function chRenderShotControls() {
  const tabs = chById('characterTabs');
  if (!tabs.childElementCount) {
    for (const cat of CL.CHARACTER_CATEGORIES) {
      tabs.append(chEl('button', { type: 'button', role: 'tab', class: 'character-tab', 'data-tab': cat.id, text: cat.label }));
    }
  }
  for (const tab of tabs.children) {
    const on = tab.dataset.tab === chRun.activeTab;
    tab.classList.toggle('active', on);
    tab.setAttribute('aria-selected', String(on));
  }
  const chips = chById('characterChips');
  chips.replaceChildren();
  const busy = chRun.busy;
  for (const preset of CL.CHARACTER_PRESETS.filter((p) => p.category === chRun.activeTab)) {
    const shots = chState.shots.filter((s) => s.presetId === preset.id);
    const done = shots.some((s) => chState.images[s.id]);
    const pending = !done && shots.some((s) => chRun.queued.has(s.id) || chRun.current?.id === s.id);
    const chip = chEl('button', { type: 'button', class: 'character-chip', 'data-preset': preset.id, text: preset.title });
    chip.classList.toggle('is-done', done);
    chip.classList.toggle('is-pending', pending);
    chip.classList.toggle('is-selected', chRun.selected.has(preset.id));
    chip.setAttribute('aria-pressed', String(chRun.selected.has(preset.id)));
    chip.disabled = !chState.confirmed || (!done && busy);
    chSetTip(chip, !chState.confirmed ? '请先确认半身照' : done ? '已生成，点击预览或重新生成' : busy ? '图片正在生成中，请等待生成结束' : '');
    chips.append(chip);
  }
  const plan = CL.resolvePresetBatch(chRun.activeTab, [...chRun.selected], chState.shots);
  const batch = chById('characterBatch');
  batch.textContent = plan.label;
  batch.disabled = !chState.confirmed || busy;
  chSetTip(batch, !chState.confirmed ? '请先确认半身照' : busy ? '图片正在生成中，请等待生成结束' : plan.tooltip);
  const custom = chById('characterCustom');
  custom.disabled = !chState.confirmed;
  custom.placeholder = chState.confirmed ? '如：雨中回眸、眼眶微红' : '确认半身照后可输入';
  if (document.activeElement !== custom && custom.value !== chState.shotDraft) custom.value = chState.shotDraft;
  const go = chById('characterCustomRun');
  go.disabled = !chState.confirmed || !custom.value.trim();
  chSetTip(go, !chState.confirmed ? '请先确认半身照' : busy ? '图片正在生成中，请等待生成结束' : !custom.value.trim() ? '请先输入自定义镜头描述' : '');
}

function chRenderImport() {
  const base = chState.images.base;
  const imported = Boolean(base && chState.uploadKey && !chState.uploadKey.startsWith('board:'));
  chById('characterImportCard').hidden = !imported;
  chById('characterImportNote').hidden = imported;
  if (imported) {
    const thumb = chById('characterImportThumb');
    const url = CL.bestRecord(base)?.url || '';
    if (thumb.getAttribute('src') !== url) thumb.src = url;
    chById('characterImportName').textContent = chState.source || base.filename || '';
  }
  for (const id of ['characterImport', 'characterImportRemove', 'characterImportPreview']) chById(id).disabled = chRun.busy;
  chById('characterImport').textContent = imported ? '更换' : '导入角色图';
}

function chRenderToolbar() {
  const preview = Boolean(chRun.selectedBoard);
  chById('characterBoardTitle').textContent = preview ? '历史设定板' : '角色设定板';
  chById('characterBoardActions').hidden = preview;
  chById('characterPreviewActions').hidden = !preview;
  chById('characterBack').textContent = chHasContent() ? '返回当前角色' : '返回新建';
  const waiting = chHasWaitingJob();
  const turn = chState.images.turnaround;
  const download = chById('characterDownload');
  download.textContent = turn ? '下载设定板' : '下载半身照';
  download.disabled = chRun.exporting || chRun.busy || !chState.images.base;
  const save = chById('characterSave');
  const version = CL.boardVersion(chState.images, chState.uploadKey);
  const saved = Boolean(version && chState.archivedBoardFile && version === chState.archivedBoard);
  save.textContent = chRun.saving ? '保存中…' : saved ? '已保存' : '保存角色';
  save.disabled = Boolean(chRun.saving);
  save.setAttribute('aria-disabled', String(!version || chRun.busy || waiting));
  chSetTip(save, chRun.busy || waiting ? '图片正在生成中，请稍候' : !version ? '完成半身照与三视图后可保存' : saved ? '已保存到资产与底部缩略图' : '保存到资产与底部缩略图');
  chById('characterNew').disabled = chRun.busy || chRun.exporting || waiting;
  const continueButton = chById('characterContinue');
  continueButton.disabled = chRun.busy || chRun.exporting || waiting;
}
