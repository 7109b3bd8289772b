// cmake/make_build_id.cmake: the build id follows every file that shapes the program or its page.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

function buildId(root) {
  const out = path.join(root, 'out', 'build_id.cpp');
  const run = spawnSync('cmake', [`-DSOURCE_DIR=${root}`, `-DOUT=${out}`, '-P',
    path.join(repo, 'cmake', 'make_build_id.cmake')], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return fs.readFileSync(out, 'utf8').match(/return "([^"]+)"/)[1];
}

test('an edit anywhere in the page or the workflow templates gives a new build id', (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-buildid-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const files = ['web/index.html', 'web/jobs/queue.js', 'web/workspace/app/10-state.js',
    'web/jobs/sounds/complete.mp3', 'backend/workflows/sub/edit.json', 'backend/service.cpp', 'common/a.h'];
  for (const name of files) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), 'v1');
  }
  fs.writeFileSync(path.join(root, 'CMakeLists.txt'), '');
  const seen = new Set([buildId(root)]);
  assert.equal(buildId(root), [...seen][0], 'the same inputs give the same id');
  for (const name of files) {
    fs.appendFileSync(path.join(root, name), '\n');
    const id = buildId(root);
    assert.ok(!seen.has(id), `${name} changed but the build id did not`);
    seen.add(id);
  }
  fs.writeFileSync(path.join(root, 'web', 'jobs', 'new.js'), '');
  assert.ok(!seen.has(buildId(root)), 'a new page file changes the build id');
});
