// Window suite: runs under Xvfb (scripts/test wraps it in xvfb-run).
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { EXE } from '../e2e/lib/paths.mjs';

test('a display is available and the program finishes its setup on it', () => {
  assert.ok(process.env.DISPLAY, 'the window suite needs DISPLAY');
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
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});
