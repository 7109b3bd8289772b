// The one table of the workbench's tools (ids, labels, icons, groups, aliases, storage
// names) that navigation, asset filters, storage statistics and the task indicator read.
(function () {
  'use strict';

  const entry = (id, label, icon, group, sendTo, extra = {}) => Object.freeze({ id, label, icon, group, sendTo, ...extra });

  // In sidebar order.
  const LIST = Object.freeze([
    entry('home', '起始页', 'home-4', 'home', false),
    entry('create', '文生图', 'sparkles-2', 'generate', false),
    entry('img2img', '图生图', 'pic-2', 'generate', true),
    entry('character', '角色造型', 'user-2', 'generate', true),
    entry('reverse', '图片反推', 'search-ai-line', 'generate', true),
    entry('edit', '智能编辑', 'image-edit', 'edit', true, { shortLabel: '编辑' }),
    entry('expand', '画面扩展', 'fullscreen', 'edit', true, { shortLabel: '扩图' }),
    entry('remove', '元素移除', 'eraser-ai', 'edit', true, { shortLabel: '移除' }),
    entry('repaint', '局部重绘', 'paint-brush', 'edit', true, { shortLabel: '重绘' }),
    entry('retouch', '万物精修', 'brush-2-ai', 'enhance', true, { iconNoFill: true }),
    entry('restore', '模糊重绘', 'hd', 'enhance', true),
    entry('upscale', '细节放大', 'zoom-in', 'enhance', true, { iconNoFill: true }),
    entry('outfit', '人物换装', 't-shirt', 'portrait', true),
    entry('head_swap', '头部替换', 'faceid', 'portrait', true),
    entry('color', '画面调色', 'palette', 'post', true),
    entry('background_removal', '智能抠图', 'pen', 'post', true),
  ]);

  // Kinds that outputs and records use for a tool of the table.
  const ALIASES = Object.freeze({
    character_board: 'character',
    outpaint: 'expand',
    text_to_image: 'create',
    z_image_turbo: 'create',
    moss_image: 'create',
    flux_klein: 'create',
  });

  const EXTRA_STORAGE_NAMES = Object.freeze({
    character_board: '角色设定板',
    outpaint: '扩图',
    text_to_image: '文生图 · Qwen Image 2.1 Turbo',
    z_image_turbo: '文生图 · Z-Image Turbo',
    moss_image: '文生图 · MOSS Image',
    flux_klein: '文生图与图生图 · FLUX.2 Klein 9B',
  });

  const byId = new Map(LIST.map((tool) => [tool.id, tool]));
  const tools = LIST.filter((tool) => tool.id !== 'home');
  const shortName = (tool) => tool.shortLabel || tool.label;

  function get(id) {
    return byId.get(String(id)) || null;
  }

  function label(id, fallback) {
    const tool = get(id);
    if (tool) return tool.label;
    if (Object.prototype.hasOwnProperty.call(EXTRA_STORAGE_NAMES, id)) return EXTRA_STORAGE_NAMES[id];
    if (fallback !== undefined && fallback !== null && fallback !== '') return fallback;
    return String(id);
  }

  function resolve(kind) {
    const text = String(kind || '');
    return Object.prototype.hasOwnProperty.call(ALIASES, text) ? ALIASES[text] : text;
  }

  function navOrder(kind) {
    const id = resolve(kind);
    if (typeof document !== 'undefined' && document.querySelectorAll) {
      const buttons = Array.from(document.querySelectorAll('#nav .nav-item'));
      const index = buttons.findIndex((button) => (button.dataset.id || button.dataset.page) === id);
      if (index >= 0) return index;
    }
    const index = LIST.findIndex((tool) => tool.id === id);
    return index >= 0 ? index : Number.MAX_SAFE_INTEGER;
  }

  const labelsMap = Object.freeze(Object.fromEntries(tools.map((tool) => [tool.id, tool.label])));
  const assetKindNames = Object.freeze({
    character_board: EXTRA_STORAGE_NAMES.character_board,
    ...Object.fromEntries(tools.map((tool) => [tool.id, shortName(tool)])),
  });
  const storageNames = Object.freeze({
    ...EXTRA_STORAGE_NAMES,
    ...Object.fromEntries(tools.map((tool) => [tool.id, shortName(tool)])),
  });

  window.QuorvelTools = Object.freeze({
    list: LIST,
    aliases: ALIASES,
    get,
    label,
    get navIcons() {
      return Object.fromEntries(LIST.map((tool) => [tool.id, tool.icon]));
    },
    iconNoFillNames: Object.freeze(LIST.filter((tool) => tool.iconNoFill).map((tool) => tool.icon)),
    labelsMap,
    assetKindNames,
    storageNames,
    navOrder,
  });
})();
