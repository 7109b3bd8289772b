// AssetWorkspace: project folders of the asset library. Membership lives in the output
// library; choosing a project only filters the gallery. Adds the project menu to the scope
// switch, the add / remove buttons of the batch bar, the detail's project button and the
// one dialog for naming, renaming, deleting and choosing projects. Uses the asset library's
// globals of the `app` script by name.
(function () {
  'use strict';

  if (typeof document === 'undefined') return;

  const NAME_MAX = 48;

  const state = {
    projects: [],
    projectId: '',
    members: null,
    revision: 0,
    saving: false,
  };

  const byId = (id) => document.getElementById(id);
  const toast = (text) => { if (typeof showToast === 'function') showToast(text); };
  const errorText = (error) => (error && error.message) || '操作失败，请重试';
  const libraryShown = () => Boolean(document.querySelector('.main')?.classList.contains('assets-active'));
  const inTrash = () => typeof assetTrashOpen !== 'undefined' && Boolean(assetTrashOpen);
  const batching = () => typeof batchBusy !== 'undefined' && Boolean(batchBusy);
  const selectedProject = () => state.projects.find((p) => p.id === state.projectId) || null;
  const nameOf = (project) => String(project?.name ?? '');
  // 1-48 characters once trimmed; the field's own limit counts UTF-16 units, this counts characters.
  const nameFits = (text) => {
    const length = Array.from(String(text ?? '').trim()).length;
    return length >= 1 && length <= NAME_MAX;
  };

  function el(tag, className, text) {
    const element = document.createElement(tag);
    if (className) element.className = className;
    if (text !== undefined) element.textContent = text;
    return element;
  }

  function button(className, text) {
    const b = el('button', className, text);
    b.type = 'button';
    return b;
  }

  function icon(name) {
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('aria-hidden', 'true');
    const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
    use.setAttribute('href', `#ming-${name}`);
    svg.append(use);
    return svg;
  }

  // ------------------------------------------------------------------ the list

  function takeProjects(reply) {
    const list = Array.isArray(reply?.projects) ? reply.projects : [];
    state.projects = list.filter((p) => p && typeof p.id === 'string')
      .map((p) => ({ id: p.id, name: String(p.name ?? ''), files: Array.isArray(p.files) ? p.files.map(String) : [] }));
    const current = selectedProject();
    if (state.projectId && !current) state.projectId = '';
    state.members = current ? new Set(current.files) : null;
  }

  /** Reads the list; an answer overtaken by a newer load or change is dropped. */
  async function loadProjects() {
    state.revision += 1;
    const revision = state.revision;
    try {
      const reply = await assetApi('/api/projects');
      if (revision !== state.revision) return false;
      const before = state.projectId;
      takeProjects(reply);
      syncControls();
      if (before !== state.projectId) rerender();
      return true;
    } catch (error) {
      if (revision === state.revision) console.warn('无法读取项目夹', error);
      return false;
    }
  }

  /** Posts one change; the reply is the whole list. Errors become toasts; nothing changes then. */
  async function change(body) {
    state.revision += 1;
    const revision = state.revision;
    state.saving = true;
    dialog.inert = true;
    syncControls();
    try {
      const reply = await assetApi('/api/projects', body);
      if (revision === state.revision) takeProjects(reply);
      return reply;
    } catch (error) {
      toast(errorText(error));
      return null;
    } finally {
      state.saving = false;
      dialog.inert = false;
      syncControls();
    }
  }

  // ------------------------------------------------------------------ controls

  const trigger = button('asset-scope-button asset-project-trigger');
  trigger.id = 'assetProjectMenuBtn';
  trigger.setAttribute('aria-haspopup', 'menu');
  trigger.setAttribute('aria-expanded', 'false');
  trigger.setAttribute('aria-pressed', 'false');
  const triggerLabel = el('span', 'asset-project-trigger-label', '项目夹');
  trigger.append(icon('folder-open-line'), triggerLabel);

  const menu = el('div', 'ui-menu asset-project-menu');
  menu.id = 'assetProjectMenu';
  menu.setAttribute('role', 'menu');
  menu.setAttribute('aria-label', '项目夹');
  menu.hidden = true;
  document.body.append(menu);

  const addButton = button('ghost-button asset-project-add', '添加到项目夹');
  addButton.id = 'assetProjectAdd';
  const removeButton = button('ghost-button asset-project-remove', '移出项目夹');
  removeButton.id = 'assetProjectRemove';
  removeButton.hidden = true;

  const detailButton = button('ghost-button asset-project-detail');
  detailButton.id = 'assetProjectButton';
  detailButton.append(icon('folder-open-line'), el('span', '', '添加到项目夹'));

  function placeControls() {
    const scope = byId('assetScopeSwitch');
    if (scope && !trigger.isConnected) scope.append(trigger);
    const download = byId('assetBatchDownload');
    if (download && !addButton.isConnected) download.before(addButton, removeButton);
    const favourite = byId('assetFavorite');
    if (favourite && !detailButton.isConnected) favourite.after(detailButton);
  }

  /** Refreshes the trigger and the buttons from the state. */
  function syncControls() {
    placeControls();
    const project = selectedProject();
    const busy = state.saving || batching();
    triggerLabel.textContent = project ? nameOf(project) : '项目夹';
    trigger.setAttribute('data-ui-tip', project ? `当前项目夹：${nameOf(project)}` : '按项目夹筛选或新建');
    trigger.setAttribute('aria-label', project ? `当前项目夹：${nameOf(project)}` : '项目夹');
    trigger.setAttribute('aria-pressed', String(Boolean(project) && !inTrash()));
    trigger.classList.toggle('active', Boolean(project) && !inTrash());
    trigger.disabled = busy;
    const count = typeof assetSelection !== 'undefined' ? assetSelection.size : 0;
    addButton.disabled = busy || !count;
    removeButton.hidden = !project;
    removeButton.disabled = busy || !count;
    const current = typeof assetCurrent !== 'undefined' ? assetCurrent : null;
    detailButton.hidden = inTrash();
    detailButton.disabled = state.saving || !current;
    detailButton.querySelector('span').textContent = current ? labelFor(current.filename) : '添加到项目夹';
    if (!menu.hidden && (inTrash() || (typeof assetSelectionMode !== 'undefined' && assetSelectionMode))) closeMenu();
  }

  function rerender() {
    if (typeof renderAssetOrganize === 'function') renderAssetOrganize();
    const loading = typeof assetLoading !== 'undefined' && assetLoading;
    if (libraryShown() && !loading && !inTrash() && typeof renderAssetGallery === 'function') renderAssetGallery();
    if (typeof updateAssetBatchUI === 'function') updateAssetBatchUI();
    syncControls();
  }

  function scrollGalleryTop() {
    const content = byId('historyContent');
    if (content) content.scrollTop = 0;
  }

  /** Selects a project ('' for none) and re-renders the library. */
  function selectProject(id) {
    if (batching()) return;
    state.projectId = id || '';
    const project = selectedProject();
    if (!project) state.projectId = '';
    state.members = project ? new Set(project.files) : null;
    if (state.projectId && typeof setAssetFavoriteOnly === 'function') setAssetFavoriteOnly(false);
    if (typeof assetSelection !== 'undefined') assetSelection.clear();
    if (typeof assetSelectionMode !== 'undefined') assetSelectionMode = false;
    rerender();
    scrollGalleryTop();
    (state.projectId ? trigger : byId('assetScopeAll') || trigger).focus({ preventScroll: true });
  }

  function clearProject() {
    state.projectId = '';
    state.members = null;
    if (typeof assetGalleryKey !== 'undefined') assetGalleryKey = '';
    syncControls();
  }

  /** "移出项目夹" for a member of the selected project while the library is shown, else "添加到项目夹". */
  function labelFor(file) {
    const member = Boolean(state.projectId && state.members && state.members.has(file));
    return libraryShown() && !inTrash() && member ? '移出项目夹' : '添加到项目夹';
  }

  function actOn(file) {
    if (!file) return;
    if (state.projectId && state.members && state.members.has(file)) removeFiles([file]);
    else openChoose([file]);
  }

  // ------------------------------------------------------------------ the menu

  function closeMenu(returnFocus = false) {
    if (menu.hidden) return;
    UiControls.closeFloating(menu);
    menu.hidden = true;
    menu.classList.remove('open');
    trigger.setAttribute('aria-expanded', 'false');
    if (returnFocus) trigger.focus();
  }

  function menuItem(text, onClick, className = '') {
    const item = button(className, text);
    item.setAttribute('role', 'menuitem');
    item.addEventListener('click', () => {
      closeMenu();
      onClick();
    });
    return item;
  }

  const divider = () => {
    const d = el('div', 'context-divider');
    d.setAttribute('role', 'separator');
    return d;
  };

  function buildMenu() {
    menu.replaceChildren();
    const project = selectedProject();
    if (project) {
      menu.append(menuItem('返回全部资产', () => selectProject('')), divider());
    }
    if (!state.projects.length) {
      menu.append(el('div', 'asset-project-empty', '还没有项目夹'));
    }
    for (const p of state.projects) {
      const item = menuItem('', () => selectProject(p.id), p.id === state.projectId ? 'active' : '');
      item.append(el('span', 'asset-project-name', nameOf(p)), el('span', 'asset-project-count', String(p.files.length)));
      if (p.id === state.projectId) item.setAttribute('aria-current', 'true');
      menu.append(item);
    }
    if (project) {
      menu.append(divider(),
        menuItem(`重命名「${nameOf(project)}」`, () => openRename(project)),
        menuItem('删除项目夹', () => openDelete(project), 'context-danger'));
    }
    menu.append(divider(), menuItem('+ 新建项目夹', () => openNew([])));
  }

  function openMenu() {
    if (batching() || state.saving || inTrash()) return;
    document.dispatchEvent(new Event('quorvel:close-asset-popovers'));
    buildMenu();
    menu.hidden = false;
    menu.classList.add('open');
    UiControls.openFloating(menu, trigger, { onAway: () => closeMenu() });
    trigger.setAttribute('aria-expanded', 'true');
    menu.querySelector('button')?.focus({ preventScroll: true });
  }

  trigger.addEventListener('click', () => {
    if (!menu.hidden) closeMenu();
    else openMenu();
  });
  document.addEventListener('pointerdown', (event) => {
    if (menu.hidden || menu.contains(event.target) || trigger.contains(event.target)) return;
    closeMenu();
  }, true);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !menu.hidden) {
      event.preventDefault();
      closeMenu(true);
    }
  });
  document.addEventListener('quorvel:close-asset-popovers', () => {
    if (!menu.hidden && document.activeElement !== trigger) closeMenu();
  });
  document.addEventListener('quorvel:mode-change', () => closeMenu());
  window.addEventListener('resize', () => closeMenu());

  // ------------------------------------------------------------------ the dialog

  const dialog = el('dialog', 'project-dialog');
  dialog.id = 'projectDialog';
  dialog.setAttribute('aria-labelledby', 'projectDialogTitle');
  const dialogTitle = el('h2', 'dialog-title');
  dialogTitle.id = 'projectDialogTitle';
  const dialogBody = el('div', 'project-dialog-body');
  const dialogFooter = el('div', 'dialog-actions');
  dialog.append(dialogTitle, dialogBody, dialogFooter);
  document.body.append(dialog);
  if (typeof bindAnimatedDialog === 'function') bindAnimatedDialog(dialog);
  else {
    dialog.addEventListener('cancel', (event) => {
      event.preventDefault();
      closeDialog();
    });
  }

  function closeDialog() {
    if (!dialog.open) return;
    if (typeof closeAnimatedDialog === 'function') closeAnimatedDialog(dialog);
    else dialog.close();
  }

  function showDialog(title, bodyNodes, footerNodes, focus) {
    dialogTitle.textContent = title;
    dialogBody.replaceChildren(...bodyNodes);
    const cancel = button('secondary-button', '取消');
    cancel.addEventListener('click', closeDialog);
    dialogFooter.replaceChildren(cancel, ...footerNodes);
    if (!dialog.open) dialog.showModal();
    (focus || cancel).focus();
  }

  function nameField(initial) {
    const input = el('input', 'project-name-input');
    input.type = 'text';
    input.id = 'projectNameInput';
    input.maxLength = NAME_MAX;
    input.placeholder = '项目夹名称';
    input.setAttribute('aria-label', '项目夹名称');
    input.autocomplete = 'off';
    input.value = initial;
    return input;
  }

  // Enter submits unless an input method is composing.
  function submitOnEnter(input, submit) {
    input.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.isComposing || event.keyCode === 229) return;
      event.preventDefault();
      if (!submit.disabled) submit.click();
    });
  }

  function openNew(files) {
    const list = Array.from(files || []);
    const input = nameField('');
    const submit = button('confirm-action', list.length ? '新建并添加' : '创建');
    submit.disabled = true;
    input.addEventListener('input', () => { submit.disabled = !nameFits(input.value); });
    submitOnEnter(input, submit);
    submit.addEventListener('click', async () => {
      const name = input.value.trim();
      if (!nameFits(name) || state.saving) return;
      const reply = await change({ action: 'create', name, files: list });
      if (!reply) return;
      if (!list.length) {
        const created = state.projects.find((p) => p.name === name);
        if (created) selectProject(created.id);
      } else {
        afterMembershipChange();
      }
      closeDialog();
      toast(list.length ? `已添加到「${name}」` : `已创建「${name}」`);
    });
    showDialog('新建项目夹', [input], [submit], input);
  }

  function openRename(project) {
    const current = nameOf(project);
    const input = nameField(current);
    const submit = button('confirm-action', '保存');
    const refresh = () => {
      const name = input.value.trim();
      submit.disabled = !nameFits(name) || name === current;
    };
    refresh();
    input.addEventListener('input', refresh);
    // Enter on the unchanged name just closes.
    input.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.isComposing || event.keyCode === 229) return;
      if (input.value.trim() === current) {
        event.preventDefault();
        closeDialog();
      }
    });
    submitOnEnter(input, submit);
    submit.addEventListener('click', async () => {
      const name = input.value.trim();
      if (!nameFits(name) || state.saving) return;
      if (name === current) { closeDialog(); return; }
      const reply = await change({ action: 'rename', id: project.id, name });
      if (!reply) return;
      rerender();
      closeDialog();
      toast(`已重命名为「${name}」`);
    });
    showDialog('重命名项目夹', [input], [submit], input);
    input.select();
  }

  function openDelete(project) {
    const name = nameOf(project);
    const submit = button('danger-action', '删除');
    submit.addEventListener('click', async () => {
      if (state.saving) return;
      const reply = await change({ action: 'delete', id: project.id });
      if (!reply) return;
      if (state.projectId === project.id || !selectedProject()) selectProject('');
      closeDialog();
      toast(`已删除项目夹「${name}」`);
    });
    showDialog(`删除项目夹「${name}」？`, [el('p', 'dialog-description', '仅删除项目夹，图片仍保留在资产中。')], [submit], submit);
  }

  async function openChoose(files) {
    const list = Array.from(files || []).filter(Boolean);
    if (!list.length || state.saving) return;
    await loadProjects();
    if (!state.projects.length) {
      openNew(list);
      return;
    }
    const rows = el('div', 'project-choice-list');
    rows.setAttribute('role', 'list');
    for (const project of state.projects) {
      const members = new Set(project.files);
      const all = list.every((file) => members.has(file));
      const row = button('project-choice');
      row.disabled = all;
      row.append(el('span', 'asset-project-name', nameOf(project)),
        el('span', 'asset-project-count', all ? '已添加' : String(project.files.length)));
      row.addEventListener('click', async () => {
        if (state.saving) return;
        const reply = await change({ action: 'add', id: project.id, files: list });
        if (!reply) return;
        afterMembershipChange();
        closeDialog();
        toast(`已添加到「${nameOf(project)}」`);
      });
      rows.append(row);
    }
    const fresh = button('secondary-button', '新建项目夹');
    fresh.addEventListener('click', () => openNew(list));
    showDialog('添加到项目夹', [rows], [fresh], rows.querySelector('button:not(:disabled)') || fresh);
  }

  function afterMembershipChange() {
    if (typeof updateAssetBatchUI === 'function') updateAssetBatchUI();
    const detailOpen = byId('assetDetail') && !byId('assetDetail').hidden;
    if (detailOpen && typeof assetGalleryDirty !== 'undefined') assetGalleryDirty = true;
    else if (state.projectId && libraryShown() && !inTrash() && typeof renderAssetGallery === 'function') renderAssetGallery();
    syncControls();
  }

  async function removeFiles(files) {
    const list = Array.from(files || []).filter(Boolean);
    const project = selectedProject();
    if (!list.length || !project || state.saving) return;
    const visibleBefore = typeof filteredAssetItems === 'function' ? filteredAssetItems() : [];
    const current = typeof assetCurrent !== 'undefined' ? assetCurrent : null;
    const currentIndex = current ? visibleBefore.findIndex((item) => item.filename === current.filename) : -1;
    const reply = await change({ action: 'remove', id: project.id, files: list });
    if (!reply) return;
    if (state.projectId === project.id) {
      if (typeof assetSelection !== 'undefined') for (const file of list) assetSelection.delete(file);
      if (typeof updateAssetBatchUI === 'function') updateAssetBatchUI();
    }
    const detailOpen = byId('assetDetail') && !byId('assetDetail').hidden;
    if (detailOpen && current && list.includes(current.filename)) {
      const visible = typeof filteredAssetItems === 'function' ? filteredAssetItems() : [];
      if (visible.length) {
        const next = visible[Math.min(Math.max(0, currentIndex), visible.length - 1)];
        showAssetDetail(next);
      } else {
        if (typeof showAssetGallery === 'function') showAssetGallery();
        trigger.focus();
      }
    }
    // The gallery behind an open detail redraws when the detail closes.
    if (detailOpen && typeof assetGalleryDirty !== 'undefined') assetGalleryDirty = true;
    else if (libraryShown() && !inTrash() && typeof renderAssetGallery === 'function') renderAssetGallery();
    syncControls();
    toast('已移出项目夹，原图保留在全部资产中');
  }

  addButton.addEventListener('click', () => {
    if (typeof assetSelection === 'undefined' || !assetSelection.size || batching()) return;
    openChoose(Array.from(assetSelection));
  });
  removeButton.addEventListener('click', () => {
    if (typeof assetSelection === 'undefined' || !assetSelection.size || batching()) return;
    removeFiles(Array.from(assetSelection));
  });
  detailButton.addEventListener('click', () => {
    const current = typeof assetCurrent !== 'undefined' ? assetCurrent : null;
    if (current) actOn(current.filename);
  });

  // ------------------------------------------------------------------ page events

  document.addEventListener('click', (event) => {
    if (event.target.closest?.('#historyOpen')) loadProjects();
    if (event.target.closest?.('#assetTrashBack') && state.projectId) clearProject();
  }, true);
  document.addEventListener('quorvel:settings-saved', () => {
    clearProject();
    loadProjects();
  });

  placeControls();
  syncControls();
  if (libraryShown()) loadProjects();

  window.AssetWorkspace = Object.freeze({
    includes: (name) => !state.projectId || Boolean(state.members && state.members.has(name)),
    get project() { return state.projectId; },
    clearProject,
    syncControls,
    labelFor,
    actOn,
  });
})();
