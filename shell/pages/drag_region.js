// Lets an element marked with the attribute data-quorvel-drag-region move its window
// (the splash window has no frame to drag by).
(function () {
  'use strict';
  if (!window.__QUORVEL_IPC__) return;
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.defaultPrevented) return;
    const target = event.target;
    if (!target || typeof target.closest !== 'function') return;
    const region = target.closest('[data-quorvel-drag-region]');
    if (!region || target.closest('button, a, input, select, textarea, [data-no-drag]')) return;
    event.preventDefault();
    window.__QUORVEL_IPC__.invoke('plugin:window|start_dragging', {}).catch(() => {});
  }, true);
})();
