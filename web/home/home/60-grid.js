// The dock, the grid of demonstration cards with their small animated stages, and the detail
// drawer with its before/after comparison.

const HM_STAGE_CHIPS = ['暖色调', '咖啡馆', '窗边自然光', '浅景深'];

function hmImg(name, className, alt = '') {
  return hmEl('img', { class: className, src: homeDemoAssetUrl(name), alt, decoding: 'async', draggable: 'false' });
}

// ---------------------------------------------------------------- dock

function hmBuildDock() {
  const tip = hmEl('div', { class: 'hm-dock-tip', id: 'hmDockTip', role: 'tooltip', hidden: true }, [
    hmEl('strong', { class: 'hm-dock-tip-label' }), hmEl('span', { class: 'hm-dock-tip-hint' }),
  ]);
  const items = [];
  for (const item of DOCK_ITEMS) {
    items.push(hmEl('button', {
      type: 'button', class: 'hm-dock-item', 'data-quick-open': item.id, 'aria-label': `${item.label}：${item.hint}`,
      'data-label': item.label, 'data-hint': item.hint,
    }, [hmIcon(item.icon, 'hm-dock-icon'), hmEl('span', { class: 'hm-dock-label', text: item.label })]));
    if (item.divider) items.push(hmEl('span', { class: 'hm-dock-divider', 'aria-hidden': 'true' }));
  }
  return hmEl('nav', { class: 'hm-dock', id: 'hmDock', 'aria-label': '常用工具' }, [...items, tip]);
}

function hmClearDockHover() {
  for (const item of document.querySelectorAll('.hm-dock-item.is-hovered, .hm-dock-item.is-neighbor')) {
    item.classList.remove('is-hovered', 'is-neighbor');
  }
  const tip = hmById('hmDockTip');
  if (tip) tip.hidden = true;
}

function hmDockHover(item) {
  hmClearDockHover();
  if (!item) return;
  const dock = hmById('hmDock');
  const all = [...dock.querySelectorAll('.hm-dock-item')];
  const index = all.indexOf(item);
  item.classList.add('is-hovered');
  all[index - 1]?.classList.add('is-neighbor');
  all[index + 1]?.classList.add('is-neighbor');
  const tip = hmById('hmDockTip');
  if (!tip) return;
  tip.querySelector('.hm-dock-tip-label').textContent = item.dataset.label;
  tip.querySelector('.hm-dock-tip-hint').textContent = item.dataset.hint;
  tip.hidden = false;
  const center = item.offsetLeft + item.offsetWidth / 2;
  tip.style.left = `${center}px`;
}

function hmBindDock() {
  const dock = hmById('hmDock');
  if (!dock) return;
  dock.addEventListener('pointerover', (event) => {
    const item = event.target.closest('.hm-dock-item');
    if (item && !item.classList.contains('is-hovered')) hmDockHover(item);
  });
  dock.addEventListener('pointerleave', hmClearDockHover);
  dock.addEventListener('focusin', (event) => hmDockHover(event.target.closest('.hm-dock-item')));
  dock.addEventListener('focusout', (event) => { if (!dock.contains(event.relatedTarget)) hmClearDockHover(); });
  dock.addEventListener('click', (event) => {
    const item = event.target.closest('[data-quick-open]');
    if (item) hmOpenTarget(item.dataset.quickOpen);
  });
}

// ---------------------------------------------------------------- cards

function hmStage(card) {
  const stage = hmEl('div', { class: `hm-stage hm-stage-${card.stage}`, 'aria-hidden': 'true' });
  const add = (...nodes) => stage.append(...nodes);
  switch (card.stage) {
    case 'split':
      add(hmImg(card.after, 'hm-stage-img'), hmImg(card.before, 'hm-stage-img hm-split-before'), hmEl('span', { class: 'hm-split-line' }));
      stage.style.setProperty('--split', '48');
      break;
    case 'lens':
      add(hmImg(card.before, 'hm-stage-img'), hmImg(card.after, 'hm-stage-img hm-lens-sharp'), hmEl('span', { class: 'hm-lens-ring' }));
      stage.style.setProperty('--lx', '52');
      stage.style.setProperty('--ly', '42');
      break;
    case 'repaint': {
      const svg = document.createElementNS(HM_SVG_NS, 'svg');
      svg.setAttribute('class', 'hm-brush-svg');
      svg.setAttribute('viewBox', '0 0 300 200');
      svg.setAttribute('preserveAspectRatio', 'none');
      const path = document.createElementNS(HM_SVG_NS, 'path');
      path.setAttribute('class', 'hm-brush-path');
      path.setAttribute('d', 'M150 120 C 170 95, 205 95, 215 118 S 200 150, 175 140');
      path.setAttribute('pathLength', '100');
      svg.append(path);
      add(hmImg(card.before, 'hm-stage-img'), hmImg(card.after, 'hm-stage-img hm-repaint-after'), svg, hmEl('span', { class: 'hm-brush-cursor' }));
      break;
    }
    case 'outfit':
      add(hmEl('div', { class: 'hm-outfit-bg' }),
        hmImg('sample-person', 'hm-outfit-thumb hm-outfit-person'), hmEl('span', { class: 'hm-outfit-plus', text: '+' }),
        hmImg('sample-clothing', 'hm-outfit-thumb hm-outfit-clothing'), hmImg(card.after, 'hm-stage-img hm-outfit-result'));
      break;
    case 'expand':
      add(hmImg(card.after, 'hm-stage-img'), hmEl('span', { class: 'hm-expand-frame' }));
      break;
    case 'wires': {
      const svg = document.createElementNS(HM_SVG_NS, 'svg');
      svg.setAttribute('class', 'hm-wires');
      svg.setAttribute('viewBox', '0 0 300 200');
      svg.setAttribute('preserveAspectRatio', 'none');
      for (const d of ['M88 55 C 140 55, 150 100, 196 100', 'M88 145 C 140 145, 150 100, 196 100']) {
        const wire = document.createElementNS(HM_SVG_NS, 'path');
        wire.setAttribute('d', d);
        wire.setAttribute('class', 'hm-wire');
        const pulse = document.createElementNS(HM_SVG_NS, 'path');
        pulse.setAttribute('d', d);
        pulse.setAttribute('class', 'hm-wire-pulse');
        pulse.setAttribute('pathLength', '100');
        svg.append(wire, pulse);
      }
      add(hmEl('div', { class: 'hm-wires-bg' }), svg, hmImg(card.demo.image, 'hm-wire-thumb hm-wire-a'),
        hmImg(card.demo.second, 'hm-wire-thumb hm-wire-b'), hmImg(card.after, 'hm-wire-out'));
      break;
    }
    case 'scan':
      add(hmImg(card.before, 'hm-stage-img'), hmEl('span', { class: 'hm-scan-line' }),
        hmEl('div', { class: 'hm-scan-chips' }, HM_STAGE_CHIPS.map((t) => hmEl('span', { class: 'hm-scan-chip', text: t }))));
      break;
    case 'cutout':
      add(hmEl('div', { class: 'hm-checker' }), hmImg(card.before, 'hm-stage-img hm-cutout-bg'), hmImg('cutout-subject', 'hm-stage-img hm-cutout-subject'));
      break;
    case 'character':
      add(hmImg(card.after, 'hm-stage-img'), hmEl('div', { class: 'hm-views' },
        ['正面', '侧面', '背面'].map((t) => hmEl('span', { class: 'hm-view-badge', text: t }))));
      break;
    case 'moss':
      add(hmImg(card.after, 'hm-stage-img'),
        hmEl('span', { class: 'hm-moss-box hm-moss-main', text: '主体' }),
        hmEl('span', { class: 'hm-moss-box hm-moss-title', text: '标题' }),
        hmEl('span', { class: 'hm-moss-box hm-moss-space', text: '留白' }));
      break;
    case 'retouch':
      add(hmImg(card.after, 'hm-stage-img'), hmImg(card.before, 'hm-stage-img hm-retouch-before'), hmEl('span', { class: 'hm-retouch-sweep' }));
      break;
    default:
      add(hmImg(card.after, 'hm-stage-img'));
  }
  return stage;
}

function hmBuildBlankCard() {
  const presets = CREATE_MODEL_DEMOS.map((d) => hmEl('button', {
    type: 'button', class: 'hm-preset', 'data-create-preset': d.model, title: `用 ${d.label} 示范词体验`, text: d.chip,
  }));
  return hmEl('article', { class: 'hm-card hm-card-blank', 'data-card': 'blank', 'data-cats': 'create', tabindex: '0', role: 'button', 'aria-label': '新建创作' }, [
    hmEl('div', { class: 'hm-blank-body' }, [
      hmEl('span', { class: 'hm-blank-plus' }, [hmIcon('sparkles-2-fill', 'hm-blank-icon')]),
      hmEl('h3', { class: 'hm-card-title', text: '新建创作' }),
      hmEl('p', { class: 'hm-card-sub', text: '从一句描述开始，或选一个模型示范词' }),
      hmEl('div', { class: 'hm-presets' }, presets),
    ]),
  ]);
}

function hmBuildCard(card) {
  return hmEl('article', {
    class: `hm-card${card.instant ? ' is-instant' : ''}`, 'data-card': card.id, 'data-cats': card.cats.join(' '),
    tabindex: '0', role: 'button', 'aria-label': `${card.title}：${card.subtitle}`,
  }, [
    hmStage(card),
    hmEl('button', { type: 'button', class: 'hm-try', 'data-direct-try': card.id, text: '试玩 ↗', 'aria-label': `试玩${card.title}` }),
    hmEl('div', { class: 'hm-card-text' }, [
      hmEl('span', { class: 'hm-card-tag', text: card.tag }),
      hmEl('h3', { class: 'hm-card-title', text: card.title }),
      hmEl('p', { class: 'hm-card-sub', text: card.subtitle }),
    ]),
  ]);
}

function hmBuildGrid() {
  return hmEl('div', { class: 'hm-grid', id: 'hmGrid' }, [hmBuildBlankCard(), ...TUTORIAL_CARDS.map(hmBuildCard)]);
}

const hmCardById = (id) => TUTORIAL_CARDS.find((c) => c.id === id) || null;

function hmBindGrid() {
  const grid = hmById('hmGrid');
  if (!grid) return;
  grid.addEventListener('click', (event) => {
    const tryButton = event.target.closest('[data-direct-try]');
    if (tryButton) {
      hmRunDemo(hmCardById(tryButton.dataset.directTry)?.demo);
      return;
    }
    const preset = event.target.closest('[data-create-preset]');
    if (preset) {
      const demo = CREATE_MODEL_DEMOS.find((d) => d.model === preset.dataset.createPreset);
      if (demo) hmSerial(() => launchCreateWithSpec({ ...demo, generateNow: false }));
      return;
    }
    const cardEl = event.target.closest('.hm-card');
    if (!cardEl) return;
    if (cardEl.dataset.card === 'blank') hmOpenTarget('create');
    else hmOpenDrawer(cardEl.dataset.card, cardEl);
  });
  grid.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    const cardEl = event.target;
    if (!cardEl.classList?.contains('hm-card')) return;
    event.preventDefault();
    if (cardEl.dataset.card === 'blank') hmOpenTarget('create');
    else hmOpenDrawer(cardEl.dataset.card, cardEl);
  });
  grid.addEventListener('pointerover', (event) => {
    const stage = event.target.closest?.('.hm-card')?.querySelector('.hm-stage-split, .hm-stage-lens');
    if (stage) hmStages.hovered = stage;
    hmWakeStages();
  });
  grid.addEventListener('pointermove', (event) => {
    const stage = hmStages.hovered;
    if (!stage || !stage.closest('.hm-card')?.contains(event.target)) return;
    const rect = stage.getBoundingClientRect();
    hmStages.pointer = { x: (event.clientX - rect.left) / (rect.width || 1), y: (event.clientY - rect.top) / (rect.height || 1) };
  }, { passive: true });
  grid.addEventListener('pointerout', (event) => {
    const card = event.target.closest?.('.hm-card');
    if (card && !card.contains(event.relatedTarget) && hmStages.hovered && card.contains(hmStages.hovered)) {
      hmStages.hovered = null;
      hmStages.pointer = null;
    }
  });
}

// ---------------------------------------------------------------- stage loop

const hmStages = { observer: null, visible: new Set(), frame: 0, hovered: null, pointer: null, split: 48, lens: { x: 52, y: 42 }, frames: 0 };

function hmStagesWanted() {
  if (!hm.shown || hmDrawerOpen()) return false;
  if (hmReducedMotion()) return Boolean(hmStages.hovered);
  return [...hmStages.visible].some((card) => card.dataset.card === 'edit' || card.dataset.card === 'restore');
}

function hmStageTick(t) {
  hmStages.frame = 0;
  if (!hmStagesWanted()) return;
  hmStages.frames += 1;
  const edit = document.querySelector('.hm-card[data-card="edit"] .hm-stage');
  const restore = document.querySelector('.hm-card[data-card="restore"] .hm-stage');
  const hovered = hmStages.hovered;
  const reduced = hmReducedMotion();
  if (edit && (!reduced || hovered === edit)) {
    hmStages.split = editStageStep(hmStages.split, hovered === edit && hmStages.pointer ? hmStages.pointer.x : null, t);
    edit.style.setProperty('--split', hmStages.split.toFixed(2));
  }
  if (restore && (!reduced || hovered === restore)) {
    hmStages.lens = lensStageStep(hmStages.lens, hovered === restore ? hmStages.pointer : null, t);
    restore.style.setProperty('--lx', hmStages.lens.x.toFixed(2));
    restore.style.setProperty('--ly', hmStages.lens.y.toFixed(2));
  }
  hmStages.frame = requestAnimationFrame(hmStageTick);
}

function hmWakeStages() {
  if (hmStages.frame || !hmStagesWanted()) return;
  hmStages.frame = requestAnimationFrame(hmStageTick);
}

function hmStartStages() {
  if (!hm.section) return;
  if (!hmStages.observer && typeof IntersectionObserver === 'function') {
    hmStages.observer = new IntersectionObserver((entries) => {
      for (const entry of entries) {
        entry.target.classList.toggle('is-inview', entry.isIntersecting);
        if (entry.isIntersecting) hmStages.visible.add(entry.target);
        else hmStages.visible.delete(entry.target);
      }
      hmWakeStages();
    }, { root: hm.section, threshold: 0.12 });
  }
  for (const card of hm.section.querySelectorAll('.hm-card')) hmStages.observer?.observe(card);
  hmWakeStages();
}

function hmStopStages() {
  if (hmStages.frame) cancelAnimationFrame(hmStages.frame);
  hmStages.frame = 0;
  hmStages.observer?.disconnect();
  for (const card of hmStages.visible) card.classList.remove('is-inview');
  hmStages.visible.clear();
  hmStages.hovered = null;
  hmStages.pointer = null;
}

// ---------------------------------------------------------------- drawer

const hmDrawerState = { card: null, returnTo: null, split: 50, dragging: false };

const hmDrawerOpen = () => Boolean(hm.drawer && hm.drawer.classList.contains('is-open'));

function hmBuildDrawer() {
  const backdrop = hmEl('div', { class: 'hm-drawer-backdrop', id: 'hmDrawerBackdrop', hidden: true });
  const drawer = hmEl('aside', { class: 'hm-drawer', id: 'hmDrawer', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'hmDrawerTitle', hidden: true }, [
    hmEl('div', { class: 'hm-drawer-head' }, [
      hmEl('span', { class: 'hm-drawer-badge', id: 'hmDrawerBadge' }),
      hmEl('button', { type: 'button', class: 'hm-drawer-close', id: 'hmDrawerClose', 'aria-label': '关闭', title: '关闭' }, [hmIcon('close')]),
    ]),
    hmEl('h2', { class: 'hm-drawer-title', id: 'hmDrawerTitle' }),
    hmEl('p', { class: 'hm-drawer-desc', id: 'hmDrawerDesc' }),
    hmEl('div', { class: 'hm-compare', id: 'hmCompare' }, [
      hmEl('img', { class: 'hm-compare-after', id: 'hmCompareAfter', alt: '', draggable: 'false' }),
      hmEl('img', { class: 'hm-compare-before', id: 'hmCompareBefore', alt: '', draggable: 'false' }),
      hmEl('span', { class: 'hm-compare-label hm-compare-label-before', id: 'hmCompareBeforeLabel' }),
      hmEl('span', { class: 'hm-compare-label hm-compare-label-after', id: 'hmCompareAfterLabel' }),
      hmEl('button', {
        type: 'button', class: 'hm-compare-handle', id: 'hmCompareHandle', role: 'slider', 'aria-label': '对比位置',
        'aria-valuemin': '5', 'aria-valuemax': '95', 'aria-valuenow': '50',
      }),
    ]),
    hmEl('ol', { class: 'hm-drawer-steps', id: 'hmDrawerSteps' }),
    hmEl('p', { class: 'hm-drawer-tip', id: 'hmDrawerTip' }),
    hmEl('div', { class: 'hm-drawer-related', id: 'hmDrawerRelated', hidden: true }),
    hmEl('div', { class: 'hm-drawer-actions' }, [
      hmEl('button', { type: 'button', class: 'hm-drawer-primary', id: 'hmDrawerPrimary' }),
      hmEl('button', { type: 'button', class: 'hm-drawer-secondary', id: 'hmDrawerSecondary' }),
    ]),
  ]);
  document.body.append(backdrop, drawer);
  return { drawer, backdrop };
}

function hmDrawerBadgeText(card) {
  const online = hmById('systemComfyState')?.dataset.state === 'running';
  return !card.instant && online ? card.badge.replace('需启动服务', '本地引擎已就绪') : card.badge;
}

function hmSetSplit(value) {
  const split = clampSplit(value);
  hmDrawerState.split = split;
  const compare = hmById('hmCompare');
  compare?.style.setProperty('--split', String(split));
  const handle = hmById('hmCompareHandle');
  handle?.setAttribute('aria-valuenow', String(Math.round(split)));
  const labels = comparisonLabels(split);
  hmById('hmCompareBeforeLabel')?.classList.toggle('is-hidden', labels.beforeHidden);
  hmById('hmCompareAfterLabel')?.classList.toggle('is-hidden', labels.afterHidden);
}

function hmSyncDrawerButtons() {
  const primary = hmById('hmDrawerPrimary');
  if (primary) primary.disabled = hmBusy;
}

function hmOpenDrawer(id, returnTo) {
  const card = hmCardById(id);
  if (!card || !hm.drawer) return;
  hmDrawerState.card = card;
  hmDrawerState.returnTo = returnTo || null;
  hmById('hmDrawerBadge').textContent = hmDrawerBadgeText(card);
  hmById('hmDrawerTitle').textContent = card.drawerTitle;
  hmById('hmDrawerDesc').textContent = card.description;
  const compare = hmById('hmCompare');
  compare.classList.toggle('is-portrait', Boolean(card.portrait));
  hmById('hmCompareBefore').src = homeDemoAssetUrl(card.before);
  hmById('hmCompareAfter').src = homeDemoAssetUrl(card.after);
  hmById('hmCompareBeforeLabel').textContent = card.beforeLabel;
  hmById('hmCompareAfterLabel').textContent = card.afterLabel;
  hmSetSplit(50);
  hmById('hmDrawerSteps').replaceChildren(...card.steps.map((s) => hmEl('li', { text: s })));
  hmById('hmDrawerTip').textContent = card.tip;
  const related = hmById('hmDrawerRelated');
  related.replaceChildren();
  if (card.related?.length) {
    related.append(hmEl('span', { class: 'hm-related-label', text: '关联工具：' }),
      ...card.related.map((r, i) => hmEl('button', { type: 'button', class: 'hm-related-chip', 'data-related': String(i), text: r.label })));
  }
  related.hidden = !card.related?.length;
  hmById('hmDrawerPrimary').textContent = card.tryLabel;
  hmById('hmDrawerSecondary').textContent = card.openLabel;
  hmSyncDrawerButtons();
  hm.backdrop.hidden = false;
  hm.drawer.hidden = false;
  void hm.drawer.offsetWidth;
  hm.drawer.classList.add('is-open');
  hm.backdrop.classList.add('is-open');
  hmStopStageFrames();
  hmById('hmDrawerClose')?.focus();
}

function hmStopStageFrames() {
  if (hmStages.frame) cancelAnimationFrame(hmStages.frame);
  hmStages.frame = 0;
  hm.section?.classList.add('is-drawer-open');
}

/** Closes the drawer; with `returnFocus` the card that opened it takes the focus back. */
function hmCloseDrawer(returnFocus = true) {
  if (!hmDrawerOpen()) return;
  hm.drawer.classList.remove('is-open');
  hm.backdrop.classList.remove('is-open');
  hm.drawer.hidden = true;
  hm.backdrop.hidden = true;
  // The comparison's pictures are let go with the drawer.
  hmById('hmCompareBefore')?.removeAttribute('src');
  hmById('hmCompareAfter')?.removeAttribute('src');
  hmDrawerState.dragging = false;
  hm.section?.classList.remove('is-drawer-open');
  const target = hmDrawerState.returnTo;
  hmDrawerState.card = null;
  hmDrawerState.returnTo = null;
  if (returnFocus && target && target.isConnected) target.focus();
  hmWakeStages();
}

function hmBindDrawer() {
  if (!hm.drawer) return;
  hmById('hmDrawerClose')?.addEventListener('click', () => hmCloseDrawer(true));
  hm.backdrop.addEventListener('click', () => hmCloseDrawer(true));
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && hmDrawerOpen()) {
      event.preventDefault();
      hmCloseDrawer(true);
    }
  });
  hmById('hmDrawerPrimary')?.addEventListener('click', () => {
    const card = hmDrawerState.card;
    if (!card || hmBusy) return;
    hmCloseDrawer(false);
    hmRunDemo(card.demo);
  });
  hmById('hmDrawerSecondary')?.addEventListener('click', () => {
    const card = hmDrawerState.card;
    if (!card) return;
    hmCloseDrawer(false);
    if (card.secondary) hmRunDemo(card.secondary);
    else hmOpenTarget(card.target);
  });
  hmById('hmDrawerRelated')?.addEventListener('click', (event) => {
    const chip = event.target.closest('[data-related]');
    const card = hmDrawerState.card;
    if (!chip || !card) return;
    const related = card.related[Number(chip.dataset.related)];
    hmCloseDrawer(false);
    if (related.settingsTab) hmOpenSettings(related.settingsTab);
    else hmOpenTarget(related.target);
  });
  const compare = hmById('hmCompare');
  const fromPointer = (event) => {
    const rect = compare.getBoundingClientRect();
    hmSetSplit(((event.clientX - rect.left) / (rect.width || 1)) * 100);
  };
  compare?.addEventListener('pointerdown', (event) => {
    hmDrawerState.dragging = true;
    compare.setPointerCapture?.(event.pointerId);
    fromPointer(event);
  });
  compare?.addEventListener('pointermove', (event) => { if (hmDrawerState.dragging) fromPointer(event); });
  const stop = () => { hmDrawerState.dragging = false; };
  compare?.addEventListener('pointerup', stop);
  compare?.addEventListener('pointercancel', stop);
  hmById('hmCompareHandle')?.addEventListener('keydown', (event) => {
    const next = comparisonKey(hmDrawerState.split, event.key, event.shiftKey);
    if (next === null) return;
    event.preventDefault();
    hmSetSplit(next);
  });
}
