// ReferenceLibrary: a small browser of the local material library (person, clothing, pose and
// hair pictures): list a kind, filter by category and words, page on, pick one as a file.
// No page mounts it yet; it is built only when asked for.
const ReferenceLibrary = (function () {
  const PAGE_SIZE = 24;
  const timeout = (ms) => (typeof AbortSignal !== 'undefined' && AbortSignal.timeout ? AbortSignal.timeout(ms) : undefined);

  /** One page of materials: { categories, items, total, offset, has_more }. */
  async function list({ type, category = '', q = '', offset = 0, limit = PAGE_SIZE } = {}) {
    const query = new URLSearchParams({ type: String(type || ''), category, q, offset: String(offset), limit: String(limit) });
    const response = await fetch(`/api/body-swap/materials?${query}`, { cache: 'no-store', signal: timeout(15000) });
    const read = window.UiControls && window.UiControls.readJsonResponse;
    const data = read ? await read(response, '素材库读取失败') : await response.json();
    return {
      categories: Array.isArray(data.categories) ? data.categories.map(String) : [],
      items: Array.isArray(data.items) ? data.items : [],
      total: Number(data.total) || 0,
      offset: Number(data.offset) || 0,
      has_more: data.has_more === true,
    };
  }

  /** The picture of a material item as a file. */
  async function pick(item) {
    const response = await fetch(item.url, { signal: timeout(30000) });
    if (!response.ok) throw new Error('素材图片读取失败');
    const blob = await response.blob();
    const ext = blob.type === 'image/jpeg' ? '.jpg' : blob.type === 'image/webp' ? '.webp' : '.png';
    return new File([blob], `${String(item.name || '素材')}${ext}`, { type: blob.type || 'image/png' });
  }

  /**
   * Mounts a browser into `container` for materials of `type`; `onPick(file, item)` hears a
   * choice. Names and categories are shown as text.
   */
  function mount(container, { type, onPick } = {}) {
    if (!container) return null;
    const state = { category: '', q: '', offset: 0, loading: false, request: 0 };
    const root = document.createElement('div');
    root.className = 'reference-library';
    const filters = document.createElement('div');
    filters.className = 'reference-library-filters';
    const search = document.createElement('input');
    search.type = 'search';
    search.placeholder = '搜索素材';
    search.setAttribute('aria-label', '搜索素材');
    const grid = document.createElement('div');
    grid.className = 'reference-library-grid';
    const more = document.createElement('button');
    more.type = 'button';
    more.className = 'reference-library-more';
    more.textContent = '加载更多';
    more.hidden = true;
    root.append(search, filters, grid, more);
    container.append(root);

    async function load(append) {
      const request = (state.request += 1);
      let page;
      try {
        page = await list({ type, category: state.category, q: state.q, offset: append ? state.offset : 0 });
      } catch (error) {
        if (request === state.request) window.showToast?.(error.message || '素材库读取失败');
        return;
      }
      if (request !== state.request) return;
      if (!append) {
        grid.replaceChildren();
        filters.replaceChildren(...['', ...page.categories].map((name) => {
          const b = document.createElement('button');
          b.type = 'button';
          b.textContent = name || '全部';
          b.setAttribute('aria-pressed', String(name === state.category));
          b.addEventListener('click', () => { state.category = name; load(false); });
          return b;
        }));
      }
      for (const item of page.items) {
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'reference-library-item';
        const img = document.createElement('img');
        img.src = item.thumbnail_url || item.url;
        img.alt = '';
        img.loading = 'lazy';
        const name = document.createElement('span');
        name.textContent = String(item.name || '');
        b.append(img, name);
        b.addEventListener('click', async () => {
          try {
            const file = await pick(item);
            if (typeof onPick === 'function') onPick(file, item);
          } catch (error) {
            window.showToast?.(error.message || '素材图片读取失败');
          }
        });
        grid.append(b);
      }
      state.offset = page.offset + page.items.length;
      more.hidden = !page.has_more;
    }
    let typing = 0;
    search.addEventListener('input', () => {
      clearTimeout(typing);
      typing = setTimeout(() => { state.q = search.value.trim(); load(false); }, 250);
    });
    more.addEventListener('click', () => load(true));
    load(false);
    return { root, reload: () => load(false) };
  }

  return Object.freeze({ list, pick, mount, PAGE_SIZE });
})();
window.ReferenceLibrary = ReferenceLibrary;
