// A time limit for every test and hook of a node:test run, loaded ahead of each test file:
//
//   QUORVEL_TEST_LIMIT_S=120 node --import ./tests/lib/time_limit.mjs --test tests/web/
//
// The runner's own --test-timeout bounds each file as a whole and, when it cuts one off, names
// nothing and leaves the file's processes running; this names the test or hook (`before`,
// `after`, `beforeEach`, `afterEach`, also a test's `t.after`) that ran past its limit (120 s
// unless QUORVEL_TEST_LIMIT_S says) and stops the file there, failing it: every process below
// it is ended (a backend, its engine, a browser and their helpers; SIGTERM, then SIGKILL) and
// the file's temporary folder, where every folder it makes goes, is removed. It is the last
// resort against a hang: the helpers' waits have their own, shorter deadlines. A test blocked
// in synchronous code cannot be reached from here; the runner's file limit ends it.
import { createRequire, syncBuiltinESMExports } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { alive, descendants, withEnvironment } from './processes.mjs';

const seconds = Number(process.env.QUORVEL_TEST_LIMIT_S) || 120;
const GRACE_MS = 3000;  // from SIGTERM to SIGKILL
const here = fileURLToPath(import.meta.url);
// Loaded into the runner too, which runs no test and makes no folder: only a test file's
// process (named by its first argument) does more than register the hooks below.
const testFile = process.argv[1] ?? '';
const file = path.relative(process.cwd(), testFile);

// The file's own temporary folder: os.tmpdir() and every child's TMPDIR point into it, so the
// folders the file makes (a backend's, a browser profile, a stand-in's) go with it.
let ownTmp = '';
if (testFile) {
  ownTmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-test-'));
  process.env.TMPDIR = ownTmp;
  process.on('exit', () => fs.rmSync(ownTmp, { recursive: true, force: true }));
}

// Every process below `pid`, and any other that was given the file's temporary folder (one
// that left the tree, e.g. an engine whose backend ended).
function processesOf(pid) {
  const found = new Set(descendants(pid));
  if (ownTmp) for (const p of withEnvironment(`TMPDIR=${ownTmp}`)) if (p !== pid) found.add(p);
  return [...found];
}

function signal(pids, name) {
  for (const pid of pids) {
    try { process.kill(pid, name); } catch { /* ended meanwhile */ }
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Ends every process of the file: SIGTERM first (a backend stops its engine), SIGKILL for
// those still there after the grace, and for any started meanwhile.
async function endProcesses() {
  const first = processesOf(process.pid);
  signal(first, 'SIGTERM');
  const end = Date.now() + GRACE_MS;
  while (Date.now() < end && first.some(alive)) await sleep(50);
  signal(first, 'SIGKILL');
  signal(processesOf(process.pid), 'SIGKILL');
}

// What runs now, innermost last: tests and hooks, each with its timer.
const running = [];
let stopping = false;

async function stopFile(what) {
  if (stopping) return;
  stopping = true;
  process.stderr.write(`\n${file}: ${what} did not finish within ${seconds} s; its file is stopped\n`);
  try {
    await endProcesses();
  } finally {
    process.exit(1);  // the exit handler removes the temporary folder
  }
}

// Starts the limit of one test or hook; answers the function that ends it.
function watch(label) {
  const entry = { label };
  entry.timer = setTimeout(() => stopFile(running.at(-1)?.label ?? label), seconds * 1000);
  entry.timer.unref();
  running.push(entry);
  return () => {
    clearTimeout(entry.timer);
    running.splice(running.indexOf(entry), 1);
  };
}

// node:test is read through require: once any module has imported it, the hooks replaced below
// would no longer reach the test files' imports.
const nodeTest = createRequire(import.meta.url)('node:test');
const { afterEach, beforeEach } = nodeTest;

const testTimers = new WeakMap();
beforeEach(async (t) => {
  // Once the file is being stopped, no further test starts anything.
  if (stopping) await new Promise(() => {});
  testTimers.set(t, watch(`the test "${t.name}"`));
});
afterEach((t) => testTimers.get(t)?.());

// Where a hook is registered: the first caller outside this file and node's own code.
function registeredAt() {
  for (const line of new Error().stack.split('\n').slice(1)) {
    const m = line.match(/\(?(file:\/\/[^\s)]+|\/[^\s):]+):(\d+):\d+\)?$/);
    if (!m) continue;
    const where = m[1].startsWith('file:') ? fileURLToPath(m[1]) : m[1];
    if (where !== here) return `${path.relative(process.cwd(), where)}:${m[2]}`;
  }
  return 'unknown place';
}

// `fn` run under the limit, named as a `kind` hook; its arity is kept, as the runner reads it.
function watchedHook(kind, fn) {
  if (typeof fn !== 'function') return fn;
  const at = registeredAt();
  const label = (t) => {
    const owner = t?.name && t.name !== '<root>' ? ` of the ${t.constructor?.name === 'SuiteContext' ? 'suite' : 'test'} "${t.name}"` : '';
    return `the ${kind} hook (${at})${owner}`;
  };
  if (fn.length >= 2) {
    return function hook(t, done) {
      const end = watch(label(t));
      try {
        return fn.call(this, t, (...args) => { end(); done(...args); });
      } catch (error) {
        end();
        throw error;
      }
    };
  }
  return async function hook(t) {
    const end = watch(label(t));
    try {
      return await fn.call(this, t);
    } finally {
      end();
    }
  };
}

const HOOKS = ['before', 'after', 'beforeEach', 'afterEach'];

// The hooks of node:test (named imports, the default export's properties) and of a test's
// context (`t.after`), each registering its function under the limit.
for (const kind of HOOKS) {
  const register = nodeTest[kind];
  nodeTest[kind] = function (fn, options) { return register.call(this, watchedHook(kind, fn), options); };
}
syncBuiltinESMExports();

let contextHooked = false;
beforeEach((t) => {
  if (contextHooked) return;
  contextHooked = true;
  const proto = Object.getPrototypeOf(t);
  for (const kind of HOOKS) {
    const register = proto[kind];
    if (typeof register === 'function') {
      proto[kind] = function (fn, options) { return register.call(this, watchedHook(kind, fn), options); };
    }
  }
});
