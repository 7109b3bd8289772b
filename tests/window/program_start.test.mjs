// Window suite: runs under Xvfb (scripts/test wraps it in xvfb-run).
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { EXE } from '../e2e/lib/paths.mjs';

test('a display is available and the program starts on it', () => {
  assert.ok(process.env.DISPLAY, 'the window suite needs DISPLAY');
  const run = spawnSync(EXE, [], { encoding: 'utf8', timeout: 20000 });
  assert.equal(run.status, 0, run.stderr);
  assert.match(run.stdout, /羽澄 Quorvel/);
});
