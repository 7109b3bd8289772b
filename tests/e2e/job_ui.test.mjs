// The job pipeline UI in Chromium against the real backend and the stand-in engine: resume
// after a reload, an engine that stops, "停止等待" and re-attaching, two tabs, the overlay,
// the device panel and the completion sound. Jobs start through the canvas's generate button.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, before, test } from 'node:test';
import { enginePost, testGraph } from './lib/engine_backend.mjs';
import { LIMITS } from './lib/wait.mjs';
import { entranceEnded, startWorkbench } from './lib/workbench.mjs';

let wb;

// Drops whatever a test left queued or running in the engine.
async function clearEngine() {
  await enginePost(wb.backend.enginePort, '/queue', { clear: true });
  await enginePost(wb.backend.enginePort, '/interrupt', {});
}

// Queues a job of `steps` steps straight in the engine, one the page does not follow.
async function queueJob(steps = 4) {
  const id = randomUUID();
  assert.equal((await enginePost(wb.backend.enginePort, '/prompt', { prompt: testGraph(steps, 'Quorvel_ui'), prompt_id: id })).status, 200);
  return id;
}

// Opens the page with an empty history (so the canvas shows no earlier result under the
// overlay) and counters for sounds, toasts and POSTs; the model check is the real one.
async function open(options = {}) {
  return wb.open({
    async before(page) {
      await page.route(`${wb.base}/api/history?*`, (route) => route.fulfill({ json: { items: [] } }));
      await page.addInitScript((noWebgl) => {
        // Each test starts from empty storage; a reload of the same tab keeps it.
        if (!sessionStorage.getItem('__fresh')) {
          localStorage.clear();
          sessionStorage.setItem('__fresh', '1');
        }
        window.__played = [];
        window.__posts = [];
        window.__toasts = [];
        document.addEventListener('DOMContentLoaded', () => {
          const show = window.showToast;
          window.showToast = (text) => { window.__toasts.push(String(text)); return show(text); };
        });
        const play = HTMLMediaElement.prototype.play;
        HTMLMediaElement.prototype.play = function () {
          window.__played.push(new URL(this.src).pathname);
          return play.call(this).catch(() => {});
        };
        const fetchFn = window.fetch;
        window.fetch = (url, init = {}) => {
          if (init.method && init.method !== 'GET') window.__posts.push(String(url));
          return fetchFn(url, init);
        };
        if (noWebgl) {
          const getContext = HTMLCanvasElement.prototype.getContext;
          HTMLCanvasElement.prototype.getContext = function (type, ...rest) {
            return type === 'webgl' || type === 'experimental-webgl' ? null : getContext.call(this, type, ...rest);
          };
        }
      }, options.noWebgl !== false);
      if (options.before) await options.before(page);
    },
  });
}

const generatePosts = (page) => page.evaluate(() => window.__posts.filter((url) => url.endsWith('/api/generate')).length);

// Starts a create job of `steps` steps taking `stepDelay` seconds each through the generate
// button of a page (a new one unless given) and answers its job id.
async function generateJob(stepDelay, steps, opened) {
  await wb.backend.script({ step_delay: stepDelay, steps });
  const { page } = opened || await open();
  await page.fill('#prompt', '一只猫');
  await page.click('#generate');
  await page.waitForFunction(() => GenerationRecovery.list().length === 1 && GenerationRecovery.list()[0].id);
  const id = await page.evaluate(() => GenerationRecovery.list()[0].id);
  return { page, id };
}

const statusText = (page) => page.textContent('#generationStatus');

before(async () => { wb = await startWorkbench(); await wb.backend.startEngine(); });
after(async () => { await wb?.close(); });

test('a reload resumes the job, success plays the sound once, and the overlay follows it', async (t) => {
  const opened = await open();
  const { page, problems } = opened;
  const previews = [];
  page.on('request', (r) => { if (r.url().includes('/preview?v=')) previews.push(new URL(r.url()).search); });
  // The backend's watcher keeps the sampling previews the page loads.
  t.after(() => wb.backend.script({ steps: null, hold_after: null }));
  // The job waits before its first step (no preview yet: a blank square) until released after
  // the reload, however slow the machine.
  await wb.backend.script({ hold_after: 0 });
  const { id } = await generateJob(0.4, 15, opened);
  await page.waitForFunction(() => window.ZentiroGenerationStage.getState().visible);
  const state = await page.evaluate(() => window.ZentiroGenerationStage.getState());
  assert.equal(state.mode, 'square');
  assert.equal(state.webgl, false, 'the 2D fallback is in use');
  assert.equal(await generatePosts(page), 1, 'the approved click reached the canvas once');
  assert.equal(await page.locator('#resultThumbs .generation-placeholder').textContent(), '生成中');
  await wb.screenshot(page, 'job-ui-overlay-square');

  await page.reload();
  await page.waitForFunction(() => !document.documentElement.classList.contains('booting'));
  assert.equal(await page.locator('#resultThumbs .generation-placeholder.active').count(), 1,
    await page.evaluate(() => JSON.stringify([GenerationRecovery.list(), sessionStorage.getItem('quorvel.pending-generation.v1'), document.getElementById('resultThumbs').outerHTML])));
  await wb.backend.script({ hold_after: null });
  await page.waitForFunction(() => GenerationRecovery.list().length === 0, null, { timeout: LIMITS.job });
  assert.equal(await statusText(page), '生成完成');
  assert.equal(await generatePosts(page), 0, 'the reloaded page re-attached without a new request');
  await page.waitForFunction(() => !window.ZentiroGenerationStage.getState().visible);
  assert.deepEqual(await page.evaluate(() => window.__played), ['/sounds/complete.mp3']);
  await page.evaluate((jobId) => GenerationRecovery.soundSuccess(jobId), id);
  assert.deepEqual(await page.evaluate(() => window.__played), ['/sounds/complete.mp3'], 'once per job');
  assert.deepEqual(await page.evaluate(() => GenerationRecovery.list()), []);
  // The device panel polls every 3 s and a poll takes about 0.2 s: one in flight when the test
  // reloads is cut off by the reload itself.
  const cutByReload = (p) => /^failed: \S+\/api\/(system|comfy)-status net::ERR_ABORTED$/.test(p);
  assert.deepEqual(problems.filter((p) => !p.includes('/preview') && !cutByReload(p)), []);
  assert.ok(previews.length > 0, 'the overlay loaded sampling previews');
  assert.deepEqual(previews, [...new Set(previews)], 'each preview version is loaded once');
});

test('the overlay is a 304 px square on a 500 x 400 viewer and blocks Ctrl+0', async () => {
  const opened = await open();
  const { page } = opened;
  await page.evaluate(() => {
    const drop = document.getElementById('drop');
    drop.style.flex = 'none';
    drop.style.width = '500px';
    drop.style.height = '400px';
    drop.style.padding = '0';
    window.__resets = 0;
    document.addEventListener('keydown', (e) => { if (e.ctrlKey && e.key === '0') window.__resets += 1; });
  });
  // A square output: the card is the plain square.
  await page.click('#ratios [data-ratio="1:1"]');
  await generateJob(1, 20, opened);
  await page.waitForFunction(() => window.ZentiroGenerationStage.getState().visible);
  const box = await page.evaluate(() => {
    const overlay = document.querySelector('.gen-stage-overlay');
    return [overlay.offsetWidth, overlay.offsetHeight, overlay.dataset.mode];
  });
  assert.deepEqual(box, [304, 304, 'square']);
  await page.mouse.click(10, 10); // focus out of any input
  await page.keyboard.press('Control+0');
  assert.equal(await page.evaluate(() => window.__resets), 0, 'Ctrl+0 does not reach the canvas');

  // The breathing spark and the task spinner turn as animated images, not as CSS animations the
  // page would restyle on every light-field frame.
  await page.waitForFunction(() => document.querySelector('.gen-stage-spark.has-sprite')
    && document.querySelector('.global-tasks[data-state="running"] .task-indicator.has-sprite'));
  const marks = await page.evaluate(async () => {
    // [width, height, frames] of an animated PNG at `address`.
    const read = async (address) => {
      const view = new DataView(await (await fetch(address)).arrayBuffer());
      let frames = 0;
      for (let at = 8; at + 12 <= view.byteLength; at += 12 + view.getUint32(at)) {
        if (view.getUint32(at + 4) === 0x6163544c) frames = view.getUint32(at + 8); // acTL
      }
      return [view.getUint32(16), view.getUint32(20), frames];
    };
    const spinner = getComputedStyle(document.querySelector('.task-indicator')).backgroundImage.replace(/^url\("?|"?\)$/g, '');
    return {
      running: document.getAnimations().filter((a) => a.playState === 'running' && a.effect.getTiming().iterations === Infinity
        && a.effect.target.closest('.gen-stage-overlay, .global-tasks')).map((a) => `${a.animationName} on ${a.effect.target.className}`),
      spark: await read(document.querySelector('.gen-stage-spark-sprite').src),
      spinner: await read(spinner),
      ratio: Math.ceil(devicePixelRatio),
    };
  });
  assert.deepEqual(marks.running, []);
  assert.deepEqual(marks.spark, [16 * marks.ratio, 16 * marks.ratio, 156], '2.6 s of breathing at 60 frames a second');
  assert.deepEqual(marks.spinner, [10 * marks.ratio, 10 * marks.ratio, 54], 'a 0.9 s turn at 60 frames a second');
  await page.waitForFunction(entranceEnded);
  await wb.screenshot(page, 'job-ui-overlay-running');
  await page.evaluate(() => GenerationRecovery.stopWaiting('create'));
  await page.waitForFunction(() => GenerationRecovery.list().length === 0);
  await clearEngine();
});

test('on an empty canvas the card keeps the output\'s proportions through the previews and a reload, drawn with WebGL', async (t) => {
  const opened = await open({ noWebgl: false });
  const { page } = opened;
  t.after(() => wb.backend.script({ steps: null, hold_after: null }));
  // 9:16 is the fresh page's ratio.
  assert.equal(await page.evaluate(() => activeRatio()), '9:16');
  // The job stops after a few previews, and after a few more once the page has reloaded: it
  // still runs when the reloaded page looks, however slow the machine.
  await wb.backend.script({ hold_after: 3 });
  await generateJob(0.4, 20, opened);
  const card = () => page.evaluate(() => {
    const overlay = document.querySelector('.gen-stage-overlay');
    const viewer = overlay.parentElement;
    const side = ZentiroGenerationStage.rules.squareSide(viewer.clientWidth, viewer.clientHeight);
    const pill = overlay.querySelector('.gen-stage-pill').getBoundingClientRect();
    const box = overlay.getBoundingClientRect();
    return {
      width: overlay.offsetWidth, height: overlay.offsetHeight, side, picture: overlay.classList.contains('has-picture'),
      pillInside: pill.left >= box.left - 0.5 && pill.right <= box.right + 0.5 && pill.top >= box.top - 0.5 && pill.bottom <= box.bottom + 0.5,
    };
  });
  const check = (c, when) => {
    assert.equal(c.height, c.side, `${when}: the longer side is the square's (${JSON.stringify(c)})`);
    assert.ok(Math.abs(c.width / c.height - 9 / 16) < 0.01, `${when}: 9:16 (${JSON.stringify(c)})`);
    assert.ok(c.pillInside, `${when}: the pill lies inside the card`);
  };
  await page.waitForFunction(() => window.ZentiroGenerationStage.getState().visible);
  assert.equal(await page.evaluate(() => window.ZentiroGenerationStage.getState().webgl), true, 'the light field is drawn with WebGL');
  check(await card(), 'before any preview');
  // Sampling previews arrive and replace the blank card.
  await page.waitForFunction(() => document.querySelector('.gen-stage-overlay').classList.contains('has-picture'));
  await page.waitForFunction(() => /\d+%/.test(window.ZentiroGenerationStage.getState().pct || ''));
  check(await card(), 'after the previews');
  await wb.screenshot(page, 'job-ui-card-previews');
  await page.reload();
  await page.waitForFunction(() => !document.documentElement.classList.contains('booting'));
  await page.waitForFunction(() => window.ZentiroGenerationStage.getState().visible);
  check(await card(), 'after a reload');
  await wb.backend.script({ hold_after: 6 });
  await page.waitForFunction(() => document.querySelector('.gen-stage-overlay').classList.contains('has-picture'));
  check(await card(), 'after a reload and its previews');
  assert.equal(await page.evaluate(() => window.ZentiroGenerationStage.getState().webgl), true);
  await page.evaluate(() => GenerationRecovery.stopWaiting('create'));
  await page.waitForFunction(() => GenerationRecovery.list().length === 0);
  await clearEngine();
  await page.close();
});

test('the overlay locks onto the shown image', async () => {
  await wb.backend.script({ step_delay: 1 });
  const { page } = await open();
  await page.click('#nav [data-id="edit"]');
  await page.evaluate(() => {
    const preview = document.getElementById('preview');
    const canvas = document.createElement('canvas');
    canvas.width = 600; canvas.height = 400;
    const c = canvas.getContext('2d');
    c.fillStyle = '#c86'; c.fillRect(0, 0, 600, 400);
    c.fillStyle = '#357'; c.fillRect(100, 100, 400, 200);
    preview.src = canvas.toDataURL();
    preview.hidden = false;
    document.getElementById('empty').hidden = true;
    return preview.decode();
  });
  await queueJob(20);
  // The edit tool shows pending pictures, so lock onto the image through a backdrop state.
  await page.evaluate(() => window.ZentiroGenerationStage.setPreview({ kind: 'edit', stage: 'sampling', value: 3, max: 10, cancellable: false }));
  const [overlay, image] = await page.evaluate(() => {
    const r = (el) => { const b = el.getBoundingClientRect(); return [Math.round(b.left), Math.round(b.top), Math.round(b.width), Math.round(b.height)]; };
    return [r(document.querySelector('.gen-stage-overlay')), r(document.getElementById('preview'))];
  });
  overlay.forEach((v, i) => assert.ok(Math.abs(v - image[i]) <= 1, `${overlay} on ${image}`));
  const state = await page.evaluate(() => window.ZentiroGenerationStage.getState());
  assert.deepEqual([state.mode, state.label, state.pct, state.cancelDisabled, state.cancelTooltip], ['image', '生成中', '30%', true, '正在提交任务']);
  await page.waitForFunction(entranceEnded);
  await wb.screenshot(page, 'job-ui-overlay-locked');
  await page.evaluate(() => window.ZentiroGenerationStage.setPreview(null));
  await clearEngine();
});

test('"停止等待" archives the job as waiting and the next click re-attaches without a request', async () => {
  const { page, id } = await generateJob(0.3, 8);
  // What the canvas does when its poll limit is hit while the job still runs.
  await page.evaluate(() => GenerationRecovery.stopWaiting('create'));
  await page.waitForFunction(() => GenerationRecovery.list().length === 0);
  const archived = await page.evaluate(() => GenerationRecovery.archive());
  assert.deepEqual(archived.map((r) => [r.id, r.terminal]), [[id, 'waiting']]);
  assert.equal(await statusText(page), '已停止等待，任务可能仍在运行，记录已保留。');
  assert.equal(await page.textContent('#generate .generation-label'), '检查任务');
  await page.waitForSelector('.global-tasks:not([hidden])');
  await page.click('.global-tasks-toggle');
  await wb.screenshot(page, 'job-ui-task-panel');
  await page.keyboard.press('Escape');

  await page.click('#generate');
  await page.waitForFunction(() => GenerationRecovery.list().length === 1);
  assert.equal(await page.evaluate(() => GenerationRecovery.list()[0].rechecking), true);
  assert.equal(await generatePosts(page), 1, 'the second click re-attached instead of submitting again');
  await page.waitForFunction(() => GenerationRecovery.list().length === 0);
  assert.equal(await statusText(page), '生成完成');
  assert.deepEqual(await page.evaluate(() => GenerationRecovery.archive()), []);
  await wb.backend.script({ steps: null });
});

test('two tabs: the other tab is told to wait, and its watch releases the lock when the job ends', async () => {
  const a = await open();
  const b = await open();
  await generateJob(0.4, 8, a);
  await b.page.waitForFunction(() => document.getElementById('generate').dataset.busyByOther === '1');
  assert.equal(await b.page.getAttribute('#generate', 'data-ui-tip'), '其他标签页正在生成图片，请等待完成后再试');
  await b.page.fill('#prompt', '另一张');
  await b.page.locator('#generate').dispatchEvent('click');
  assert.equal(await generatePosts(b.page), 0);
  assert.deepEqual(await b.page.evaluate(() => window.__toasts), ['有图片正在生成，请稍后再试']);
  await b.page.click('.global-tasks-toggle');
  await wb.screenshot(b.page, 'job-ui-two-tabs');
  // Tab A goes away without finishing; B's watch sees the job end and frees the buttons.
  await a.page.close({ runBeforeUnload: false });
  await b.page.waitForFunction(() => document.getElementById('generate').dataset.busyByOther === undefined);
  assert.equal(await b.page.evaluate(() => localStorage.getItem('quorvel.active-lock.v1')), null);
  await wb.backend.script({ steps: null });
});

test('the device panel shows the real readings and the engine state', async () => {
  const { page } = await open();
  await page.waitForFunction(() => document.getElementById('systemStatusToggle').dataset.health);
  await page.hover('#systemStatusToggle');
  await page.waitForSelector('#systemStatusPanel:not([hidden])');
  const texts = await page.evaluate(() => ['systemComfyState', 'systemGpu', 'systemCpu', 'systemMemory', 'systemVram'].map((id) => document.getElementById(id).textContent));
  assert.equal(texts[0], 'ComfyUI 连接正常');
  assert.match(texts[2], /^\d+%$/);
  assert.match(texts[3], /^\d+\.\d \/ \d+\.\d GB · \d+%$/);
  assert.equal(await page.getAttribute('#systemStatusToggle', 'data-health'), 'ok');
  await wb.screenshot(page, 'job-ui-device-panel');
});

test('the device panel with a scripted nearly full card shows the memory notice', async () => {
  let percent = 93;
  const { page } = await open({
    async before(p) {
      await p.route(`${wb.base}/api/system-status`, (route) => route.fulfill({ json: {
        cpu_percent: 20, memory_percent: 40, memory_used: 6 * 2 ** 30, memory_total: 16 * 2 ** 30,
        gpu: { name: 'Stand-in GPU 24 GB', used_mb: Math.round(24576 * percent / 100), total_mb: 24576, percent },
      } }));
    },
  });
  await page.waitForSelector('.vram-warning-notice:not([hidden])');
  assert.equal(await page.textContent('.vram-warning-text'), '显存占用 93%，建议清理以防中断');
  assert.equal(await page.isHidden('.vram-warning-free'), false, 'the settings page frees graphics memory');
  assert.equal(await page.evaluate(() => window.QuorvelHardware.vramMB), 24576);
  await page.hover('#systemStatusToggle');
  await wb.screenshot(page, 'job-ui-vram-notice');
  await page.click('.vram-warning-close');
  percent = 50;
  assert.equal(await page.isHidden('.vram-warning-notice'), true);
});

test('a stopped engine ends a running job with its message', async () => {
  const { page, id } = await generateJob(1, 30);
  // The engine refuses a stop while it has work, so it goes away the hard way.
  process.kill(await wb.backend.enginePid(), 'SIGKILL');
  const ended = await page.waitForFunction(() => GenerationRecovery.list().length === 0, null, { timeout: LIMITS.job }).then(() => true, () => false);
  assert.ok(ended, JSON.stringify([(await wb.backend.get(`/api/jobs/${id}`)).text, (await wb.backend.get('/api/comfy-status')).text]));
  assert.equal(await statusText(page), '生成失败：本地生图引擎已关闭，生成任务已中断。');
  await wb.screenshot(page, 'job-ui-engine-stopped');
  await wb.backend.startEngine();
});

test('a killed backend shows the connection notice and a toast with their own texts', async () => {
  const { page, id } = await generateJob(1, 30);
  wb.backend.child.kill('SIGKILL');
  await page.waitForSelector('.generation-feedback.is-disconnected', { timeout: LIMITS.job });
  assert.equal(await page.textContent('.generation-feedback.is-disconnected .generation-feedback-text'), '连接暂时中断，任务仍在运行，请耐心等待即可');
  assert.deepEqual(await page.evaluate(() => window.__toasts), ['连接暂时中断，任务仍在后台运行，请耐心等待即可']);
  assert.equal(await page.evaluate(() => window.ZentiroGenerationStage.getState().label), '连接中断，请耐心等待');
  await wb.screenshot(page, 'job-ui-backend-gone');
  await page.click('.generation-retry');
  await page.waitForFunction(() => GenerationRecovery.list().length === 0);
  assert.deepEqual(await page.evaluate(() => GenerationRecovery.archive().map((r) => r.terminal)), ['waiting']);
});
