// Undo and redo keys for the whole page: Ctrl+Z / Ctrl+Shift+Z / Ctrl+Y go to the last
// pushed history provider that is active. Pages push providers into
// window.workspaceHistoryProviders; this script pushes the main canvas mask provider.
(function () {
  'use strict';

  const providers = Array.isArray(window.workspaceHistoryProviders) ? window.workspaceHistoryProviders : [];
  window.workspaceHistoryProviders = providers;

  // Reads a top-level binding of another page script by name; absent gives undefined.
  function shared(read) {
    try {
      return read();
    } catch (_) {
      return undefined;
    }
  }

  function call(fn) {
    try {
      return typeof fn === 'function' ? Boolean(fn()) : false;
    } catch (error) {
      console.warn('撤销记录检查失败', error);
      return false;
    }
  }

  function insideEditable(target) {
    if (!target || typeof target.closest !== 'function') return false;
    return Boolean(target.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"], dialog[open]'))
      || Boolean(target.isContentEditable);
  }

  function pageBlocksHistory() {
    const main = document.querySelector('.main');
    return Boolean(main && (main.classList.contains('settings-active') || main.classList.contains('home-active')));
  }

  function activeProvider() {
    for (let i = providers.length - 1; i >= 0; i -= 1) {
      const provider = providers[i];
      if (provider && call(() => provider.active())) return provider;
    }
    return null;
  }

  function toast(text) {
    if (typeof window.showToast === 'function') window.showToast(text);
  }

  document.addEventListener('keydown', (event) => {
    if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
    const key = String(event.key || '').toLowerCase();
    let action = null;
    if (key === 'z') action = event.shiftKey ? 'redo' : 'undo';
    else if (key === 'y' && !event.shiftKey) action = 'redo';
    if (!action) return;
    if (insideEditable(event.target) || document.querySelector('dialog[open]')) return;
    if (pageBlocksHistory()) return;
    const provider = activeProvider();
    if (!provider) return;
    const possible = action === 'undo' ? call(() => provider.canUndo()) : call(() => provider.canRedo());
    if (!possible) return;
    if (action === 'undo') provider.undo();
    else provider.redo();
    toast(action === 'undo' ? '已撤销' : '已重做');
    event.preventDefault();
    event.stopPropagation();
  }, true);

  // The mask strokes of the main canvas (remove and repaint).
  function mainMaskProvider() {
    const jobRunning = () => Boolean(shared(() => running));
    const maskSteps = () => {
      const actions = shared(() => maskActions);
      return Array.isArray(actions) ? actions.length : 0;
    };
    const index = () => Number(shared(() => maskIndex)) || 0;
    return {
      active() {
        const main = document.querySelector('.main');
        if (!main || main.classList.contains('outfit-active') || main.classList.contains('assets-active')) return false;
        const mode = shared(() => active);
        const id = mode && mode.id;
        return (id === 'remove' || id === 'repaint') && Boolean(shared(() => removeEditing)) && Boolean(shared(() => sourceFile));
      },
      canUndo: () => !jobRunning() && index() > 0,
      canRedo: () => !jobRunning() && index() < maskSteps(),
      undo: () => shared(() => maskUndo()),
      redo: () => shared(() => maskRedo()),
    };
  }

  const pushMaskProvider = () => providers.push(mainMaskProvider());
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', pushMaskProvider, { once: true });
  else pushMaskProvider();
})();
