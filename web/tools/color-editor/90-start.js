// Builds the colour page at load, publishes its registry entry and reopens it when this tab
// had it open.

let ceView = null;

function ceOpen() {
  LT.openPage('color', ce.section, ce.navButton);
  ce.shown = true;
  ceView.layout();
  return true;
}

function ceClose() {
  if (!ce.shown) return;
  ce.shown = false;
  ce.loadVersion += 1;
  ceView.endPan();
  ce.sendMenu?.close();
  if (ce.held) ceSetHeld(false);
  ceSetView('single');
  LT.closePage(ce.section, ce.navButton);
}

(function startColorEditor() {
  if (typeof document === 'undefined' || !LT || !document.querySelector('.main')) return;
  try {
    const section = LT.el('section', { class: 'outfit-page color-page', 'data-kind': 'color', 'aria-label': '画面调色', hidden: true });
    section.innerHTML = ceMarkup();
    document.querySelector('.main').append(section);
    ce.section = section;
    const nav = document.getElementById('nav');
    ce.navButton = LT.navButton('color', '画面调色', '画面调色', 'palette');
    nav?.append(ce.navButton);
    nav?.querySelector('[data-page=head_swap]')?.classList.add('nav-group-end');
    ceView = LT.viewer(ceEl('colorViewer'), ceEl('colorFrame'), () => (ce.bitmap ? { width: ce.width, height: ce.height } : null), {
      label: null,
      onChange: (v) => {
        const summary = section.querySelector('.zoom-menu summary');
        if (summary) summary.textContent = v.zoom === 1 ? '适应画布' : `${Math.round(v.zoom * v.fit * 100)}%`;
      },
    });
    LT.bindZoomControls(section, () => ceView);
    LT.bindKeys(() => ce.shown, () => (ce.bitmap ? ceView : null));
    ceBindSliders();
    ceBindUndo();
    ceBindViews();
    ceBindContextLoss();
    ce.undo.clear(ceState());
    const input = ceEl('colorFile');
    ceEl('colorImport').addEventListener('click', () => input.click());
    ceEl('colorReplace').addEventListener('click', () => input.click());
    LT.bindImageInput({ input, viewer: ceEl('colorViewer'), isShown: () => ce.shown, accept: ceAccept });
    ceEl('colorSave').addEventListener('click', ceSave);
    ceEl('colorSaveTop').addEventListener('click', ceSave);
    ce.sendMenu = LT.sendMenu(ceEl('colorSend'), 'color', ceSendTo, ceFavorite);
    ce.navButton.addEventListener('click', ceOpen);
    document.addEventListener('quorvel:mode-change', () => { if (!section.dataset.opening) ceClose(); });
    document.getElementById('historyOpen')?.addEventListener('click', ceClose);
    document.addEventListener('quorvel:reset-canvas-view', (event) => {
      if (ce.shown && event.detail && event.detail.viewer === ceEl('colorViewer')) ceView.fit();
    });
    ceRefreshControls();
    const registry = (window.quorvelImageTools = window.quorvelImageTools || {});
    registry.color = {
      open: ceOpen,
      receive(file) { ceOpen(); return ceAccept(file); },
      hasUnpersistedWork: () => Boolean(ce.bitmap),
    };
    if (LT.remembered() === 'color') {
      if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ceOpen, { once: true });
      else queueMicrotask(ceOpen);
    }
  } catch (error) {
    console.error('无法创建画面调色页面', error);
  }
})();
