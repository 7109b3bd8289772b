// The asset library's wording and arithmetic, without the page: day labels, batch sizes,
// count texts, empty states, list signatures. Loaded alone by the node tests.

/** The day of a record: the first 10 characters of its creation time. */
function assetDayOf(item) {
  return String(item?.created ?? '').slice(0, 10);
}

/** "今天", "2026 年 3 月 5 日" or "日期未知" for a day text "YYYY-MM-DD". */
function assetDayLabel(day, now = new Date()) {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(day ?? ''));
  if (!match) return '日期未知';
  const [year, month, date] = match.slice(1).map(Number);
  const check = new Date(year, month - 1, date);
  if (check.getFullYear() !== year || check.getMonth() !== month - 1 || check.getDate() !== date) return '日期未知';
  if (now.getFullYear() === year && now.getMonth() === month - 1 && now.getDate() === date) return '今天';
  return `${year} 年 ${month} 月 ${date} 日`;
}

/** Cards per batch for a gallery of the given client size (the window's size when unknown). */
function assetBatchSize(width, height, windowWidth = width) {
  const m = windowWidth <= 640 ? 105 : windowWidth <= 960 ? 120 : 150;
  const columns = Math.max(1, Math.floor(width / (m + 5)));
  return Math.max(12, columns * (Math.ceil(height / m) + 2));
}

/** The gallery's size for the batch formula: its client size, else the window's minus the frame. */
function assetGalleryBox(clientWidth, clientHeight, innerWidth, innerHeight) {
  if (clientWidth > 0 && clientHeight > 0) return { width: clientWidth, height: clientHeight };
  return { width: Math.max(320, innerWidth - 96), height: Math.max(480, innerHeight - 140) };
}

/** "150 张" when nothing is filtered out, else "12 / 150 张". */
function assetCountText(visible, total) {
  return visible === total ? `${total} 张` : `${visible} / ${total} 张`;
}

/** "已选 3 张" with "（1 张不在当前筛选中）" when selected items are filtered out. */
function assetSelectedText(selected, hidden) {
  return hidden > 0 ? `已选 ${selected} 张（${hidden} 张不在当前筛选中）` : `已选 ${selected} 张`;
}

/** The footer under the cards. */
function assetFooterText(shown, visible) {
  return shown < visible ? `继续下滑加载更多 · 已显示 ${shown} / ${visible} 张` : `已显示全部 ${visible} 张资产`;
}

/** File name, favourite flag and creation time of every item, in order. */
function assetSignature(items) {
  return JSON.stringify((items || []).map((item) => [item?.filename, Boolean(item?.favorite), item?.created ?? null]));
}

/** Whether two lists differ in their signatures, compared item by item without building them. */
function assetListChanged(before, after) {
  const a = before || [];
  const b = after || [];
  if (a.length !== b.length) return true;
  for (let i = 0; i < a.length; i += 1) {
    if (a[i]?.filename !== b[i]?.filename || Boolean(a[i]?.favorite) !== Boolean(b[i]?.favorite)
      || (a[i]?.created ?? null) !== (b[i]?.created ?? null)) return true;
  }
  return false;
}

/** The creation time for people: the first 16 characters with T as a space. */
function assetTimeText(created) {
  return String(created ?? '').slice(0, 16).replace('T', ' ');
}

/** "1.50 MB", "2.0 KB" or "512 B"; "暂无" when unknown. */
function assetFileSize(bytes) {
  const n = Number(bytes);
  if (bytes === null || bytes === undefined || bytes === '' || !Number.isFinite(n) || n < 0) return '暂无';
  if (n >= 1048576) return `${(n / 1048576).toFixed(2)} MB`;
  if (n >= 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${n} B`;
}

/** The prompt shown in the detail: outfit and head swap show only the user's own request. */
function assetDetailPrompt(item) {
  const prompt = typeof item?.prompt === 'string' ? item.prompt : '';
  if (item?.kind === 'outfit' || item?.kind === 'head_swap') {
    const marker = 'Additional user request:';
    const at = prompt.lastIndexOf(marker);
    if (at >= 0) {
      const request = prompt.slice(at + marker.length).trim();
      if (request) return request;
    }
  }
  return prompt.trim();
}

/** A card's accessible label: "查看文生图：…" or, in selection mode, "选择文生图：…". */
function assetCardLabel(kindLabel, item, selecting) {
  const text = Array.from(String(item?.prompt || item?.filename || '')).slice(0, 80).join('');
  return `${selecting ? '选择' : '查看'}${kindLabel}：${text}`;
}

/** The search text as it is compared: trimmed, lower case in the user's locale. */
function assetSearchNeedle(query) {
  return String(query ?? '').trim().toLocaleLowerCase();
}

/** What the search looks in: the prompt and the file name, lower case in the user's locale. */
function assetSearchKey(item) {
  return `${String(item?.prompt ?? '').toLocaleLowerCase()}\n${String(item?.filename ?? '').toLocaleLowerCase()}`;
}

/** Whether the prompt or the file name holds an already lowered needle. */
function assetHasNeedle(item, needle) {
  return String(item?.prompt ?? '').toLocaleLowerCase().includes(needle)
    || String(item?.filename ?? '').toLocaleLowerCase().includes(needle);
}

/** The search test: the prompt or the file name holds the text, ignoring case in the user's locale. */
function assetMatchesSearch(item, query) {
  const needle = assetSearchNeedle(query);
  return !needle || assetHasNeedle(item, needle);
}

/**
 * What an empty gallery says: {text, action, actionId, hint, heart}.
 * facts: search, total, favoriteOnly, kindFilter ("all" or a kind), favoritesElsewhere, project.
 */
function assetEmptyState(facts) {
  const { search, total, favoriteOnly, kindFilter, favoritesElsewhere, project } = facts;
  const kind = kindFilter && kindFilter !== 'all';
  if (String(search ?? '').trim()) {
    return { text: total ? '没有找到与搜索内容匹配的图片' : '还没有图片可供搜索', action: '清空搜索', actionId: 'clear-search' };
  }
  if (favoriteOnly && kind && favoritesElsewhere) {
    return { text: '当前分类没有收藏的图片', action: '查看全部收藏', actionId: 'all-favorites' };
  }
  if (favoriteOnly) return { text: '还没有收藏的图片', hint: '在图片详情中点击收藏，即可在这里查看', heart: true };
  if (kind) return { text: '当前分类还没有图片' };
  if (project) return { text: '项目中还没有符合条件的图片' };
  if (!total) return { text: '还没有生成的图片', action: '去创作', actionId: 'create' };
  return { text: '当前分类还没有图片' };
}

/** The toast after a batch delete. */
function assetBatchDeleteToast(moved, failed, unsupportedMessage) {
  if (unsupportedMessage) return `${unsupportedMessage}（已移入 ${moved} 张）`;
  if (failed) return `已删除 ${moved} 张，${failed} 张删除失败`;
  return `已删除 ${moved} 张图片`;
}
