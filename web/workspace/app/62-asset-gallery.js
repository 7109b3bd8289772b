// The asset library's gallery: controls made at start-up, scope and kind filters, the cards
// by day in batches, the organise controls and the batch bar.

let assetObserver = null;
let assetFillFrame = 0;
let assetSearchFrame = 0;
let assetSearchDrawnFrame = 0;
let assetScrollFrame = 0;
let assetVisibleDayCounts = new Map();

function assetIcon(name) {
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
  use.setAttribute('href', name.startsWith('#') ? name : `#ming-${name}`);
  svg.append(use);
  return svg;
}

function assetButton(id, className, text, iconName) {
  const button = document.createElement('button');
  button.type = 'button';
  if (id) button.id = id;
  button.className = className;
  if (iconName) button.append(assetIcon(iconName));
  if (text) {
    const span = document.createElement('span');
    span.textContent = text;
    button.append(span);
  }
  return button;
}

/** Builds the library's own controls around the page markup (once, at start-up). */
function buildAssetControls() {
  if (assetEl('assetScopeSwitch')) return;
  const titleRow = document.querySelector('#assetsPage .assets-title-row');
  const count = assetEl('assetsCount');
  const scope = document.createElement('div');
  scope.id = 'assetScopeSwitch';
  scope.className = 'asset-scope-switch';
  scope.setAttribute('role', 'group');
  scope.setAttribute('aria-label', '资产视图');
  scope.append(assetButton('assetScopeAll', 'asset-scope-button', '全部资产'),
    assetButton('assetFavoriteFilter', 'asset-scope-button', '我的收藏', '#favorite-heart'));
  const title = titleRow?.querySelector('.assets-title');
  if (title) title.after(scope);
  if (count) scope.after(count);
  const notice = document.createElement('span');
  notice.id = 'assetTrashNotice';
  notice.className = 'asset-trash-notice';
  notice.textContent = '· 保留 30 天，到期自动清理';
  notice.hidden = true;
  count?.after(notice);

  const tools = document.querySelector('#assetsPage .assets-tools');
  const organize = document.createElement('div');
  organize.className = 'asset-organize';
  const back = assetButton('assetTrashBack', 'ghost-button', '返回资产', 'left');
  back.hidden = true;
  const toggle = assetButton('assetTrashToggle', 'ghost-button asset-trash-toggle', '回收站', 'delete');
  toggle.setAttribute('data-ui-tip', '回收站');
  toggle.setAttribute('aria-label', '回收站');
  const empty = assetButton('assetTrashEmpty', 'ghost-button danger-text', '清空回收站');
  empty.hidden = true;
  const select = assetEl('assetSelectMode');
  organize.append(back);
  if (select) organize.append(select);
  organize.append(toggle, empty);
  tools?.append(organize);

  const bar = document.querySelector('#assetDetail .asset-detail-bar');
  const favourite = assetButton('assetFavorite', 'ghost-button asset-favorite', '收藏', '#favorite-heart');
  favourite.setAttribute('aria-label', '收藏图片');
  const backButton = assetEl('assetBack');
  if (backButton) backButton.after(favourite);
  else bar?.prepend(favourite);

  const inspector = document.querySelector('#assetDetail .asset-inspector');
  const trashPanel = document.createElement('div');
  trashPanel.id = 'assetTrashPanel';
  trashPanel.className = 'asset-trash-panel';
  trashPanel.hidden = true;
  const trashTitle = document.createElement('div');
  trashTitle.className = 'asset-section-title';
  trashTitle.textContent = '回收站';
  const trashText = document.createElement('p');
  trashText.className = 'asset-trash-text';
  trashText.textContent = '恢复后，图片将返回资产。';
  trashPanel.append(trashTitle, trashText, assetButton('assetDetailRestore', 'secondary-button', '恢复图片'));
  inspector?.prepend(trashPanel);

  // One send button per send target of the image context menu, with the same texts.
  const grid = document.querySelector('#assetDetail .asset-action-grid');
  for (const target of document.querySelectorAll('#imageContextMenu [data-context-send]')) {
    const send = assetButton('', 'ghost-button asset-send', target.textContent.trim());
    send.dataset.assetSend = target.dataset.contextSend;
    grid?.append(send);
  }

  const footer = document.createElement('button');
  footer.type = 'button';
  footer.id = 'assetGalleryFooter';
  footer.className = 'asset-gallery-footer';
  footer.hidden = true;
  assetEl('historyContent')?.append(footer);
}

const ASSET_PRIMARY_FILTERS = ['all', 'create', 'img2img', 'edit', 'retouch', 'upscale', 'outfit', 'background_removal'];

/** Primary kinds stay in the bar; the rest go into "更多类型". */
function buildAssetFilterMenu() {
  const bar = assetEl('assetFilter');
  if (!bar) return;
  let more = assetEl('assetFilterMoreBtn');
  let menu = assetEl('assetFilterMoreMenu');
  if (!more) {
    more = assetButton('assetFilterMoreBtn', 'asset-filter-button asset-filter-more', '更多类型', 'down');
    more.setAttribute('aria-haspopup', 'menu');
    more.setAttribute('aria-expanded', 'false');
    menu = document.createElement('div');
    menu.id = 'assetFilterMoreMenu';
    menu.className = 'ui-menu asset-filter-menu';
    menu.setAttribute('role', 'menu');
    menu.hidden = true;
    document.body.append(menu);
  }
  const buttons = [...bar.querySelectorAll('.asset-filter-button[data-filter]'), ...menu.querySelectorAll('[data-filter]')];
  const primary = [];
  const rest = [];
  for (const button of buttons) (ASSET_PRIMARY_FILTERS.includes(button.dataset.filter) ? primary : rest).push(button);
  primary.sort((a, b) => ASSET_PRIMARY_FILTERS.indexOf(a.dataset.filter) - ASSET_PRIMARY_FILTERS.indexOf(b.dataset.filter));
  const order = (kind) => (typeof UiControls !== 'undefined' && typeof UiControls.navigationOrder === 'function'
    ? UiControls.navigationOrder(kind) : 0);
  rest.sort((a, b) => order(a.dataset.filter) - order(b.dataset.filter));
  bar.replaceChildren(...primary);
  for (const button of rest) button.setAttribute('role', 'menuitem');
  menu.replaceChildren(...rest);
  if (rest.length) bar.append(more);
  assetSyncFilterButtons(true);
}

let assetFilterButtonsState = '';

// The buttons change only with the filter and a running batch; `force` after they were rebuilt.
function assetSyncFilterButtons(force = false) {
  const state = `${assetFilter}\n${batchBusy}`;
  if (!force && state === assetFilterButtonsState) return;
  assetFilterButtonsState = state;
  const more = assetEl('assetFilterMoreBtn');
  const menu = assetEl('assetFilterMoreMenu');
  for (const button of document.querySelectorAll('#assetFilter [data-filter], #assetFilterMoreMenu [data-filter]')) {
    const on = button.dataset.filter === assetFilter;
    button.classList.toggle('active', on);
    button.setAttribute('aria-pressed', String(on));
    button.disabled = batchBusy;
  }
  if (more) {
    const chosen = menu?.querySelector(`[data-filter="${CSS.escape(assetFilter)}"]`);
    more.classList.toggle('active', Boolean(chosen));
    const label = more.querySelector('span');
    if (label) label.textContent = chosen ? chosen.textContent : '更多类型';
    more.disabled = batchBusy;
  }
}

function assetCloseFilterMenu(returnFocus = false) {
  const menu = assetEl('assetFilterMoreMenu');
  const more = assetEl('assetFilterMoreBtn');
  if (!menu || menu.hidden) return;
  UiControls.closeFloating(menu);
  menu.hidden = true;
  more?.setAttribute('aria-expanded', 'false');
  if (returnFocus) more?.focus();
}

function assetOpenFilterMenu() {
  const menu = assetEl('assetFilterMoreMenu');
  const more = assetEl('assetFilterMoreBtn');
  if (!menu || !more || batchBusy) return;
  document.dispatchEvent(new Event('quorvel:close-asset-popovers'));
  menu.hidden = false;
  UiControls.openFloating(menu, more, { onAway: () => assetCloseFilterMenu() });
  more.setAttribute('aria-expanded', 'true');
}

function setAssetFilter(kind) {
  if (batchBusy) return;
  assetFilter = kind || 'all';
  assetCloseFilterMenu();
  assetSyncFilterButtons();
  renderAssetGallery();
  assetScrollTop();
}

/** Turns the favourites filter on or off and re-renders. */
function setAssetFavoriteOnly(on) {
  assetFavoriteOnly = Boolean(on);
  renderAssetOrganize();
}

function assetScrollTop() {
  const content = assetEl('historyContent');
  if (content) content.scrollTop = 0;
}

function assetProject() {
  return window.AssetWorkspace?.project || '';
}

function assetSearchKeyOf(item) {
  let key = assetSearchKeys.get(item);
  if (key === undefined) {
    key = assetSearchKey(item);
    assetSearchKeys.set(item, key);
  }
  return key;
}

/** Items that pass the kind, favourite, project and search filters. */
function filteredAssetItems() {
  const needle = assetSearchNeedle(assetEl('assetSearch')?.value || '');
  const workspace = window.AssetWorkspace;
  const project = Boolean(workspace?.project);
  if (assetFilter === 'all' && !assetFavoriteOnly && !project && !needle) return assetItems.slice();
  return assetItems.filter((item) => (assetFilter === 'all' || assetKindOf(item) === assetFilter)
    && (!assetFavoriteOnly || item.favorite)
    && (!project || workspace.includes(item.filename))
    && (!needle || assetSearchKeyOf(item).includes(needle)));
}

function assetCurrentBatchSize() {
  const content = assetEl('historyContent');
  const box = assetGalleryBox(content?.clientWidth || 0, content?.clientHeight || 0, window.innerWidth, window.innerHeight);
  return assetBatchSize(box.width, box.height, window.innerWidth);
}

/** Shows which sections of the page are visible for the current state. */
function assetSyncSections() {
  const detail = assetEl('assetDetail');
  const detailOpen = detail && !detail.hidden;
  const filter = assetEl('assetFilter');
  if (filter) filter.hidden = assetTrashOpen || detailOpen;
  const bar = assetEl('assetBatchBar');
  if (bar) bar.hidden = !assetSelectionMode || assetTrashOpen || detailOpen;
  const tools = document.querySelector('#assetsPage .assets-tools');
  if (tools) tools.hidden = Boolean(detailOpen || (assetSelectionMode && !assetTrashOpen));
  const search = document.querySelector('#assetsPage .assets-search');
  if (search) search.hidden = assetTrashOpen;
}

/** The scope switch, the trash controls and the page title. */
function renderAssetOrganize() {
  const scope = assetEl('assetScopeSwitch');
  if (scope) scope.hidden = assetTrashOpen || assetSelectionMode;
  const all = assetEl('assetScopeAll');
  const allOn = !assetFavoriteOnly && !assetProject() && !assetTrashOpen;
  all?.classList.toggle('active', allOn);
  all?.setAttribute('aria-pressed', String(allOn));
  const favourite = assetEl('assetFavoriteFilter');
  const favouriteOn = assetFavoriteOnly && !assetTrashOpen;
  favourite?.classList.toggle('active', favouriteOn);
  favourite?.setAttribute('aria-pressed', String(favouriteOn));
  if (all) all.disabled = batchBusy;
  if (favourite) favourite.disabled = batchBusy;
  const back = assetEl('assetTrashBack');
  if (back) back.hidden = !assetTrashOpen;
  const toggle = assetEl('assetTrashToggle');
  if (toggle) {
    toggle.hidden = assetTrashOpen;
    toggle.disabled = batchBusy || assetOrganizeBusy || assetSelectionMode;
  }
  const empty = assetEl('assetTrashEmpty');
  if (empty) {
    empty.hidden = !assetTrashOpen;
    empty.disabled = assetOrganizeBusy || !assetTrashItems.length;
  }
  const notice = assetEl('assetTrashNotice');
  if (notice) notice.hidden = !assetTrashOpen;
  const select = assetEl('assetSelectMode');
  if (select) select.hidden = assetTrashOpen;
  const title = document.querySelector('#assetsPage .assets-title');
  if (title) title.textContent = assetTrashOpen ? '回收站' : '资产';
  assetSyncFilterButtons();
  assetSyncSections();
  window.AssetWorkspace?.syncControls();
}

function assetDisconnectObserver() {
  assetObserver?.disconnect();
  assetObserver = null;
  if (assetFillFrame) cancelAnimationFrame(assetFillFrame);
  assetFillFrame = 0;
}

/** Renders the gallery (skipped while loading unless forced). */
function renderAssetGallery(options = {}) {
  // A favourite set elsewhere (the context menu) shows on the open detail too.
  if (typeof assetDetailOpen === 'function' && assetDetailOpen()) assetSyncFavouriteButton();
  if ((assetLoading && !options.force) || assetTrashOpen) return;
  const gallery = assetEl('assetGallery');
  const content = assetEl('historyContent');
  if (!gallery || !content) return;
  const search = assetEl('assetSearch')?.value || '';
  const key = JSON.stringify([assetLoadId, assetFilter, assetFavoriteOnly, assetProject(), search]);
  const same = key === assetGalleryKey;
  // Sizes are read before the gallery changes, so that reading them lays out nothing new.
  const batch = assetCurrentBatchSize();
  const scrolled = content.scrollTop;
  const scroll = same ? scrolled : 0;
  const atLeast = same ? assetShown : 0;
  assetGalleryKey = key;
  assetDisconnectObserver();
  const visible = filteredAssetItems();
  assetVisibleItems = visible;
  assetVisibleDayCounts = assetDayCounts(visible);
  const count = assetEl('assetsCount');
  if (count) count.textContent = assetCountText(visible.length, assetItems.length);
  gallery.replaceChildren();
  assetShown = 0;
  const footer = assetEl('assetGalleryFooter');
  if (!visible.length) {
    if (footer) footer.hidden = true;
    gallery.append(assetEmptyElement());
    updateAssetBatchUI();
    return;
  }
  assetAppendCards(Math.max(atLeast, batch));
  // Setting the position lays the new cards out at once: only when it has to move.
  if (scroll || scrolled) content.scrollTop = scroll;
  assetObserveFooter();
  assetScheduleFill();
  updateAssetBatchUI(visible);
}

function assetEmptyElement() {
  const favoritesElsewhere = assetItems.some((item) => item.favorite);
  const state = assetEmptyState({
    search: assetEl('assetSearch')?.value || '',
    total: assetItems.length,
    favoriteOnly: assetFavoriteOnly,
    kindFilter: assetFilter,
    favoritesElsewhere,
    project: assetProject(),
  });
  const box = document.createElement('div');
  box.className = 'asset-empty';
  if (state.heart) box.append(assetIcon('#favorite-heart'));
  const text = document.createElement('p');
  text.className = 'asset-empty-text';
  text.textContent = state.text;
  box.append(text);
  if (state.hint) {
    const hint = document.createElement('p');
    hint.className = 'asset-empty-hint';
    hint.textContent = state.hint;
    box.append(hint);
  }
  if (state.action) {
    const action = assetButton('', 'secondary-button asset-empty-action', state.action);
    action.dataset.emptyAction = state.actionId;
    box.append(action);
  }
  return box;
}

function assetEmptyAction(id) {
  if (id === 'clear-search') {
    const input = assetEl('assetSearch');
    if (input) input.value = '';
    renderAssetGallery();
    input?.focus();
  } else if (id === 'all-favorites') {
    setAssetFilter('all');
  } else if (id === 'create' && typeof setMode === 'function' && typeof modes !== 'undefined') {
    setMode(modes.find((m) => m.id === 'create') || modes[0]);
  }
}

function assetDayCounts(items) {
  const counts = new Map();
  for (const item of items) {
    const day = assetDayOf(item);
    counts.set(day, (counts.get(day) || 0) + 1);
  }
  return counts;
}

function assetDayHead(day, counts) {
  const label = assetDayLabel(day);
  const head = document.createElement('div');
  head.className = 'asset-day-head';
  head.dataset.day = day;
  if (assetSelectionMode) {
    const items = assetVisibleItems.filter((item) => assetDayOf(item) === day);
    const chosen = items.filter((item) => assetSelection.has(item.filename)).length;
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'asset-day-check';
    box.dataset.day = day;
    box.checked = items.length > 0 && chosen === items.length;
    box.indeterminate = chosen > 0 && chosen < items.length;
    box.disabled = batchBusy;
    box.setAttribute('aria-label', `全选${label}的图片`);
    const wrap = document.createElement('label');
    wrap.className = 'asset-day-select';
    const text = document.createElement('span');
    text.textContent = label;
    wrap.append(box, text);
    head.append(wrap);
  } else {
    const text = document.createElement('span');
    text.className = 'asset-day-label';
    text.textContent = label;
    head.append(text);
  }
  const count = document.createElement('span');
  count.className = 'asset-day-count';
  count.textContent = `${counts.get(day) || 0} 张`;
  head.append(count);
  return head;
}

let assetCardTemplate = null;

// One card is built once and cloned: a clone costs far less than building its parts anew.
function assetCardPrototype() {
  if (assetCardTemplate) return assetCardTemplate;
  const card = document.createElement('button');
  card.type = 'button';
  card.className = 'history-card is-loading';
  const image = document.createElement('img');
  image.className = 'history-card-image';
  image.alt = '';
  image.loading = 'lazy';
  image.decoding = 'async';
  image.draggable = false;
  const meta = document.createElement('span');
  meta.className = 'history-card-meta';
  const kindText = document.createElement('span');
  kindText.className = 'history-card-kind';
  const time = document.createElement('span');
  time.className = 'history-card-time';
  meta.append(kindText, time);
  card.append(image, meta);
  assetCardTemplate = card;
  return card;
}

function assetCard(item) {
  const label = assetKindLabel(assetKindOf(item));
  const card = assetCardPrototype().cloneNode(true);
  const image = card.firstChild;
  const meta = card.lastChild;
  card.dataset.filename = item.filename;
  card.setAttribute('aria-label', assetCardLabel(label, item, assetSelectionMode));
  if (assetSelectionMode) {
    const on = assetSelection.has(item.filename);
    card.classList.add('selection-card');
    card.classList.toggle('selected', on);
    card.setAttribute('aria-pressed', String(on));
    const check = document.createElement('span');
    check.className = 'selection-check';
    check.append(assetIcon('check'));
    image.after(check);
  }
  image.src = assetThumbnailUrl(item);
  meta.firstChild.textContent = label;
  meta.lastChild.textContent = assetTimeText(item.created);
  return card;
}

/** Appends up to `count` more cards, starting new day sections as needed. */
function assetAppendCards(count) {
  const gallery = assetEl('assetGallery');
  if (!gallery) return;
  const visible = assetVisibleItems;
  const end = Math.min(visible.length, assetShown + count);
  const counts = assetVisibleDayCounts;
  let grid = gallery.lastElementChild?.querySelector?.('.asset-day-grid') || null;
  let lastDay = grid ? gallery.lastElementChild.dataset.day : null;
  // Cards go in one insertion per day grid and new sections in one into the gallery.
  let cards = document.createDocumentFragment();
  const sections = document.createDocumentFragment();
  for (let i = assetShown; i < end; i += 1) {
    const item = visible[i];
    const day = assetDayOf(item);
    if (day !== lastDay || !grid) {
      if (grid) grid.append(cards);
      cards = document.createDocumentFragment();
      const section = document.createElement('section');
      section.className = 'asset-day';
      section.dataset.day = day;
      grid = document.createElement('div');
      grid.className = 'asset-day-grid';
      section.append(assetDayHead(day, counts), grid);
      sections.append(section);
      lastDay = day;
    }
    cards.append(assetCard(item));
  }
  if (grid) grid.append(cards);
  gallery.append(sections);
  assetShown = end;
  const footer = assetEl('assetGalleryFooter');
  if (footer) {
    footer.hidden = false;
    footer.textContent = assetFooterText(assetShown, visible.length);
    footer.disabled = assetShown >= visible.length;
  }
}

function assetAppendMore() {
  if (assetShown >= assetVisibleItems.length || assetTrashOpen) return;
  assetAppendCards(assetCurrentBatchSize());
  // Only the day checkboxes of selection mode depend on which cards are there.
  if (assetSelectionMode) updateAssetBatchUI(assetVisibleItems);
}

function assetObserveFooter() {
  const footer = assetEl('assetGalleryFooter');
  const content = assetEl('historyContent');
  if (!footer || !content || typeof IntersectionObserver !== 'function') return;
  assetObserver = new IntersectionObserver((entries) => {
    if (entries.some((entry) => entry.isIntersecting)) assetAppendMore();
  }, { root: content, rootMargin: `0px 0px ${ASSET_APPEND_MARGIN_PX}px 0px` });
  assetObserver.observe(footer);
}

// While the footer sits just below the visible area, keep appending in the next frame.
function assetScheduleFill() {
  if (assetFillFrame) return;
  assetFillFrame = requestAnimationFrame(() => {
    assetFillFrame = 0;
    const footer = assetEl('assetGalleryFooter');
    const content = assetEl('historyContent');
    if (!footer || !content || footer.hidden || !assetLibraryShown() || assetShown >= assetVisibleItems.length) return;
    const box = content.getBoundingClientRect();
    if (footer.getBoundingClientRect().top <= box.bottom + ASSET_FILL_MARGIN_PX) {
      assetAppendMore();
      assetScheduleFill();
    }
  });
}

function assetNearEnd() {
  const content = assetEl('historyContent');
  if (!content) return false;
  return content.scrollHeight - content.scrollTop - content.clientHeight <= ASSET_APPEND_MARGIN_PX;
}

// Per day of the visible items: [visible, selected].
function assetDaySelection(visible) {
  const days = new Map();
  for (const item of visible) {
    const day = assetDayOf(item);
    const entry = days.get(day) || [0, 0];
    entry[0] += 1;
    if (assetSelection.has(item.filename)) entry[1] += 1;
    days.set(day, entry);
  }
  return days;
}

/** The batch bar, the select button and every control a running batch disables. */
function updateAssetBatchUI(visibleItems) {
  const select = assetEl('assetSelectMode');
  const visible = assetTrashOpen ? [] : (visibleItems || filteredAssetItems());
  if (select) select.disabled = assetLoading || !visible.length || batchBusy;
  let hidden = 0;
  if (assetSelection.size) {
    const names = new Set(visible.map((item) => item.filename));
    for (const name of assetSelection) if (!names.has(name)) hidden += 1;
  }
  const count = assetEl('assetSelectedCount');
  if (count) count.textContent = assetSelectedText(assetSelection.size, hidden);
  const all = assetEl('assetSelectAll');
  if (all) {
    const allChosen = visible.length > 0 && assetSelection.size >= visible.length
      && visible.every((item) => assetSelection.has(item.filename));
    all.textContent = allChosen ? '取消全选' : '全选当前结果';
    all.disabled = batchBusy || !visible.length;
  }
  for (const id of ['assetBatchDownload', 'assetBatchDelete']) {
    const button = assetEl(id);
    if (button) button.disabled = batchBusy || !assetSelection.size;
  }
  const cancel = assetEl('assetCancelSelect');
  if (cancel) cancel.disabled = batchBusy;
  const search = assetEl('assetSearch');
  if (search) search.disabled = batchBusy;
  if (assetSelectionMode) {
    const days = assetDaySelection(visible);
    for (const box of document.querySelectorAll('#assetGallery .asset-day-check')) {
      const [total, chosen] = days.get(box.dataset.day) || [0, 0];
      box.checked = total > 0 && chosen === total;
      box.indeterminate = chosen > 0 && chosen < total;
      box.disabled = batchBusy;
    }
    for (const card of document.querySelectorAll('#assetGallery .selection-card')) {
      const on = assetSelection.has(card.dataset.filename);
      card.setAttribute('aria-pressed', String(on));
      card.classList.toggle('selected', on);
    }
  }
  renderAssetOrganize();
}

/** Thumbnail load and error, taken once for the whole gallery (capture: these events do not bubble). */
function assetOnThumbnailSettled(event) {
  const image = event.target;
  if (!image?.classList?.contains('history-card-image')) return;
  const card = image.parentElement;
  if (!card) return;
  card.classList.remove('is-loading');
  if (event.type === 'error') card.classList.add('is-error');
}
