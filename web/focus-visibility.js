// Focus rings only while the keyboard is in use: <html> carries `tab-key-focus` from a
// navigation key until the next pointer press or until the window loses focus.
(function () {
  'use strict';

  const CLASS = 'tab-key-focus';
  const NAV_KEYS = new Set(['ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown']);
  const NON_TEXT_INPUTS = new Set(['range', 'checkbox', 'radio', 'button']);

  function isTextTarget(target) {
    if (!target || typeof target.closest !== 'function') return false;
    if (target.closest('textarea, [contenteditable=""], [contenteditable="true"], [contenteditable="plaintext-only"]')) return true;
    if (target.isContentEditable) return true;
    const input = target.closest('input');
    return Boolean(input) && !NON_TEXT_INPUTS.has(String(input.type || 'text').toLowerCase());
  }

  const root = document.documentElement;
  document.addEventListener('keydown', (event) => {
    if (!event.isTrusted || event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key === 'Tab' || (NAV_KEYS.has(event.key) && !isTextTarget(event.target))) {
      root.classList.add(CLASS);
    }
  }, true);
  document.addEventListener('pointerdown', (event) => {
    if (event.isTrusted) root.classList.remove(CLASS);
  }, true);
  // Element blurs reach a capturing window listener too; only the window's own counts.
  window.addEventListener('blur', (event) => {
    if (event.target === window) root.classList.remove(CLASS);
  }, true);
})();
