// The whole start under Xvfb with the real backend and the stand-in engine's folder: a first
// run binds a folder and enters the workbench, a returning user goes straight in, and an exit
// leaves no backend behind; a damaged or oversized desktop settings file is set aside the same
// way, and an oversized engine record neither holds the start nor the exit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { httpCall } from '../e2e/lib/engine_backend.mjs';
import {
  Shell, alive, askPage, backendPid, descendants, engineFolder, freePort, noneLeft, startBackend, startRealWorld, until,
} from './lib/shell.mjs';

// A shell on free ports whose folder picker answers with a stand-in engine package.
async function shellWithPackage() {
  const port = await freePort();
  const shell = new Shell({ port, comfyPort: await freePort() });
  const comfy = engineFolder(shell.home);
  const picker = path.join(shell.home, 'picker.txt');
  fs.writeFileSync(picker, `chosen ${path.dirname(comfy)}\n`);
  const origEnv = shell.env.bind(shell);
  shell.env = () => ({ ...origEnv(), QUORVEL_SCRIPTED_PICKER: picker });
  return { port, shell, comfy };
}

async function mainUrl(shell) {
  const s = await shell.state('main');
  return s ? s.url : '';
}

test('first run binds a folder and enters; a returning user goes straight in; exit leaves no backend', async () => {
  const { port, shell, comfy } = await shellWithPackage();
  try {
    // First run: the launcher page stays on setup; the user picks the package and enters.
    shell.start();
    await shell.ready();
    await until(async () => (await mainUrl(shell)).startsWith('quorvel://'), 20000, 'the launcher page');
    await until(async () => (await shell.flags()).main_window_shown, 20000, 'the hand-over');
    assert.equal(await shell.control('eval main window.launcher.choose().then(() => window.launcher.start())'), 'ok');
    const backendUrl = `http://127.0.0.1:${port}/`;
    await until(async () => (await mainUrl(shell)) === backendUrl, 40000, 'the workbench page');
    // The start routine records the verified folder just after it navigates.
    const settingsFile = path.join(shell.data, 'desktop-settings.json');
    const recorded = () => { try { return 'verifiedRoot' in JSON.parse(fs.readFileSync(settingsFile, 'utf8')); } catch { return false; } };
    await until(recorded, 10000, 'the desktop settings');
    const settings = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
    assert.equal(settings.verifiedRoot, comfy);
    assert.equal(settings.root, comfy);
    assert.match(settings.deviceKey, /^[0-9a-f]{64}$/);
    const saved = JSON.parse(fs.readFileSync(path.join(shell.configDir, 'settings.json'), 'utf8'));
    assert.equal(saved.models_dir, path.join(comfy, 'models'));
    const first = backendPid(port);
    assert.ok(first > 0, 'a backend child runs');

    shell.child.kill('SIGTERM');
    assert.equal((await shell.ended()).code, 0);
    await until(() => !alive(first), 10000, 'the backend to end with the shell');

    // Returning user: straight to the workbench, no environment check this time.
    const before = shell.log().length;
    shell.start();
    await shell.ready();
    await until(async () => (await mainUrl(shell)) === backendUrl, 40000, 'the workbench page again');
    const second = backendPid(port);
    assert.ok(second > 0 && second !== first);
    const run = shell.log().slice(before);
    assert.doesNotMatch(run, /Startup error/);

    shell.child.kill('SIGTERM');
    assert.equal((await shell.ended()).code, 0);
    await until(() => !alive(second), 10000, 'the second backend to end');
  } finally {
    await shell.stop();
  }
});

// Settings and record files no real run writes: read whole, the first would be parsed for
// minutes and sent to the launcher page, and make a returning user of this engine.
function writeHugeJson(file, head, megabytes) {
  // "0," repeated: a valid array of small numbers, written in a few large pieces.
  const piece = Buffer.alloc(8 << 20, '0,');
  const fd = fs.openSync(file, 'w');
  try {
    fs.writeSync(fd, `${head}[`);
    for (let left = megabytes << 20; left > 0; left -= piece.length) fs.writeSync(fd, piece, 0, Math.min(left, piece.length));
    fs.writeSync(fd, '0]}');
  } finally {
    fs.closeSync(fd);
  }
}

const damagedSettings = [
  ['nested a million levels deep', (file, head) => fs.writeFileSync(file, `${head}${'['.repeat(1_000_000)}${']'.repeat(1_000_000)}}`)],
  ['of 200 MB', (file, head) => writeHugeJson(file, head, 200)],
];

for (const [what, write] of damagedSettings) {
  test(`a desktop settings file ${what} counts as damaged: the launcher answers and the start writes a new one`, async () => {
    const { port, shell, comfy } = await shellWithPackage();
    const reports = await startBackend(await freePort());  // where the launcher page's answers go
    // Read whole, this file would make a returning user of this engine.
    const settingsFile = path.join(shell.data, 'desktop-settings.json');
    fs.mkdirSync(shell.data, { recursive: true });
    write(settingsFile, `{"root": ${JSON.stringify(comfy)}, "verifiedRoot": ${JSON.stringify(comfy)}, ` +
      `"deviceKey": "${'a'.repeat(64)}", "kept": `);
    try {
      shell.start();
      await shell.ready();
      await until(async () => (await mainUrl(shell)).startsWith('quorvel://'), 20000, 'the launcher page');
      // Asked again until the launcher page has loaded and answers (a page still loading has no launcher).
      const config = await until(async () => {
        const r = await askPage(shell, reports, 'main', 'window.launcher && window.launcher.getConfig()', 5000).catch(() => null);
        return r && r.ok && r.v ? r : null;
      }, 60000, 'the launcher configuration');
      assert.deepEqual([config.v.root, config.v.needsOnboarding, 'kept' in config.v], ['', true, false]);
      await until(async () => (await shell.flags()).main_window_shown, 20000, 'the hand-over');
      assert.equal(await shell.control('eval main window.launcher.choose().then(() => window.launcher.start())'), 'ok');
      await until(async () => (await mainUrl(shell)) === `http://127.0.0.1:${port}/`, 40000, 'the workbench page');
      // The damaged file stays until the start replaces it with a small one.
      const rewritten = () => {
        try {
          if (fs.statSync(settingsFile).size >= 10000) return null;
          return JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
        } catch {
          return null;
        }
      };
      const settings = await until(rewritten, 10000, 'the desktop settings written anew');
      assert.deepEqual([settings.root, settings.verifiedRoot, 'kept' in settings], [comfy, comfy, false]);
      assert.equal(shell.child.exitCode, null, 'the shell still runs');
      shell.child.kill('SIGTERM');
      assert.equal((await shell.ended()).code, 0);
    } finally {
      await shell.stop();
      await reports.close();
    }
  });
}

test('an engine process record of 200 MB counts as damaged: the start goes on and a quit signal ends the program in time', async () => {
  const w = await startRealWorld({
    prepare: (comfy) => {
      const configDir = path.join(path.dirname(path.dirname(comfy)), 'engine-config');
      writeHugeJson(path.join(configDir, 'comfy-process.json'), '{"owned": true, "pid": 1, "kept": ', 200);
    },
  });
  try {
    const run = descendants(w.shell.child.pid);
    const settings = await httpCall(w.port, 'GET', '/api/comfy-status');
    assert.equal(settings.status, 200, settings.text);
    assert.equal(settings.json.status.pid, null, 'the damaged record names no engine');
    w.shell.child.kill('SIGTERM');
    // The exit's own limit is 20 s from the signal, whatever it waits for.
    const end = await w.shell.ended(30000, 'the program to end within its exit limit');
    assert.equal(end.code, 0);
    await noneLeft(run, 10000);
    assert.ok(fs.statSync(path.join(w.shell.configDir, 'comfy-process.json')).size > 200 << 20, 'the damaged record is left alone');
  } finally {
    await w.shell.stop();
  }
});
