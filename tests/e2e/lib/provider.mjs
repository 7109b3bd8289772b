// The language-model provider stand-in (tests/standins/provider/main.py) for page tests: test
// certificates, a free loopback port, and the endpoints file that points the backend's
// presets at it (`QUORVEL_TEST_ENDPOINTS`).
//
//   const provider = await startProvider(dir);
//   const wb = await startWorkbench({ env: provider.env });
//   ...
//   await provider.stop();
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { mkdir, rm, writeFile } from 'node:fs/promises';
import https from 'node:https';
import path from 'node:path';
import { ROOT } from './paths.mjs';
import { endChild } from './standin.mjs';
import { LIMITS, waitFor } from './wait.mjs';

// Presets answered by the stand-in; "custom" keeps the address the user types.
const PRESETS = ['deepseek', 'qwen', 'zhipu', 'moonshot', 'openai'];

/** Starts the stand-in in `dir` (made here, removed by stop()). */
export async function startProvider(dir) {
  const tls = path.join(dir, 'tls');
  await mkdir(tls, { recursive: true });
  execFileSync(path.join(ROOT, 'tests/standins/tls/make-certs'), [tls], { timeout: LIMITS.backendStart });
  const child = spawn('/usr/bin/python3', [path.join(ROOT, 'tests/standins/provider/main.py'), '--port', '0',
    '--cert', path.join(tls, 'server.pem'), '--key', path.join(tls, 'server.key')], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  try {
    await waitFor('the provider stand-in to say its port', async () => /listening on \d+/.test(out) || child.exitCode !== null, LIMITS.backendStart);
    if (child.exitCode !== null) throw new Error(`it ended with ${child.exitCode}`);
  } catch (error) {
    child.kill('SIGKILL');
    throw new Error(`the provider stand-in did not start: ${error.message}\n${out}`);
  }
  const port = Number(out.match(/listening on (\d+)/)[1]);
  const origin = `https://127.0.0.1:${port}`;
  const ca = path.join(tls, 'ca.pem');
  const endpoints = path.join(dir, 'endpoints.json');
  await writeFile(endpoints, JSON.stringify({
    prompt_presets: Object.fromEntries(PRESETS.map((id) => [id, `${origin}/v1`])), endpoints: {}, ca_file: ca,
  }));
  // Node's fetch would refuse the test authority; the stand-in's own pages are read with it.
  const call = (route) => new Promise((resolve, reject) => {
    const req = https.request(`${origin}${route}`, { ca: readFileSync(ca) }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve(text));
    });
    req.on('error', reject);
    req.setTimeout(LIMITS.request, () => req.destroy(new Error(`GET ${route} of the provider stand-in: no answer for ${LIMITS.request / 1000} s`)));
    req.end();
  });
  return {
    origin,
    // The backend's environment: the endpoints file and a data folder of its own for the
    // key file that protects stored keys.
    env: { QUORVEL_TEST_ENDPOINTS: endpoints, XDG_DATA_HOME: path.join(dir, 'data') },
    /** The requests the stand-in received: {method, path, headers, body}. */
    async log() { return JSON.parse(await call('/__log')).entries; },
    async clearLog() { await call('/__log?clear=1'); },
    async release() { await call('/__release'); },
    async stop() {
      if (child.exitCode === null) await endChild(child, new Promise((resolve) => child.once('exit', resolve)));
      await rm(dir, { recursive: true, force: true });
    },
  };
}
