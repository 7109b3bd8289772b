// Exit while the engine works, under Xvfb with the real backend and the stand-in engine it
// started: the exit is refused while a job runs (forced or not), and the forced quit of the
// native question then ends the engine and the backend, leaving no process behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { enginePost, httpCall, placeWorkflowModels } from '../e2e/lib/engine_backend.mjs';
import {
  Shell, alive, askPage, backendPid, engineFolder, freePort, freezePage, sleep, startBackend as startReports, until,
} from './lib/shell.mjs';

const REFUSAL = '还有生成任务，请完成或取消后再退出。';

test('the exit is refused while a job runs; the forced quit then ends engine and backend', async () => {
  const port = await freePort();
  const comfyPort = await freePort();
  const shell = new Shell({ port, comfyPort, confirm: 'confirm' });
  const comfy = engineFolder(shell.home);
  const picker = path.join(shell.home, 'picker.txt');
  fs.writeFileSync(picker, `chosen ${path.dirname(comfy)}\n`);
  const origEnv = shell.env.bind(shell);
  shell.env = () => ({ ...origEnv(), QUORVEL_SCRIPTED_PICKER: picker });
  const reportPort = await freePort();
  const reports = await startReports(reportPort);
  let enginePid = 0;
  try {
    shell.start();
    await shell.ready();
    await until(async () => (await shell.flags()).main_window_shown, 20000, 'the hand-over');
    assert.equal(await shell.control('eval main window.launcher.choose().then(() => window.launcher.start())'), 'ok');
    const backendUrl = `http://127.0.0.1:${port}/`;
    await until(async () => (await shell.state('main'))?.url === backendUrl, 40000, 'the workbench page');
    const backend = backendPid(port);
    assert.ok(backend > 0, 'a backend child runs');

    // The engine, started by the backend, with a job that runs for minutes.
    await placeWorkflowModels((route, headers) => httpCall(port, 'GET', route, { headers }), path.join(comfy, 'models'));
    const started = await httpCall(port, 'POST', '/api/comfy-control', { body: { action: 'start' } });
    assert.equal(started.status, 200, started.text);
    let status;
    await until(async () => (status = (await httpCall(port, 'GET', '/api/comfy-status')).json?.status)?.state === 'running',
      30000, 'the engine to run').catch((e) => {
      const log = path.join(shell.configDir, 'comfy-runtime.log');
      throw new Error(`${e.message}: ${JSON.stringify(status)}\n${fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : ''}`);
    });
    enginePid = JSON.parse(fs.readFileSync(path.join(shell.configDir, 'comfy-process.json'), 'utf8')).pid;
    assert.ok(alive(enginePid), 'the engine runs');
    assert.equal((await enginePost(comfyPort, '/__standin/script', { step_delay: 1, steps: 600 })).status, 200);
    const submitted = await httpCall(port, 'POST', '/api/generate', { body: { prompt: '一只猫', ratio: '1:1', megapixels: 1, batch: 1 } });
    assert.equal(submitted.status, 200, submitted.text);
    const job = submitted.json.prompt_id;
    await until(async () => (await httpCall(port, 'GET', `/api/jobs/${job}`)).json?.status === 'running',
      20000, 'the job to run');

    // The page's dialog: "exit" is refused with the running-work message and no forced exit
    // is offered; a forced choice sent anyway is refused the same way.
    await until(async () => (await askPage(shell, reports, 'main', 'typeof window.__quorvelOpenExitDialog')).v === 'function',
      10000, 'the injected script');
    const inDialog = (js) => `document.getElementById('quorvel-exit-host').shadowRoot.getElementById(${js})`;
    await shell.control('close main');
    await until(async () => (await askPage(shell, reports, 'main', `!!document.getElementById('quorvel-exit-host') && ${inDialog("'exitDialog'")}.open`)).v,
      5000, 'the page dialog');
    await shell.control(`eval main ${inDialog("'exit'")}.click()`);
    const shown = await until(async () => {
      const r = await askPage(shell, reports, 'main', `({ error: ${inDialog("'error'")}.textContent, exit: ${inDialog("'exit'")}.textContent, ` +
        `disabled: ${inDialog("'exit'")}.disabled })`);
      return r.v.error.includes(REFUSAL) && !r.v.disabled ? r.v : null;
    }, 15000, 'the refusal in the dialog');
    assert.equal(shown.exit, '退出软件', 'no forced exit is offered');
    const forced = await askPage(shell, reports, 'main', `window.__QUORVEL_IPC__.invoke('desktop_exit_choice', { choice: { action: 'exit', force: true } })`);
    assert.deepEqual(forced.v, { ok: false, error: REFUSAL, canForce: false });
    assert.match(shell.log(), /Exit dialog choice: action=exit force=false/);
    assert.match(shell.log(), /Exit dialog choice: action=exit force=true/);
    await sleep(300);
    assert.equal(shell.child.exitCode, null, 'the shell keeps running');
    assert.ok(alive(enginePid) && alive(backend), 'engine and backend keep running');
    assert.equal((await httpCall(port, 'GET', `/api/jobs/${job}`)).json?.status, 'running');

    // The forced quit (the native question of a frozen page, confirmed) ends everything.
    await shell.control(`eval main ${inDialog("'cancel'")}.click()`);
    await until(() => shell.log().includes('action=cancel'), 20000, 'the cancel choice');
    await freezePage(shell, reports, 'main');
    await shell.control('close main');
    const end = await shell.ended(40000, 'the forced quit after the native question');
    assert.equal(end.code, 0);
    assert.match(shell.log(), /falling back to native prompt/);
    // The forced close still found the job running; the backend's stop took the engine along.
    assert.match(shell.log(), /Quit ComfyUI cleanup: 还有生成任务/);
    await until(() => !alive(backend), 10000, 'the backend to end');
    await until(() => !alive(enginePid), 10000, 'the engine to end');
    assert.equal(backendPid(port), 0, 'no backend is left');
  } finally {
    if (enginePid && alive(enginePid)) process.kill(enginePid, 'SIGKILL');
    await shell.stop();
    await reports.close();
  }
});
