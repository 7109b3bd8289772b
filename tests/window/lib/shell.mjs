// Runs the real program under the test display with its own folders, a stand-in
// backend page on a free port, a fake xdg-open and the test-only control socket.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { EXE, ROOT } from '../../e2e/lib/paths.mjs';

export { freePort } from '../../e2e/lib/standin.mjs';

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
  return { reports, close: () => new Promise((r) => server.close(r)) };
}

export class Shell {
  constructor(opts = {}) {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-window-'));
    this.socket = path.join(this.home, 'control.sock');
    this.data = path.join(this.home, 'desktop');
    this.opened = path.join(this.home, 'opened.txt');
    this.confirmFile = path.join(this.home, 'confirm.txt');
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
      WEBKIT_DISABLE_DMABUF_RENDERER: '1',
      PATH: `${this.bin}:${process.env.PATH}`,
    };
    if (this.opts.confirm) {
      fs.writeFileSync(this.confirmFile, this.opts.confirm + '\n');
      env.QUORVEL_SCRIPTED_CONFIRM = this.confirmFile;
    }
    for (const name of ['QUORVEL_SCRIPTED_OPENER', 'QUORVEL_EXIT_AFTER_SETUP']) delete env[name];
    return env;
  }

  start() {
    this.output = '';
    this.child = spawn(EXE, [], { env: this.env(), stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stdout.on('data', (d) => { this.output += d; });
    this.child.stderr.on('data', (d) => { this.output += d; });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    return this;
  }

  // One control line, one answer.
  control(line) {
    return new Promise((resolve, reject) => {
      const c = net.createConnection(this.socket);
      let out = '';
      c.on('connect', () => c.write(line + '\n'));
      c.on('data', (d) => { out += d; });
      c.on('end', () => resolve(out.trim()));
      c.on('error', reject);
    });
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
    await until(() => fs.existsSync(this.socket), 15000, 'the control socket');
  }

  async stop() {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGKILL');
      await this.exited;
    }
    fs.rmSync(this.home, { recursive: true, force: true });
  }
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

// Whether a process runs (a zombie counts as gone).
export function alive(pid) {
  try {
    process.kill(pid, 0);
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\d+ \(.*\) Z/.test(stat);
  } catch {
    return false;
  }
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
