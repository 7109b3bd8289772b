// The mention prompt: a text box becomes an editor in which references are written 图片1 to
// 图片3 and shown as thumbnail pills; "@" opens a picker of the uploaded references. The box
// keeps plain text throughout. `MentionText` (the text rules) touches no document and is
// loaded alone by node.
const MentionText = (function () {
  const TOKEN = /图片([123])(?!\d)/g;

  /** The value as lines of runs: { text } or { slot }. */
  function parse(value) {
    return String(value ?? '').split('\n').map((line) => {
      const runs = [];
      let last = 0;
      for (const m of line.matchAll(TOKEN)) {
        if (m.index > last) runs.push({ text: line.slice(last, m.index) });
        runs.push({ slot: Number(m[1]) });
        last = m.index + m[0].length;
      }
      if (last < line.length) runs.push({ text: line.slice(last) });
      return runs;
    });
  }

  /** Pasted text with line ends made LF. */
  const normalizePaste = (text) => String(text ?? '').replace(/\r\n?/g, '\n');

  /** Whether a pill of `slot` fits: the new length must not exceed `max` (0: no cap). */
  function pillFits(length, selected, max) {
    return !(max > 0) || length - selected + 3 <= max;
  }

  /** The cut of an over-long text to `max`, never inside a surrogate pair. */
  function cap(text, max) {
    if (!(max > 0) || text.length <= max) return text;
    let end = max;
    const c = text.charCodeAt(end - 1);
    if (c >= 0xd800 && c <= 0xdbff) end -= 1;
    return text.slice(0, end);
  }

  return Object.freeze({ TOKEN, parse, normalizePaste, pillFits, cap });
})();
window.MentionText = MentionText;

/** Binds the editor over `input`; returns `refresh`. */
function bindMentionPrompt(input, getReferences) {
  if (!input || typeof getReferences !== 'function' || typeof document === 'undefined') return () => {};
  const native = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), 'value')
    || Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value');
  const own = Object.getOwnPropertyDescriptor(input, 'value');
  const readValue = () => (own && own.get ? own.get.call(input) : native.get.call(input));
  const writeValue = (v) => (own && own.set ? own.set.call(input, v) : native.set.call(input, v));
  const toast = (text) => { try { window.showToast?.(text); } catch (_) { /* no toast */ } };
  const state = { active: 0, composing: false, writing: false, range: null, editorTop: 0 };
  const ANCHOR = '\u200b';
  const refs = () => { try { return Array.from(getReferences() || []); } catch (_) { return []; } };

  const wrapper = document.createElement('div');
  wrapper.className = 'mention-field';
  const editor = document.createElement('div');
  editor.className = 'mention-editor';
  editor.contentEditable = 'true';
  editor.setAttribute('role', 'textbox');
  editor.setAttribute('aria-multiline', 'true');
  editor.setAttribute('aria-autocomplete', 'list');
  editor.setAttribute('aria-expanded', 'false');
  editor.spellcheck = false;
  editor.dataset.placeholder = input.getAttribute('placeholder') || '';
  input.before(wrapper);
  wrapper.append(editor, input);
  const label = input.id ? document.querySelector(`label[for="${CSS.escape(input.id)}"]`) : null;
  if (label) {
    label.id = `${input.id || 'mentionPrompt'}Label`;
    label.removeAttribute('for');
    editor.setAttribute('aria-labelledby', label.id);
    label.addEventListener('click', () => editor.focus());
  }
  input.hidden = true;
  input.inert = true;
  input.tabIndex = -1;
  input.setAttribute('aria-hidden', 'true');

  const menu = document.createElement('div');
  menu.className = 'ui-menu mention-menu';
  menu.setAttribute('role', 'listbox');
  menu.id = input.id ? `${input.id}Mentions` : 'mentionMenu';
  menu.hidden = true;
  document.body.append(menu);
  editor.setAttribute('aria-controls', menu.id);

  function pill(slot) {
    const ref = refs().find((r) => Number(r.slot) === slot);
    const el = document.createElement('span');
    el.className = 'mention-pill';
    el.contentEditable = 'false';
    el.dataset.mentionSlot = String(slot);
    el.classList.toggle('is-missing', !ref);
    if (ref && ref.thumb) {
      const img = document.createElement('img');
      img.src = ref.thumb;
      img.alt = '';
      el.append(img);
    } else {
      const icon = document.createElement('span');
      icon.className = 'mention-pill-icon';
      icon.setAttribute('aria-hidden', 'true');
      el.append(icon);
    }
    el.append(document.createTextNode(`图片${slot}`));
    return el;
  }

  function fragmentOf(text) {
    const frag = document.createDocumentFragment();
    MentionText.parse(text).forEach((runs, index) => {
      if (index > 0) frag.append(document.createElement('br'));
      for (const run of runs) frag.append(run.slot ? pill(run.slot) : document.createTextNode(run.text));
    });
    return frag;
  }

  function rebuild() {
    const value = readValue();
    editor.replaceChildren(fragmentOf(value));
    if (value.endsWith('\n')) editor.append(document.createElement('br'));
    settleAnchors();
    updateEmpty();
  }

  // A pill with no text after it (at the end of a line, or before another pill) gets a
  // zero-width anchor there: without one, a click beside it puts the caret into the pill's
  // uneditable text, where every key is dropped. Anchors beside typed text are no longer
  // needed and go, the caret kept where it was; reading the text strips them anyway.
  function settleAnchors() {
    const sel = window.getSelection();
    const range = sel && sel.rangeCount ? sel.getRangeAt(0) : null;
    const walker = document.createTreeWalker(editor, NodeFilter.SHOW_TEXT);
    const spare = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.data.includes(ANCHOR) && n.data.replace(/\u200b/g, '') && !n.parentElement.closest('.mention-pill')) spare.push(n);
    }
    for (const node of spare) {
      const keep = (container, offset) => (container === node ? node.data.slice(0, offset).replace(/\u200b/g, '').length : -1);
      const start = range ? keep(range.startContainer, range.startOffset) : -1;
      const end = range ? keep(range.endContainer, range.endOffset) : -1;
      node.data = node.data.replace(/\u200b/g, '');
      if (start >= 0) range.setStart(node, start);
      if (end >= 0) range.setEnd(node, end);
    }
    for (const made of editor.querySelectorAll('.mention-pill')) {
      const next = made.nextSibling;
      if (next && next.nodeType === 3) { if (!next.data) next.data = ANCHOR; } else made.after(document.createTextNode(ANCHOR));
    }
    caretIntoText();
  }

  // A caret between elements right after a pill (where a pill was just made, or text after it
  // deleted) moves into the anchor after it: from such a place the browser deletes nothing.
  function caretIntoText() {
    const sel = window.getSelection();
    if (!sel || !sel.rangeCount || !sel.isCollapsed) return;
    const { startContainer: node, startOffset } = sel.getRangeAt(0);
    if (node.nodeType !== 1 || !editor.contains(node)) return;
    const before = node.childNodes[startOffset - 1];
    const after = node.childNodes[startOffset];
    if (!before || !before.classList || !before.classList.contains('mention-pill')) return;
    if (after && after.nodeType === 3) sel.collapse(after, after.data.startsWith(ANCHOR) ? 1 : 0);
  }

  // Deleting next to an anchor deletes what lies beyond it: the anchor itself is invisible,
  // and taking it would cost the user a key press that shows nothing.
  function stepOverAnchors(forward) {
    const sel = window.getSelection();
    if (!sel || !sel.rangeCount || !sel.isCollapsed) return;
    const { startContainer: node, startOffset } = sel.getRangeAt(0);
    if (node.nodeType !== 3 || !editor.contains(node)) return;
    let offset = startOffset;
    if (forward) while (offset < node.data.length && node.data[offset] === ANCHOR) offset += 1;
    else while (offset > 0 && node.data[offset - 1] === ANCHOR) offset -= 1;
    if (offset !== startOffset) sel.collapse(node, offset);
  }

  // A caret that landed inside a pill (a click on it, or beside it where the browser chose
  // its text) moves after the pill; a selection that ends inside one takes in the whole pill.
  function keepCaretOutOfPills() {
    const sel = window.getSelection();
    if (!sel || !sel.rangeCount) return;
    const range = sel.getRangeAt(0);
    const pillOf = (node) => {
      const el = node && (node.nodeType === 1 ? node : node.parentElement);
      const found = el && el.closest('.mention-pill');
      return found && editor.contains(found) ? found : null;
    };
    const startPill = pillOf(range.startContainer);
    const endPill = pillOf(range.endContainer);
    if (!startPill && !endPill) { caretIntoText(); return; }
    const fixed = document.createRange();
    if (range.collapsed) {
      const next = startPill.nextSibling;
      if (next && next.nodeType === 3) fixed.setStart(next, next.data.startsWith(ANCHOR) ? 1 : 0);
      else fixed.setStartAfter(startPill);
      fixed.collapse(true);
    } else {
      if (startPill) fixed.setStartBefore(startPill); else fixed.setStart(range.startContainer, range.startOffset);
      if (endPill) fixed.setEndAfter(endPill); else fixed.setEnd(range.endContainer, range.endOffset);
    }
    sel.removeAllRanges();
    sel.addRange(fixed);
  }

  function serialize() {
    let out = '';
    // Empty text nodes left by edits do not count: the last break is the last real child.
    let tail = editor.lastChild;
    while (tail && tail.nodeType === 3 && !tail.data) tail = tail.previousSibling;
    const walk = (node, top) => {
      for (const child of Array.from(node.childNodes)) {
        if (child.nodeType === 3) out += child.data.replace(/\u200b/g, '');
        else if (child.nodeType === 1) {
          if (child.dataset && child.dataset.mentionSlot) out += `图片${child.dataset.mentionSlot}`;
          else if (child.tagName === 'BR') {
            if (!(top && child === tail)) out += '\n';
          } else if (top && (child.tagName === 'DIV' || child.tagName === 'P')) {
            if (child !== editor.firstChild) out += '\n';
            const onlyBreak = child.childNodes.length === 1 && child.firstChild.tagName === 'BR';
            if (!onlyBreak) walk(child, false);
          } else walk(child, false);
        }
      }
    };
    walk(editor, true);
    return out.replace(/\u00a0/g, ' ');
  }

  function updateEmpty() {
    const empty = !editor.textContent.replace(/\u200b/g, '') && !editor.querySelector('.mention-pill') && !state.composing;
    editor.classList.toggle('is-empty', empty);
  }

  function caretToEnd() {
    const range = document.createRange();
    range.selectNodeContents(editor);
    range.collapse(false);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  }

  // Tokens typed as text become pills in place; the caret follows a token it sat in.
  function convert() {
    const sel = window.getSelection();
    // A pill followed by a typed digit is no token any more (图片1 then 2 is 图片12): it goes
    // back to text, the caret kept in place.
    for (const made of Array.from(editor.querySelectorAll('.mention-pill'))) {
      const next = made.nextSibling;
      if (!next || next.nodeType !== 3 || !/^\u200b*\d/.test(next.data)) continue;
      const caretNode = sel && sel.rangeCount ? sel.getRangeAt(0) : null;
      const offset = caretNode && caretNode.startContainer === next
        ? next.data.slice(0, caretNode.startOffset).replace(/\u200b/g, '').length : -1;
      const word = `图片${made.dataset.mentionSlot}`;
      const text = document.createTextNode(word + next.data.replace(/\u200b/g, ''));
      next.remove();
      made.replaceWith(text);
      if (offset >= 0) {
        const range = document.createRange();
        range.setStart(text, word.length + offset);
        range.collapse(true);
        sel.removeAllRanges();
        sel.addRange(range);
      }
    }
    editor.normalize();
    const caret = sel && sel.rangeCount ? sel.getRangeAt(0) : null;
    const walker = document.createTreeWalker(editor, NodeFilter.SHOW_TEXT);
    const texts = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) if (!n.parentElement.closest('.mention-pill')) texts.push(n);
    let after = null;
    for (const node of texts) {
      const m = /图片([123])(?!\d)/.exec(node.data);
      if (!m) continue;
      const tail = node.splitText(m.index);
      const rest = tail.splitText(m[0].length);
      const made = pill(Number(m[1]));
      const caretHere = caret && caret.startContainer === node ? caret.startOffset >= m.index
        : caret && caret.startContainer === tail;
      tail.replaceWith(made);
      if (caretHere) after = made;
      texts.push(rest);
    }
    if (after) {
      const range = document.createRange();
      range.setStartAfter(after);
      range.collapse(true);
      sel.removeAllRanges();
      sel.addRange(range);
    }
  }

  function writeBack(withConversion) {
    const before = readValue();
    let text = serialize();
    const max = input.maxLength;
    const cut = max > 0 && text.length > max;
    if (cut) text = MentionText.cap(text, max);
    state.writing = true;
    try { input.value = text; } finally { state.writing = false; }
    updateEmpty();
    if (cut) { rebuild(); caretToEnd(); } else {
      if (withConversion) convert();
      settleAnchors();
    }
    if (readValue() !== before) input.dispatchEvent(new Event('input', { bubbles: true }));
  }

  // The box's value: writes from outside rebuild the editor.
  Object.defineProperty(input, 'value', {
    configurable: true,
    enumerable: true,
    get: readValue,
    set(v) {
      writeValue(v);
      if (!state.writing) rebuild();
    },
  });
  input.focus = () => {
    editor.focus();
    if (!editor.textContent) caretToEnd();
  };
  new MutationObserver(() => { editor.dataset.placeholder = input.getAttribute('placeholder') || ''; })
    .observe(input, { attributes: true, attributeFilter: ['placeholder'] });

  // ---- picker
  const menuOpen = () => !menu.hidden;
  function closeMenu() {
    UiControls.closeFloating(menu);
    menu.hidden = true;
    editor.setAttribute('aria-expanded', 'false');
    state.range = null;
  }
  function setActive(index) {
    const options = Array.from(menu.children);
    if (!options.length) return;
    state.active = (index + options.length) % options.length;
    options.forEach((o, i) => o.setAttribute('aria-selected', String(i === state.active)));
    options[state.active].scrollIntoView?.({ block: 'nearest' });
  }
  // Where the picker opens: under the caret, else a little inside the editor's top left.
  function menuAnchor() {
    const box = editor.getBoundingClientRect();
    state.editorTop = box.top;
    const rects = state.range && editor.contains(state.range.startContainer) ? state.range.getClientRects() : [];
    if (rects.length) {
      const r = rects[rects.length - 1];
      return { left: r.left, right: r.left, top: r.top, bottom: r.bottom };
    }
    return { left: box.left + 10, right: box.left + 10, top: box.top, bottom: box.top + 26 };
  }
  function openMenu() {
    const list = refs();
    if (!list.length) { toast('请先上传参考图'); return; }
    const sel = window.getSelection();
    state.range = sel && sel.rangeCount && editor.contains(sel.getRangeAt(0).startContainer) ? sel.getRangeAt(0).cloneRange() : null;
    menu.replaceChildren(...list.map((ref) => {
      const option = document.createElement('div');
      option.className = 'mention-option';
      option.setAttribute('role', 'option');
      if (ref.thumb) {
        const img = document.createElement('img');
        img.src = ref.thumb;
        img.alt = '';
        option.append(img);
      }
      const name = document.createElement('span');
      name.className = 'mention-option-label';
      name.textContent = String(ref.label || '');
      const tag = document.createElement('span');
      tag.className = 'mention-option-tag';
      tag.textContent = `图片${ref.slot}`;
      option.append(name, tag);
      option.addEventListener('pointerdown', (e) => e.preventDefault());
      option.addEventListener('click', () => insertSlot(Number(ref.slot)));
      return option;
    }));
    menu.hidden = false;
    editor.setAttribute('aria-expanded', 'true');
    UiControls.openFloating(menu, menuAnchor, { onAway: closeMenu });
    setActive(0);
  }
  function insertSlot(slot) {
    const range = state.range;
    const selected = range ? range.toString().length : 0;
    if (!MentionText.pillFits(readValue().length, selected, input.maxLength)) {
      toast('画面描述已接近字数上限');
      closeMenu();
      return;
    }
    editor.focus();
    const sel = window.getSelection();
    let target = range;
    if (!target && sel.rangeCount && editor.contains(sel.getRangeAt(0).startContainer)) target = sel.getRangeAt(0);
    if (!target) { target = document.createRange(); target.selectNodeContents(editor); target.collapse(false); }
    target.deleteContents();
    const made = pill(slot);
    target.insertNode(made);
    const after = document.createRange();
    after.setStartAfter(made);
    after.collapse(true);
    sel.removeAllRanges();
    sel.addRange(after);
    closeMenu();
    writeBack(false);
  }

  function insertAtCaret(nodes) {
    const sel = window.getSelection();
    let range = sel.rangeCount ? sel.getRangeAt(0) : null;
    if (!range || !editor.contains(range.startContainer)) { range = document.createRange(); range.selectNodeContents(editor); range.collapse(false); }
    range.deleteContents();
    const frag = document.createDocumentFragment();
    frag.append(...nodes);
    const last = frag.lastChild;
    range.insertNode(frag);
    if (last) {
      const after = document.createRange();
      after.setStartAfter(last);
      after.collapse(true);
      sel.removeAllRanges();
      sel.addRange(after);
    }
  }

  editor.addEventListener('compositionstart', () => { state.composing = true; updateEmpty(); });
  editor.addEventListener('compositionend', () => { state.composing = false; writeBack(true); });
  editor.addEventListener('input', (event) => { if (!state.composing && !event.isComposing) writeBack(true); });
  editor.addEventListener('beforeinput', (event) => {
    if (event.inputType === 'insertText' && (event.data === '@' || event.data === '＠') && !state.composing && !event.isComposing) {
      event.preventDefault();
      openMenu();
    }
  });
  editor.addEventListener('keydown', (event) => {
    if (state.composing || event.isComposing || event.keyCode === 229) return;
    if (menuOpen()) {
      if (event.key === 'ArrowDown' || event.key === 'ArrowUp') { event.preventDefault(); setActive(state.active + (event.key === 'ArrowDown' ? 1 : -1)); return; }
      if (event.key === 'Enter') { event.preventDefault(); menu.children[state.active]?.click(); return; }
      if (event.key === 'Escape') { event.preventDefault(); closeMenu(); return; }
      closeMenu();
    }
    if (event.key === '@' || event.key === '＠') { event.preventDefault(); openMenu(); return; }
    if (event.key === 'Backspace' || event.key === 'Delete') stepOverAnchors(event.key === 'Delete');
    if (event.key === 'Enter' && !event.ctrlKey && !event.metaKey && !event.altKey) {
      event.preventDefault();
      // Nothing after the caret: a second break makes the new, empty last line visible (a
      // trailing break already there does the same).
      const sel = window.getSelection();
      let rest = null;
      if (sel.rangeCount && editor.contains(sel.getRangeAt(0).endContainer)) {
        const probe = document.createRange();
        probe.selectNodeContents(editor);
        probe.setStart(sel.getRangeAt(0).endContainer, sel.getRangeAt(0).endOffset);
        rest = probe.cloneContents();
      }
      const restText = rest ? rest.textContent.replace(/\u200b/g, '') : '';
      const restBreaks = rest ? rest.querySelectorAll('br').length : 0;
      const restPills = rest ? rest.querySelectorAll('.mention-pill').length : 0;
      const atEnd = !rest || (!restText && !restPills && restBreaks === 0);
      const first = document.createElement('br');
      const second = document.createElement('br');
      insertAtCaret(atEnd ? [first, second] : [first]);
      if (atEnd) {
        // The caret belongs between the two breaks, on the new line.
        const range = document.createRange();
        range.setStartAfter(first);
        range.collapse(true);
        sel.removeAllRanges();
        sel.addRange(range);
      }
      writeBack(false);
    }
  });
  // The editor holds text only: the browser never inserts a pasted picture or markup into it.
  // A paste without text (a picture alone) inserts nothing here; the page takes its picture.
  const insertPasted = (raw) => {
    // What lies past the box's limit is cut when written back anyway: a long paste is cut
    // first, so a megabyte is not built into the page to be thrown away.
    const text = MentionText.cap(MentionText.normalizePaste(raw), input.maxLength);
    if (!text) return;
    const frag = fragmentOf(text);
    insertAtCaret(Array.from(frag.childNodes));
    writeBack(false);
  };
  editor.addEventListener('paste', (event) => {
    const data = event.clipboardData;
    if (!data) return;
    event.preventDefault();
    // The desktop window's web view drops the text a picture comes with: the window reads it.
    const reading = window.UiControls?.desktopPasteText?.(event);
    if (reading) reading.then(insertPasted);
    else insertPasted(data.getData('text/plain'));
  });
  document.addEventListener('selectionchange', () => { if (!state.composing) keepCaretOutOfPills(); });
  // A click on a pill puts the caret on the nearer side of it (a double click still selects it).
  editor.addEventListener('mousedown', (event) => {
    const made = event.target instanceof Element ? event.target.closest('.mention-pill') : null;
    if (!made || !editor.contains(made) || event.button !== 0 || event.shiftKey || event.detail > 1) return;
    event.preventDefault();
    editor.focus({ preventScroll: true });
    const box = made.getBoundingClientRect();
    const range = document.createRange();
    if (event.clientX < box.left + box.width / 2) {
      let side = made.previousSibling;
      if (!side || side.nodeType !== 3) {
        side = document.createTextNode(ANCHOR);
        made.before(side);
      }
      range.setStart(side, side.data.length);
    } else {
      const side = made.nextSibling;
      if (side && side.nodeType === 3) range.setStart(side, side.data.startsWith(ANCHOR) ? 1 : 0);
      else range.setStartAfter(made);
    }
    range.collapse(true);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  });
  editor.addEventListener('blur', () => {
    if (!menuOpen()) return;
    setTimeout(() => { if (!menu.contains(document.activeElement)) closeMenu(); }, 120);
  });
  document.addEventListener('pointerdown', (event) => {
    if (menuOpen() && !editor.contains(event.target) && !menu.contains(event.target)) closeMenu();
  });
  // The panel (or, in a narrow window, the main area) scrolling the editor away closes the
  // menu; the editor's own scrolling only moves it, and neither does a scroll that left the
  // editor in place (the browser keeping the view steady while content above it grew).
  document.addEventListener('scroll', (event) => {
    const target = event.target;
    if (!menuOpen() || !target || target === editor || !target.classList) return;
    if (!target.contains(editor)) return;
    if (Math.abs(editor.getBoundingClientRect().top - state.editorTop) > 1) closeMenu();
  }, true);
  document.addEventListener('quorvel:mode-change', closeMenu);

  rebuild();
  return function refresh() {
    if (serialize() !== readValue()) { rebuild(); return; }
    for (const el of editor.querySelectorAll('.mention-pill')) el.replaceWith(pill(Number(el.dataset.mentionSlot)));
  };
}
window.bindMentionPrompt = bindMentionPrompt;
