#!/usr/bin/env node
// Writes the page's three inline icon sprites into web/index.html (between the
// sprite-a/b/c markers) and web/mingcute-LICENSE.txt beside them.
//
// Source: the MingCute icon set from the npm package @iconify-json/mingcute
// (Apache-2.0); the names it lacks, the older stroke icons and the heart are ours
// (scripts/icons/own-icons.mjs).
//
//   node scripts/build-icons.mjs          rewrites the files
//   node scripts/build-icons.mjs --check  exits 1 when they are out of date
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { HEART, LEGACY, MISSING } from './icons/own-icons.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(import.meta.url);
const PACKAGE = '@iconify-json/mingcute';
const INDEX = path.join(ROOT, 'web/index.html');
const LICENSE_OUT = path.join(ROOT, 'web/mingcute-LICENSE.txt');
const APACHE_TEXT = '/usr/share/common-licenses/Apache-2.0';

// Sprite A: the page's own heart and 58 icons, in this order.
export const SPRITE_A = [
  'list-check-2', 'power-line', 'folder-open-line', 'volume-line', 'star-line', 'star-fill', 'scissors',
  'scissors-fill', 'palette', 'palette-fill', 'canvas-contrast', 'canvas-columns', 'canvas-eye', 'chip',
  'chip-fill', 'performance', 'back-2', 'forward-2', 'refresh-anticlockwise-1', 'pic-2', 'pic-2-fill', 'hd',
  'hd-fill', 'pen', 'pen-fill', 'brush-2-ai', 'search-ai-line', 'search-ai-fill', 'image-edit', 'fullscreen',
  'eraser-ai', 'paint-brush', 't-shirt', 'faceid', 'faceid-fill', 'face', 'user-2', 'sparkles', 'photo-album',
  'question', 'upload', 'right', 'left', 'close', 'search', 'check', 'download', 'delete', 'copy', 'more-2',
  'layout', 'eye', 'zoom-in', 'down', 'sparkles-2', 'check-2', 'play-line', 'stop-line',
];
// Sprite C: filled forms and a few more, placed late in the page.
export const SPRITE_C = [
  'image-edit-fill', 'settings-3-fill', 'face-fill', 'settings-3-line', 'eraser-ai-fill', 'sparkles-2-fill',
  'photo-album-fill', 'user-2-fill', 'paint-brush-fill', 'fullscreen-fill', 't-shirt-fill', 'home-4', 'home-4-fill',
];

function loadSet() {
  const dir = path.dirname(require.resolve(`${PACKAGE}/package.json`));
  const pkg = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
  const icons = JSON.parse(fs.readFileSync(path.join(dir, 'icons.json'), 'utf8'));
  const info = JSON.parse(fs.readFileSync(path.join(dir, 'info.json'), 'utf8'));
  return { version: pkg.version, license: pkg.license, icons, info };
}

// The icon body for a page name: our own drawing, else the set's `name`, else `name-line`
// (the set spells its outlined forms with -line; the page uses the bare name).
function body(set, name) {
  if (MISSING[name]) return MISSING[name];
  const entry = set.icons.icons[name] || set.icons.icons[`${name}-line`];
  if (!entry) throw new Error(`icon ${name} is neither in ${PACKAGE} nor drawn by us`);
  if ((entry.width || set.icons.width || 24) !== 24 || (entry.height || set.icons.height || 24) !== 24) {
    throw new Error(`icon ${name} is not on the 24 px grid`);
  }
  return entry.body;
}

const symbol = (id, inner) => `<symbol id="${id}" viewBox="0 0 24 24">${inner}</symbol>`;

function sprites(set) {
  const note = `<!-- Icons: MingCute (${PACKAGE} ${set.version}, ${set.license}, see mingcute-LICENSE.txt); `
    + 'hd, hd-fill, image-edit, image-edit-fill, canvas-*, the heart and the older icons are drawn for Quorvel. -->';
  const a = [symbol('favorite-heart', HEART), ...SPRITE_A.map((n) => symbol(`ming-${n}`, body(set, n)))];
  const b = Object.entries(LEGACY).map(([id, inner]) => symbol(id, inner));
  const c = SPRITE_C.map((n) => symbol(`ming-${n}`, body(set, n)));
  return {
    'sprite-a': `${note}\n<svg class="icon-sprite" width="0" height="0" hidden aria-hidden="true" focusable="false">\n${a.join('\n')}\n</svg>`,
    'sprite-b': `<svg class="icon-sprite legacy-icon-sprite" width="0" height="0" hidden aria-hidden="true" focusable="false">\n${b.join('\n')}\n</svg>`,
    'sprite-c': `<svg class="icon-sprite" width="0" height="0" style="position:absolute;width:0;height:0;overflow:hidden" aria-hidden="true" focusable="false">\n${c.join('\n')}\n</svg>`,
  };
}

function fill(html, parts) {
  let out = html;
  for (const [name, markup] of Object.entries(parts)) {
    const begin = `<!-- ${name}:begin -->`;
    const end = `<!-- ${name}:end -->`;
    const from = out.indexOf(begin);
    const to = out.indexOf(end);
    if (from < 0 || to < from) throw new Error(`web/index.html lacks the ${name} markers`);
    out = `${out.slice(0, from + begin.length)}\n${markup}\n${out.slice(to)}`;
  }
  return out;
}

function licenseText(set) {
  const apache = fs.readFileSync(APACHE_TEXT, 'utf8');
  return [
    `MingCute Icon, by ${set.info.author?.name || 'MingCute Design'} (${set.info.author?.url || ''})`,
    `Taken from the npm package ${PACKAGE} ${set.version}; licence ${set.license}.`,
    'The page carries these icons inline as SVG symbols whose ids begin with "ming-".',
    'The symbols hd, hd-fill, image-edit, image-edit-fill, canvas-contrast, canvas-columns,',
    'canvas-eye and favorite-heart are drawn for Quorvel and are not part of MingCute.',
    '',
    apache,
  ].join('\n');
}

export function build() {
  const set = loadSet();
  return {
    index: fill(fs.readFileSync(INDEX, 'utf8'), sprites(set)),
    license: licenseText(set),
  };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const { index, license } = build();
  if (process.argv.includes('--check')) {
    const stale = [];
    if (fs.readFileSync(INDEX, 'utf8') !== index) stale.push('web/index.html');
    if (!fs.existsSync(LICENSE_OUT) || fs.readFileSync(LICENSE_OUT, 'utf8') !== license) stale.push('web/mingcute-LICENSE.txt');
    if (stale.length) {
      console.error(`out of date (run node scripts/build-icons.mjs): ${stale.join(', ')}`);
      process.exit(1);
    }
  } else {
    fs.writeFileSync(INDEX, index);
    fs.writeFileSync(LICENSE_OUT, license);
  }
}
