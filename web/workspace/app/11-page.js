// Page helpers every page uses: the toast, the animated dialogs and the shared confirmation,
// page memory (which page is open, which result each mode last viewed), the page-open
// convention and what counts as an editable target.

window.readableGenerationError = readableGenerationError;

// ---------------------------------------------------------------- toast

const TOAST_SHOW_MS = 3500;
const TOAST_HIDE_MS = 200;
const toastTimers = { show: 0, hide: 0 };

/** Shows the single toast; a new one replaces the current one. */
function showToast(text) {
  const toast = $('toast');
  if (!toast) return;
  const readable = window.UiControls && typeof UiControls.readableError === 'function'
    ? UiControls.readableError(text, '操作失败，请稍后重试', { allowPlainLabel: true })
    : String(text);
  clearTimeout(toastTimers.show);
  clearTimeout(toastTimers.hide);
  toast.textContent = readable;
  const wasOpen = toast.matches(':popover-open');
  try {
    if (wasOpen) toast.hidePopover();
    toast.showPopover();
  } catch (_) { /* popovers unsupported: the class still shows it */ }
  toast.classList.remove('hidden');
  if (!wasOpen) void toast.offsetWidth; // start the fade from the hidden state
  toast.classList.add('is-visible');
  toastTimers.show = setTimeout(() => {
    toast.classList.remove('is-visible');
    toastTimers.hide = setTimeout(() => {
      try { toast.hidePopover(); } catch (_) { /* already hidden */ }
      toast.classList.add('hidden');
    }, TOAST_HIDE_MS);
  }, TOAST_SHOW_MS);
}

// ---------------------------------------------------------------- dialogs

const DIALOG_CLOSE_MS = 250;

/** Closes a dialog after its closing animation (or 250 ms), exactly once. */
function closeAnimatedDialog(dialog, afterClose) {
  if (!dialog || !dialog.open || dialog.classList.contains('closing')) return;
  dialog.classList.add('closing');
  let done = false;
  const finish = () => {
    if (done) return;
    done = true;
    dialog.removeEventListener('animationend', onEnd);
    dialog.classList.remove('closing');
    dialog.close();
    if (typeof afterClose === 'function') afterClose();
  };
  const onEnd = (event) => { if (event.target === dialog && event.animationName === 'dialog-close') finish(); };
  dialog.addEventListener('animationend', onEnd);
  setTimeout(finish, DIALOG_CLOSE_MS);
}

/** Escape and backdrop clicks close the dialog with its animation. */
function bindAnimatedDialog(dialog, afterClose) {
  if (!dialog || dialog.dataset.animatedDialog === 'true') return;
  dialog.dataset.animatedDialog = 'true';
  let pressOutside = false;
  const outside = (event) => {
    const r = dialog.getBoundingClientRect();
    return event.clientX < r.left || event.clientX > r.right || event.clientY < r.top || event.clientY > r.bottom;
  };
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    if (dialog.id === 'discardMaskDialog') pendingRemovalEdit = null;
    closeAnimatedDialog(dialog, afterClose);
  });
  dialog.addEventListener('pointerdown', (event) => { pressOutside = event.target === dialog && outside(event); });
  dialog.addEventListener('click', (event) => {
    const fromBackdrop = pressOutside && event.target === dialog && outside(event);
    pressOutside = false;
    if (!fromBackdrop) return;
    if (dialog.id === 'discardMaskDialog') pendingRemovalEdit = null;
    closeAnimatedDialog(dialog, afterClose);
  });
}

/** The shared confirmation; resolves true only when its confirm button closed it. */
function confirmPasteReplacement(title = '更换图片？', description = '当前涂抹或扩图还未生成，换图会清空。', action = '更换图片', danger = false) {
  const dialog = $('pasteReplaceDialog');
  if (!dialog || dialog.open) return Promise.resolve(false);
  $('pasteReplaceTitle').textContent = title;
  $('pasteReplaceDescription').textContent = description;
  const confirm = $('confirmPasteReplace');
  const cancel = $('cancelPasteReplace');
  confirm.textContent = action;
  dialog.classList.toggle('is-danger', Boolean(danger));
  confirm.classList.toggle('danger-action', Boolean(danger));
  confirm.classList.toggle('confirm-action', !danger);
  return new Promise((resolve) => {
    let confirmed = false;
    const onConfirm = () => { confirmed = true; closeAnimatedDialog(dialog); };
    const onCancel = () => closeAnimatedDialog(dialog);
    const onClose = () => {
      confirm.removeEventListener('click', onConfirm);
      cancel.removeEventListener('click', onCancel);
      resolve(confirmed);
    };
    confirm.addEventListener('click', onConfirm);
    cancel.addEventListener('click', onCancel);
    dialog.addEventListener('close', onClose, { once: true });
    dialog.showModal();
    cancel.focus();
  });
}

// ---------------------------------------------------------------- page memory

function sessionStore() {
  try { return window.sessionStorage || null; } catch (_) { return null; }
}

/** Remembers the open page (only once the page has started). */
function rememberPage(id) {
  if (!workspaceReady) return;
  try { sessionStore().setItem(WORKSPACE_PAGE_KEY, String(id)); } catch (_) { /* private mode */ }
}

function savedPage() {
  try { return sessionStore().getItem(WORKSPACE_PAGE_KEY); } catch (_) { return null; }
}

function rememberSessionViewed(kind, filename) {
  try {
    const store = sessionStore();
    if (filename) store.setItem(SESSION_VIEWED_PREFIX + kind, String(filename));
    else store.removeItem(SESSION_VIEWED_PREFIX + kind);
  } catch (_) { /* private mode */ }
}

function readSessionViewed(kind) {
  try { return sessionStore().getItem(SESSION_VIEWED_PREFIX + kind) || ''; } catch (_) { return ''; }
}

/** True when the main canvas (not another page) is shown. */
function mainCanvasVisible() {
  const main = document.querySelector('.main');
  return Boolean(main) && !PAGE_CLASSES.some((c) => main.classList.contains(c));
}

function leavingPageId() {
  const assets = $('historyOpen');
  if (assets && assets.classList.contains('active')) return 'assets';
  const item = document.querySelector('#nav .nav-item.active');
  return item ? (item.dataset.page || item.dataset.id || '') : '';
}

/** Keeps the prompt of the main mode being left when another page opens. */
function clearPromptOnNavigation(target) {
  if (!navigationReady) return;
  const leaving = leavingPageId();
  if (leaving && leaving !== target && modeById(leaving)) {
    const prompt = $('prompt');
    if (prompt) drafts[leaving] = prompt.value;
  }
}

/** The element is inside a field, an editable area or an open dialog. */
function editableTarget(element) {
  if (!element || typeof element.closest !== 'function') return null;
  return element.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"], [contenteditable="plaintext-only"], dialog[open]');
}

/** Marks one sidebar button active (with the page value of aria-current), all others not. */
function markNavButton(button) {
  for (const item of document.querySelectorAll('.nav-item')) {
    const on = item === button;
    item.classList.toggle('active', on);
    if (on) item.setAttribute('aria-current', 'page');
    else item.removeAttribute('aria-current');
  }
}

function dispatchModeChange(detail) {
  uploadVersion += 1;
  document.dispatchEvent(new CustomEvent('quorvel:mode-change', { detail }));
}

/** Clears every page class from `.main` (the main canvas shows again). */
function clearPageClasses() {
  const main = document.querySelector('.main');
  if (main) main.classList.remove(...PAGE_CLASSES);
}
