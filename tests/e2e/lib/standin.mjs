// Starts and stops the stand-in image engine (tests/standins/engine/main.py) for tests.
//
//   const engine = await startStandin({ scenario: { step_delay: 0.01 } });
//   await fetch(engine.url('/system_stats'));
//   await engine.script({ fail_node: '6' });
//   await engine.stop();
//
// Each start gets its own temporary folder holding the engine's base folder (input, temp,
// models) and its output folder, so runs never write into the repository.
import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { LIMITS } from './wait.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const standinMain = path.join(repoRoot, 'tests/standins/engine/main.py');
// Debian's aiohttp and Pillow are importable only from the system interpreter.
export const systemPython = '/usr/bin/python3';

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Sends `child` SIGTERM, then SIGKILL once `graceMs` passes; resolves with `exited`. */
export async function endChild(child, exited, graceMs = 3000) {
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  try {
    return await exited;
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Starts a stand-in engine and waits until /system_stats answers.
 * Options: scenario (object, written to a file named by QUORVEL_STANDIN_SCENARIO),
 * modelPaths (text of an extra model-paths file, passed with --extra-model-paths-config),
 * args (more command-line arguments), env (more environment), port, readyTimeoutMs (the
 * start's limit, LIMITS.engineStart unless told), waitReady (false: return at once, e.g. to
 * watch a scripted slow start). Its control calls fail when no answer comes for LIMITS.request.
 */
export async function startStandin(options = {}) {
  const tmp = await mkdtemp(path.join(os.tmpdir(), 'quorvel-standin-'));
  const engineDir = path.join(tmp, 'engine');
  const outputDir = path.join(tmp, 'output');
  await mkdir(engineDir, { recursive: true });
  const port = options.port ?? (await freePort());
  const args = ['-s', standinMain, '--listen', '127.0.0.1', '--port', String(port),
    '--output-directory', outputDir, '--base-directory', engineDir];
  const env = { ...process.env, PYTHONUTF8: '1', PYTHONIOENCODING: 'utf-8', ...options.env };
  if (options.scenario) {
    const file = path.join(tmp, 'scenario.json');
    await writeFile(file, JSON.stringify(options.scenario));
    env.QUORVEL_STANDIN_SCENARIO = file;
  }
  if (options.modelPaths !== undefined) {
    const file = path.join(tmp, 'model-paths.yaml');
    await writeFile(file, options.modelPaths);
    args.push('--extra-model-paths-config', file);
  }
  args.push(...(options.args ?? []));

  const child = spawn(systemPython, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let exitStatus = null;
  exited.then((status) => { exitStatus = status; });

  const base = `http://127.0.0.1:${port}`;
  const control = (route, init = {}) => fetch(base + route, { ...init, signal: AbortSignal.timeout(LIMITS.request) });
  const engine = {
    port, base, tmp, engineDir, outputDir, child, exited,
    url: (p) => base + p,
    wsUrl: (clientId) => `ws://127.0.0.1:${port}/ws?clientId=${encodeURIComponent(clientId)}`,
    output: () => output,
    exitStatus: () => exitStatus,
    /** Waits until /system_stats answers; fails when the process ends first. */
    waitReady: (timeoutMs) => pollReady(engine, timeoutMs),
    async script(changes) {
      const res = await control('/__standin/script', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(changes),
      });
      const body = await res.json();
      if (!res.ok) throw new Error(`stand-in script refused: ${body.error}`);
      return body;
    },
    async reset() {
      const res = await control('/__standin/reset', { method: 'POST' });
      if (!res.ok) throw new Error(`stand-in reset failed: ${res.status}`);
      return res.json();
    },
    async requests() {
      return (await control('/__standin/requests')).json();
    },
    /** SIGTERM, then SIGKILL after timeoutMs; removes the temporary folder unless keep is set. */
    async stop({ timeoutMs = 3000, keep = false } = {}) {
      if (exitStatus === null) await endChild(child, exited, timeoutMs);
      if (!keep) await rm(tmp, { recursive: true, force: true });
      return exitStatus;
    },
  };

  if (options.waitReady === false) return engine;
  await engine.waitReady(options.readyTimeoutMs);
  return engine;
}

async function pollReady(engine, timeoutMs = LIMITS.engineStart) {
  const { base } = engine;
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (engine.exitStatus() !== null) {
      await engine.stop();
      throw new Error(`stand-in engine exited early (${JSON.stringify(engine.exitStatus())}):\n${engine.output()}`);
    }
    try {
      const res = await fetch(base + '/system_stats', { signal: AbortSignal.timeout(1000) });
      if (res.ok) break;
    } catch { /* not listening yet */ }
    if (Date.now() > deadline) {
      await engine.stop();
      throw new Error(`stand-in engine did not answer /system_stats within ${timeoutMs / 1000} s:\n${engine.output()}`);
    }
    await sleep(50);
  }
}
