// The page frame: the sidebar button, the section with its category menu and tab panels,
// opening and closing, tab selection, the shared settings read and the refresh.

function seBuildNavButton() {
  const bottom = document.querySelector('.sidebar-bottom');
  if (!bottom) return null;
  const svg = document.createElementNS(SE_SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('class', 'mingcute-icon nav-icon nav-state-icon');
  for (const [name, form] of [['settings-3-line', 'nav-icon-line'], ['settings-3-fill', 'nav-icon-fill']]) {
    const use = document.createElementNS(SE_SVG_NS, 'use');
    use.setAttribute('href', `#ming-${name}`);
    use.setAttribute('class', form);
    svg.append(use);
  }
  const button = seEl('button', { type: 'button', class: 'nav-item utility-item settings-nav', 'data-page': 'settings', 'aria-label': '设置' }, [
    svg, seEl('span', { class: 'nav-label', text: '设置' }),
  ]);
  bottom.prepend(button);
  return button;
}

function seBuildSection() {
  const main = document.querySelector('.main');
  if (!main) return null;
  const menu = seEl('nav', { class: 'se-menu', 'aria-label': '设置分类' });
  const body = seEl('div', { class: 'se-body' });
  for (const tab of SETTINGS_TABS) {
    if (tab.group) menu.append(seEl('div', { class: 'se-menu-group', text: tab.group }));
    const button = seEl('button', { type: 'button', class: 'se-menu-item', 'data-settings-tab': tab.id }, [
      seIcon(tab.icon, 'se-menu-icon'), seEl('span', { class: 'se-menu-label', text: tab.title }),
    ]);
    if (tab.id === 'updates') button.append(seEl('span', { class: 'se-update-pill', text: '新版本' }));
    menu.append(button);
    const view = seEl('div', { class: 'se-view', 'data-settings-view': tab.id, hidden: true }, [
      seEl('header', { class: 'se-view-head' }, [
        seEl('h2', { class: 'se-view-title', text: tab.title }),
        seEl('p', { class: 'se-view-subtitle', text: tab.subtitle }),
      ]),
    ]);
    body.append(view);
    se.tabs.set(tab.id, { button, view });
  }
  const section = seEl('section', { class: 'settings-page', id: 'settingsPage', 'aria-label': '设置', hidden: true }, [
    menu, seEl('div', { class: 'se-scroll', id: 'settingsScroll' }, [body]),
  ]);
  main.append(section);
  return section;
}

/** The panel of a tab (for the tab scripts). */
const seView = (id) => se.tabs.get(id)?.view || null;

function seSetSubtitle(id, text) {
  const node = seView(id)?.querySelector('.se-view-subtitle');
  if (node) node.textContent = text;
}

/** Opens the settings page by the page-open convention. */
function openSettings() {
  if (!se.section) return;
  if (typeof clearPromptOnNavigation === 'function') clearPromptOnNavigation('settings');
  se.opening = true;
  try {
    document.dispatchEvent(new Event('quorvel:mode-change'));
  } finally {
    se.opening = false;
  }
  if (typeof closeAssets === 'function') closeAssets();
  document.querySelectorAll('#nav .nav-item').forEach((item) => { item.classList.remove('active'); item.removeAttribute('aria-current'); });
  document.querySelector('.main')?.classList.add('settings-active');
  se.section.hidden = false;
  se.shown = true;
  if (typeof markNavButton === 'function') markNavButton(se.navButton);
  else if (se.navButton) { se.navButton.classList.add('active'); se.navButton.setAttribute('aria-current', 'page'); }
  if (typeof rememberPage === 'function') rememberPage('settings');
  if (se.tab === 'general') se.general.startLog?.();
  // The AI tab's records are read when the page is first opened (no requests at start-up for a
  // page most sessions never open), and re-synced on each later opening.
  if (!sePrompt.loaded) {
    sePrompt.loaded = true;
    sePromptLoad();
    seLoadRules();
  } else {
    sePrompt.resync?.();
  }
  seDownloadRead();
  seRefresh(true);
}

/** Leaves the settings page: every timer stops. */
function closeSettings() {
  if (!se.shown) return;
  se.shown = false;
  se.general.stopTimers?.();
  se.section.hidden = true;
  document.querySelector('.main')?.classList.remove('settings-active');
  if (se.navButton) {
    se.navButton.classList.remove('active');
    se.navButton.removeAttribute('aria-current');
  }
}

function seWarnUnsavedKey() {
  if (se.tab === 'promptApi' && sePrompt.keyTyped?.()) {
    seToast('刚才输入的 API Key 尚未保存，记得回「设置 → AI 助手」点击“保存设置”');
  }
}

/** Shows one tab; unknown ids show the general tab. */
function seSelectTab(requested) {
  const id = settingsTabId(requested);
  if (id !== se.tab) seWarnUnsavedKey();
  se.tab = id;
  seSession(SETTINGS_TAB_KEY, id);
  for (const [tabId, { button, view }] of se.tabs) {
    const on = tabId === id;
    button.classList.toggle('active', on);
    if (on) button.setAttribute('aria-current', 'page');
    else button.removeAttribute('aria-current');
    view.hidden = !on;
  }
  const scroll = seById('settingsScroll');
  if (scroll) scroll.scrollTop = 0;
  se.general.stopLog?.();
  // The licence list is read once, whichever way its tab comes up (a click, a reload that
  // returns to it, another script).
  if (id === 'licenses') seEnsureLicences();
  if (!se.shown) return;
  if (id === 'general') se.general.startLog?.();
  if (id === 'storage') seRefresh(false);
}

async function seFetchSettings(scope) {
  const reply = await seRequest('/api/settings', { headers: { 'X-Settings-Scope': scope } });
  return seExpect(reply, '设置服务不可用', (data) => data.settings);
}

/** Reads the settings (cached per scope) and shows them; `fill` puts the saved folders in. */
async function seRefresh(fill = false) {
  const scope = se.shown && se.tab === 'storage' ? 'storage' : 'basic';
  const id = ++se.refreshCount;
  if (scope === 'storage') seStorage.beforeRead?.();
  const before = sePaths.snapshot?.();
  try {
    const answer = await se.cache.read(scope);
    if (id !== se.refreshCount) return;
    se.settings = answer.settings;
    se.general.showStatus?.(answer.status);
    if (['inventory', 'storage', 'uploads', 'cache'].some((key) => answer[key])) seStorage.take?.(answer);
    sePaths.fill?.(answer.settings, before, fill);
    seSession(SETTINGS_PATHS_CACHE_KEY, JSON.stringify({
      comfy_dir: answer.settings.comfy_dir || '', models_dir: answer.settings.models_dir || '', output_dir: answer.settings.output_dir || '',
    }));
    se.general.schedulePoll?.();
  } catch (error) {
    if (id !== se.refreshCount) return;
    if (scope === 'storage') seStorage.readFailed?.(error);
    se.general.showUnavailable?.('无法连接', settingsEngineWords(se.lan).unreadable);
  }
}
