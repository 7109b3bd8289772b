// The time limit of the node suites (tests/lib/time_limit.mjs): a file that hangs in a test or
// in any hook is named at the limit, and ends with nothing left behind: no process it started,
// however deep and even one that ignores SIGTERM, and no folder in its temporary folder.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { alive } from '../lib/processes.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const fixture = path.join('tests', 'cmake', 'fixtures', 'hangs.mjs');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Runs the fixture hanging at `where` under a one-second limit; answers its output, what it
// noted and the temporary folder it was given.
async function runHanging(where) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-limit-'));
  const info = path.join(tmp, 'info.json');
  const given = path.join(tmp, 'tmp');
  fs.mkdirSync(given);
  const env = { ...process.env, TMPDIR: given, QUORVEL_TEST_LIMIT_S: '1', QUORVEL_FIXTURE_HANG: where, QUORVEL_FIXTURE_INFO: info };
  delete env.NODE_TEST_CONTEXT;  // else the inner runner takes itself for a file of this run
  const result = await new Promise((resolve) => {
    execFile(process.execPath, ['--import', './tests/lib/time_limit.mjs', '--test', '--test-timeout=40000', fixture],
      { cwd: repo, env, timeout: 80000 }, (error, stdout, stderr) => resolve({ code: error?.code ?? 0, output: stdout + stderr }));
  });
  return { ...result, noted: fs.existsSync(info) ? JSON.parse(fs.readFileSync(info, 'utf8')) : null, given, tmp };
}

test('a hang is named where it happened and leaves no process or folder behind', async () => {
  const place = String.raw`\(tests/cmake/fixtures/hangs\.mjs:\d+\)`;
  const cases = [
    { where: 'test', named: String.raw`the test "hangs"` },
    { where: 'before', named: String.raw`the before hook ${place}` },
    { where: 'beforeEach', named: String.raw`the beforeEach hook ${place} of the test "hangs"` },
    { where: 'afterEach', named: String.raw`the afterEach hook ${place} of the test "hangs"` },
    { where: 'context-after', named: String.raw`the after hook ${place} of the test "hangs"` },
    { where: 'after', named: String.raw`the after hook ${place}` },
  ];
  const runs = await Promise.all(cases.map((c) => runHanging(c.where)));
  try {
    for (const [i, { where, named }] of cases.entries()) {
      const { code, output, noted, given } = runs[i];
      assert.notEqual(code, 0, `${where}: the file passed:\n${output}`);
      assert.match(output, new RegExp(`hangs\\.mjs: ${named} did not finish within 1 s; its file is stopped`), `${where}:\n${output}`);
      assert.ok(noted, `${where}: the fixture noted nothing:\n${output}`);
      // The grandchild is ended before the file ends; once ended, its new parent reaps it.
      for (let waited = 0; alive(noted.grandchild) && waited < 10000; waited += 50) await sleep(50);
      assert.ok(!alive(noted.grandchild), `${where}: the grandchild ${noted.grandchild} still runs`);
      assert.deepEqual(fs.readdirSync(given), [], `${where}: left in the temporary folder`);
    }
  } finally {
    for (const { noted, tmp } of runs) {
      if (noted && alive(noted.grandchild)) process.kill(noted.grandchild, 'SIGKILL');
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  }
});
