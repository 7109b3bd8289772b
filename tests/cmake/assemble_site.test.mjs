// The site layout rule of cmake/assemble_site.cmake, run on small source trees.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// Writes `files` ({relative name: text}) below a new temp folder and assembles its site.
function assemble(t, files) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-site-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
  }
  const version = path.join(root, 'version.json');
  fs.writeFileSync(version, '{"version":"9.9.9"}');
  const site = path.join(root, 'out', 'site');
  const run = spawnSync('cmake', [`-DSOURCE_DIR=${root}`, `-DSITE_DIR=${site}`, `-DVERSION_JSON=${version}`,
    `-DZIP_FILE=${path.join(root, 'out', 'site.zip')}`, '-P', path.join(repo, 'cmake', 'assemble_site.cmake')],
  { encoding: 'utf8' });
  const served = {};
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else served[path.relative(site, full).split(path.sep).join('/')] = fs.readFileSync(full, 'utf8');
    }
  };
  if (run.status === 0) walk(site);
  return { run, served, zip: path.join(root, 'out', 'site.zip') };
}

test('page files are served flat, kept folders keep their place, workflows keep theirs', (t) => {
  const { run, served, zip } = assemble(t, {
    'web/index.html': '<html>',
    'web/jobs/queue.js': 'queue',
    'web/jobs/sounds/complete.mp3': 'chime',
    'web/home/demo-assets/cards/a.webp': 'img',
    'web/home/home.css': 'css',
    'web/.hidden.js': 'editor file',
    'web/jobs/.queue.js.swp': 'swap',
    'web/jobs/workspace-interface.md': 'notes for developers',
    'backend/workflows/edit.json': '{}',
    'backend/workflows/sub/b.json': '[]',
    'backend/workflows/notes.txt': 'not a template',
  });
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(served, {
    'index.html': '<html>',
    'queue.js': 'queue',
    'sounds/complete.mp3': 'chime',
    'demo-assets/cards/a.webp': 'img',
    'home.css': 'css',
    'workflows/edit.json': '{}',
    'workflows/sub/b.json': '[]',
    'version.json': '{"version":"9.9.9"}',
  });
  assert.ok(fs.statSync(zip).size > 0);
});

test('numbered parts of a folder become one script, joined in name order', (t) => {
  const { run, served } = assemble(t, {
    'web/workspace/app/20-queue.js': 'b();',
    'web/workspace/app/10-state.js': 'a(); // no line break at the end',
    'web/workspace/app/30-end.js': 'c();\n',
    'web/workspace/app/helper.js': 'h',
  });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(served['app.js'], 'a(); // no line break at the end\nb();\nc();\n');
  assert.equal(served['helper.js'], 'h');
  assert.equal(Object.keys(served).some((n) => n.includes('10-state')), false);
});

test('two sources served under one name stop the build and name both', async (t) => {
  const cases = [
    { 'web/jobs/x.js': '1', 'web/tools/x.js': '2' },
    { 'web/app.js': '1', 'web/workspace/app/10-a.js': '2' },
    { 'web/a/app/10-a.js': '1', 'web/b/app/10-b.js': '2' },
    { 'web/jobs/sounds/a.mp3': '1', 'web/home/sounds/a.mp3': '2' },
    { 'web/settings/version.json': '{}' },
  ];
  for (const files of cases) {
    await t.test(Object.keys(files).join(' + '), (st) => {
      const { run } = assemble(st, files);
      assert.notEqual(run.status, 0);
      assert.match(run.stderr, /site name clash/);
      for (const name of Object.keys(files)) {
        const shown = name.includes('/app/') ? path.dirname(name) : name;
        assert.ok(run.stderr.replace(/\s+/g, ' ').includes(shown) || name.endsWith('version.json'), run.stderr);
      }
    });
  }
});

// The page's script tags with their joined parts, as [src without tag, parts or null].
const scriptTags = (html) => [...html.matchAll(/<script src="([^"?]+)\?v=[0-9a-f]+"(?: data-parts="([^"]*)")?><\/script>/g)]
  .map((m) => [m[1], m[2] ?? null]);

test('adjacent page scripts and style sheets are each served as one file that keeps the parts in order', (t) => {
  const page = [
    '<html><head>',
    '<script src="a.js?v=0a1b2c3d4e"></script>',
    '',
    '<!-- b.js comes later -->',
    '<script src="c.js?v=0a1b2c3d4e"></script>',
    '<link rel="stylesheet" href="s.css?v=0a1b2c3d4e">',
    '<!-- u.css comes later -->',
    '<link rel="stylesheet" href="t.css?v=0a1b2c3d4e">',
    '<link rel="stylesheet" href="imports.css?v=0a1b2c3d4e">',
    '<link rel="stylesheet" href="v.css?v=0a1b2c3d4e">',
    '<script src="h.js?v=0a1b2c3d4e"></script>',
    '<link rel="stylesheet" href="w.css?v=0a1b2c3d4e">',
    '</head><body>',
    '<script src="strict.js?v=0a1b2c3d4e"></script>',
    '<script src="d.js?v=0a1b2c3d4e"></script>',
    '<script src="e.js?v=0a1b2c3d4e"></script>',
    '<svg></svg>',
    '<script src="f.js?v=0a1b2c3d4e"></script>',
    '<script src="missing.js?v=0a1b2c3d4e"></script>',
    '<script src="g.js?v=0a1b2c3d4e"></script>',
    '</body></html>',
  ].join('\n');
  const { run, served } = assemble(t, {
    'web/index.html': page,
    // No line break at the end and a call-shaped start: the parts must not merge.
    'web/a.js': 'const shared = ["a"];\n(function () { log.push(shared[0]); })() // a',
    'web/c.js': '(function () { log.push("c", typeof shared); })()',
    'web/strict.js': '// a strict script keeps its own file\n/* still the head */ "use strict";\nlog.push("strict");\n',
    'web/d.js': 'log.push("d");\n',
    'web/e.js': 'function fromE() { return "e"; }\nlog.push(fromE());\n',
    'web/f.js': 'log.push("f");\n',
    'web/g.js': 'log.push("g");\n',
    'web/h.js': 'log.push("h");\n',
    // No line break at the end: the next part still starts on a line of its own.
    'web/s.css': 'a{color:red}', 'web/t.css': 'b{}\n', 'web/v.css': 'v{}', 'web/w.css': 'w{}',
    'web/imports.css': '@import "s.css";\ni{}\n',
  });
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(scriptTags(served['index.html']), [
    ['page-1.js', 'a.js c.js'], ['h.js', null], ['strict.js', null], ['page-2.js', 'd.js e.js'], ['f.js', null],
    ['missing.js', null], ['g.js', null],
  ]);
  const html = served['index.html'];
  assert.ok(html.includes('data-parts="a.js c.js"></script>\n\n<!-- b.js comes later -->\n<link rel="stylesheet" href="page-1.css'), html);
  // Sheets: a run ends at a sheet that imports and at a script; the run of one stays as it was.
  assert.deepEqual([...html.matchAll(/<link rel="stylesheet" href="([^"?]+)\?v=[0-9a-f]+"(?: data-parts="([^"]*)")?>/g)]
    .map((m) => [m[1], m[2] ?? null]), [['page-1.css', 's.css t.css'], ['imports.css', null], ['v.css', null], ['w.css', null]]);
  assert.ok(html.includes('data-parts="s.css t.css">\n<!-- u.css comes later -->\n<link rel="stylesheet" href="imports.css'), html);
  assert.equal(served['page-1.css'], '/* s.css */\na{color:red}\n/* t.css */\nb{}\n');
  for (const name of ['a.js', 'c.js', 'd.js', 'e.js', 's.css', 't.css']) assert.ok(served[name], `${name} is still served`);

  const log = [];
  const context = vm.createContext({ log });
  for (const name of ['page-1.js', 'page-2.js']) vm.runInContext(served[name], context, { filename: name });
  assert.deepEqual(log, ['a', 'c', 'object', 'd', 'e']);
  assert.equal(vm.runInContext('typeof fromE', context), 'function', 'declarations stay global');
});

test('a page file named like a bundle stops the build', (t) => {
  const { run } = assemble(t, {
    'web/index.html': '<script src="a.js?v=1"></script>\n<script src="b.js?v=1"></script>\n',
    'web/a.js': 'a', 'web/b.js': 'b', 'web/page-1.js': 'mine',
  });
  assert.notEqual(run.status, 0);
  assert.match(run.stderr, /site name clash: page-1\.js/);
});
