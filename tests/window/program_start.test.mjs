// Window suite: runs under Xvfb (scripts/test wraps it in xvfb-run). Without a live
// display these tests fail rather than pass on a run that never saw one.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { EXE } from '../e2e/lib/paths.mjs';

// Asks the X server itself: a DISPLAY naming no server fails here.
function assertLiveDisplay(env) {
  assert.ok(env.DISPLAY, 'the window suite needs DISPLAY (run it under xvfb-run)');
  const probe = spawnSync('xdpyinfo', [], { encoding: 'utf8', timeout: 10000, env });
  assert.equal(probe.error, undefined, `xdpyinfo could not run: ${probe.error}`);
  assert.equal(probe.status, 0, `no X server answers on DISPLAY=${env.DISPLAY}: ${probe.stderr}`);
  assert.match(probe.stdout, /dimensions:\s+\d+x\d+ pixels/);
}

test('a display is available and the program finishes its setup on it', () => {
  assertLiveDisplay(process.env);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-window-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    QUORVEL_EXIT_AFTER_SETUP: '1',
  };
  delete env.QUORVEL_DESKTOP_DATA_DIR;
  delete env.QUORVEL_CONFIG_DIR;
  try {
    const run = spawnSync(EXE, [], { encoding: 'utf8', timeout: 20000, env });
    assert.equal(run.status, 0, run.stderr);
    const log = fs.readFileSync(path.join(home, 'data', 'quorvel-desktop', 'desktop.log'), 'utf8');
    assert.match(log, /Z Desktop starting \(/);
    // The run happened while that display was up, not after it had gone.
    assertLiveDisplay(env);
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});
