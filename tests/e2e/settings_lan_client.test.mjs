// The settings page's system tools as a local-network client sees them, in a network namespace
// of its own (root) where 192.168.77.1 is a local-network address: the statuses without any
// action, the notes (the log console, the diagnostics export and the AI assistant included),
// the engine card speaking of the host, and no free-memory control. Outside a namespace the file runs itself in one.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor } from './lib/wait.mjs';
import { SCREENSHOT_DIR, startWorkbench } from './lib/workbench.mjs';

const LAN_ADDRESS = '192.168.77.1';

if (!process.env.QUORVEL_IN_NETNS) {
  test('a local-network client session (in a network namespace)', (t) => {
    const probe = spawnSync('unshare', ['--net', 'true']);
    if (probe.status !== 0) {
      t.skip('unshare --net needs root');
      return;
    }
    const self = fileURLToPath(import.meta.url);
    // The inner runner reports as TAP of its own, not to this runner.
    const env = { ...process.env, QUORVEL_IN_NETNS: '1' };
    delete env.NODE_TEST_CONTEXT;
    const run = spawnSync('unshare', ['--net', '/bin/sh', '-c',
      `ip link set lo up && ip addr add ${LAN_ADDRESS}/24 dev lo && exec "$0" --test --test-reporter=tap "$1"`, process.execPath, self],
    { env, encoding: 'utf8', timeout: 240000 });
    assert.equal(run.status, 0, `${run.stdout}\n${run.stderr}`);
    assert.match(run.stdout, /^# pass 1$/m, run.stdout);
  });
} else {
  test('a local-network client sees statuses and notes, and no action', async () => {
    const wb = await startWorkbench();
    try {
      await wb.backend.startEngine();
      const state = (await wb.backend.post('/api/lan-access', { enabled: true })).json;
      assert.equal(state.running, true, JSON.stringify(state));
      const page = await wb.browser.newPage();
      const problems = [];
      page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
      // Host-only reads: the log, the diagnostics bundle and the AI assistant's settings.
      const hostOnlyReads = [];
      page.on('request', (r) => {
        if (/\/api\/(comfy-logs|diagnostic-bundle|prompt-settings|prompt-agents)\b/.test(r.url())) hostOnlyReads.push(new URL(r.url()).pathname);
      });
      await page.addInitScript(() => {
        try { localStorage.setItem('zentiro.start-on-home.v1', '0'); } catch (_) { /* no storage */ }
      });
      const base = `http://${LAN_ADDRESS}:${state.port}`;
      await page.goto(`${base}/`);
      await page.fill('#code', state.code);
      await page.click('#enter');
      await page.waitForSelector('.settings-nav');
      await page.waitForFunction(() => !document.documentElement.classList.contains('booting'));
      const dialogs = await page.$$eval('dialog[open]', (l) => l.map((d) => d.id));
      assert.deepEqual(dialogs, [], 'nothing is offered to a client');

      await page.click('.settings-nav');
      await page.click('[data-settings-tab="lan"]');
      assert.equal(await page.textContent('#lanClientNote'), '此项设置只能在运行羽澄的电脑上修改。');
      assert.equal(await page.$('#lanEnabled'), null);
      assert.equal(await page.$('#lanCode'), null);
      const html = await page.content();
      assert.ok(!html.includes(state.code), 'the access code is shown only on the host');
      fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
      await page.screenshot({ path: path.join(SCREENSHOT_DIR, 'system-tools-lan-client-lan.png') });

      await page.click('[data-settings-tab="updates"]');
      await page.waitForFunction(() => document.getElementById('programUpdateHint').textContent === '仅支持在主电脑上检查更新');
      assert.equal(await page.$eval('#programUpdateCheck', (b) => b.disabled), true);
      assert.equal(await page.textContent('#programVersion') !== '', true);
      assert.equal(await page.$('.settings-nav[data-has-update]'), null);
      await page.screenshot({ path: path.join(SCREENSHOT_DIR, 'system-tools-lan-client-updates.png') });

      // The log console, the diagnostics export and the AI assistant say they are the host's.
      await page.click('[data-settings-tab="general"]');
      // The engine's state as the host's own page shows it, read the same way, with no control.
      const engineView = (p) => p.evaluate(() => {
        const badge = document.getElementById('comfyStatusBadge');
        return {
          badge: badge.querySelector('.se-status-label').textContent,
          look: ['is-online', 'is-error', 'is-spinning'].filter((c) => badge.classList.contains(c)),
          version: document.getElementById('comfyVersion').hidden ? '' : document.getElementById('comfyVersion').textContent,
          note: document.getElementById('comfyNote').textContent,
        };
      });
      const host = await wb.open();
      await host.page.click('.settings-nav');
      await host.page.click('[data-settings-tab="general"]');
      await host.page.waitForFunction(() => document.getElementById('comfyNote').textContent === 'ComfyUI 已就绪，可以生成图片。');
      const hostView = await engineView(host.page);
      let seen;
      await waitFor(() => `the device to show the engine as the host does (${JSON.stringify(hostView)}; last seen ${JSON.stringify(seen)})`,
        async () => JSON.stringify(seen = await engineView(page)) === JSON.stringify(hostView));
      assert.deepEqual(hostView.look, ['is-online']);
      assert.equal(await page.$('#settingsPage [data-comfy], #openNativeComfy'), null, 'no engine control on the device');
      await host.page.close();
      // The card speaks of the host's engine: stopped there, the device is told to start it on
      // the host computer, not to click a 启动 it does not have.
      assert.equal(await page.textContent('#comfyScope'), '主机运行状态');
      const stopped = await wb.backend.post('/api/comfy-control', { action: 'stop' });
      assert.equal(stopped.status, 200, stopped.text);
      await waitFor(() => `the device to show the host's engine stopped (last seen ${JSON.stringify(seen)})`,
        async () => (seen = await engineView(page)).badge === '未启动');
      assert.equal(seen.note, 'ComfyUI 未启动，请在运行羽澄的电脑上启动后再生成图片。');
      const card = await page.textContent('[data-settings-view="general"] .se-engine');
      assert.ok(!card.includes('本机') && !card.includes('点击启动'), card);
      await page.screenshot({ path: path.join(SCREENSHOT_DIR, 'system-tools-lan-client-stopped.png') });
      assert.equal(await page.textContent('#comfyLogHostOnly'), '运行日志与排查包只能在运行羽澄的电脑上查看。');
      assert.equal(await page.$('#comfyExportBundle'), null);
      assert.equal(await page.$('#comfyLogText'), null);
      assert.ok(!(await page.textContent('#settingsPage')).includes('暂时无法读取日志'));
      await page.screenshot({ path: path.join(SCREENSHOT_DIR, 'system-tools-lan-client-general.png') });
      await page.click('[data-settings-tab="promptApi"]');
      assert.equal(await page.textContent('#promptApiClientNote'), '此项设置只能在运行羽澄的电脑上修改。');
      assert.equal(await page.$('#promptKey'), null);
      assert.equal(await page.$('#settingsRuleList'), null);
      await page.screenshot({ path: path.join(SCREENSHOT_DIR, 'system-tools-lan-client-ai.png') });
      assert.deepEqual(hostOnlyReads, [], 'nothing only the host may read is asked for');

      assert.equal(await page.evaluate(() => typeof window.QuorvelFreeVram), 'undefined');
      assert.equal(await page.$('#systemStatusPanel [data-free-vram]'), null);
      assert.ok(await page.$('#systemStatusPanel #systemVramAlert'));
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await wb.close();
    }
  });
}
