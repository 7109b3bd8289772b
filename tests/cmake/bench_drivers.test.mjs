// The benchmark drivers are built only when a benchmark runs, so nothing else notices when a
// change to the code they call leaves one behind: each must still compile against the build.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const build = process.env.QUORVEL_BUILD_DIR || path.join(repo, 'build');
const run = promisify(execFile);

test('every benchmark driver compiles against the backend it measures', async () => {
  const flags = execFileSync(path.join(repo, 'bench', 'backend-flags'), [build], { encoding: 'utf8' })
    .trim().split(/\s+/).filter((f) => !f.endsWith('.a') && !f.startsWith('-l'));
  // Drivers built through their run scripts; the start-up driver is a target of the build itself.
  const drivers = fs.readdirSync(path.join(repo, 'bench'), { withFileTypes: true })
    .filter((d) => d.isDirectory() && d.name !== 'cold_start')
    .flatMap((d) => fs.readdirSync(path.join(repo, 'bench', d.name))
      .filter((f) => f.endsWith('.cpp')).map((f) => path.join('bench', d.name, f)));
  assert.ok(drivers.length > 5, `drivers found: ${drivers.join(', ')}`);
  const failures = [];
  const queue = [...drivers];
  await Promise.all(Array.from({ length: Math.max(1, os.availableParallelism() - 1) }, async () => {
    for (let file; (file = queue.shift());) {
      try {
        await run('g++', [...flags, '-fsyntax-only', file], { cwd: repo, timeout: 250000 });
      } catch (error) {
        failures.push(`${file}:\n${String(error.stderr || error.message).split('\n').slice(0, 6).join('\n')}`);
      }
    }
  }));
  assert.deepEqual(failures, []);
});

test('the start-up benchmark builds', () => {
  execFileSync('cmake', ['--build', build, '--target', 'bench_cold_start'], { stdio: 'pipe', timeout: 250000 });
});
