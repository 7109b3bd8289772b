// A page without a browser for the job scripts: fake storage (with a quota switch), a
// scripted fetch, a manual clock and a document that is only an event target.
'use strict';
const { loadScripts } = require('./load_script');
const { classListOf } = require('./fake_dom');

class FakeStorage {
  constructor() { this.map = new Map(); this.full = false; this.writes = 0; }
  get length() { return this.map.size; }
  key(i) { return [...this.map.keys()][i] ?? null; }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) {
    if (this.full) { const e = new Error('quota'); e.name = 'QuotaExceededError'; throw e; }
    this.writes += 1;
    this.map.set(k, String(v));
  }
  removeItem(k) { this.map.delete(k); }
  clear() { this.map.clear(); }
}

// Just enough of an element for scripts that build small notices and read a few ids.
class FakeElement extends EventTarget {
  constructor(tag = 'div') {
    super();
    this.tagName = tag.toUpperCase();
    this.children = [];
    this.dataset = {};
    this.style = {};
    this.attributes = new Map();
    this.hidden = false;
    this.textContent = '';
    this.className = '';
  }
  get classList() { return classListOf(this); }
  set id(v) { this.attributes.set('id', String(v)); }
  get id() { return this.attributes.get('id') || ''; }
  setAttribute(k, v) { this.attributes.set(k, String(v)); }
  getAttribute(k) { return this.attributes.has(k) ? this.attributes.get(k) : null; }
  removeAttribute(k) { this.attributes.delete(k); }
  append(...nodes) { this.children.push(...nodes); }
  prepend(...nodes) { this.children.unshift(...nodes); }
  replaceChildren(...nodes) { this.children = nodes; }
  after() {}
  remove() {}
  querySelector() { return null; }
  querySelectorAll() { return []; }
  closest() { return null; }
  matches() { return false; }
  contains(other) { return other === this; }
  click() { this.dispatchEvent(new Event('click')); }
  focus() {}
}

const realImmediate = () => new Promise((resolve) => setImmediate(resolve));

class FakeClock {
  constructor(start = 1_700_000_000_000) { this.now = start; this.timers = []; this.seq = 0; }
  setTimeout(fn, ms = 0) { const id = ++this.seq; this.timers.push({ id, at: this.now + Math.max(0, ms), fn }); return id; }
  setInterval(fn, ms) {
    const id = ++this.seq;
    const tick = () => { this.timers.push({ id, at: this.now + ms, fn: tick }); fn(); };
    this.timers.push({ id, at: this.now + ms, fn: tick });
    return id;
  }
  clearTimeout(id) { this.timers = this.timers.filter((t) => t.id !== id); }
  // Runs every timer due within ms, letting promises settle between them.
  async advance(ms) {
    const end = this.now + ms;
    await realImmediate();
    for (;;) {
      this.timers.sort((a, b) => a.at - b.at || a.id - b.id);
      const next = this.timers[0];
      if (!next || next.at > end) break;
      this.timers.shift();
      this.now = next.at;
      next.fn();
      // Response bodies settle over a few turns of the event loop.
      for (let i = 0; i < 6; i += 1) await realImmediate();
    }
    this.now = end;
    await realImmediate();
  }
}

function jsonResponse(status, body) {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });
}

// createPage({ route(url, init) -> {status, body} | 'hang' | throws, globals, local, session, readyState })
function createPage(options = {}) {
  const clock = options.clock || new FakeClock();
  const local = options.local || new FakeStorage();
  const session = options.session || new FakeStorage();
  const requests = [];
  const toasts = [];
  const events = [];
  const doc = new EventTarget();
  const elements = options.elements || {};
  doc.querySelector = (selector) => (options.query ? options.query(selector) : null);
  doc.querySelectorAll = () => [];
  doc.getElementById = (id) => elements[id] || null;
  doc.createElement = (tag) => new FakeElement(tag);
  doc.body = new FakeElement('body');
  doc.hidden = false;
  doc.visibilityState = 'visible';
  doc.readyState = options.readyState || 'complete';
  const origDispatch = doc.dispatchEvent.bind(doc);
  doc.dispatchEvent = (event) => { events.push({ type: event.type, detail: event.detail }); return origDispatch(event); };
  const win = new EventTarget();
  const FakeDate = class extends Date { static now() { return clock.now; } };
  const route = options.route || (() => ({ status: 404, body: { error: 'missing' } }));
  async function fetch(url, init = {}) {
    requests.push({ url: String(url), init, at: clock.now });
    const signal = init.signal;
    const answer = await route(String(url), init);
    if (answer === 'hang') {
      return new Promise((_, reject) => {
        if (signal) signal.addEventListener('abort', () => reject(Object.assign(new Error('aborted'), { name: 'AbortError' })));
      });
    }
    if (signal && signal.aborted) throw Object.assign(new Error('aborted'), { name: 'AbortError' });
    return jsonResponse(answer.status ?? 200, answer.body ?? {});
  }
  const context = loadScripts(['web/ui-controls.js', ...(options.scripts || [])], {
    console: { ...console, warn() {}, info() {}, error() {}, log() {} },
    setTimeout: clock.setTimeout.bind(clock),
    clearTimeout: clock.clearTimeout.bind(clock),
    setInterval: clock.setInterval.bind(clock),
    clearInterval: clock.clearTimeout.bind(clock),
    requestAnimationFrame: (fn) => clock.setTimeout(() => fn(clock.now), 16),
    Date: FakeDate,
    localStorage: local,
    sessionStorage: session,
    fetch,
    document: doc,
    addEventListener: win.addEventListener.bind(win),
    removeEventListener: win.removeEventListener.bind(win),
    dispatchEvent: win.dispatchEvent.bind(win),
    showToast: (text) => toasts.push(text),
    Audio: class { constructor(src) { (context.played ||= []).push(src); } play() { return Promise.resolve(); } },
    ...(options.globals || {}),
  });
  return { win: context, clock, local, session, requests, toasts, events, doc };
}

module.exports = { createPage, FakeStorage, FakeClock, FakeElement, jsonResponse };
