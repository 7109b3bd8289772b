'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, loadScripts } = require('./lib/load_script');

test('the sprites in index.html and the licence file are what the icon build writes', () => {
  execFileSync(process.execPath, [path.join(ROOT, 'scripts/build-icons.mjs'), '--check'], { cwd: ROOT, stdio: 'pipe' });
  const license = fs.readFileSync(path.join(ROOT, 'web/mingcute-LICENSE.txt'), 'utf8');
  assert.match(license, /@iconify-json\/mingcute/);
  assert.match(license, /Apache License/);
});

test('every icon the page scripts name in their tables has a symbol', () => {
  const html = fs.readFileSync(path.join(ROOT, 'web/index.html'), 'utf8');
  const symbols = new Set([...html.matchAll(/<symbol id="([^"]+)"/g)].map((m) => m[1]));
  assert.equal(symbols.size, 82);
  const tools = loadScripts(['web/tools-registry.js']).QuorvelTools;
  const noFill = new Set(tools.iconNoFillNames);
  for (const tool of tools.list) {
    const filled = noFill.has(tool.icon) ? tool.icon : `${tool.icon.replace(/-line$/, '')}-fill`;
    assert.ok(symbols.has(`ming-${tool.icon}`), tool.icon);
    assert.ok(symbols.has(`ming-${filled}`), filled);
  }
  for (const name of ['home-4', 'home-4-fill', 'search-ai-fill', 'image-edit-fill', 'hd-fill', 'canvas-eye', 'photo-album-fill']) {
    assert.ok(symbols.has(`ming-${name}`), name);
  }
  for (const id of ['spark', 'image', 'edit', 'expand', 'erase', 'brush', 'icon-upload', 'chev', 'close', 'help', 'favorite-heart']) {
    assert.ok(symbols.has(id), id);
  }
});
