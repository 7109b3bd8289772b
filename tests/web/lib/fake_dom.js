// A tiny element tree for page scripts that build their own controls: elements with
// children, attributes, classes, events that bubble, and selectors of one simple part
// ("tag", ".class", "#id", "[attr]", with ":not(:disabled)"). No layout.
'use strict';

// A classList over an element's `className` text (shared with the fake page's elements).
function classListOf(el) {
  const list = () => el.className.split(/\s+/).filter(Boolean);
  return {
    contains: (c) => list().includes(c),
    add: (...cs) => { el.className = [...new Set([...list(), ...cs])].join(' '); },
    remove: (...cs) => { el.className = list().filter((c) => !cs.includes(c)).join(' '); },
    toggle: (c, force) => {
      const on = force === undefined ? !list().includes(c) : Boolean(force);
      if (on) el.classList.add(c); else el.classList.remove(c);
      return on;
    },
  };
}

class FakeNode extends EventTarget {
  constructor(tag, doc) {
    super();
    this.tagName = String(tag).toUpperCase();
    this.ownerDocument = doc;
    this.parentElement = null;
    this.children = [];
    this.attributes = new Map();
    this.dataset = {};
    this.style = {};
    this.textContent = '';
    this.className = '';
    this.hidden = false;
    this.disabled = false;
    this.inert = false;
    this.value = '';
    this.type = '';
    this.maxLength = -1;
    this.placeholder = '';
    this.autocomplete = '';
    this.open = false;
    this.selected = false;
  }

  get id() { return this.attributes.get('id') || ''; }
  set id(v) { this.attributes.set('id', String(v)); }

  get classList() { return classListOf(this); }

  setAttribute(k, v) { if (k === 'id') this.id = v; else this.attributes.set(k, String(v)); }
  getAttribute(k) { return this.attributes.has(k) ? this.attributes.get(k) : null; }
  hasAttribute(k) { return this.attributes.has(k); }
  removeAttribute(k) { this.attributes.delete(k); }

  get isConnected() {
    let node = this;
    while (node.parentElement) node = node.parentElement;
    return node === this.ownerDocument.body;
  }

  adopt(nodes) {
    for (const node of nodes) node.remove();
    for (const node of nodes) node.parentElement = this;
    return nodes;
  }
  append(...nodes) { this.children.push(...this.adopt(nodes)); }
  prepend(...nodes) { this.children.unshift(...this.adopt(nodes)); }
  replaceChildren(...nodes) {
    for (const child of this.children) child.parentElement = null;
    this.children = [];
    this.append(...nodes);
  }
  remove() {
    const parent = this.parentElement;
    if (!parent) return;
    parent.children = parent.children.filter((c) => c !== this);
    this.parentElement = null;
  }
  insertSibling(nodes, offset) {
    const parent = this.parentElement;
    if (!parent) return;
    parent.adopt(nodes);
    const at = parent.children.indexOf(this) + offset;
    parent.children.splice(at, 0, ...nodes);
  }
  before(...nodes) { this.insertSibling(nodes, 0); }
  after(...nodes) { this.insertSibling(nodes, 1); }

  contains(other) {
    for (let node = other; node; node = node.parentElement) if (node === this) return true;
    return false;
  }

  *descendants() {
    for (const child of this.children) {
      yield child;
      yield* child.descendants();
    }
  }

  matches(selector) {
    let rest = String(selector).trim();
    let needEnabled = false;
    if (rest.endsWith(':not(:disabled)')) {
      needEnabled = true;
      rest = rest.slice(0, -':not(:disabled)'.length);
    }
    if (needEnabled && this.disabled) return false;
    const tag = /^[a-z]+/i.exec(rest)?.[0];
    if (tag && tag.toUpperCase() !== this.tagName) return false;
    for (const [, c] of rest.matchAll(/\.([\w-]+)/g)) if (!this.classList.contains(c)) return false;
    for (const [, id] of rest.matchAll(/#([\w-]+)/g)) if (this.id !== id) return false;
    for (const [, a] of rest.matchAll(/\[([\w-]+)\]/g)) if (!this.hasAttribute(a)) return false;
    return true;
  }

  querySelectorAll(selector) {
    const parts = String(selector).split(',').map((s) => s.trim());
    return [...this.descendants()].filter((el) => parts.some((p) => el.matches(p)));
  }
  querySelector(selector) { return this.querySelectorAll(selector)[0] || null; }
  closest(selector) {
    for (let node = this; node; node = node.parentElement) if (node.matches(selector)) return node;
    return null;
  }

  dispatchEvent(event) {
    // Bubbling by hand: each ancestor, then the document, sees the event.
    const result = super.dispatchEvent(event);
    if (!event.bubbles || event.cancelBubble) return result;
    for (let node = this.parentElement; node; node = node.parentElement) node.fireAsAncestor(event);
    this.ownerDocument.fireAsAncestor(event);
    return !event.defaultPrevented;
  }
  click() {
    if (this.disabled) return;
    const event = new Event('click', { bubbles: true, cancelable: true });
    Object.defineProperty(event, 'target', { value: this });
    this.dispatchEvent(event);
  }
  focus() { this.ownerDocument.activeElement = this; }
  select() { this.selected = true; }
  showModal() { this.open = true; }
  close() { this.open = false; }
  getBoundingClientRect() { return { left: 0, top: 0, right: 0, bottom: 0, width: 0, height: 0 }; }
  get offsetWidth() { return 0; }
  get offsetHeight() { return 0; }
}

// Listeners on ancestors get a copy of the event with `target` kept.
EventTarget.prototype.fireAsAncestor = function fireAsAncestor(event) {
  const copy = new Event(event.type, { bubbles: false, cancelable: event.cancelable });
  Object.defineProperty(copy, 'target', { value: event.target });
  for (const key of ['key', 'isComposing', 'keyCode', 'detail']) if (key in event) Object.defineProperty(copy, key, { value: event[key] });
  EventTarget.prototype.dispatchEvent.call(this, copy);
  if (copy.defaultPrevented) event.preventDefault();
};

function createDocument() {
  const doc = new EventTarget();
  doc.body = new FakeNode('body', doc);
  doc.activeElement = doc.body;
  doc.createElement = (tag) => new FakeNode(tag, doc);
  doc.createElementNS = (_, tag) => new FakeNode(tag, doc);
  doc.getElementById = (id) => doc.body.querySelector(`#${id}`);
  doc.querySelector = (selector) => doc.body.querySelector(selector);
  doc.querySelectorAll = (selector) => doc.body.querySelectorAll(selector);
  return doc;
}

// A key event aimed at an element, as the page would receive it.
function keyEvent(target, key, extra = {}) {
  const event = new Event('keydown', { bubbles: true, cancelable: true });
  Object.defineProperty(event, 'target', { value: target });
  Object.defineProperty(event, 'key', { value: key });
  for (const [k, v] of Object.entries(extra)) Object.defineProperty(event, k, { value: v });
  return event;
}

module.exports = { createDocument, keyEvent, FakeNode, classListOf };
