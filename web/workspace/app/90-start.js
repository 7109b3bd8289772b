// Start-up of the canvas script, after every part has declared its names: the sidebar, the
// create panel, the stored settings, the page to re-open, and the page-wide listeners.

function buildNavigation() {
  const nav = $('nav');
  if (!nav) return;
  for (const mode of modes) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'nav-item';
    button.dataset.id = mode.id;
    button.title = mode.name;
    button.setAttribute('aria-label', mode.name);
    const svgNs = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(svgNs, 'svg');
    svg.setAttribute('class', 'nav-icon');
    svg.setAttribute('aria-hidden', 'true');
    const use = document.createElementNS(svgNs, 'use');
    use.setAttribute('href', `#${mode.icon}`);
    svg.append(use);
    const label = document.createElement('span');
    label.className = 'nav-label';
    label.textContent = mode.short;
    button.append(svg, label);
    button.addEventListener('click', () => setMode(mode));
    nav.append(button);
  }
  nav.addEventListener('click', () => saveSettings());
}

function bindSavedInputs() {
  for (const id of SAVED_FIELDS) {
    if (QUALITY_GROUPS.includes(id)) {
      $(id)?.addEventListener('click', (event) => {
        const button = event.target.closest('.segment');
        if (!button) return;
        setQualityValue(id, id === 'expandQuality' ? button.dataset.edge : button.dataset.value);
        saveSettings();
      });
      continue;
    }
    const input = $(id);
    if (!input) continue;
    input.addEventListener('input', saveSettings);
    input.addEventListener('change', saveSettings);
  }
  const prompt = $('prompt');
  prompt?.addEventListener('input', () => {
    $('count').textContent = `${prompt.value.length} / 1000`;
    saveSettings();
  });
  $('ratios')?.addEventListener('click', saveSettings);
  for (const id of ['expandAdvanced', 'editRepaintAdvanced']) $(id)?.addEventListener('toggle', saveSettings);
}

function bindImageOpening() {
  const fileInput = $('file');
  const pick = () => { if (fileInput) fileInput.click(); };
  $('upload')?.addEventListener('click', (event) => { event.stopPropagation(); if (active.id !== 'create') pick(); });
  $('empty')?.addEventListener('click', (event) => {
    if (active.id === 'create' || event.target.closest('button, a')) return;
    pick();
  });
  $('replace')?.addEventListener('click', () => { const menu = $('actionMenu'); if (menu) menu.open = false; pick(); });
  $('replaceRepaint')?.addEventListener('click', () => { if (!running) pick(); });
  fileInput?.addEventListener('change', () => {
    const file = fileInput.files && fileInput.files[0];
    fileInput.value = '';
    openChosenFile(file);
  });
  const drop = $('drop');
  const carriesFiles = (event) => Boolean(event.dataTransfer && [...event.dataTransfer.types].includes('Files'));
  drop?.addEventListener('dragover', (event) => {
    if (active.id === 'create' || !carriesFiles(event)) return;
    event.preventDefault();
    drop.classList.add('drag');
  });
  drop?.addEventListener('dragleave', () => drop.classList.remove('drag'));
  drop?.addEventListener('drop', (event) => {
    drop.classList.remove('drag');
    if (active.id === 'create' || !carriesFiles(event)) return;
    event.preventDefault();
    openChosenFile(event.dataTransfer.files[0]);
  });
  document.addEventListener('quorvel:mode-change', () => drop?.classList.remove('drag'));
  $('removeImage')?.addEventListener('click', removeSourceImage);
}

function hasImportedSource() {
  if (isEditingMode(active.id) && sourceFile) return true;
  return EDITING_MODES.some((id) => id !== active.id && editorSources[id] && editorSources[id].sourceFile);
}

function toolsHoldWork() {
  const tools = window.quorvelImageTools;
  if (!tools || typeof tools !== 'object') return false;
  return Object.values(tools).some((tool) => {
    try { return Boolean(tool && typeof tool.hasUnpersistedWork === 'function' && tool.hasUnpersistedWork()); } catch (_) { return false; }
  });
}

function bindPageListeners() {
  window.addEventListener('beforeunload', (event) => {
    if (hasImportedSource() || optionalCall('hasUnsavedWork') === true || toolsHoldWork()) {
      event.preventDefault();
      event.returnValue = '';
    }
  });
  document.addEventListener('quorvel:settings-saved', () => {
    if (typeof assetItems !== 'undefined' && Array.isArray(assetItems)) assetItems.length = 0;
    results = [];
    selectedResult = null;
    for (const id of MAIN_MODE_IDS) rememberSessionViewed(id, '');
    if (mainCanvasVisible()) {
      renderResults();
      restoreMainHistory();
    }
  });
  document.addEventListener('quorvel:image-deleted', () => { historyRequest += 1; });
  document.addEventListener('quorvel:reset-canvas-view', (event) => {
    if (event.detail && event.detail.viewer === $('drop')) {
      optionalCall('releaseHand');
      optionalCall('resetView');
    }
  });
  document.addEventListener('quorvel:before-pending-select', (event) => {
    if (event.detail && event.detail.kind === active.id && mainTransition) mainTransition.returnToPending();
  });
  document.addEventListener('quorvel:pending-select', (event) => {
    const detail = event.detail || {};
    if (!detail.selected || detail.kind === 'create' || !isEditingMode(detail.kind)) return;
    const saved = preGenMainStates[detail.kind];
    if (!saved) return;
    if (detail.kind === active.id) {
      ({ removeResult, removeEditing, removeCanEdit, expansionResult, showExpansionResult, expansionEditing, expansionCanAdjust } = saved);
      optionalCall('hideComparison');
      if (active.id === 'expand') optionalCall('updateExpandUI');
      else optionalCall('updateRemoveUI');
      optionalCall('resetView');
    } else if (editorSources[detail.kind]) {
      const { removeResult: r, removeEditing: e, removeCanEdit: c, expansionResult: x, showExpansionResult: s, expansionEditing: g, expansionCanAdjust: a } = saved;
      Object.assign(editorSources[detail.kind], { removeResult: r, removeEditing: e, removeCanEdit: c, expansionResult: x, showExpansionResult: s, expansionEditing: g, expansionCanAdjust: a });
    }
  });
  document.addEventListener('quorvel:mode-change', () => { uploadVersion += 1; promptRequest += 1; });
  for (const dialog of document.querySelectorAll('dialog')) bindAnimatedDialog(dialog);
}

// ---------------------------------------------------------------- start

buildNavigation();
createEnhanceSwitches();
bindCreatePanel();
bindRunControls();
bindSavedInputs();
bindImageOpening();
bindPromptDialog();
bindStripScrolling();
bindThumbnailPreview(resultsStrip());
bindPageListeners();
updateSeedField();
updateBatchOptions();
setMode(modes[0]);
syncCreateModel();

restoreSettings();
workspaceReady = true;

if (/#character$/.test(window.location.hash)) {
  let reload = false;
  try { reload = performance.getEntriesByType('navigation')[0]?.type === 'reload'; } catch (_) { reload = false; }
  if (!(reload && savedPage())) rememberPage('character');
  history.replaceState(null, '', window.location.pathname + window.location.search);
}
{
  const page = savedPage();
  const mode = page && modeById(page);
  if (mode) setMode(mode);
  else if (page === 'assets') queueMicrotask(() => optionalCall('openAssets'));
}
registerRecoveryViews();
bindMainPromptOptimizer();
// The history list is asked for now (or taken over from the page head's start-up read), and the
// picture the restore will show starts decoding as soon as it is known, so the restore after
// parsing finds both on their way.
if (mainCanvasVisible() && window.HistoryView && MAIN_MODE_IDS.includes(active.id)) {
  const modeId = active.id;
  const remembered = readSessionViewed(modeId);
  HistoryView.list(modeId).then((items) => {
    const own = items.filter((item) => resultKind(item) === modeId);
    const item = own.find((r) => r.filename === remembered) || (modeId === 'create' ? own[0] : null);
    if (item && item.url && !sourceFile) HistoryView.loadImage(item.url).catch(() => {});
  }, () => {});
}

window.addEventListener('load', () => {
  navigationReady = true;
  document.documentElement.classList.remove('booting');
  // A start-up read nothing took over (another page opened) lets its picture go.
  window.QuorvelStartupRead = null;
}, { once: true });

// Scripts after this one regroup the settings panel; the mode's blocks are applied again then.
// The restore listens on the window, so it runs after every listener on the document: by then
// the page has left `booting`, and fitting a restored picture lays the page out once for the
// first frame instead of once hidden and again when shown.
{
  const afterParse = () => {
    showModeSettings(active.id);
    restoreMainHistory();
  };
  if (document.readyState === 'loading') window.addEventListener('DOMContentLoaded', afterParse, { once: true });
  else afterParse();
}
