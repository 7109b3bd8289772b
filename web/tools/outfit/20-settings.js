// The settings panel of each page: controls per kind, storage, reset, the size estimate, the
// upscale hints and the shrink box of the upscale and restore pages.

function otStorage() {
  try { return window.localStorage; } catch (_) { return null; }
}

function otSwitch(id, title, hint) {
  return otEl('div', { class: 'field switch-field outfit-upscale-field' }, [
    otEl('label', { class: 'switch-row', for: id }, [
      otEl('span', { class: 'switch-text' }, [otEl('span', { class: 'switch-title', text: title }), otEl('span', { class: 'switch-note', id: `${id}Hint`, text: hint })]),
      otEl('span', { class: 'switch' }, [otEl('input', { id, type: 'checkbox', role: 'switch' }), otEl('span', { class: 'switch-track', 'aria-hidden': 'true' })]),
    ]),
  ]);
}

function otChoiceRow(label, name, options) {
  return otEl('div', { class: 'field outfit-choice', 'data-choice': name }, [
    otEl('span', { class: 'outfit-choice-label', text: label }),
    otEl('div', { class: 'outfit-choice-buttons', role: 'group', 'aria-label': label },
      options.map(([value, text]) => otEl('button', { type: 'button', class: 'outfit-choice-button', 'data-value': value, 'aria-pressed': 'false', text }))),
  ]);
}

function otTextField(t, id, label, placeholder) {
  const box = otEl('textarea', { id, maxlength: OT.TEXT_MAX, placeholder, rows: 4 });
  const field = otEl('div', { class: 'field prompt-field outfit-text-field' }, [
    otEl('label', { for: id, text: label }), box, otEl('span', { class: 'prompt-counter', text: `0 / ${OT.TEXT_MAX}` }),
  ]);
  return { field, box };
}

function otBindSettings(t) {
  const kind = t.kind;
  const p = t.config.prefix;
  const inputs = t.el('outfitInputs');
  const panel = otEl('div', { class: 'outfit-settings' });
  const c = {};
  t.controls = c;
  if (kind === 'retouch') {
    const f = otTextField(t, `${p}Prompt`, '精修要求', '描述需要保留和精修的细节');
    c.text = f.box;
    panel.append(f.field);
  }
  if (kind === 'outfit' || kind === 'head_swap' || kind === 'img2img') {
    const [label, placeholder] = kind === 'outfit'
      ? ['换装说明（可选）', '留空默认去除人物原衣并换上服装图全部衣物；如需局部换装可输入，例如：只换上衣，保留下装']
      : kind === 'head_swap' ? ['补充要求（可选）', '例如：保留原来的发型和背景'] : ['画面描述', '输入 @ 选择参考图，例如让图片2的光落到图片1上'];
    const f = otTextField(t, `${p}ExtraPrompt`, label, placeholder);
    c.text = f.box;
    panel.append(f.field);
  }
  if (kind === 'img2img') {
    c.enhance = otEl('input', { id: `${p}Enhance`, type: 'checkbox', role: 'switch' });
    panel.append(otSwitch(`${p}Enhance`, '增强画面', '增强画面质感，可能改变细节'));
    panel.append(otChoiceRow('生成数量', 'batch', [1, 2, 3, 4].map((n) => [String(n), String(n)])));
    const ratio = otEl('select', { id: `${p}Ratio`, 'aria-label': '画面比例' }, OT.RATIO_OPTIONS.map((r) => otEl('option', { value: r, text: r })));
    panel.append(otEl('div', { class: 'field outfit-ratio-field' }, [otEl('span', { class: 'outfit-choice-label', text: '画面比例' }), ratio]));
    const holder = otEl('div');
    holder.innerHTML = otUi() ? otUi().targetPixelsMarkup(`${p}Megapixels`, 2) : '';
    panel.append(...holder.childNodes);
  }
  if (kind === 'restore') {
    panel.append(otEl('div', { class: 'field outfit-strength' }, [
      otEl('div', { class: 'label-row' }, [otEl('label', { for: `${p}Strength`, text: '修复强度' }), otEl('output', { id: `${p}StrengthValue`, text: '0.40' })]),
      otEl('input', { id: `${p}Strength`, type: 'range', min: '0', max: '1', step: '0.01', value: '0.4' }),
      otEl('p', { class: 'outfit-tip', text: '默认 0.40 即可，太模糊可调高。' }),
    ]));
  }
  if (kind === 'upscale') {
    const card = (mode, title, tag, text) => otEl('button', { type: 'button', class: 'outfit-mode-card', 'data-upscale-mode': mode, 'aria-pressed': 'false' }, [
      otEl('strong', { text: title }), otEl('span', { class: 'outfit-mode-tag', text: tag }), otEl('span', { class: 'outfit-mode-text', text }),
    ]);
    panel.append(otEl('div', { class: 'field outfit-modes', role: 'group', 'aria-label': '放大方式' }, [
      card('realism', '真实细节', '画质提升', '去塑料感，补充真实细节'), card('seedvr2', '高清放大', '尺寸放大', '保留原图，直接放大尺寸'),
    ]));
    panel.append(otChoiceRow('放大倍数', 'scale', [['2', '2 倍'], ['4', '4 倍']]));
    panel.append(otEl('p', { class: 'outfit-tip', id: `${p}ModeTip` }));
  }
  if (kind === 'upscale' || kind === 'restore') {
    const box = otEl('div', { class: 'outfit-shrink', id: `${p}Shrink`, hidden: true }, [
      otEl('div', { class: 'outfit-shrink-size' }), otEl('p', { class: 'outfit-shrink-hint' }), otEl('div', { class: 'outfit-shrink-buttons' }),
    ]);
    t.shrinkBox = box;
    inputs.prepend(box);
  }
  if (kind !== 'upscale' && kind !== 'restore') {
    panel.append(otSwitch(`${p}Upscale`, '细节放大', '放大图片，让画面更清晰'));
    const scale = otChoiceRow('放大倍数', 'scale', [['2', '2 倍'], ['4', '4 倍']]);
    scale.classList.add('outfit-upscale-scale');
    panel.append(scale);
  }
  inputs.append(panel);
  // Controls are found after they are in the document.
  c.enhance = t.el('outfitEnhance');
  c.upscale = t.el('outfitUpscale');
  c.upscaleHint = t.el('outfitUpscaleHint');
  c.ratio = t.el('outfitRatio');
  c.megapixels = t.el('outfitMegapixels');
  c.estimate = t.el('outfitMegapixelsEstimate');
  c.strength = t.el('outfitStrength');
  c.modeTip = t.el('outfitModeTip');
  if (c.megapixels) otUi().applySlider(c.megapixels);
  if (c.strength) otUi().applySlider(c.strength);
  if (c.ratio) otUi().mountRatioCards(c.ratio);
  if (c.text) {
    try { otUi().mountPromptClear(c.text); } catch (_) { /* optional */ }
    try { otBindOptimizer(t, c.text); } catch (_) { /* the optimiser is optional */ }
  }

  t.settings = OT.readToolSettings(kind, otStorage());
  otApplySettings(t);
  otWatchSettings(t);
  const save = () => { otReadControls(t); otStoreSettings(t); otRefreshDependent(t); };
  t.saveSettings = save;
  panel.addEventListener('input', save);
  panel.addEventListener('change', save);
  // The reference roles sit on their cards, outside the panel; a pick is a settings change.
  for (const slot of t.slots) t.el(`outfitRole${slot.key}`)?.addEventListener('change', save);
  panel.addEventListener('click', (event) => {
    const choice = event.target.closest('.outfit-choice-button');
    const mode = event.target.closest('[data-upscale-mode]');
    if (choice) {
      const row = choice.closest('[data-choice]');
      const value = Number(choice.dataset.value);
      if (row.dataset.choice === 'batch') t.settings.batch = value;
      else t.settings.upscale_scale = value;
    } else if (mode) t.settings.upscale_mode = mode.dataset.upscaleMode;
    else return;
    otApplySettings(t);
    otStoreSettings(t);
  });
  t.el('outfitReset').addEventListener('click', () => {
    otReadControls(t);
    t.settings = OT.resetSettings(kind, t.settings);
    otApplySettings(t);
    otStoreSettings(t);
    otToast('已恢复默认参数');
  });
  document.addEventListener('quorvel:hardware-info', () => otRefreshDependent(t));
}

/**
 * The page's stored settings are shared by the open tabs: a save writes only what this tab
 * changed, and another tab's change comes into this page's settings and controls, except the
 * text the user is typing in here.
 */
function otWatchSettings(t) {
  const Stored = window.QuorvelStoredRecord;
  t.settingsRecord = Stored.open(OT.settingsKey(t.kind), { storage: otStorage, collect: () => t.settings });
  t.settingsRecord.read();
  t.settingsRecord.watch((value) => {
    if (!value || typeof value !== 'object') return;
    const textKey = t.kind === 'retouch' ? 'prompt' : 'extra_prompt';
    const field = t.controls.text && t.controls.text.closest('.prompt-field');
    const typed = field && Stored.typingIn(field) ? t.settings[textKey] : undefined;
    const next = OT.normalizeSettings(t.kind, { ...t.settings, ...value });
    if (typed !== undefined) next[textKey] = typed;
    t.settings = next;
    otApplySettings(t);
  });
}

/** Stores what this tab changed in the page's settings; storage errors are ignored. */
function otStoreSettings(t) {
  try { t.settingsRecord.save(); } catch (_) { /* storage full or off */ }
}

/** The optimise button under a text box, when the page's optimiser is there. */
function otBindOptimizer(t, box) {
  if (typeof window.bindPromptOptimizer !== 'function') return;
  const button = otEl('button', { type: 'button', class: 'text-button prompt-enhance', id: `${t.config.prefix}OptimizePrompt` }, [
    otEl('span', { class: 'prompt-enhance-label', text: '优化提示词' }),
  ]);
  const field = box.closest('.prompt-field');
  const row = field?.querySelector(':scope > .label-row');
  if (row) row.querySelector('.prompt-clear-btn') ? row.querySelector('.prompt-clear-btn').before(button) : row.append(button);
  else field?.append(button);
  const sameImages = (a, b) => a.length === b.length && a.every((x, i) => x.file === b[i].file && x.role === b[i].role);
  t.optimizerCancel = window.bindPromptOptimizer({
    button,
    input: box,
    getContext: () => ({ mode: t.kind, images: otOptimizerImages(t) }),
    isCurrent: (context) => sameImages(otOptimizerImages(t), context.images || []),
  });
}

function otOptimizerImages(t) {
  const roles = {
    outfit: { outfitPerson: 'outfit_person', outfitClothing: 'outfit_clothing' },
    head_swap: { outfitPerson: 'head_person', outfitClothing: 'head_reference' },
  }[t.kind];
  return t.slots.filter((s) => t.files[s.id]).map((s) => ({
    file: t.files[s.id],
    role: roles ? roles[s.id] : t.kind === 'img2img' && s.id !== 'outfitPerson' ? t.settings.reference_roles[s.key] : 'general',
  }));
}

/** Settings → controls. */
function otApplySettings(t) {
  const s = t.settings;
  const c = t.controls;
  const set = (control, value) => { if (control) otUi().setControlValue(control, value); };
  if (c.text) c.text.value = t.kind === 'retouch' ? s.prompt : s.extra_prompt;
  set(c.upscale, s.upscale);
  set(c.enhance, s.enhance);
  set(c.strength, s.restore_strength);
  set(c.megapixels, s.megapixels);
  set(c.ratio, s.aspect_ratio);
  for (const slot of t.slots) {
    const role = t.el(`outfitRole${slot.key}`);
    if (role) set(role, s.reference_roles[slot.key]);
  }
  for (const row of t.section.querySelectorAll('[data-choice]')) {
    const value = row.dataset.choice === 'batch' ? s.batch : s.upscale_scale;
    for (const b of row.querySelectorAll('.outfit-choice-button')) {
      const on = Number(b.dataset.value) === value;
      b.classList.toggle('active', on);
      b.setAttribute('aria-pressed', String(on));
    }
  }
  for (const card of t.section.querySelectorAll('[data-upscale-mode]')) {
    const on = card.dataset.upscaleMode === s.upscale_mode;
    card.classList.toggle('active', on);
    card.setAttribute('aria-pressed', String(on));
  }
  t.mentionRefresh?.();
  otRefreshDependent(t);
}

/** Controls → settings (the fields typed into). */
function otReadControls(t) {
  const s = t.settings;
  const c = t.controls;
  if (c.text) {
    const text = OT.cutText(c.text.value, OT.TEXT_MAX);
    if (t.kind === 'retouch') s.prompt = text;
    else s.extra_prompt = text;
  }
  if (c.upscale) s.upscale = c.upscale.checked;
  if (c.enhance) s.enhance = c.enhance.checked;
  if (c.strength) s.restore_strength = Math.round(Number(c.strength.value) * 100) / 100;
  if (c.megapixels) s.megapixels = Math.round(Number(c.megapixels.value) * 10) / 10;
  if (c.ratio && OT.RATIO_OPTIONS.includes(c.ratio.value)) s.aspect_ratio = c.ratio.value;
  for (const slot of t.slots) {
    const role = t.el(`outfitRole${slot.key}`);
    if (role && OT.ROLE_IDS.includes(role.value)) s.reference_roles[slot.key] = role.value;
  }
}

const otVram = () => { try { return Number(window.QuorvelHardware?.vramMB) || 0; } catch (_) { return 0; } };

/** Everything drawn from settings and slots: estimate, hints, strength label, shrink box. */
function otRefreshDependent(t) {
  if (!t.settings || !t.controls) return;
  const s = t.settings;
  const c = t.controls;
  const scaleRow = t.q('.outfit-upscale-scale');
  if (scaleRow) scaleRow.hidden = !s.upscale;
  if (c.upscaleHint) {
    const hint = OT.upscaleHint(t.kind, s, t.currentPersonDims, otVram());
    c.upscaleHint.textContent = hint.text;
    c.upscaleHint.classList.toggle('size-warning', hint.warn);
  }
  updateTargetPixels(t);
  if (c.strength) {
    const out = t.el('outfitStrengthValue');
    if (out) out.textContent = Number(s.restore_strength).toFixed(2);
  }
  if (c.modeTip) c.modeTip.textContent = OT.upscaleModeTip(s, otVram());
  updateSourceShrinkUI(t);
}

/** The image-to-image size estimate (edges rounded to 32 with halves to even). */
function updateTargetPixels(t) {
  const c = t.controls;
  if (!c || !c.estimate) return;
  const e = OT.estimateText(t.settings, t.dims.outfitPerson);
  c.estimate.textContent = e.text;
  c.estimate.title = e.tip;
  c.estimate.classList.toggle('size-warning', e.tooLarge);
}

// ---------------------------------------------------------------- shrinking

function updateSourceShrinkUI(t) {
  const box = t.shrinkBox;
  if (!box) return;
  const shrunk = Boolean(t.files.outfitPerson) && t.files.outfitPerson !== t.originalPersonFile;
  const plan = t.files.outfitPerson ? OT.shrinkPlan(t.kind, {
    current: t.currentPersonDims, original: t.originalPersonDims, shrunk, scale: t.kind === 'upscale' ? t.settings.upscale_scale : 1,
  }) : null;
  box.hidden = !plan;
  if (!plan) return;
  box.classList.toggle('is-warning', plan.warn);
  box.querySelector('.outfit-shrink-size').textContent = plan.sizeLine;
  box.querySelector('.outfit-shrink-hint').textContent = plan.hint;
  const row = box.querySelector('.outfit-shrink-buttons');
  const disabled = t.shrinking || t.busy || otCanvasRunning();
  row.replaceChildren(...plan.buttons.map((b) => {
    const button = otEl('button', { type: 'button', class: `outfit-shrink-button${b.active ? ' active' : ''}`, 'data-edge': b.edge, text: b.label });
    button.disabled = disabled;
    button.addEventListener('click', () => (b.original ? otRestoreOriginal(t) : shrinkSourceToEdge(t, b.edge)));
    return button;
  }));
}

async function otRestoreOriginal(t) {
  const file = t.originalPersonFile;
  const dims = t.originalPersonDims;
  if (!file || !dims) return;
  if (await acceptOutfitFile(t, 'outfitPerson', file, { keepOriginal: true })) otToast(`已恢复原图尺寸 ${dims.width} × ${dims.height} px`);
}

function otCanvasBlob(canvas, type, quality) {
  return new Promise((resolve) => canvas.toBlob(resolve, type, quality));
}

/** Whether any pixel of `canvas` is not fully opaque. */
function otHasTransparency(canvas) {
  const context = canvas.getContext('2d');
  const { data } = context.getImageData(0, 0, canvas.width, canvas.height);
  for (let i = 3; i < data.length; i += 4) if (data[i] < 255) return true;
  return false;
}

/** Shrinks the unshrunk source so its long edge is `edge`, in halving steps. */
async function shrinkSourceToEdge(t, edge) {
  const source = t.originalPersonFile;
  if (!source || t.shrinking) return;
  t.shrinking = true;
  updateSourceShrinkUI(t);
  try {
    const bitmap = await createImageBitmap(source);
    const plan = OT.shrinkSteps(bitmap.width, bitmap.height, edge);
    let current = bitmap;
    let canvas = null;
    for (const [w, h] of plan.steps) {
      canvas = document.createElement('canvas');
      canvas.width = w;
      canvas.height = h;
      const context = canvas.getContext('2d');
      context.imageSmoothingEnabled = true;
      context.imageSmoothingQuality = 'high';
      context.drawImage(current, 0, 0, w, h);
      current = canvas;
    }
    bitmap.close?.();
    const jpeg = source.type === 'image/jpeg';
    let blob = await otCanvasBlob(canvas, jpeg ? 'image/jpeg' : 'image/png', jpeg ? 0.94 : undefined);
    let asJpeg = jpeg;
    if (blob && blob.size > 18 * 1024 * 1024) {
      // JPEG turns transparent pixels black: only an opaque picture may fall back to it.
      if (!jpeg && otHasTransparency(canvas)) blob = null;
      else { blob = await otCanvasBlob(canvas, 'image/jpeg', 0.9); asJpeg = true; }
    }
    if (!blob || blob.size > 18 * 1024 * 1024) throw new Error('缩小图片失败');
    const name = OT.shrinkName(source.name, plan.width, plan.height, asJpeg);
    const file = new File([blob], name, { type: asJpeg ? 'image/jpeg' : 'image/png' });
    t.shrinking = false;
    if (await acceptOutfitFile(t, 'outfitPerson', file, { keepOriginal: true })) otToast(`已将原图等比缩小至 ${plan.width} × ${plan.height} px`);
  } catch (error) {
    otToast(otUi().readableError(error, '缩小图片失败'));
  } finally {
    t.shrinking = false;
    updateSourceShrinkUI(t);
  }
}
