// Runs the real program under the test display with its own folders, a stand-in
// backend page on a free port, a fake xdg-open and the test-only control socket.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { EXE, ROOT } from '../../e2e/lib/paths.mjs';
import { gradientPng } from '../../e2e/lib/png_fixture.mjs';
import { freePort } from '../../e2e/lib/standin.mjs';
import { alive, descendants } from '../../lib/processes.mjs';

export { freePort } from '../../e2e/lib/standin.mjs';
export { alive, descendants } from '../../lib/processes.mjs';

export const OUTPUT_DIR = path.join(ROOT, 'build', 'test-output', 'window');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(check, limit = 10000, what = 'condition') {
  const end = Date.now() + limit;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// The stand-in backend: a page on 127.0.0.1:<port> that reports to /report.
function backendPage() {
  return `<!doctype html><html><head><meta charset="utf-8"><title>stand-in backend</title></head>
<body style="background:#111;color:#eee;font:16px sans-serif">
<h1>Stand-in workbench</h1>
<a id="ext" href="https://example.com/a b?x=1&amp;y=2">external</a>
<a id="local" href="/second">local</a>
<a id="download" href="/files/report:1?.txt" download>download</a>
</body></html>`;
}

export async function startBackend(port) {
  const reports = [];
  const server = http.createServer((req, res) => {
    if (req.url.startsWith('/files/')) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream',
        'Content-Disposition': 'attachment; filename="report:1?.txt"' });
      res.end('downloaded bytes');
      return;
    }
    if (req.method === 'POST' && req.url === '/report') {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        try { reports.push(JSON.parse(body)); } catch { reports.push({ raw: body }); }
        res.writeHead(204, { 'Access-Control-Allow-Origin': '*' });
        res.end();
      });
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(backendPage());
  });
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  return { port, reports, close: () => new Promise((r) => server.close(r)) };
}

export class Shell {
  constructor(opts = {}) {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-window-'));
    this.socket = path.join(this.home, 'control.sock');
    this.data = path.join(this.home, 'desktop');
    this.opened = path.join(this.home, 'opened.txt');
    this.confirmFile = path.join(this.home, 'confirm.txt');
    // The save dialog's script: what the next question answers (see saveAnswer); it cancels
    // until a test says otherwise, and each proposal is noted in <file>.shown.
    this.saveFile = path.join(this.home, 'save.txt');
    fs.writeFileSync(this.saveFile, 'cancelled\n');
    this.configDir = path.join(this.home, 'engine-config');
    fs.mkdirSync(this.configDir);
    this.opts = opts;
    const bin = path.join(this.home, 'bin');
    fs.mkdirSync(bin);
    // The fake opener records how many arguments it got and each one.
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s|%s\\n' "$#" "$1" >> '${this.opened}'\n`, { mode: 0o755 });
    this.bin = bin;
  }

  env() {
    const env = {
      ...process.env,
      HOME: this.home,
      XDG_DATA_HOME: path.join(this.home, 'data'),
      XDG_CONFIG_HOME: path.join(this.home, 'config'),
      QUORVEL_DESKTOP_DATA_DIR: this.data,
      QUORVEL_PORT: String(this.opts.port),
      QUORVEL_COMFY_PORT: String(this.opts.comfyPort || 18888),
      QUORVEL_TEST_CONTROL: this.socket,
      QUORVEL_CONFIG_DIR: this.configDir,
      QUORVEL_WEBVIEW_CONSOLE: '1',
      QUORVEL_SCRIPTED_SAVE: this.saveFile,
      WEBKIT_DISABLE_DMABUF_RENDERER: '1',
      PATH: `${this.bin}:${process.env.PATH}`,
    };
    if (this.opts.confirm) {
      fs.writeFileSync(this.confirmFile, this.opts.confirm + '\n');
      env.QUORVEL_SCRIPTED_CONFIRM = this.confirmFile;
    }
    for (const name of ['QUORVEL_SCRIPTED_OPENER', 'QUORVEL_EXIT_AFTER_SETUP']) delete env[name];
    // The system save dialog (zenity on PATH) in place of the scripted one.
    if (this.opts.systemSaveDialog) delete env.QUORVEL_SCRIPTED_SAVE;
    return env;
  }

  start() {
    this.output = '';
    this.errors = '';  // standard error alone: what the terminal shows of the program
    this.child = spawn(EXE, [], { env: this.env(), stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stdout.on('data', (d) => { this.output += d; });
    this.child.stderr.on('data', (d) => { this.output += d; this.errors += d; });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    return this;
  }

  // One control line, one answer, within `limit` ms.
  control(line, limit = 15000) {
    return new Promise((resolve, reject) => {
      const c = net.createConnection(this.socket);
      let out = '';
      const timer = setTimeout(() => {
        c.destroy();
        reject(new Error(`timed out waiting for the control socket to answer "${line.slice(0, 80)}"`));
      }, limit);
      c.on('connect', () => c.write(line + '\n'));
      c.on('data', (d) => { out += d; });
      c.on('end', () => { clearTimeout(timer); resolve(out.trim()); });
      c.on('error', (e) => { clearTimeout(timer); reject(e); });
    });
  }

  // The program's end ({ code, signal }) within `limit` ms.
  ended(limit = 20000, what = 'the program to end') {
    let timer;
    const late = new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), limit);
    });
    return Promise.race([this.exited, late]).finally(() => clearTimeout(timer));
  }

  // What the next save dialog answers: a folder (the proposed name inside it) or a file to
  // choose, or 'cancelled'.
  saveAnswer(answer) {
    fs.writeFileSync(this.saveFile, answer === 'cancelled' ? 'cancelled\n' : `chosen ${answer}\n`);
  }

  // The places the save dialog proposed so far.
  saveProposals() {
    const shown = this.saveFile + '.shown';
    return fs.existsSync(shown) ? fs.readFileSync(shown, 'utf8').split('\n').filter(Boolean) : [];
  }

  async state(label) {
    try {
      return JSON.parse(await this.control(`state ${label}`));
    } catch {
      return null;
    }
  }

  async flags() {
    return JSON.parse(await this.control('flags'));
  }

  log() {
    const p = path.join(this.data, 'desktop.log');
    return fs.existsSync(p) ? fs.readFileSync(p, 'utf8') : '';
  }

  async ready() {
    // The socket's file appears before it listens: ready once it answers (the toolkit takes
    // long to start on a loaded machine).
    await until(async () => fs.existsSync(this.socket) && (await this.control('flags').then(() => true, () => false)),
      60000, 'the control socket');
  }

  async stop() {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      // A killed program cannot end its web views' processes: they go here, before the folder.
      const below = descendants(this.child.pid);
      this.child.kill('SIGKILL');
      await this.ended(10000, 'the killed program to end');
      for (const pid of below) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
      }
    }
    fs.rmSync(this.home, { recursive: true, force: true, maxRetries: 5 });
  }
}

// Runs `expr` (a value or a promise) in a window's page and answers its outcome { ok, v },
// which the page posts to `reports` (a stand-in page server: { port, reports }), within `limit` ms.
export async function askPage(shell, reports, label, expr, limit = 10000) {
  const tag = `ask-${Date.now()}-${Math.random().toString(16).slice(2)}`;
  // The control socket takes one line.
  const script = `Promise.resolve().then(() => (${expr.replace(/\n\s*/g, ' ')}))` +
    `.then((v) => ({ ok: true, v }), (e) => ({ ok: false, v: e && e.message !== undefined ? e.message : e }))` +
    `.then((r) => fetch('http://127.0.0.1:${reports.port}/report', { method: 'POST', mode: 'no-cors', ` +
    `body: JSON.stringify({ tag: ${JSON.stringify(tag)}, ...r }) }))`;
  if (await shell.control(`eval ${label} ${script}`) !== 'ok') throw new Error(`the ${label} window took no script`);
  return until(() => reports.reports.find((r) => r.tag === tag), limit, `the ${label} page to answer ${expr.slice(0, 60)}`);
}

// Clicks an element of a window's page with the pointer at its centre, once it is there, stays in
// place (no layout or animation moving it) and nothing covers it (`button` 1 left, 3 right).
export async function clickOn(shell, reports, label, selector, { button = 1, limit = 15000 } = {}) {
  const at = await until(async () => (await askPage(shell, reports, label, `(async () => {
    const el = document.querySelector(${JSON.stringify(selector)});
    if (!el) return null;
    el.scrollIntoView({ block: 'center', inline: 'center' });
    const place = () => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round).join(); };
    const before = place();
    await new Promise((resolve) => setTimeout(resolve, 150));
    if (place() !== before) return null;
    const r = el.getBoundingClientRect();
    const x = Math.round(r.left + r.width / 2);
    const y = Math.round(r.top + r.height / 2);
    const top = document.elementFromPoint(x, y);
    return r.width > 0 && r.height > 0 && top && (top === el || el.contains(top)) ? { x, y } : null;
  })()`)).v, limit, `${selector} to be clickable`);
  if (await shell.control(`click ${label} ${button} ${at.x} ${at.y}`) !== 'ok') throw new Error(`the ${label} window took no click`);
}

// Another program's copy on the display's clipboard (lib/clipboard_owner.py, its arguments; with
// `pieces`, lib/incr_owner.py, which sends a large copy in pieces as xclip does), held until
// `release`; answers once the program holds the clipboard. `output()`: what the program said.
export async function ownClipboard(args, { limit = 30000, pieces = false } = {}) {
  const owner = pieces ? 'incr_owner.py' : 'clipboard_owner.py';
  const child = spawn('/usr/bin/python3', [path.join(ROOT, 'tests', 'window', 'lib', owner), ...args],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  let ended = false;
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.on('exit', () => { ended = true; resolve(); }));
  const release = async () => {
    child.stdin.end();
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(resolve, 10000); });
    await Promise.race([exited, late]).finally(() => clearTimeout(timer));
    if (!ended) child.kill('SIGKILL');
  };
  try {
    await until(() => out.includes('owned') || ended, limit, 'the clipboard owner to take the clipboard');
  } catch (error) {
    await release();
    throw error;
  }
  if (!out.includes('owned')) throw new Error(`the clipboard owner ended without the clipboard: ${err}`);
  return { release, output: () => out };
}

// Waits until the window holds one document that has finished loading and booting (the
// workbench is loaded a second time right after the launcher's navigation: a script sent
// before that goes with the first document).
export async function settledPage(shell, reports, label, limit = 40000) {
  let last = null;
  await until(async () => {
    const now = await askPage(shell, reports, label,
      '[performance.timeOrigin, document.readyState === "complete" && !document.documentElement.classList.contains("booting")]', 3000)
      .then((r) => r.v, () => null);
    const same = Boolean(now && now[1] && last && last[0] === now[0]);
    last = now;
    if (!same) await sleep(1000);
    return same;
  }, limit, `the ${label} page to settle`);
}

// Freezes the window's page and makes sure it is frozen: a call that no longer answers
// within `quiet` ms (a page that answered before the loop began is asked again).
export async function freezePage(shell, reports, label, quiet = 1500) {
  if (await shell.control(`eval ${label} for (;;) {}`) !== 'ok') throw new Error(`the ${label} window took no script`);
  await until(async () => {
    try {
      await askPage(shell, reports, label, 'true', quiet);
      return false;
    } catch (error) {
      if (!/timed out waiting for/.test(error.message)) throw error;
      return true;
    }
  }, 30000, `the ${label} page to stop answering`);
}

// Milliseconds between two log lines' time stamps.
export function logGap(log, first, second) {
  const at = (text) => {
    const line = log.split('\n').find((l) => l.includes(text));
    if (!line) throw new Error(`no log line with ${text}:\n${log}`);
    return Date.parse(line.slice(0, 24));
  };
  return at(second) - at(first);
}

// A portable engine package: ComfyUI/ with the stand-in engine beside its interpreter, which
// answers the environment check itself (Debian's python has no torch) and runs anything else.
export function engineFolder(home) {
  const pack = path.join(home, 'pack');
  const comfy = path.join(pack, 'ComfyUI');
  fs.mkdirSync(path.join(comfy, 'models'), { recursive: true });
  fs.mkdirSync(path.join(comfy, 'output'), { recursive: true });
  for (const f of ['main.py', 'catalogue.py', 'catalogue.json']) {
    fs.copyFileSync(path.join(ROOT, 'tests', 'standins', 'engine', f), path.join(comfy, f));
  }
  const bin = path.join(pack, 'python_embeded', 'bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'python3'),
    '#!/bin/sh\nif [ "$1" = -s ] && [ "$2" = -c ]; then echo \'QUORVEL_CHECK={"missing": [], "cuda": false}\'; exit 0; fi\nexec /usr/bin/python3 "$@"\n',
    { mode: 0o755 });
  return comfy;
}

// The backend child's process id, from the listeners on the port.
export function backendPid(port) {
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (cmd.includes('--backend') && cmd.includes(String(port))) return Number(pid);
    } catch { /* gone */ }
  }
  return 0;
}

// The program name of a process (empty once it is gone).
export function processName(pid) {
  try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return ''; }
}

// Waits up to `limit` ms for every process of `run` (ids taken while the program ran) to end;
// fails naming the ones left.
export async function noneLeft(run, limit) {
  const left = () => run.filter(alive).map((pid) => `${pid} ${processName(pid)}`);
  await until(() => left().length === 0, limit, 'the processes of the run to end').catch(() => {
    assert.deepEqual(left(), [], 'no process of the run is left');
  });
}

// Whether nothing listens on the loopback port.
export function portFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

// The real program with its real backend and the stand-in engine: the launcher binds a
// portable engine package (the scripted folder picker answers) and starts the backend,
// which then starts the engine. `opts.prepare(comfy)` may fill the engine folder first.
// Answers the shell, the ports, the engine folder and the process ids.
export async function startRealWorld(opts = {}) {
  const port = await freePort();
  const comfyPort = await freePort();
  const shell = new Shell({ port, comfyPort, ...opts });
  const comfy = engineFolder(shell.home);
  if (opts.prepare) await opts.prepare(comfy);
  const picker = path.join(shell.home, 'picker.txt');
  fs.writeFileSync(picker, `chosen ${path.dirname(comfy)}\n`);
  const origEnv = shell.env.bind(shell);
  shell.env = () => ({ ...origEnv(), QUORVEL_SCRIPTED_PICKER: picker });
  shell.start();
  try {
    await shell.ready();
    await until(async () => (await shell.flags()).main_window_shown, 20000, 'the hand-over');
    if (await shell.control('eval main window.launcher.choose().then(() => window.launcher.start())') !== 'ok') {
      throw new Error('the launcher did not take the start');
    }
    await until(async () => (await shell.state('main'))?.url === `http://127.0.0.1:${port}/`, 40000, 'the workbench page');
  } catch (error) {
    // A world that did not come up leaves no program behind.
    await shell.stop();
    throw error;
  }
  const backend = backendPid(port);
  return { shell, port, comfyPort, comfy, backend };
}

// The workbench as a user meets it in the main window, with one result among the engine's
// outputs (`output`, 96 × 128, made from the prompt 一只猫): the page settled and the engine
// start-up offer, which comes first, declined. Window and reports end with the test.
export async function startWorkbench(t, output) {
  const reports = await startBackend(await freePort());
  t.after(() => reports.close());
  const w = await startRealWorld({
    prepare(comfy) {
      fs.writeFileSync(path.join(comfy, 'output', output),
        gradientPng({ width: 96, height: 128, text: { prompt: { 500: { inputs: { value: '一只猫' } } } } }));
    },
  });
  t.after(() => w.shell.stop());
  const { shell } = w;
  const offerOpen = async () =>
    (await askPage(shell, reports, 'main', 'Boolean(document.getElementById("comfyStartupDialog")?.open)')).v;
  await settledPage(shell, reports, 'main');
  await until(offerOpen, 20000, 'the start-up offer');
  await clickOn(shell, reports, 'main', '#comfyStartupLater');
  await until(async () => !(await offerOpen()), 20000, 'the offer to close');
  return { shell, reports };
}
