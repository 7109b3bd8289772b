// The workspace settings record (local storage "quorvel.workspace.settings.v1"): drafts, the
// mode, the 25 saved inputs, the ratio, the advanced sections and the strengths.

let normalCreateRatio = '9:16';
// Nothing is saved until the stored record was read: start-up and the restore fire input events.
let restoringSettings = true;

function qualityValue(id) {
  const group = $(id);
  const button = group && group.querySelector('.segment.active');
  if (!button) return null;
  return id === 'expandQuality' ? button.dataset.edge : button.dataset.value;
}

function setQualityValue(id, value) {
  const group = $(id);
  if (!group) return false;
  const attr = id === 'expandQuality' ? 'edge' : 'value';
  const match = [...group.querySelectorAll('.segment')].find((b) => b.dataset[attr] === String(value));
  if (!match) return false;
  for (const b of group.querySelectorAll('.segment')) {
    const on = b === match;
    b.classList.toggle('active', on);
    b.setAttribute('aria-pressed', String(on));
  }
  return true;
}

/** The 25 saved inputs as the settings record stores them. */
function collectSavedFields() {
  const fields = {};
  for (const id of SAVED_FIELDS) {
    if (QUALITY_GROUPS.includes(id)) {
      const value = qualityValue(id);
      if (value !== null) fields[id] = value;
      continue;
    }
    const input = $(id);
    if (!input) continue;
    fields[id] = input.type === 'checkbox' ? input.checked : input.value;
  }
  return fields;
}

function activeRatio() {
  const button = document.querySelector('#ratios .ratio.active');
  return button ? button.dataset.ratio : normalCreateRatio;
}

/** The settings record as this tab holds it (the prompt box and strength go into their mode first). */
function collectSettings() {
  const prompt = $('prompt');
  if (prompt) drafts[active.id] = prompt.value;
  if (active.id === 'edit' || active.id === 'repaint') {
    const slider = $('maskedStrength');
    if (slider) strengthByMode[active.id] = slider.value;
  }
  let layout;
  try {
    const moss = window.MossLayout;
    if (moss && typeof moss.snapshot === 'function') layout = moss.snapshot();
  } catch (_) { layout = undefined; }
  const fields = collectSavedFields();
  const record = {
    drafts: { ...drafts },
    mode: active.id,
    fields,
    zEnhanceDefaultOffV1: true,
    ratio: normalCreateRatio,
    expandAdvanced: Boolean($('expandAdvanced') && $('expandAdvanced').open),
    editRepaintAdvanced: Boolean($('editRepaintAdvanced') && $('editRepaintAdvanced').open),
    expandQuality: fields.expandQuality,
    editQuality: fields.editQuality,
    repaintQuality: fields.repaintQuality,
    strengthByMode: { ...strengthByMode },
  };
  // Without the layout script the stored layout is not this tab's to write.
  if (layout !== undefined) record.mossLayout = layout;
  return record;
}

// Other tabs write the same record: a save writes only what this tab changed, and their
// changes come in through adoptSettings.
const workspaceRecord = QuorvelStoredRecord.open(SETTINGS_KEY, { collect: collectSettings });

/** Stores what this tab changed in the settings record. */
function saveSettings() {
  if (restoringSettings) return;
  try {
    workspaceRecord.save();
  } catch (error) {
    console.warn('无法保存工作台设置', error);
  }
}

function fire(input, type) {
  input.dispatchEvent(new Event(type, { bubbles: true }));
}

/** Applies the stored settings at start-up; a record that cannot be read is ignored. */
function restoreSettings() {
  let stored;
  try {
    stored = readWorkspaceSettings(localStorage.getItem(SETTINGS_KEY));
  } catch (error) {
    console.warn('无法恢复工作台设置', error);
    stored = null;
  }
  restoringSettings = true;
  try {
    if (stored) applyStoredSettings(stored);
  } finally {
    restoringSettings = false;
  }
  workspaceRecord.read();
  if (stored && stored.resave) saveSettings();
  workspaceRecord.watch(adoptSettings);
}

/**
 * Another tab changed the record: its drafts, saved inputs, ratio, advanced sections and
 * strengths come into this tab; the mode shown and the expand ranges stay this tab's, and
 * whatever the user is typing in here is left alone.
 */
function adoptSettings(value) {
  let incoming;
  try { incoming = readWorkspaceSettings(value === null ? null : JSON.stringify(value)); } catch (_) { incoming = null; }
  if (!incoming) return;
  const typing = (el) => QuorvelStoredRecord.typingIn(el);
  restoringSettings = true;
  try {
    const prompt = $('prompt');
    for (const [id, text] of Object.entries(incoming.drafts)) {
      if (id !== active.id) { drafts[id] = text; continue; }
      if (!prompt || typing(prompt)) continue;
      drafts[id] = text;
      if (prompt.value !== text) {
        prompt.value = text;
        fire(prompt, 'input');
      }
    }
    let fieldsChanged = false;
    for (const [id, v] of Object.entries(incoming.fields)) {
      if (QUALITY_GROUPS.includes(id)) {
        if (qualityValue(id) !== v) setQualityValue(id, v);
        continue;
      }
      // The expand ranges belong to the picture open in this tab.
      const input = EXPAND_RANGE_FIELDS.includes(id) ? null : $(id);
      if (!input || typing(input)) continue;
      const now = input.type === 'checkbox' ? input.checked : input.value;
      if (typeof now !== typeof v || now === v) continue;
      UiControls.setControlValue(input, v);
      fieldsChanged = true;
    }
    const ratioKnown = incoming.ratio && document.querySelector(`#ratios .ratio[data-ratio="${CSS.escape(incoming.ratio)}"]`);
    if (ratioKnown && incoming.ratio !== normalCreateRatio) {
      normalCreateRatio = incoming.ratio;
      fieldsChanged = true;
    }
    for (const id of ['expandAdvanced', 'editRepaintAdvanced']) {
      if (incoming[id] !== null && $(id) && $(id).open !== incoming[id]) $(id).open = incoming[id];
    }
    const slider = $('maskedStrength');
    for (const [id, v] of Object.entries(incoming.strengthByMode)) {
      if (id !== active.id) { strengthByMode[id] = v; continue; }
      if (!slider || typing(slider)) continue;
      strengthByMode[id] = v;
      if (slider.value !== v) { UiControls.setControlValue(slider, v); fire(slider, 'input'); }
    }
    if (fieldsChanged) refreshSavedInputs();
  } finally {
    restoringSettings = false;
  }
}

/** Redraws what depends on the saved inputs after they were set from a record. */
function refreshSavedInputs() {
  const seedRandom = $('seedRandom');
  if (seedRandom) fire(seedRandom, 'change');
  optionalCall('syncCreateModel');
  optionalCall('updateDimensions');
  for (const id of ['megapixels', 'brushSize', 'expandStrength', 'expandFeather', 'repaintFeather', 'maskedStrength']) {
    const input = $(id);
    if (input) fire(input, 'input');
  }
  optionalCall('updateBatchOptions');
}

function applyStoredSettings(stored) {
  Object.assign(drafts, stored.drafts);
  const prompt = $('prompt');
  if (prompt) prompt.value = drafts[active.id] || '';
  for (const [id, value] of Object.entries(stored.fields)) {
    if (QUALITY_GROUPS.includes(id)) { setQualityValue(id, value); continue; }
    const input = $(id);
    if (!input) continue;
    if (input.type === 'checkbox') {
      if (typeof value === 'boolean') input.checked = value;
    } else if (typeof value === 'string') {
      input.value = value;
    }
  }
  if (stored.ratio && document.querySelector(`#ratios .ratio[data-ratio="${CSS.escape(stored.ratio)}"]`)) normalCreateRatio = stored.ratio;
  if (stored.expandAdvanced !== null && $('expandAdvanced')) $('expandAdvanced').open = stored.expandAdvanced;
  if (stored.editRepaintAdvanced !== null && $('editRepaintAdvanced')) $('editRepaintAdvanced').open = stored.editRepaintAdvanced;
  Object.assign(strengthByMode, stored.strengthByMode);
  if (stored.mossLayout !== undefined && window.MossLayout && typeof MossLayout.restore === 'function') {
    try { MossLayout.restore(stored.mossLayout); } catch (error) { console.warn(error); }
  }
  setMode(modeById(stored.mode) || modes[0]);
  refreshSavedInputs();
}
