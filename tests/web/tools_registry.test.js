'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./lib/load_script');

const tools = () => loadScripts(['web/tools-registry.js']).QuorvelTools;

test('the registry lists the tools in sidebar order with their groups', () => {
  const registry = tools();
  assert.deepEqual([...registry.list.map((t) => t.id)], ['home', 'create', 'img2img', 'character', 'reverse', 'edit', 'expand',
    'remove', 'repaint', 'retouch', 'restore', 'upscale', 'outfit', 'head_swap', 'color', 'background_removal']);
  assert.ok(Object.isFrozen(registry) && Object.isFrozen(registry.list) && Object.isFrozen(registry.list[0]));
  assert.equal(registry.get('restore').icon, 'hd');
  assert.equal(registry.get('edit').group, 'edit');
  assert.equal(registry.get('create').sendTo, false);
  assert.equal(registry.get('nothing'), null);
  assert.deepEqual([...registry.iconNoFillNames], ['brush-2-ai', 'zoom-in']);
});

test('labels resolve through tools, extra storage names, fallbacks and the id', () => {
  const registry = tools();
  for (const [args, want] of [
    [['z_image_turbo'], '文生图 · Z-Image Turbo'],
    [['outpaint'], '扩图'],
    [['edit'], '智能编辑'],
    [['mystery', '其他'], '其他'],
    [['mystery'], 'mystery'],
    [[42], '42'],
  ]) assert.equal(registry.label(...args), want, String(args));
});

test('name maps for asset filters and storage statistics use short labels and skip home', () => {
  const registry = tools();
  assert.equal(registry.assetKindNames.edit, '编辑');
  assert.equal(registry.assetKindNames.character_board, '角色设定板');
  assert.equal(registry.assetKindNames.home, undefined);
  assert.equal(registry.storageNames.expand, '扩图');
  assert.equal(registry.storageNames.flux_klein, '文生图与图生图 · FLUX.2 Klein 9B');
  assert.equal(registry.labelsMap.repaint, '局部重绘');
  assert.equal(registry.labelsMap.home, undefined);
  const icons = registry.navIcons;
  icons.home = 'changed';
  assert.equal(registry.navIcons.home, 'home-4', 'navIcons is a fresh map each time');
});

test('navigation order resolves aliases and falls back to the table without a page', () => {
  const registry = tools();
  assert.equal(registry.navOrder('outpaint'), registry.navOrder('expand'));
  assert.equal(registry.navOrder('text_to_image'), 1);
  assert.equal(registry.navOrder('unknown'), Number.MAX_SAFE_INTEGER);
});
