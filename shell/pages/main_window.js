// Injected at the start of every document of the main window (the launcher page and
// every backend page): the desktop API object, routing of external links to the
// system browser through the shell, and the in-page exit dialog the shell opens when
// the user closes the window.
(function (root) {
  'use strict';

  const NOT_READY = '桌面通信未就绪';
  const DEFAULT_LAN_PORT = 8796;
  const FAILED = '操作未完成，请重试。';
  const LOOPBACK_HOSTS = ['127.0.0.1', 'localhost'];

  function invoke(cmd, args) {
    const ipc = root.__QUORVEL_IPC__;
    let call = ipc && typeof ipc.invoke === 'function' ? ipc.invoke.bind(ipc) : null;
    const api = root.__QUORVEL__;
    if (!call && api && api.core && typeof api.core.invoke === 'function') call = api.core.invoke.bind(api.core);
    if (!call) return Promise.reject(new Error(NOT_READY));
    try {
      return Promise.resolve(call(cmd, args === undefined ? {} : args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  // True when `href`, resolved against `base`, belongs in the system browser: https, or
  // http to a loopback host with an explicit port of another origin (the shell opens only
  // the engine's port and ignores the rest).
  function isExternalAddress(href, base) {
    if (typeof href !== 'string' || !href.trim()) return false;
    let url;
    let page;
    try {
      url = new URL(href.trim(), base);
      page = new URL(base);
    } catch (error) {
      return false;
    }
    if (url.protocol === 'https:') return Boolean(url.hostname);
    if (url.protocol !== 'http:') return false;
    return LOOPBACK_HOSTS.includes(url.hostname) && url.port !== '' && url.origin !== page.origin;
  }

  // The failure's Chinese line, or the fallback.
  function exitErrorText(error) {
    let text = typeof error === 'string' ? error : error && typeof error.message === 'string' ? error.message : '';
    text = text.replace(/^\s*Error invoking remote method\s*(['"])[^'"]*\1\s*:\s*/i, '');
    text = text.replace(/^\s*(TypeError|FetchError|AbortError|Error)\s*:\s*/i, '').trim();
    return text && /[\u4e00-\u9fff]/.test(text) ? text : FAILED;
  }

  // What the exit dialog's backdrop should be, from the page's open dialogs.
  function backdropFor(openDialogs) {
    const underlying = openDialogs.some((d) => !d.classList.contains('asset-fullscreen'));
    const fullscreen = openDialogs.some((d) => d.classList.contains('asset-fullscreen'));
    return { underlying, fullscreenOnly: fullscreen && !underlying };
  }

  function desktopApi() {
    const lanPort = (port) => {
      const n = Number(port);
      return Number.isFinite(n) && n !== 0 ? n : DEFAULT_LAN_PORT;
    };
    return {
      chooseFolder: (defaultPath) =>
        invoke('settings_choose_folder', { defaultPath: typeof defaultPath === 'string' ? defaultPath : '' }),
      openModelsFolder: () => invoke('settings_open_models_folder'),
      openExternal: (url) => invoke('settings_open_external_url', { url: url === undefined || url === null ? '' : String(url) }),
      allowLanFirewall: (port) => invoke('settings_allow_lan_firewall', { port: lanPort(port) }),
      applyUpdate: () => invoke('app_apply_update'),
      // The window carries out the page's downloads and says how each one ended
      // (the "quorvel:download-settled" event); the page says "saved" only then.
      reportsDownloads: true,
      // The clipboard's picture for a paste the web view handed over without it: a PNG data
      // address, or null when the clipboard holds none. Answered only right after the user's
      // paste keys in this page.
      clipboardPaste: () => invoke('desktop_clipboard_paste'),
    };
  }

  root.QuorvelMainWindow = { isExternalAddress, exitErrorText, backdropFor };
  if (typeof document === 'undefined' || root.__quorvelMainWindowInstalled) return;
  Object.defineProperty(root, '__quorvelMainWindowInstalled', { value: true });

  // 1. No white flash between pages.
  try {
    const html = document.documentElement;
    html.style.colorScheme = 'dark';
    if (!html.style.backgroundColor) html.style.backgroundColor = '#09090b';
  } catch (error) { /* a document without a root */ }

  // 2. The desktop API, unless the page has its own.
  if (!root.quorvelDesktop) root.quorvelDesktop = desktopApi();
  const openExternal = (href) => {
    const api = root.quorvelDesktop && typeof root.quorvelDesktop.openExternal === 'function' ? root.quorvelDesktop : desktopApi();
    Promise.resolve().then(() => api.openExternal(href)).catch(() => {});
  };

  // 3. External links and window.open go to the system browser.
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    const target = event.target;
    const link = target && typeof target.closest === 'function' ? target.closest('a[href], area[href]') : null;
    if (!link || link.hasAttribute('download')) return;
    const href = link.href;
    if (!isExternalAddress(href, root.location.href)) return;
    event.preventDefault();
    event.stopPropagation();
    openExternal(href);
  }, true);
  const previousOpen = root.open;
  root.open = function (url, ...rest) {
    if (url !== undefined && url !== null && isExternalAddress(String(url), root.location.href)) {
      openExternal(new URL(String(url), root.location.href).href);
      return null;
    }
    return previousOpen.call(root, url, ...rest);
  };

  // 4. The exit dialog.
  const STYLE = `
:host { all: initial; }
dialog { padding: 0; border: none; background: transparent; overflow: visible; max-width: none; max-height: none; outline: none; }
dialog::backdrop { background: rgba(8,8,12,.54); backdrop-filter: blur(10px) saturate(115%); animation: qfade .18s ease-out; }
dialog.has-fullscreen-under::backdrop { background: rgba(8,8,12,.36); backdrop-filter: blur(8px) saturate(110%); animation: qfade .16s ease-out; }
dialog.has-underlying-modal::backdrop, dialog.no-animate::backdrop { animation: none; }
dialog.leaving:not(.has-underlying-modal)::backdrop { animation: qfadeout .09s ease-in forwards; }
.card { box-sizing: border-box; width: 400px; min-height: 426px; padding: 30px 28px 22px; border-radius: 18px;
  border: 1px solid rgba(255,255,255,.11); background: linear-gradient(155deg, #1c1c22, #141418 70%);
  box-shadow: 0 30px 80px rgba(0,0,0,.55), 0 8px 24px rgba(0,0,0,.4); display: flex; flex-direction: column;
  align-items: center; color: #f5f5f7; font-family: "Segoe UI", "Microsoft YaHei", sans-serif; animation: qenter .18s ease-out; }
dialog.no-animate .card { animation: none; }
dialog.leaving .card { animation: qleave .09s ease-in forwards; }
.icon { width: 64px; height: 64px; border-radius: 16px; margin-bottom: 18px; }
h2 { margin: 0 0 10px; font-size: 20px; font-weight: 600; }
p.text { margin: 0 0 26px; font-size: 12px; color: #9c9ca6; text-align: center; line-height: 1.6; }
button { box-sizing: border-box; width: 100%; height: 42px; border-radius: 8px; font-size: 14px; cursor: pointer;
  border: 1px solid rgba(255,255,255,.12); background: rgba(255,255,255,.06); color: #f5f5f7; font-family: inherit; }
button + button { margin-top: 10px; }
button:disabled { opacity: .6; cursor: default; }
button.primary { background: var(--accent, #74ff52); color: #14200e; border: none; font-weight: 600; }
button.primary:hover:not(:disabled) { background: var(--accent-hover, #98ff7f); }
.error { margin: 12px 0 0; font-size: 11px; color: #ffb7ac; max-height: 58px; overflow: auto; text-align: center; width: 100%; }
.rule { width: 100%; border: none; border-top: 1px solid rgba(255,255,255,.08); margin: auto 0 14px; padding-top: 14px; }
@keyframes qfade { from { opacity: 0; } }
@keyframes qfadeout { to { opacity: 0; } }
@keyframes qenter { from { opacity: 0; transform: translateY(6px) scale(.98); } }
@keyframes qleave { to { opacity: 0; transform: translateY(4px) scale(.985); } }
@media (prefers-reduced-motion: reduce) { *, *::before, *::after, dialog::backdrop { animation-duration: .01ms !important; } }
`;
  const ui = { host: null, dialog: null, observer: null, busy: false, forceNext: false, els: null };
  const reducedMotion = () => Boolean(root.matchMedia && root.matchMedia('(prefers-reduced-motion: reduce)').matches);

  function iconSource() {
    const loc = root.location;
    return (loc.protocol === 'http:' || loc.protocol === 'https:') && loc.hostname === '127.0.0.1' ? '/brand-icon.png' : 'icon.png';
  }

  function build() {
    if (!document.getElementById('quorvel-exit-backdrop-guard')) {
      const guard = document.createElement('style');
      guard.id = 'quorvel-exit-backdrop-guard';
      guard.textContent = 'html.quorvel-exit-open dialog[open]:not(.asset-fullscreen)::backdrop { background: transparent !important; backdrop-filter: none !important; -webkit-backdrop-filter: none !important; }';
      (document.head || document.documentElement).appendChild(guard);
    }
    const host = document.createElement('div');
    host.id = 'quorvel-exit-host';
    const shadow = host.attachShadow({ mode: 'open' });
    const style = document.createElement('style');
    style.textContent = STYLE;
    const dialog = document.createElement('dialog');
    dialog.id = 'exitDialog';
    dialog.tabIndex = -1;
    dialog.setAttribute('aria-labelledby', 'exitTitle');
    dialog.setAttribute('aria-describedby', 'exitText');
    const card = document.createElement('div');
    card.className = 'card';
    const icon = document.createElement('img');
    icon.className = 'icon';
    icon.alt = '';
    icon.src = iconSource();
    const title = document.createElement('h2');
    title.id = 'exitTitle';
    title.textContent = '要离开羽澄吗？';
    const text = document.createElement('p');
    text.id = 'exitText';
    text.className = 'text';
    text.textContent = '退出软件将同时关闭本地后台与 ComfyUI 服务。';
    const button = (id, label, cls) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.id = id;
      b.className = cls;
      b.textContent = label;
      return b;
    };
    const exit = button('exit', '退出软件', 'primary');
    const minimize = button('minimize', '最小化', 'secondary');
    const error = document.createElement('p');
    error.id = 'error';
    error.className = 'error';
    error.setAttribute('role', 'alert');
    error.hidden = true;
    const rule = document.createElement('div');
    rule.className = 'rule';
    const cancel = button('cancel', '取消', 'secondary');
    rule.appendChild(cancel);
    card.append(icon, title, text, exit, minimize, error, rule);
    dialog.appendChild(card);
    shadow.append(style, dialog);
    (document.body || document.documentElement).appendChild(host);
    exit.addEventListener('click', () => choose('exit'));
    minimize.addEventListener('click', () => choose('minimize'));
    cancel.addEventListener('click', () => choose('cancel'));
    dialog.addEventListener('cancel', (event) => {
      event.preventDefault();
      choose('cancel');
    });
    ui.host = host;
    ui.dialog = dialog;
    ui.els = { exit, minimize, cancel, error };
  }

  function pageDialogs() {
    return Array.from(document.querySelectorAll('dialog[open]')).filter((d) => d !== ui.dialog);
  }

  function evaluateBackdrop() {
    const b = backdropFor(pageDialogs());
    ui.dialog.classList.toggle('has-underlying-modal', b.underlying);
    ui.dialog.classList.toggle('has-fullscreen-under', b.fullscreenOnly);
    document.documentElement.classList.toggle('quorvel-exit-open', b.underlying);
  }

  function focusDialog() {
    try { ui.dialog.focus({ preventScroll: true }); } catch (error) { /* not focusable now */ }
  }

  function startObserver() {
    stopObserver();
    ui.observer = new MutationObserver((records) => {
      if (!ui.dialog || !ui.dialog.open) return;
      const opened = records.some((r) => (r.type === 'attributes' && r.target.tagName === 'DIALOG' && r.target.open) ||
        Array.from(r.addedNodes || []).some((n) => n.nodeType === 1 && (n.matches('dialog[open]') || n.querySelector('dialog[open]'))));
      if (!opened) return;
      evaluateBackdrop();
      ui.dialog.classList.add('no-animate');
      ui.dialog.close();
      ui.dialog.showModal();
      focusDialog();
    });
    ui.observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ['open'] });
  }

  function stopObserver() {
    if (ui.observer) ui.observer.disconnect();
    ui.observer = null;
  }

  function reset() {
    ui.busy = false;
    ui.forceNext = false;
    ui.els.error.hidden = true;
    ui.els.error.textContent = '';
    ui.els.exit.textContent = '退出软件';
    for (const b of [ui.els.exit, ui.els.minimize, ui.els.cancel]) b.disabled = false;
    ui.dialog.classList.remove('has-underlying-modal', 'has-fullscreen-under', 'no-animate', 'leaving');
  }

  function closeWithFade() {
    stopObserver();
    const finish = () => {
      document.documentElement.classList.remove('quorvel-exit-open');
      if (ui.dialog.open) ui.dialog.close();
      reset();
    };
    if (reducedMotion()) return Promise.resolve(finish());
    ui.dialog.classList.add('leaving');
    return new Promise((resolve) => setTimeout(() => resolve(finish()), 95));
  }

  async function choose(action) {
    if (ui.busy) return;
    ui.busy = true;
    ui.els.error.hidden = true;
    for (const b of [ui.els.exit, ui.els.minimize, ui.els.cancel]) b.disabled = true;
    if (action === 'exit') ui.els.exit.textContent = '正在退出…';
    const force = action === 'exit' && ui.forceNext;
    if (action !== 'exit') {
      await closeWithFade();
      invoke('desktop_exit_choice', { choice: { action, force: false } }).catch(() => {});
      return;
    }
    try {
      const reply = await invoke('desktop_exit_choice', { choice: { action, force } });
      if (!reply || reply.ok !== true) {
        throw { message: (reply && reply.error) || FAILED, canForce: Boolean(reply && reply.canForce) };
      }
      stopObserver();
      if (!reducedMotion()) ui.dialog.classList.add('leaving');
    } catch (error) {
      ui.forceNext = Boolean(error && error.canForce);
      ui.els.error.textContent = exitErrorText(error);
      ui.els.error.hidden = false;
      ui.dialog.classList.remove('leaving');
      ui.els.exit.textContent = ui.forceNext ? '仍要退出' : '退出软件';
      for (const b of [ui.els.exit, ui.els.minimize, ui.els.cancel]) b.disabled = false;
      ui.busy = false;
    }
  }

  // `request`: the shell's number for this open request, which the answer carries back.
  function openExitDialog(request) {
    invoke('desktop_exit_opened', Number.isSafeInteger(request) ? { request } : {}).catch(() => {});
    if (!ui.host || !ui.host.isConnected) build();
    if (ui.dialog.open) {
      evaluateBackdrop();
      focusDialog();
      return;
    }
    reset();
    evaluateBackdrop();
    ui.dialog.showModal();
    focusDialog();
    startObserver();
  }

  Object.defineProperty(root, '__quorvelOpenExitDialog', { value: openExitDialog, configurable: false, writable: false });

  // 5. How a download ended, from the shell: { name, url, saved, cancelled, file, path, error }.
  function downloadSettled(detail) {
    try {
      root.dispatchEvent(new CustomEvent('quorvel:download-settled', { detail: detail && typeof detail === 'object' ? detail : {} }));
    } catch (error) { /* a page without events */ }
  }
  Object.defineProperty(root, '__quorvelDownloadSettled', { value: downloadSettled, configurable: false, writable: false });
})(typeof window !== 'undefined' ? window : globalThis);
