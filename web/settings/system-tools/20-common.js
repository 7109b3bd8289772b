// What the system-tools sections (updates, model center, local network, engine version and
// plugins) share: their request rule, the becoming-visible watcher and decimal sizes.

const ST_UNREACHABLE = '无法连接本地服务，请确认羽澄正在运行';
const ST_FAILED = '操作失败，请稍后重试';

/**
 * One backend request without cache reuse: resolves the reply's record (a body that is not JSON
 * is an empty record) or rejects with a readable Error. `body` makes it a JSON POST.
 */
async function stRequest(path, { method, body, timeout = 20000 } = {}) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeout);
  let response;
  try {
    const init = { method: method || (body === undefined ? 'GET' : 'POST'), cache: 'no-store', signal: controller.signal, headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    try {
      response = await fetch(path, init);
    } catch (error) {
      throw new Error(seReadable(error, ST_UNREACHABLE));
    }
    let data = {};
    try {
      const parsed = await response.json();
      if (parsed && typeof parsed === 'object') data = parsed;
    } catch (_) { /* not JSON: an empty record */ }
    if (data.lan_client === true) seBecomeLan();
    if (!response.ok) {
      const error = new Error(seReadable(typeof data.error === 'string' && data.error ? data.error : ST_FAILED, ST_FAILED));
      error.status = response.status;
      error.data = data;
      throw error;
    }
    return data;
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Calls `loader` whenever `panel` becomes visible (neither it nor the settings page hidden),
 * and once at start when it is; `onHide` (optional) when it stops being visible.
 * Answers a function that stops watching.
 */
function stWhenVisible(panel, loader, onHide) {
  const page = document.getElementById('settingsPage');
  const visible = () => Boolean(panel && panel.isConnected && !panel.hidden && !(page && page.hidden));
  let shown = visible();
  const check = () => {
    const now = visible();
    if (now === shown) return;
    shown = now;
    if (now) loader();
    else if (onHide) onHide();
  };
  const observer = new MutationObserver(check);
  for (const node of [panel, page]) {
    if (node) observer.observe(node, { attributes: true, attributeFilter: ['hidden'] });
  }
  if (shown) loader();
  return () => observer.disconnect();
}

/** Decimal sizes (below 1000 "n B", KB and MB with one decimal, GB with two); missing reads "—". */
const stSize = (bytes) => settingsSize(bytes, '—');
