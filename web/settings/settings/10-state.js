// The settings page's shared state and small helpers: elements, icons, JSON requests.

const SE_SVG_NS = 'http://www.w3.org/2000/svg';

/** An element with attributes and children (`UiControls.element`). */
const seEl = (tag, attrs, children) => UiControls.element(tag, attrs, children);

/** A sprite icon (`UiControls.spriteIcon`). */
const seIcon = (name, className = 'se-icon') => UiControls.spriteIcon(name, className);

const se = {
  section: null,
  navButton: null,
  tabs: new Map(),          // id -> { button, view }
  tab: 'general',
  shown: false,
  opening: false,
  lan: false,
  cache: null,
  settings: null,
  refreshCount: 0,
  setupReadySent: false,
  // Filled by the general tab's script (loaded after this one); absent parts are no-ops.
  general: {},
};

const seById = (id) => document.getElementById(id);

function seToast(text) {
  if (typeof showToast === 'function') showToast(text);
}

function seReadable(error, fallback) {
  try { return window.UiControls.readableError(error, fallback); } catch (_) { return (error && error.message) || fallback; }
}

function seSession(key, value) {
  try {
    if (value === undefined) return window.sessionStorage.getItem(key);
    window.sessionStorage.setItem(key, value);
  } catch (_) { /* private mode */ }
  return null;
}

function seLocal(key, value) {
  try {
    if (value === undefined) return window.localStorage.getItem(key);
    window.localStorage.setItem(key, value);
  } catch (_) { /* storage refused */ }
  return null;
}

/** Marks the page as a local-network client and removes every host-only control. */
function seBecomeLan() {
  if (se.lan) return;
  se.lan = true;
  document.querySelectorAll('[data-host-only]').forEach((node) => node.remove());
  document.dispatchEvent(new Event('quorvel:settings-lan'));
}

/**
 * A JSON request: resolves { ok, status, data, response }, never rejects for an HTTP status.
 * A reply's `lan_client` makes the page a local-network client.
 */
async function seRequest(path, { method = 'GET', body, headers = {}, timeout = 20000 } = {}) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeout);
  try {
    const init = { method, headers: { ...headers }, cache: 'no-store', signal: controller.signal };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const response = await fetch(path, init);
    let data = null;
    try { data = await response.json(); } catch (_) { data = null; }
    if (data && data.lan_client === true) seBecomeLan();
    return { ok: response.ok, status: response.status, data, response };
  } finally {
    clearTimeout(timer);
  }
}

/** The reply's data, or an Error with its `error` (else the fallback). */
function seExpect(reply, fallback, check = () => true) {
  if (!reply.ok || !reply.data || !check(reply.data)) {
    throw new Error((reply.data && typeof reply.data.error === 'string' && reply.data.error) || fallback);
  }
  return reply.data;
}

/** A switch (a check box drawn as a switch) with its label. */
function seSwitch(id, label) {
  const input = seEl('input', { type: 'checkbox', id, class: 'se-switch-input', role: 'switch', 'aria-label': label });
  return seEl('label', { class: 'se-switch' }, [input, seEl('span', { class: 'se-switch-track', 'aria-hidden': 'true' })]);
}

/** A settings row: title, hint and the controls on the right. */
function seRow(title, hint, controls = [], attrs = {}) {
  return seEl('div', { class: 'se-row', ...attrs }, [
    seEl('div', { class: 'se-row-text' }, [seEl('strong', { class: 'se-row-title', text: title }), hint ? seEl('span', { class: 'se-row-hint', text: hint }) : null]),
    seEl('div', { class: 'se-row-controls' }, controls),
  ]);
}

/** A card with a heading, a line under it and optional controls beside the heading. */
function seCard(title, line, controls = [], attrs = {}) {
  return seEl('section', { class: 'se-card', ...attrs }, [
    seEl('div', { class: 'se-card-head' }, [
      seEl('div', {}, [seEl('h3', { class: 'se-card-title', text: title }), line ? seEl('p', { class: 'se-card-line', text: line }) : null]),
      controls.length ? seEl('div', { class: 'se-card-actions' }, controls) : null,
    ]),
  ]);
}

function seButton(text, attrs = {}) {
  return seEl('button', { type: 'button', class: 'secondary-button se-button', text, ...attrs });
}

/** True while a dialog of the page is open. */
function seDialogOpen() {
  return Boolean(document.querySelector('dialog[open]'));
}
