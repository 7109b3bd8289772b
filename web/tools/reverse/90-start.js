// Builds the reverse-prompting page at load, publishes its registry entry and reopens it when
// this tab had it open.

let rvView = null;

function rvOpen() {
  RVL.openPage('reverse', rv.section, rv.navButton);
  rv.shown = true;
  rvView.layout();
  return true;
}

function rvClose() {
  if (!rv.shown) return;
  rv.shown = false;
  rv.sendMenu?.close();
  rvView.endPan();
  RVL.closePage(rv.section, rv.navButton);
}

(function startReverse() {
  if (typeof document === 'undefined' || !RVL || !document.querySelector('.main')) return;
  try {
    const section = RVL.el('section', { class: 'outfit-page reverse-page', 'data-kind': 'reverse', 'aria-label': '图片反推', hidden: true });
    section.innerHTML = rvMarkup();
    document.querySelector('.main').append(section);
    rv.section = section;
    rv.navButton = RVL.navButton('reverse', '反推', '图片反推', 'search-ai-line');
    rv.navButton.classList.add('nav-group-end');
    const nav = document.getElementById('nav');
    const img2img = nav?.querySelector('[data-page=img2img]');
    if (img2img) img2img.after(rv.navButton); else nav?.append(rv.navButton);
    rvView = RVL.viewer(rvEl('reverseViewer'), rvEl('reverseFrame'), () => (rv.file ? { width: rv.width, height: rv.height } : null), {
      min: 0.1,
      max: 8,
      // Dragging pans only when zoomed in beyond fit (Space pans anywhere).
      canPan: () => rvView.state.zoom > 1,
      onChange: (v) => {
        const summary = section.querySelector('.zoom-menu summary');
        if (summary) summary.textContent = v.zoom === 1 ? '适应画布' : `${Math.round(v.zoom * v.fit * 100)}%`;
      },
    });
    RVL.bindZoomControls(section, () => rvView);
    RVL.bindKeys(() => rv.shown, () => (rv.file ? rvView : null));
    const input = rvEl('reverseFile');
    const pick = () => { if (rv.busy) { RVL.toast('正在分析中，完成后再换图'); return; } input.click(); };
    rvEl('reverseImport').addEventListener('click', pick);
    rvEl('reverseReplace').addEventListener('click', pick);
    RVL.bindImageInput({
      input, viewer: rvEl('reverseViewer'), isShown: () => rv.shown, accept: (file) => rvAccept(file),
      beforePaste: () => { if (rv.busy) { RVL.toast('正在分析中，完成后再换图'); return false; } rv.loadVersion += 1; return true; },
    });
    rvEl('reverseImage').addEventListener('contextmenu', (event) => {
      if (typeof openImageContextMenu !== 'function' || !rv.url) return;
      RVL.shared(() => openImageContextMenu(event, { url: rv.url, filename: (rv.file && rv.file.name) || '参考图.png' }));
    });
    rvEl('reverseResult').addEventListener('input', rvRefresh);
    rvEl('reverseRun').addEventListener('click', rvAnalyse);
    rvEl('reverseRetry').addEventListener('click', rvAnalyse);
    rvEl('reverseStop').addEventListener('click', rvStop);
    rvEl('reverseCopy').addEventListener('click', rvCopy);
    rvEl('reverseToCreate').addEventListener('click', rvToCreate);
    rvEl('reverseToImg2img').addEventListener('click', rvToImg2img);
    rvEl('reverseClear').addEventListener('click', rvClear);
    rv.sendMenu = RVL.sendMenu(rvEl('reverseSend'), 'reverse', rvSendTo, rvFavorite);
    rv.navButton.addEventListener('click', rvOpen);
    document.addEventListener('quorvel:mode-change', () => { if (!section.dataset.opening) rvClose(); });
    document.getElementById('historyOpen')?.addEventListener('click', rvClose);
    rvRefresh();
    const registry = (window.quorvelImageTools = window.quorvelImageTools || {});
    registry.reverse = {
      open: rvOpen,
      receive(file) {
        if (rv.busy) { RVL.toast('正在分析中，完成后再换图'); return Promise.resolve(false); }
        rvOpen();
        return rvAccept(file, { ask: true });
      },
      hasUnpersistedWork: () => Boolean(rv.file),
    };
    if (RVL.remembered() === 'reverse') {
      if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', rvOpen, { once: true });
      else queueMicrotask(rvOpen);
    }
  } catch (error) {
    console.error('无法创建图片反推页面', error);
  }
})();
