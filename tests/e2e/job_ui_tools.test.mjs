// The job UI on tool pages, in Chromium against the real backend and the stand-in engine: the
// real upscale page and, for pages not built yet, small sections built by the test
// (tests/e2e/lib/tool_fixture.mjs) host the overlay,
// the task panel, the busy marking, the connection notice and the device panel as a tool page
// would. Screenshots of each state go to build/test-output/screenshots.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { enginePost } from './lib/engine_backend.mjs';
import { addToolPages } from './lib/tool_fixture.mjs';
import { entranceEnded, startWorkbench } from './lib/workbench.mjs';

let wb;

before(async () => { wb = await startWorkbench(); await wb.backend.startEngine(); });
after(async () => { await wb?.close(); });

async function clearEngine() {
  await enginePost(wb.backend.enginePort, '/queue', { clear: true });
  await enginePost(wb.backend.enginePort, '/interrupt', {});
}

// A job submitted through the backend (so it reports stages and sampling previews), of
// `steps` steps `delay` seconds apart, for the fixture's tool to follow. It stops after
// `holdAfter` steps until clearEngine ends it, so a slow machine cannot finish it while the
// test still looks at it running.
async function submitJob(steps, delay, holdAfter) {
  await wb.backend.script({ step_delay: delay, steps, hold_after: holdAfter });
  const reply = await wb.backend.post('/api/generate', { prompt: '一只猫', ratio: '3:2', megapixels: 1, batch: 1 });
  assert.equal(reply.status, 200, reply.text);
  return reply.json.prompt_id;
}

// The workbench with an empty history, forced 2D drawing, recorded toasts, and the tool pages.
async function open() {
  const opened = await wb.open({
    async before(page) {
      await page.route(`${wb.base}/api/history?*`, (route) => route.fulfill({ json: { items: [] } }));
      await page.addInitScript(() => {
        localStorage.clear();
        window.__toasts = [];
        document.addEventListener('DOMContentLoaded', () => {
          const show = window.showToast;
          window.showToast = (text) => { window.__toasts.push(String(text)); return show(text); };
        });
        const getContext = HTMLCanvasElement.prototype.getContext;
        HTMLCanvasElement.prototype.getContext = function (type, ...rest) {
          return type === 'webgl' || type === 'experimental-webgl' ? null : getContext.call(this, type, ...rest);
        };
      });
    },
  });
  await addToolPages(opened.page);
  return opened;
}

const state = (page) => page.evaluate(() => window.ZentiroGenerationStage.getState());
const rect = (page, selector) => page.evaluate((s) => {
  const r = document.querySelector(s).getBoundingClientRect();
  return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
}, selector);
const overlayClasses = (page) => page.evaluate(() => [...document.querySelector('.gen-stage-overlay').classList]);

test('a tool job shows its pending picture on the tool viewer, leaves at once for a main mode and comes back at once', async (t) => {
  const { page, problems } = await open();
  t.after(clearEngine);
  t.after(() => wb.backend.script({ steps: null, hold_after: null }));
  await page.evaluate(() => window.__tools.show('upscale'));
  const id = await submitJob(40, 0.5, 3);
  await page.evaluate((jobId) => { window.__run = window.__tools.run('upscale', jobId); }, id);
  await page.waitForFunction(() => window.ZentiroGenerationStage.getState().visible);
  let s = await state(page);
  assert.deepEqual([s.owner, s.mode], ['upscale', 'image'], 'the decoded result becomes the pending picture');
  assert.deepEqual(await page.evaluate(() => [...document.querySelector('.gen-stage-overlay').parentElement.classList].sort()),
    ['gen-stage-host', 'gen-stage-picture-shown', 'outfit-viewer']);
  assert.equal(await page.locator('.outfit-page[data-kind="upscale"] .result-strip .generation-placeholder.active').count(), 1);
  // The picture keeps the result's 3:2 shape, centred in the viewer.
  const [vx, vy, vw, vh] = await rect(page, '.outfit-page[data-kind="upscale"] .outfit-viewer');
  const [ox, oy, ow, oh] = await rect(page, '.gen-stage-overlay');
  assert.ok(Math.abs(ow / oh - 1.5) < 0.02, `${ow} x ${oh}`);
  assert.ok(Math.abs(ox - vx - (vw - ow) / 2) <= 1 && Math.abs(oy - vy - (vh - oh) / 2) <= 1, `${[ox, oy, ow, oh]} in ${[vx, vy, vw, vh]}`);
  await page.waitForFunction(() => window.ZentiroGenerationStage.getState().pct);
  s = await state(page);
  assert.equal(s.label, '生成中');
  assert.match(s.pct, /^\d+%$/);
  // A sampling preview has replaced the picture by now.
  await page.waitForFunction(() => document.querySelector('.gen-stage-picture').width === 160);
  await page.waitForFunction(entranceEnded);
  assert.deepEqual([s.cancelText, s.cancelDisabled, s.cancelTooltip], ['取消', false, '取消当前生成任务']);
  await wb.screenshot(page, 'job-ui-tool-picture');

  // Another tool's page: gone at once, no leaving animation.
  await page.evaluate(() => window.__tools.showMain('create'));
  await page.waitForFunction(() => document.querySelector('.gen-stage-overlay').hidden);
  assert.equal((await overlayClasses(page)).includes('is-leaving'), false);
  // Back: shown at once, without the entry animation.
  await page.evaluate(() => window.__tools.show('upscale'));
  await page.waitForFunction(() => window.ZentiroGenerationStage.getState().visible);
  assert.equal((await overlayClasses(page)).includes('is-entering'), false);
  assert.equal((await state(page)).owner, 'upscale');

  // The pill's button calls the tool's own cancel; the overlay never ends the job itself.
  await page.click('.gen-stage-cancel');
  assert.equal(await page.evaluate(() => window.__tools.cancels), 1);
  assert.equal(await page.evaluate(() => window.GenerationRecovery.list().length), 1);
  await clearEngine();
  const status = await page.evaluate(() => window.__run);
  assert.notEqual(status.status, 'success');
  await page.waitForFunction(() => !window.ZentiroGenerationStage.getState().visible);
  assert.deepEqual(problems.filter((p) => !p.includes('/preview')), []);
});

test('a narrow slot viewer, the cut-out page\'s own busy work and the reverse page', async () => {
  const { page } = await open();
  // A slot viewer without a picture: a square filling the slot, the pill scaled to fit.
  await page.evaluate(() => { window.__tools.show('character'); window.GenerationRecovery.start('character'); });
  await page.waitForFunction(() => window.ZentiroGenerationStage.getState().visible);
  const slot = await rect(page, '[data-generation-slot]');
  assert.deepEqual(await rect(page, '.gen-stage-overlay'), slot);
  let s = await state(page);
  assert.deepEqual([s.owner, s.mode, s.label, s.cancelDisabled, s.cancelTooltip], ['character', 'square', '准备中', true, '正在提交任务']);
  const scale = await page.evaluate(() => document.querySelector('.gen-stage-pill').style.transform);
  assert.ok(Math.abs(Number(/^scale\(([\d.]+)\)$/.exec(scale)[1]) - (150 - 8) / 184) < 1e-4, scale);
  await page.waitForFunction(entranceEnded);
  await wb.screenshot(page, 'job-ui-tool-slot');
  await page.evaluate(() => window.GenerationRecovery.finish('character'));
  await page.waitForFunction(() => !window.ZentiroGenerationStage.getState().visible);

  // The cut-out tool's work in the page: locked onto its frame, no cancel button.
  await page.evaluate(() => { window.__tools.show('background_removal'); window.ZentiroGenerationStage.setLocalBusy('background_removal', true, '正在抠图'); });
  await page.waitForFunction(() => window.ZentiroGenerationStage.getState().visible);
  s = await state(page);
  assert.deepEqual([s.owner, s.mode, s.label], ['background_removal', 'image', '正在抠图']);
  assert.equal(await page.isHidden('.gen-stage-cancel'), true);
  assert.deepEqual(await rect(page, '.gen-stage-overlay'), await rect(page, '.color-page[data-kind="background_removal"] .color-frame'));
  assert.equal(await page.getAttribute('.color-page[data-kind="background_removal"] .color-frame', 'data-gen-target'), '1');
  await page.waitForFunction(entranceEnded);
  await wb.screenshot(page, 'job-ui-tool-local-busy');
  await page.evaluate(() => window.ZentiroGenerationStage.setLocalBusy('background_removal', false));
  await page.waitForFunction(() => document.querySelector('.gen-stage-overlay').hidden);
  assert.equal(await page.getAttribute('.color-page[data-kind="background_removal"] .color-frame', 'data-gen-target'), null);

  // The reverse page never gets an overlay.
  await page.evaluate(() => { window.__tools.show('reverse'); window.GenerationRecovery.start('reverse'); });
  // The stage follows a start and a page change within a frame; two have been drawn.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  assert.equal((await state(page)).visible, false);
  await page.evaluate(() => window.GenerationRecovery.finish('reverse'));
});

test('a tool job in the task panel, the busy marking of the other tools, its connection notice and the device panel', async (t) => {
  const { page } = await open();
  t.after(clearEngine);
  t.after(() => wb.backend.script({ steps: null, hold_after: null }));
  await page.evaluate(() => window.__tools.show('upscale'));
  const id = await submitJob(60, 0.5, 2);
  await page.evaluate((jobId) => { window.__run = window.__tools.run('upscale', jobId); }, id);
  await page.waitForFunction(() => window.ZentiroGenerationStage.getState().label === '生成中');

  // The task panel lists the job under the tool's name.
  await page.waitForSelector('.global-tasks:not([hidden])');
  assert.equal(await page.getAttribute('.global-tasks', 'data-state'), 'running');
  await page.click('.global-tasks-toggle');
  await page.waitForSelector('#globalTasksPanel:not([hidden])');
  assert.match(await page.textContent('#globalTasksPanel'), /细节放大/);
  await wb.screenshot(page, 'job-ui-tool-task-panel');
  await page.keyboard.press('Escape');

  // Another tool's generate button is marked busy unless that tool may queue behind the job.
  const [busy, mayQueue] = await page.evaluate(() => [
    document.getElementById('img2imgGenerate').dataset.busyByOther === '1',
    Boolean(window.QuorvelQueue && window.QuorvelQueue.supports('img2img')),
  ]);
  assert.equal(busy, !mayQueue);

  // The backend stops answering for this job: the notice sits in the tool's feedback area. (A
  // loaded machine may have let one status read run past its limit already, with its own
  // notice and toast: only the toasts from here count.)
  await page.waitForSelector(`.outfit-page[data-kind="upscale"] .generation-feedback.is-disconnected`, { state: 'detached' });
  const toastsBefore = (await page.evaluate(() => window.__toasts)).length;
  await page.route(`${wb.base}/api/jobs/${id}`, (route) => route.abort());
  const notice = '.outfit-page[data-kind="upscale"] .generation-feedback-area .generation-feedback.is-disconnected';
  await page.waitForSelector(notice);
  assert.equal(await page.textContent(`${notice} .generation-feedback-text`), '连接暂时中断，任务仍在运行，请耐心等待即可');
  assert.equal((await state(page)).label, '连接中断，请耐心等待');
  assert.deepEqual((await page.evaluate(() => window.__toasts)).slice(toastsBefore), ['连接暂时中断，任务仍在后台运行，请耐心等待即可']);
  await wb.screenshot(page, 'job-ui-tool-notice');
  // Only the tool that owns it shows the notice.
  await page.evaluate(() => window.__tools.showMain('create'));
  await page.waitForFunction((s) => document.querySelector(s).hidden, notice);
  await page.evaluate(() => window.__tools.show('upscale'));
  await page.waitForFunction((s) => !document.querySelector(s).hidden, notice);
  // Answers again: the notice goes and the pill reads the stage again.
  await page.unroute(`${wb.base}/api/jobs/${id}`);
  await page.waitForSelector(notice, { state: 'detached' });
  await page.waitForFunction(() => window.ZentiroGenerationStage.getState().label !== '连接中断，请耐心等待');

  // The device panel over the tool page.
  await page.hover('#systemStatusToggle');
  await page.waitForSelector('#systemStatusPanel:not([hidden])');
  await wb.screenshot(page, 'job-ui-tool-device-panel');

  await clearEngine();
  await page.evaluate(() => window.__run);
  await page.waitForFunction(() => document.getElementById('img2imgGenerate').dataset.busyByOther === undefined);
});

test('a quiet overlay reads no geometry per frame, yet follows its image when it moves or the viewer resizes', async () => {
  const { page } = await open();
  await page.click('#nav [data-id="edit"]');
  await page.evaluate(() => {
    const drop = document.getElementById('drop');
    Object.assign(drop.style, { flex: 'none', width: '700px', height: '500px', padding: '0' });
    const preview = document.getElementById('preview');
    const canvas = document.createElement('canvas');
    canvas.width = 600; canvas.height = 400;
    const c = canvas.getContext('2d');
    c.fillStyle = '#c86'; c.fillRect(0, 0, 600, 400);
    preview.src = canvas.toDataURL();
    preview.hidden = false;
    document.getElementById('empty').hidden = true;
    return preview.decode();
  });
  await page.evaluate(() => window.ZentiroGenerationStage.setPreview({ kind: 'edit', stage: 'sampling', value: 3, max: 10 }));
  const locked = () => page.evaluate(() => {
    const r = (el) => { const b = el.getBoundingClientRect(); return [b.left, b.top, b.width, b.height].map(Math.round); };
    const [o, p] = [r(document.querySelector('.gen-stage-overlay')), r(document.getElementById('preview'))];
    return o.every((v, i) => Math.abs(v - p[i]) <= 1);
  });
  assert.ok(await locked());

  // Geometry reads by the overlay over two quiet seconds, against its frames: layouts come from
  // changes and a twice-a-second check, not from every frame.
  const [reads, frames, seconds] = await page.evaluate(async () => {
    let reads = 0;
    let frames = 0;
    const rect = Element.prototype.getBoundingClientRect;
    Element.prototype.getBoundingClientRect = function () {
      if (String(new Error().stack).includes('generation-stage')) reads += 1;
      return rect.call(this);
    };
    let on = true;
    const tick = () => { frames += 1; if (on) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    const start = performance.now();
    await new Promise((resolve) => setTimeout(resolve, 2000));
    on = false;
    Element.prototype.getBoundingClientRect = rect;
    return [reads, frames, (performance.now() - start) / 1000];
  });
  assert.ok(reads <= 2 * (seconds * 2 + 2), `${reads} reads over ${frames} frames in ${seconds.toFixed(1)} s`);

  // The image moves without changing size, then the viewer narrows: the overlay follows both.
  await page.evaluate(() => { document.getElementById('preview').style.marginLeft = '60px'; });
  await page.waitForFunction(() => {
    const o = document.querySelector('.gen-stage-overlay').getBoundingClientRect();
    const p = document.getElementById('preview').getBoundingClientRect();
    return Math.abs(o.left - p.left) <= 1 && Math.abs(o.top - p.top) <= 1;
  });
  await page.evaluate(() => { document.getElementById('drop').style.width = '520px'; });
  await page.waitForFunction(() => {
    const o = document.querySelector('.gen-stage-overlay').getBoundingClientRect();
    const p = document.getElementById('preview').getBoundingClientRect();
    return [o.left - p.left, o.top - p.top, o.width - p.width, o.height - p.height].every((d) => Math.abs(d) <= 1);
  });
  await page.evaluate(() => window.ZentiroGenerationStage.setPreview(null));
});
