// Main canvas workspace. Until the canvas lands this file only ends the page's boot
// classes, which the canvas script does once the window has loaded (there is no history
// restore yet to end `restoring-history`).
(function () {
  'use strict';
  if (typeof document === 'undefined') return;
  window.addEventListener('load', () => {
    document.documentElement.classList.remove('booting', 'restoring-history');
  }, { once: true });
})();
