// The quick composer: the typewriter ghost and Tab fill, the model and ratio menus, one
// reference image (button, tray, drop or paste) and the submit into create or image-to-image.

const HM_PROMPT_MAX = 1000;
const HM_REFERENCE_PIXEL_CAP = 20000000;
// Asked before the composer's picture replaces what image-to-image holds: it is the user's own.
const HM_REFERENCE_QUESTION = Object.freeze({ title: '带入图生图？', text: '图生图里已上传的图片将被这张参考图替换。', action: '带入图生图' });

const hmComposer = {
  model: CREATE_MODEL_DEMOS[0],
  ratio: '3:4',
  reference: null, // { file, url }
  attachVersion: 0,
  typewriter: { state: typewriterStart(), timer: 0 },
};

function hmMenuOption(attrs, label, sub) {
  return hmEl('button', { type: 'button', role: 'menuitemradio', class: 'hm-menu-option', ...attrs }, [
    hmEl('span', { class: 'hm-menu-label', text: label }), sub ? hmEl('span', { class: 'hm-menu-sub', text: sub }) : null,
  ]);
}

function hmBuildComposer() {
  const input = hmEl('textarea', {
    id: 'hmComposerInput', class: 'hm-input', rows: 2, maxlength: HM_PROMPT_MAX, 'aria-label': '描述你想生成的画面',
  });
  const ghost = hmEl('div', { class: 'hm-ghost', id: 'hmGhost', 'aria-hidden': 'true' }, [
    hmEl('span', { class: 'hm-ghost-text', id: 'hmGhostText' }), hmEl('span', { class: 'hm-caret' }),
  ]);
  const tabFill = hmEl('button', { type: 'button', class: 'hm-tab-fill', id: 'hmTabFill', text: '按 Tab 填入' });
  const modelMenu = hmEl('div', { class: 'hm-menu', id: 'hmModelMenu', role: 'menu', 'aria-label': '选择模型', hidden: true },
    CREATE_MODEL_DEMOS.map((d) => hmMenuOption({ 'data-model': d.model }, d.label, d.sub)));
  const ratioMenu = hmEl('div', { class: 'hm-menu', id: 'hmRatioMenu', role: 'menu', 'aria-label': '选择画幅', hidden: true },
    COMPOSER_RATIOS.map((r) => hmMenuOption({ 'data-ratio': r.ratio }, r.ratio, r.hint)));
  const chip = (id, menuId, label) => hmEl('button', {
    type: 'button', class: 'hm-chip', id, 'aria-haspopup': 'menu', 'aria-expanded': 'false', 'aria-controls': menuId,
  }, [hmEl('span', { class: 'hm-chip-label', text: label }), hmIcon('down', 'hm-chip-arrow')]);
  const reference = hmEl('div', { class: 'hm-reference', id: 'hmReference', hidden: true }, [
    hmEl('img', { class: 'hm-reference-thumb', id: 'hmReferenceThumb', alt: '' }),
    hmEl('span', { text: '图生图参考' }),
    hmEl('button', { type: 'button', class: 'hm-reference-remove', id: 'hmReferenceRemove', 'aria-label': '移除参考图', title: '移除参考图' }, [hmIcon('close')]),
  ]);
  return hmEl('div', { class: 'hm-composer', id: 'hmComposer' }, [
    hmEl('div', { class: 'hm-input-wrap' }, [input, ghost, tabFill]),
    hmEl('div', { class: 'hm-composer-bar' }, [
      hmEl('div', { class: 'hm-composer-tools' }, [
        hmEl('button', { type: 'button', class: 'hm-chip hm-attach', id: 'hmAttach' }, [hmIcon('pic-2'), hmEl('span', { text: '参考图' })]),
        reference,
        hmEl('div', { class: 'hm-menu-anchor' }, [chip('hmModelChip', 'hmModelMenu', hmComposer.model.chip), modelMenu]),
        hmEl('div', { class: 'hm-menu-anchor' }, [chip('hmRatioChip', 'hmRatioMenu', hmComposer.ratio), ratioMenu]),
      ]),
      hmEl('button', { type: 'button', class: 'hm-submit', id: 'hmSubmit', 'aria-label': '使用示例打开文生图', title: '使用示例打开文生图（Enter）' }, [hmIcon('right', 'hm-submit-icon')]),
    ]),
    hmEl('button', { type: 'button', class: 'hm-tray', id: 'hmTray' }, [hmIcon('upload'), hmEl('span', { text: '拖入或 Ctrl+V 粘贴图片，一键进入图生图' })]),
    hmEl('input', { type: 'file', id: 'hmReferenceFile', accept: 'image/png,image/jpeg,image/webp', hidden: true }),
  ]);
}

// ---------------------------------------------------------------- typewriter

function hmGhostPrompt() {
  return HOME_DEMO_PROMPTS[hmComposer.typewriter.state.index % HOME_DEMO_PROMPTS.length];
}

function hmRenderGhost() {
  const text = hmById('hmGhostText');
  if (text) text.textContent = typewriterText(hmComposer.typewriter.state, HOME_DEMO_PROMPTS);
}

function hmSyncGhostVisibility() {
  const input = hmById('hmComposerInput');
  const empty = !input || !input.value;
  hmById('hmGhost')?.toggleAttribute('hidden', !empty);
  hmById('hmTabFill')?.toggleAttribute('hidden', !empty);
}

function hmStopTypewriter() {
  clearTimeout(hmComposer.typewriter.timer);
  hmComposer.typewriter.timer = 0;
}

function hmTypewriterTick() {
  const tw = hmComposer.typewriter;
  tw.timer = 0;
  const input = hmById('hmComposerInput');
  // Paused while the page is hidden or the input holds text; the input event restarts it.
  if (!hm.shown || document.visibilityState === 'hidden' || (input && input.value)) return;
  const { state, delay } = typewriterStep(tw.state, HOME_DEMO_PROMPTS, hmReducedMotion());
  tw.state = state;
  hmRenderGhost();
  tw.timer = setTimeout(hmTypewriterTick, delay);
}

function hmRestartTypewriter() {
  hmStopTypewriter();
  const tw = hmComposer.typewriter;
  if (hmReducedMotion()) tw.state = { ...tw.state, shown: Infinity, phase: 'hold' };
  hmRenderGhost();
  hmSyncGhostVisibility();
  const input = hmById('hmComposerInput');
  if (!hm.shown || (input && input.value)) return;
  tw.timer = setTimeout(hmTypewriterTick, hmReducedMotion() ? 4500 : (tw.state.phase === 'hold' ? 2600 : 34));
}

/** Tab in the empty input: the ghost's prompt, its model and ratio, caret at the end. */
function hmFillGhost() {
  const input = hmById('hmComposerInput');
  if (!input) return;
  const demo = CREATE_MODEL_DEMOS[hmComposer.typewriter.state.index % CREATE_MODEL_DEMOS.length];
  input.value = demo.prompt;
  hmSelectModel(demo);
  hmStopTypewriter();
  hmSyncComposer();
  input.focus();
  input.setSelectionRange(input.value.length, input.value.length);
}

// ---------------------------------------------------------------- menus

function hmSelectModel(demo) {
  hmComposer.model = demo;
  hmComposer.ratio = demo.ratio;
  hmSyncComposer();
}

function hmMenuParts(which) {
  return which === 'model'
    ? { chip: hmById('hmModelChip'), menu: hmById('hmModelMenu') }
    : { chip: hmById('hmRatioChip'), menu: hmById('hmRatioMenu') };
}

function hmOpenMenu(which, focusSelected = false) {
  hmCloseMenus(false);
  const { chip, menu } = hmMenuParts(which);
  if (!chip || !menu || chip.disabled) return;
  menu.hidden = false;
  menu.classList.add('is-open');
  chip.setAttribute('aria-expanded', 'true');
  UiControls.openFloating(menu, chip, { onAway: () => hmCloseMenus(false) });
  if (focusSelected) (menu.querySelector('[aria-checked="true"]') || menu.querySelector('button'))?.focus();
}

/** Closes both menus; with `focusChip` the open one's chip takes the focus. */
function hmCloseMenus(focusChip = false) {
  for (const which of ['model', 'ratio']) {
    const { chip, menu } = hmMenuParts(which);
    if (!menu || menu.hidden) continue;
    UiControls.closeFloating(menu);
    menu.hidden = true;
    menu.classList.remove('is-open');
    chip?.setAttribute('aria-expanded', 'false');
    if (focusChip) chip?.focus();
  }
}

function hmMenuKeys(which, event) {
  const { menu } = hmMenuParts(which);
  const options = [...(menu?.querySelectorAll('button') || [])];
  const index = options.indexOf(document.activeElement);
  let next = null;
  if (event.key === 'ArrowDown') next = options[(index + 1) % options.length];
  else if (event.key === 'ArrowUp') next = options[(index - 1 + options.length) % options.length];
  else if (event.key === 'Home') next = options[0];
  else if (event.key === 'End') next = options[options.length - 1];
  else if (event.key === 'Escape') {
    event.preventDefault();
    event.stopPropagation();
    hmCloseMenus(true);
    return;
  } else return;
  event.preventDefault();
  next?.focus();
}

function hmBindMenu(which) {
  const { chip, menu } = hmMenuParts(which);
  if (!chip || !menu) return;
  chip.addEventListener('click', () => {
    if (which === 'model' && hmComposer.reference) {
      showToast('已选参考图，点右侧 ↑ 会进入图生图');
      return;
    }
    if (menu.hidden) hmOpenMenu(which);
    else hmCloseMenus(false);
  });
  chip.addEventListener('keydown', (event) => {
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    if (which === 'model' && hmComposer.reference) return;
    event.preventDefault();
    hmOpenMenu(which, true);
  });
  menu.addEventListener('keydown', (event) => hmMenuKeys(which, event));
  menu.addEventListener('click', (event) => {
    const option = event.target.closest('button');
    if (!option) return;
    if (which === 'model') {
      const demo = CREATE_MODEL_DEMOS.find((d) => d.model === option.dataset.model);
      if (demo) hmSelectModel(demo);
    } else {
      hmComposer.ratio = option.dataset.ratio;
      hmSyncComposer();
    }
    hmCloseMenus(true);
  });
}

// ---------------------------------------------------------------- state to the page

function hmSyncComposer() {
  const input = hmById('hmComposerInput');
  const text = input ? input.value : '';
  const hasReference = Boolean(hmComposer.reference);
  const modelChip = hmById('hmModelChip');
  if (modelChip) {
    modelChip.querySelector('.hm-chip-label').textContent = hasReference ? '图生图融合' : hmComposer.model.chip;
    modelChip.classList.toggle('is-locked', hasReference);
  }
  const ratioChip = hmById('hmRatioChip');
  if (ratioChip) ratioChip.querySelector('.hm-chip-label').textContent = hmComposer.ratio;
  for (const option of document.querySelectorAll('#hmModelMenu [data-model]')) option.setAttribute('aria-checked', String(option.dataset.model === hmComposer.model.model));
  for (const option of document.querySelectorAll('#hmRatioMenu [data-ratio]')) option.setAttribute('aria-checked', String(option.dataset.ratio === hmComposer.ratio));
  const label = composerSubmitLabel(hasReference, text);
  const submit = hmById('hmSubmit');
  if (submit) {
    submit.setAttribute('aria-label', label);
    submit.title = `${label}（Enter）`;
  }
  hmById('hmAttach')?.toggleAttribute('hidden', hasReference);
  hmById('hmReference')?.toggleAttribute('hidden', !hasReference);
  hmSyncGhostVisibility();
}

// ---------------------------------------------------------------- reference image

function hmCancelReferenceAttach() {
  hmComposer.attachVersion += 1;
}

function hmClearReference() {
  if (hmComposer.reference) URL.revokeObjectURL(hmComposer.reference.url);
  hmComposer.reference = null;
  const thumb = hmById('hmReferenceThumb');
  if (thumb) thumb.removeAttribute('src');
  hmSyncComposer();
}

/** Attaches one image (a later attach supersedes an earlier one still being checked). */
async function hmAttachReference(file) {
  if (!file) return;
  hmComposer.attachVersion += 1;
  const version = hmComposer.attachVersion;
  try {
    await UiControls.validateImageFile(file, HM_REFERENCE_PIXEL_CAP);
  } catch (error) {
    if (version === hmComposer.attachVersion) showToast(error?.message || '图片格式不支持');
    return;
  }
  if (version !== hmComposer.attachVersion || !hm.shown) return;
  if (hmComposer.reference) URL.revokeObjectURL(hmComposer.reference.url);
  const url = URL.createObjectURL(file);
  hmComposer.reference = { file, url };
  const thumb = hmById('hmReferenceThumb');
  if (thumb) thumb.src = url;
  const chip = hmById('hmReference');
  chip?.classList.remove('is-popping');
  hmSyncComposer();
  if (chip && !hmReducedMotion()) {
    void chip.offsetWidth;
    chip.classList.add('is-popping');
  }
}

async function hmPasteReference(event) {
  if (!hm.shown || hmDrawerOpen() || document.querySelector('dialog[open]')) return;
  // With the caret in the prompt a copy that carries text is text, as in every text box; a
  // picture alone is still the reference.
  const found = UiControls.takeClipboardImage?.(event);
  if (!found) return;
  hmComposer.attachVersion += 1;
  const version = hmComposer.attachVersion;
  let file;
  try {
    file = await UiControls.resolveClipboardImage(found);
  } catch (error) {
    if (version === hmComposer.attachVersion) showToast(`粘贴图片失败：${error?.message || '无法读取'}`);
    return;
  }
  if (version !== hmComposer.attachVersion) return;
  await hmAttachReference(file);
}

// ---------------------------------------------------------------- submit

async function hmSubmitComposer() {
  await hmSerial(async () => {
    const input = hmById('hmComposerInput');
    const text = input ? input.value : '';
    const reference = hmComposer.reference;
    const plan = composerPlan({ text, hasReference: Boolean(reference), ghostPrompt: hmGhostPrompt() });
    if (plan.target === 'img2img') {
      const tool = hmTool('img2img');
      if (typeof tool?.receiveDemo !== 'function') {
        hmOpenTarget('img2img');
        return;
      }
      const taken = await tool.receiveDemo({ person: reference.file, extra_prompt: plan.prompt, ratio: hmComposer.ratio }, { question: HM_REFERENCE_QUESTION });
      // Cancelled or refused (the tool has said why): the composer keeps the prompt and picture.
      if (!taken) return;
      if (input) input.value = '';
      hmClearReference();
      showToast('已带入图生图，点右下角「生成」试试');
      return;
    }
    const done = await launchCreateWithSpec({
      model: hmComposer.model.model, photo: false, ratio: hmComposer.ratio, prompt: plan.prompt,
      label: hmComposer.model.label, generateNow: plan.generateNow,
    });
    if (done && plan.generateNow && input) {
      input.value = '';
      hmSyncComposer();
    }
  });
}

function hmBindComposer() {
  const input = hmById('hmComposerInput');
  if (!input) return;
  input.addEventListener('input', () => {
    hmSyncComposer();
    if (!input.value && hm.shown && !hmComposer.typewriter.timer) hmRestartTypewriter();
  });
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Tab' && !event.shiftKey && !input.value) {
      event.preventDefault();
      hmFillGhost();
      return;
    }
    if (event.key === 'Enter' && !event.shiftKey && !event.isComposing && event.keyCode !== 229) {
      event.preventDefault();
      hmSubmitComposer();
    }
  });
  hmById('hmTabFill')?.addEventListener('click', hmFillGhost);
  hmById('hmSubmit')?.addEventListener('click', () => hmSubmitComposer());
  hmBindMenu('model');
  hmBindMenu('ratio');
  const fileInput = hmById('hmReferenceFile');
  const pick = () => fileInput?.click();
  hmById('hmAttach')?.addEventListener('click', pick);
  hmById('hmTray')?.addEventListener('click', pick);
  fileInput?.addEventListener('change', () => {
    const file = fileInput.files && fileInput.files[0];
    fileInput.value = '';
    hmAttachReference(file);
  });
  hmById('hmReferenceRemove')?.addEventListener('click', () => {
    hmCancelReferenceAttach();
    hmClearReference();
  });
  const composer = hmById('hmComposer');
  const carriesFiles = (event) => Boolean(event.dataTransfer && [...event.dataTransfer.types].includes('Files'));
  composer?.addEventListener('dragover', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    composer.classList.add('is-drag');
  });
  composer?.addEventListener('dragleave', () => composer.classList.remove('is-drag'));
  composer?.addEventListener('drop', (event) => {
    composer.classList.remove('is-drag');
    if (!carriesFiles(event)) return;
    event.preventDefault();
    hmAttachReference(event.dataTransfer.files[0]);
  });
  document.addEventListener('paste', hmPasteReference);
  document.addEventListener('pointerdown', (event) => {
    if (!event.target.closest?.('.hm-menu-anchor')) hmCloseMenus(false);
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && hm.shown && document.querySelector('.hm-menu:not([hidden])')) hmCloseMenus(true);
  });
  hmSyncComposer();
}
