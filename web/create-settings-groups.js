// Regroups the settings panels into collapsible groups once every script has built its
// controls (the page's last script). Field containers are moved, so their listeners stay.
(function () {
  'use strict';

  const byId = (id) => document.getElementById(id);

  // A control's field container, or the element itself when it is a container.
  function fieldOf(element) {
    if (!element) return null;
    if (element.matches('input, select, textarea, button')) return element.closest('.field') || element;
    return element;
  }

  function chevron() {
    const controls = window.UiControls;
    if (controls && typeof controls.icon === 'function') return controls.icon('down', 'create-group-chevron');
    return '<svg class="mingcute-icon create-group-chevron" viewBox="0 0 24 24" aria-hidden="true"><use href="#ming-down"></use></svg>';
  }

  function summaryMarkup(title) {
    const span = document.createElement('span');
    span.textContent = title;
    return `${chevron()}${span.outerHTML}`;
  }

  // Builds a group and moves the given elements into it in order (missing ones skipped).
  function makeGroup(container, title, open, elements, extraClass) {
    const present = elements.map(fieldOf).filter(Boolean);
    const unique = present.filter((element, index) => present.indexOf(element) === index);
    if (!container || !unique.length) return null;
    const group = document.createElement('details');
    group.className = 'create-settings-group';
    if (extraClass) group.classList.add(extraClass);
    group.open = Boolean(open);
    const summary = document.createElement('summary');
    summary.innerHTML = summaryMarkup(title);
    const content = document.createElement('div');
    content.className = 'create-settings-group-content';
    group.append(summary, content);
    container.append(group);
    for (const element of unique) content.append(element);
    return group;
  }

  const isShown = (element) => !element.hidden && getComputedStyle(element).display !== 'none';

  function groupTextImage() {
    const panel = byId('textImageSettings');
    if (!panel) return false;
    makeGroup(panel, '生成模型', true, [byId('createModel')]);
    // The layout field stays in the open group, ahead of the detail-upscale field it was placed before.
    makeGroup(panel, '画面设置', true, [byId('ratioField') || byId('ratios'), byId('megapixels'), byId('batchField') || byId('batchOptions'),
      byId('mossLayoutField')]);
    makeGroup(panel, '画面处理', false, [
      byId('photographyStyle'), byId('zEnhance'), byId('fluxEnhance'), byId('mossEnhance'), byId('upscale'),
      byId('upscaleScaleRow') || byId('upscaleScaleOptions'), byId('transparent'),
    ], 'create-picture-processing');
    makeGroup(panel, '种子设置', false, [byId('seedField') || byId('seed')]);

    const syncVisibility = () => {
      for (const group of panel.querySelectorAll(':scope > .create-settings-group')) {
        const content = group.querySelector(':scope > .create-settings-group-content');
        group.hidden = !content || !Array.from(content.children).some(isShown);
      }
    };
    // The first look at the fields' styles waits for the first frame, whose style pass it
    // shares, instead of styling the whole page once more while the page still loads.
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(syncVisibility);
    else syncVisibility();
    const model = byId('createModel');
    if (model) {
      model.addEventListener('input', syncVisibility);
      model.addEventListener('change', syncVisibility);
    }
    const photography = byId('photographyStyle');
    if (photography) photography.addEventListener('change', syncVisibility);
    return true;
  }

  function groupCharacter() {
    const settings = document.querySelector('.styling-page .outfit-settings');
    if (!settings) return;
    const pick = (selector) => settings.querySelector(selector);
    makeGroup(settings, '生成设置', true, [pick('[data-model]'), pick('[data-quality]')]);
    const shots = makeGroup(settings, '补充表情与角度', false, [pick('[data-shots]')]);
    if (shots) shots.dataset.characterShotsGroup = 'true';
    makeGroup(settings, '角色原图', false, [pick('[data-import]')]);
    makeGroup(settings, '画面处理', false, [byId('characterHd')]);
  }

  function toolSettings(kind) {
    return document.querySelector(`.outfit-page[data-kind="${kind}"] .outfit-settings`);
  }

  function groupImageToImage() {
    const settings = toolSettings('img2img');
    if (!settings) return;
    const pick = (selector) => settings.querySelector(selector);
    makeGroup(settings, '画面设置', true, [
      pick('[data-ratio-field]'), pick('[data-megapixels-field]'), pick('[data-pixels-field]'),
      pick('[data-min-edge-field]'), pick('[data-width-field]'), pick('[data-flux-batch]'),
    ]);
    makeGroup(settings, '画面处理', false, [pick('.optimization'), pick('[data-upscale-field]'), pick('[data-scale-row]')]);
  }

  function groupToolUpscale(kind) {
    const settings = toolSettings(kind);
    if (!settings) return;
    makeGroup(settings, '画面处理', false, [settings.querySelector('[data-upscale-field]'), settings.querySelector('[data-scale-row]')]);
  }

  function groupMainEditing() {
    const upscale = byId('editUpscaleField');
    if (upscale && upscale.parentElement) {
      const holder = document.createElement('div');
      upscale.before(holder);
      const group = makeGroup(holder, '画面处理', false, [upscale]);
      if (group) holder.replaceWith(group);
      else holder.remove();
    }
    const remove = byId('removeSettings');
    if (remove) makeGroup(remove, '涂抹设置', true, [byId('maskToolField') || byId('maskPaint'), byId('brushSizeField') || byId('brushSize')]);
  }

  function groupAdvanced() {
    for (const id of ['expandAdvanced', 'editQualityAdvanced', 'editRepaintAdvanced']) {
      const details = byId(id);
      if (!details) continue;
      details.classList.add('create-settings-group', 'shared-advanced-group');
      let summary = details.querySelector(':scope > summary');
      if (!summary) {
        summary = document.createElement('summary');
        details.prepend(summary);
      }
      summary.innerHTML = summaryMarkup('高级设置');
      const fields = details.querySelector(':scope > .advanced-fields');
      if (fields) fields.classList.add('create-settings-group-content');
    }
  }

  // Without the text-to-image panel this is not the workbench page: nothing is regrouped.
  for (const step of [groupTextImage, groupCharacter, groupImageToImage, () => groupToolUpscale('retouch'),
    () => groupToolUpscale('outfit'), () => groupToolUpscale('head_swap'), groupMainEditing, groupAdvanced]) {
    try {
      if (step() === false) break;
    } catch (error) {
      console.warn('设置分组未完成', error);
    }
  }
})();
