// Records the page keeps in the browser's local storage, shared by every open tab: a tab writes
// only what it changed since it last read or wrote the record, over what is stored now, and a
// change another tab writes reaches this tab's state. Publishes QuorvelStoredRecord.
(function () {
  'use strict';

  const isPlain = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  // Records come from JSON, so their JSON text compares them.
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  /**
   * `stored` with what `current` changed from `base` laid over it: plain objects key by key,
   * anything else whole. A key `current` lacks is not this tab's and keeps its stored value.
   */
  function mergeChanges(stored, base, current) {
    if (current === undefined || same(current, base)) return copy(stored);
    if (!isPlain(current) || !isPlain(stored)) return copy(current);
    const before = isPlain(base) ? base : {};
    const out = copy(stored);
    for (const key of Object.keys(current)) {
      const value = mergeChanges(stored[key], before[key], current[key]);
      if (value === undefined) delete out[key];
      else out[key] = value;
    }
    return out;
  }

  /**
   * The base after another tab wrote `incoming`: where this tab now holds the incoming value
   * (it took it over) that value, elsewhere the old base, so what this tab left as it was is
   * not written back and what it changed on its own still is.
   */
  function rebase(base, incoming, current) {
    if (same(current, incoming)) return copy(incoming);
    if (!isPlain(current) || !isPlain(incoming)) return copy(base);
    const before = isPlain(base) ? base : {};
    const out = {};
    for (const key of new Set([...Object.keys(before), ...Object.keys(incoming), ...Object.keys(current)])) {
      const value = rebase(before[key], incoming[key], current[key]);
      if (value !== undefined) out[key] = value;
    }
    return out;
  }

  // A write the browser refuses (its storage is full) loses what the user typed or picked at
  // the next reload: say so once, until a write goes through again.
  const REFUSED_TEXT = '浏览器存储空间已满，刚才的输入和设置未能保存，刷新页面前请先清理空间';
  let refusalTold = false;

  function tellRefused() {
    if (refusalTold) return;
    refusalTold = true;
    try {
      if (typeof window.showToast === 'function') window.showToast(REFUSED_TEXT);
    } catch (_) { /* the toast is a courtesy */ }
  }

  function localStore() {
    try { return window.localStorage || null; } catch (_) { return null; }
  }

  function parse(text) {
    if (text === null || text === undefined) return null;
    try { return JSON.parse(text); } catch (_) { return null; }
  }

  /**
   * One stored JSON record under `key`.
   *   collect()            → this tab's record now (for save and for the base after a change)
   *   storage()            → the Storage to use (the page's local storage by default)
   * The handle:
   *   read()               → the stored value (null when absent or unreadable); it becomes the
   *                          base (without one, what collect() answers then)
   *   write(current)       → writes the merge of current's changes into what is stored; returns it.
   *                          A refused write throws, as Storage does.
   *   save()               → write(collect())
   *   update(fn)           → writes fn(stored value) as it is: for records changed one entry at a time
   *   watch(apply)         → apply(value, previous) runs when another tab writes the record (value
   *                          null when it was removed); the base then follows what this tab took over
   */
  function open(key, options = {}) {
    const storage = typeof options.storage === 'function' ? options.storage : localStore;
    let base;
    let known = false;
    let lastText = null;
    const get = () => {
      const store = storage();
      return store ? store.getItem(key) : null;
    };
    const set = (text) => {
      const store = storage();
      if (!store) return;
      try {
        store.setItem(key, text);
      } catch (error) {
        if (error && error.name === 'QuotaExceededError') tellRefused();
        throw error;
      }
      refusalTold = false;
    };
    const readNow = () => {
      try { return parse(get()); } catch (_) { return null; }
    };
    // Stores `value`; what this tab holds is `held` from now on.
    const put = (value, held) => {
      const text = JSON.stringify(value);
      set(text);
      lastText = text;
      base = copy(held);
      known = true;
      return value;
    };
    const handle = {
      key,
      read() {
        let text = null;
        try { text = get(); } catch (_) { text = null; }
        lastText = text;
        const value = parse(text);
        // Without a record the tab's own state is what it has not changed yet.
        base = value === null && typeof options.collect === 'function' ? copy(options.collect()) : value;
        known = true;
        return copy(value);
      },
      write(current) {
        const stored = readNow();
        // Without a readable record this tab's is the whole of it.
        return put(stored === null ? copy(current) : mergeChanges(stored, known ? base : undefined, current), current);
      },
      save() {
        if (typeof options.collect !== 'function') throw new Error('no record to collect');
        return handle.write(options.collect());
      },
      update(fn) {
        const next = fn(readNow());
        return put(next, next);
      },
      watch(apply) {
        if (typeof window === 'undefined' || typeof window.addEventListener !== 'function') return () => {};
        const listener = (event) => {
          if (event.key !== key && event.key !== null) return;
          const store = storage();
          if (event.storageArea && store && event.storageArea !== store) return;
          let text;
          try { text = event.key === null ? get() : event.newValue; } catch (_) { return; }
          if (text === lastText) return;
          lastText = text;
          const previous = copy(base);
          const value = parse(text);
          try {
            apply(copy(value), previous);
          } finally {
            const current = typeof options.collect === 'function' ? options.collect() : value;
            base = rebase(base, value, current);
            known = true;
          }
        };
        window.addEventListener('storage', listener);
        return () => window.removeEventListener('storage', listener);
      },
    };
    return handle;
  }

  /** The element the user is typing in now, when it is one of `elements`. */
  function typingIn(...elements) {
    const focused = typeof document !== 'undefined' ? document.activeElement : null;
    return Boolean(focused && elements.some((el) => el && (el === focused || (el.contains && el.contains(focused)))));
  }

  window.QuorvelStoredRecord = Object.freeze({ open, mergeChanges, rebase, typingIn });
})();
