// Switches every icon of the page to the MingCute sprite once the tool scripts before it
// have built their buttons, then ends the boot state so the page becomes visible.
(function () {
  'use strict';

  const SVG_NS = 'http://www.w3.org/2000/svg';
  // Older sprite ids used by hand-written markup.
  const LEGACY = {
    spark: 'sparkles', image: 'photo-album', edit: 'image-edit', expand: 'fullscreen', erase: 'eraser-ai',
    brush: 'paint-brush', 'icon-upload': 'upload', chev: 'right', close: 'close', help: 'question',
  };
  // Used when the tool registry is absent; the same map as QuorvelTools.navIcons.
  const NAV_ICONS = {
    home: 'home-4', create: 'sparkles-2', img2img: 'pic-2', character: 'user-2', reverse: 'search-ai-line',
    edit: 'image-edit', expand: 'fullscreen', remove: 'eraser-ai', repaint: 'paint-brush', retouch: 'brush-2-ai',
    restore: 'hd', upscale: 'zoom-in', outfit: 't-shirt', head_swap: 'faceid', color: 'palette',
    background_removal: 'pen',
  };
  const NO_FILL = ['brush-2-ai', 'zoom-in'];
  const FIXED = [
    ['.assets-search svg', 'search'],
    ['#assetSelectMode svg', 'list-check-2'],
    ['#assetBatchDownload svg', 'download'],
    ['#assetDownload svg', 'download'],
    ['#downloadResult svg', 'download'],
    ['#assetBatchDelete svg', 'delete'],
    ['#assetDelete svg', 'delete'],
    ['#assetTrashToggle svg', 'delete'],
    ['#assetCopyPrompt svg', 'copy'],
    ['.action-menu summary svg', 'more-2'],
    ['.view-mode-menu summary svg:first-of-type', 'layout'],
    ['.view-mode-menu summary svg.view-chevron', 'down'],
    ['.quick-compare svg', 'canvas-eye'],
    ['.reference-preview-button svg', 'zoom-in'],
    ['.reference-preview-close svg', 'close'],
    ['.tool-select-trigger svg', 'down'],
  ];

  const tools = window.QuorvelTools;
  const navIcons = (tools && tools.navIcons) || NAV_ICONS;
  const noFill = new Set((tools && tools.iconNoFillNames) || NO_FILL);

  function makeUse(name, className) {
    const use = document.createElementNS(SVG_NS, 'use');
    use.setAttribute('href', `#ming-${name}`);
    if (className) use.setAttribute('class', className);
    return use;
  }

  // Turns an svg into a one-icon MingCute svg.
  function setIcon(svg, name) {
    if (!svg || !name) return;
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.classList.add('mingcute-icon');
    svg.replaceChildren(makeUse(name));
  }

  function makeIcon(name, className) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('aria-hidden', 'true');
    setIcon(svg, name);
    if (className) svg.classList.add(className);
    return svg;
  }

  function referenceOf(use) {
    const value = use.getAttribute('href') || use.getAttribute('xlink:href') || '';
    return value.startsWith('#') ? value.slice(1) : '';
  }

  function convertLegacyUses() {
    for (const use of document.querySelectorAll('svg use')) {
      const name = LEGACY[referenceOf(use)];
      const svg = use.closest('svg');
      if (name && svg && !svg.closest('symbol')) setIcon(svg, name);
    }
  }

  const filledName = (name) => (noFill.has(name) ? name : `${name.replace(/-line$/, '')}-fill`);

  function setNavIcon(button, name) {
    if (!button || !name) return;
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('class', 'mingcute-icon nav-state-icon');
    svg.append(makeUse(name, 'nav-icon-line'), makeUse(filledName(name), 'nav-icon-fill'));
    const old = button.querySelector('svg');
    if (old) old.replaceWith(svg);
    else button.prepend(svg);
  }

  function convertNavigation() {
    for (const button of document.querySelectorAll('.nav-item')) {
      const id = button.dataset.id || button.dataset.page;
      if (id && navIcons[id]) setNavIcon(button, navIcons[id]);
    }
    setNavIcon(document.getElementById('historyOpen'), 'photo-album');
  }

  function convertSendButtons() {
    for (const button of document.querySelectorAll('[data-asset-send]')) {
      const name = navIcons[button.dataset.assetSend];
      if (name) button.prepend(makeIcon(name));
    }
    for (const button of document.querySelectorAll('[data-context-send]')) {
      const name = navIcons[button.dataset.contextSend];
      if (name && !button.querySelector('svg')) button.prepend(makeIcon(name));
    }
  }

  function convertToolEmptyStates() {
    for (const page of document.querySelectorAll('.outfit-page')) {
      const empty = page.querySelector('.outfit-empty:not(.upload-enabled)');
      const id = page.dataset.kind || page.dataset.page;
      const svg = empty && empty.querySelector('svg');
      if (svg && id && navIcons[id]) setIcon(svg, navIcons[id]);
    }
  }

  function convertFixed() {
    for (const [selector, name] of FIXED) {
      for (const svg of document.querySelectorAll(selector)) setIcon(svg, name);
    }
  }

  for (const step of [convertLegacyUses, convertNavigation, convertSendButtons, convertToolEmptyStates, convertFixed]) {
    try {
      step();
    } catch (error) {
      console.warn('图标转换未完成', error);
    }
  }

  const endBoot = () => document.documentElement.classList.remove('booting');
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', endBoot, { once: true });
  else endBoot();
})();
