// The main canvas in Chromium against the real backend and the stand-in engine: create
// through the real click path (preflight, request, stages, result in the strip), stop, a
// capability mismatch, the queue, a reload mid-job, and a prompt holding markup.
import assert from 'node:assert/strict';
import { mkdir, utimes, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { enginePost, eventually, testGraph, waitFor } from './lib/engine_backend.mjs';
import { LIMITS } from './lib/wait.mjs';
import { flatPng, gradientPng } from './lib/png_fixture.mjs';
import { pauseClock, recordToastsAndPosts, startWorkbench } from './lib/workbench.mjs';

let wb;

// Every model file the inventory lists as missing gets a one-byte stand-in, so the preflight
// passes for every workflow.
async function placeholderModels() {
  const reply = await wb.backend.get('/api/settings', { 'X-Settings-Scope': 'preflight' });
  const items = reply.json?.inventory?.items || [];
  const root = reply.json?.inventory?.root || path.join(wb.backend.engineDir, 'models');
  for (const item of items) {
    if (item.size !== null) continue;
    const folder = (item.folders && item.folders[0]) || 'checkpoints';
    const file = path.join(root, folder, ...String(item.name).split(/[\\/]/));
    await mkdir(path.dirname(file), { recursive: true });
    await writeFile(file, 'x');
  }
}

async function open(options = {}) {
  const opened = await wb.open({
    async before(page) {
      await page.addInitScript(() => {
        if (!sessionStorage.getItem('__fresh')) {
          localStorage.clear();
          sessionStorage.setItem('__fresh', '1');
        }
      });
      await recordToastsAndPosts(page);
      if (options.before) await options.before(page);
    },
  });
  return opened;
}

const generatePosts = (page) => page.evaluate(() => window.__posts.filter((p) => p.url.endsWith('/api/generate')));

async function clearEngine() {
  await enginePost(wb.backend.enginePort, '/queue', { clear: true });
  await enginePost(wb.backend.enginePort, '/interrupt', {});
}

async function typePrompt(page, text) {
  await page.fill('#prompt', text);
}

// The engine's jobs stop after their first step until release() (and at the end of the test
// `t`), so a test sees a job running however slow the machine is.
async function holdJobs(t) {
  await wb.backend.script({ step_delay: 0, steps: 4, hold_after: 1 });
  const release = () => wb.backend.script({ hold_after: null });
  t.after(release);
  return release;
}

before(async () => {
  wb = await startWorkbench();
  await wb.backend.startEngine();
  await placeholderModels();
});
after(async () => { await wb?.close(); });

test('create through the real click path: preflight, request, stages, result in the strip and on the canvas', async (t) => {
  const release = await holdJobs(t);
  const { page, problems } = await open();
  assert.equal(await page.getAttribute('#nav .nav-item.active', 'data-id'), 'create');
  assert.equal(await page.textContent('#title'), '文生图');
  await page.click('#ratios .ratio[data-ratio="3:2"]');
  assert.equal(await page.textContent('#outputSizeValue'), '1248 × 832 px');
  await typePrompt(page, '一只猫在窗台上');
  const stages = [];
  await page.exposeFunction('__stage', (s) => stages.push(s));
  await page.evaluate(() => {
    new MutationObserver(() => window.__stage(document.getElementById('progressStage').textContent))
      .observe(document.getElementById('progressStage'), { childList: true, characterData: true, subtree: true });
  });
  await page.click('#generate');
  await waitFor(() => `the stage 生成中 (stages so far: ${stages.join(',')})`, () => stages.includes('生成中'));
  await release();
  await page.waitForFunction(() => document.querySelectorAll('#resultThumbs .result-thumb').length === 1, null, { timeout: LIMITS.job });
  await page.waitForFunction(() => document.getElementById('generationStatus').textContent === '生成完成');
  const posts = await generatePosts(page);
  assert.equal(posts.length, 1);
  const body = JSON.parse(posts[0].body);
  assert.deepEqual(Object.keys(body), ['model', 'steps', 'prompt', 'ratio', 'megapixels', 'batch', 'cfg', 'seed', 'optimize', 'enhance',
    'photography_style', 'photo_size', 'upscale', 'transparent', 'upscale_scale']);
  assert.deepEqual([body.model, body.prompt, body.ratio, body.megapixels, body.seed, body.upscale_scale], ['z_image_turbo', '一只猫在窗台上', '3:2', 1, '-1', 4]);
  assert.ok(stages.includes('提交任务') && stages.includes('生成中') && stages.at(-1) === '生成完成', stages.join(','));
  const preview = await page.evaluate(() => {
    const p = document.getElementById('preview');
    return { hidden: p.hidden, src: p.getAttribute('src'), empty: document.getElementById('empty').hidden };
  });
  assert.equal(preview.hidden, false);
  assert.match(preview.src, /^\/api\/image\?filename=Quorvel_/);
  assert.equal(preview.empty, true);
  assert.equal(await page.getAttribute('#resultThumbs .result-thumb', 'aria-pressed'), 'true');
  assert.ok(await page.evaluate(() => window.__toasts.includes('生成完成')));
  await page.waitForFunction(() => !window.ZentiroGenerationStage.getState().visible);
  await wb.screenshot(page, 'canvas-create-result');
  assert.deepEqual(problems, []);
  await page.close();
});

test('a prompt holding markup is shown as text in the prompt dialog', async () => {
  await wb.backend.script({ step_delay: 0, steps: 1 });
  const { page } = await open();
  const markup = '<img src=x onerror="window.__xss=1"><b>粗体</b> 一只狗';
  await typePrompt(page, markup);
  await page.click('#generate');
  await page.waitForFunction(() => document.getElementById('generationStatus').textContent === '生成完成', null, { timeout: LIMITS.job });
  await page.click('#actionMenu summary');
  await page.click('#viewPrompt');
  await page.waitForSelector('#promptDialog[open]');
  assert.equal(await page.textContent('#promptDetails'), markup);
  assert.equal(await page.locator('#promptDetails b, #promptDetails img').count(), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  await wb.screenshot(page, 'canvas-prompt-dialog');
  await page.close();
});

test('stop ends the job as stopped', async (t) => {
  await holdJobs(t);
  const { page } = await open();
  await typePrompt(page, '停止测试');
  await page.click('#generate');
  await page.waitForSelector('#stopGeneration:not([disabled])');
  await page.click('#stopGeneration');
  await page.waitForFunction(() => document.getElementById('generationStatus').textContent === '已停止生成');
  assert.ok(await page.evaluate(() => window.__toasts.includes('已停止生成')));
  assert.equal(await page.isDisabled('#generate'), false, 'generate is free again');
  assert.deepEqual(await page.evaluate(() => GenerationRecovery.list()), []);
  await page.close();
  await clearEngine();
});

test('a capability mismatch is reported before anything is posted', async () => {
  const { page } = await open({
    async before(p) {
      await p.route(`${wb.base}/api/tool-capabilities`, (route) => route.fulfill({ json: { z_image_version: 0 } }));
    },
  });
  await typePrompt(page, '版本不符');
  await page.click('#generate');
  await page.waitForFunction(() => window.__toasts.some((t) => t.startsWith('生成失败')));
  assert.deepEqual(await page.evaluate(() => window.__toasts.at(-1)), '生成失败：请重启羽澄后再使用摄影风格或 Z-Image Turbo');
  assert.deepEqual(await generatePosts(page), []);
  assert.equal(await page.isDisabled('#generate'), false);
  await page.close();
});

test('a seed above 2^50 is refused in the page', async () => {
  const { page } = await open();
  await typePrompt(page, '种子');
  await page.$eval('#seedRandom', (box) => box.click());
  await page.$eval('#seed', (seed) => {
    seed.value = '1125899906842625';
    seed.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await page.click('#generate');
  await page.waitForFunction(() => window.__toasts.includes('种子需为 -1 或非负整数'));
  assert.deepEqual(await generatePosts(page), []);
  await page.close();
});

test('changing the ratio while the check runs asks for a second click; the slider does the same', async () => {
  await wb.backend.script({ step_delay: 0, steps: 1 });
  for (const change of ['ratio', 'slider']) {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const { page } = await open({
      async before(p) {
        // The check's settings read waits until the test changed a setting.
        await p.route(`${wb.base}/api/settings`, async (route) => {
          if (route.request().headers()['x-settings-scope'] === 'preflight') await held;
          return route.continue();
        });
      },
    });
    await typePrompt(page, '比例改变');
    await page.click('#generate');
    if (change === 'ratio') await page.click('#ratios [data-ratio="16:9"]');
    else {
      await page.evaluate(() => {
        const mp = document.getElementById('megapixels');
        mp.value = String(Math.min(Number(mp.max) || 2, Number(mp.value) + 0.5));
        mp.dispatchEvent(new Event('input', { bubbles: true }));
      });
    }
    release();
    await page.waitForFunction(() => window.__toasts.includes('参数已更改，请再次点击生成。'));
    assert.deepEqual(await generatePosts(page), [], `${change}: nothing was submitted`);
    await page.close();
  }
});

test('a second create waits in the queue and runs when the first ends', async (t) => {
  const release = await holdJobs(t);
  const { page } = await open();
  // The strip holds what earlier tests made once the history is restored; only new ones count.
  await page.waitForFunction(() => !document.documentElement.classList.contains('restoring-history'));
  const strip = () => page.evaluate(() => [...document.querySelectorAll('#resultThumbs .result-thumb')].map((b) => b.dataset.filename));
  const earlier = new Set(await strip());
  await typePrompt(page, '第一张');
  await page.click('#generate');
  await page.waitForFunction(() => GenerationRecovery.list().some((j) => j.id));
  await typePrompt(page, '第二张');
  await page.click('#generate');
  await page.waitForFunction(() => QuorvelQueue.count('create') === 1);
  await wb.screenshot(page, 'canvas-create-queue');
  await release();
  // Each step is awaited on its own, so a slow machine only has to make progress, not finish
  // both jobs within one limit: the first job ends and the queued run leaves the queue and is
  // submitted; then the second job ends.
  await page.waitForFunction(() => QuorvelQueue.count('create') === 0
    && window.__posts.filter((p) => p.url.endsWith('/api/generate')).length === 2, null, { timeout: LIMITS.job });
  await page.waitForFunction(() => QuorvelQueue.count('create') === 0 && GenerationRecovery.list().length === 0, null, { timeout: LIMITS.job });
  // Both results reach the strip.
  await page.waitForFunction((names) => [...document.querySelectorAll('#resultThumbs .result-thumb')]
    .filter((b) => !names.includes(b.dataset.filename)).length === 2, [...earlier]);
  const prompts = (await generatePosts(page)).map((p) => JSON.parse(p.body).prompt);
  assert.deepEqual(prompts, ['第一张', '第二张']);
  await page.close();
});

test('a reload mid-job re-attaches and shows the result', async (t) => {
  const release = await holdJobs(t);
  const { page } = await open();
  await typePrompt(page, '刷新后继续');
  await page.click('#generate');
  await page.waitForFunction(() => GenerationRecovery.list().some((j) => j.id));
  const before = await page.evaluate(() => document.querySelectorAll('#resultThumbs .result-thumb').length);
  await page.reload();
  await page.waitForFunction(() => !document.documentElement.classList.contains('booting'));
  await page.waitForSelector('#resultThumbs .generation-placeholder');
  assert.equal(await page.inputValue('#prompt'), '刷新后继续', 'the draft survives the reload');
  await release();
  await page.waitForFunction((n) => document.querySelectorAll('#resultThumbs .result-thumb').length === n + 1, before, { timeout: LIMITS.job });
  await page.waitForFunction(() => document.getElementById('generationStatus').textContent === '生成完成');
  assert.equal(await page.evaluate(() => window.__posts.filter((p) => p.url.endsWith('/api/generate')).length), 0, 'no second submission');
  assert.match(await page.getAttribute('#preview', 'src'), /^\/api\/image\?filename=Quorvel_/);
  await wb.screenshot(page, 'canvas-create-reattached');
  await page.close();
});

test('modes: the sidebar switches labels and keeps each mode\'s draft; the mode survives a reload', async () => {
  const { page } = await open();
  await typePrompt(page, '文生图草稿');
  await page.click('#nav .nav-item[data-id="edit"]');
  assert.equal(await page.textContent('#title'), '智能编辑');
  assert.equal(await page.textContent('#emptyTitle'), '导入图片');
  assert.equal(await page.inputValue('#prompt'), '');
  await typePrompt(page, '编辑草稿');
  await page.click('#nav .nav-item[data-id="repaint"]');
  assert.equal(await page.textContent('#promptLabel'), '重绘内容（可选）');
  await page.click('#nav .nav-item[data-id="create"]');
  assert.equal(await page.inputValue('#prompt'), '文生图草稿');
  await page.click('#nav .nav-item[data-id="edit"]');
  assert.equal(await page.inputValue('#prompt'), '编辑草稿');
  await page.reload();
  await page.waitForFunction(() => !document.documentElement.classList.contains('booting'));
  assert.equal(await page.getAttribute('#nav .nav-item.active', 'data-id'), 'edit');
  assert.equal(await page.inputValue('#prompt'), '编辑草稿');
  await wb.screenshot(page, 'canvas-edit-empty');
  await page.close();
});

test('opening images: the pixel cap of each mode, the default padding, and a source kept across modes', async () => {
  const { page } = await open();
  const big = { name: 'big.png', mimeType: 'image/png', buffer: flatPng({ width: 5000, height: 5000 }) };
  await page.click('#nav .nav-item[data-id="edit"]');
  await page.setInputFiles('#file', big);
  await page.waitForFunction(() => window.__toasts.length > 0);
  assert.equal(await page.evaluate(() => window.__toasts.at(-1)), '图片超过 2000 万像素，请缩小后再上传');
  assert.equal(await page.evaluate(() => sourceFile), null);

  await page.click('#nav .nav-item[data-id="expand"]');
  await page.setInputFiles('#file', big);
  await page.waitForFunction(() => window.__toasts.at(-1) === '图片已打开');
  // 15 % on every side would pass 39.5 million pixels: all four are capped alike.
  assert.deepEqual(await page.evaluate(() => ['expandTop', 'expandBottom', 'expandLeft', 'expandRight'].map((id) => document.getElementById(id).value)),
    ['12', '12', '12', '12']);
  assert.equal(await page.textContent('#documentName'), 'big.png');

  await page.click('#nav .nav-item[data-id="edit"]');
  await page.setInputFiles('#file', { name: 'small.png', mimeType: 'image/png', buffer: gradientPng() });
  await page.waitForFunction(() => sourceFile && sourceFile.name === 'small.png');
  const editUrl = await page.getAttribute('#preview', 'src');
  assert.match(editUrl, /^blob:/);
  await page.click('#nav .nav-item[data-id="create"]');
  assert.equal(await page.textContent('#documentName'), 'small.png', 'create keeps the last document name');
  await page.click('#nav .nav-item[data-id="edit"]');
  assert.deepEqual(await page.evaluate(() => [sourceFile.name, document.getElementById('preview').getAttribute('src'),
    document.getElementById('preview').hidden, document.getElementById('fileName').textContent]), ['small.png', editUrl, false, 'small.png']);
  await page.click('#nav .nav-item[data-id="expand"]');
  assert.equal(await page.evaluate(() => sourceFile.name), 'big.png', 'each mode keeps its own source');
  await wb.screenshot(page, 'canvas-expand-source');
  for (const id of ['remove', 'repaint']) {
    await page.click(`#nav .nav-item[data-id="${id}"]`);
    await wb.screenshot(page, `canvas-${id}-empty`);
    // What the screenshot shows: the upload card alone, none of expand's guide, handles or "取消".
    const shown = await page.evaluate(() => {
      const empty = document.getElementById('empty').getBoundingClientRect();
      const top = document.elementFromPoint(empty.left + empty.width / 2, empty.top + empty.height / 2);
      return [document.getElementById('expandGuide').hidden, document.getElementById('cancelExpansion').getClientRects().length,
        !document.getElementById('empty').hidden, Boolean(top && top.closest('#empty'))];
    });
    assert.deepEqual(shown, [true, 0, true, true], id);
  }
  await page.close();
});

test('a create job that ends while another mode is shown waits for create to be shown', async (t) => {
  const release = await holdJobs(t);
  const { page } = await open();
  await typePrompt(page, '切换模式时完成');
  await page.click('#generate');
  await page.waitForFunction(() => GenerationRecovery.list().some((j) => j.id));
  await page.click('#nav .nav-item[data-id="edit"]');
  await release();
  await page.waitForFunction(() => GenerationRecovery.list().length === 0, null, { timeout: LIMITS.job });
  const pending = await page.evaluate(() => pendingCreateResult);
  assert.match(pending, /^Quorvel_/);
  assert.equal(await page.isHidden('#preview'), true, 'the edit canvas stays empty');
  await page.click('#nav .nav-item[data-id="create"]');
  await page.waitForFunction((name) => (document.getElementById('preview').getAttribute('src') || '').includes(encodeURIComponent(name).replace(/%20/g, '+')) || (document.getElementById('preview').getAttribute('src') || '').includes(name), pending);
  assert.equal(await page.evaluate(() => [pendingCreateResult, selectedResult]).then((v) => v[0]), null);
  assert.equal(await page.getAttribute('#resultThumbs .result-thumb.active', 'data-filename'), pending);
  await page.close();
});

test('做同款 puts a create result\'s settings back and selects it', async () => {
  await wb.backend.script({ step_delay: 0, steps: 1 });
  const { page } = await open();
  await page.click('#ratios .ratio[data-ratio="3:2"]');
  await page.$eval('#seedRandom', (box) => box.click());
  await page.$eval('#seed', (seed) => { seed.value = '4242'; seed.dispatchEvent(new Event('input', { bubbles: true })); });
  await typePrompt(page, '做同款的原图');
  await page.click('#generate');
  await page.waitForFunction(() => document.getElementById('generationStatus').textContent === '生成完成', null, { timeout: LIMITS.job });
  const filename = await page.evaluate(() => selectedResult);
  // Everything changes before the settings are reused.
  await page.click('#ratios .ratio[data-ratio="1:1"]');
  await page.$eval('#seedRandom', (box) => box.click());
  await typePrompt(page, '别的内容');
  await page.evaluate((name) => reuseCreateSettings({ filename: name }), filename);
  await page.waitForFunction(() => window.__toasts.at(-1)?.startsWith('已恢复'));
  const state = await page.evaluate(() => [document.querySelector('#ratios .ratio.active').dataset.ratio, document.getElementById('seed').value,
    document.getElementById('seedRandom').checked, document.getElementById('prompt').value, selectedResult]);
  assert.deepEqual(state, ['3:2', '4242', false, '做同款的原图', filename]);
  assert.equal(await page.evaluate(() => window.__toasts.at(-1)), '已恢复设置，种子已固定');
  await page.close();
});

test('an archived create job restores its prompt and settings from the task record', async (t) => {
  await holdJobs(t);
  const { page } = await open();
  await page.click('#ratios .ratio[data-ratio="16:9"]');
  await typePrompt(page, '恢复这次的参数');
  await page.click('#generate');
  await page.waitForFunction(() => GenerationRecovery.list().some((j) => j.id));
  await page.evaluate(() => GenerationRecovery.stopWaiting('create'));
  await page.waitForFunction(() => GenerationRecovery.list().length === 0);
  assert.equal(await page.textContent('#generationStatus'), '已停止等待，任务可能仍在运行，记录已保留。');
  await typePrompt(page, '');
  await page.click('#ratios .ratio[data-ratio="1:1"]');
  await page.evaluate(() => GenerationRecovery.restore(GenerationRecovery.archive()[0]));
  await page.waitForFunction(() => window.__toasts.at(-1) === '已恢复上次编辑内容');
  assert.equal(await page.inputValue('#prompt'), '恢复这次的参数');
  assert.equal(await page.getAttribute('#ratios .ratio.active', 'data-ratio'), '16:9');
  await page.close();
  await clearEngine();
});

test('a create job that ends while the library is open is selected silently for the next visit', async (t) => {
  const release = await holdJobs(t);
  const { page } = await open();
  await typePrompt(page, '资产页打开时完成');
  await page.click('#generate');
  await page.waitForFunction(() => GenerationRecovery.list().some((j) => j.id));
  await page.evaluate(() => document.querySelector('.main').classList.add('assets-active'));
  await release();
  await page.waitForFunction(() => GenerationRecovery.list().length === 0, null, { timeout: LIMITS.job });
  const [selected, reset, first] = await page.evaluate(() => [selectedResult, pendingMainViewReset.has('create'), getModeResults('create')[0].filename]);
  assert.equal(selected, first);
  assert.equal(reset, true, 'the view resets when create is shown next');
  await page.close();
});

test('a fresh start is create at 9:16; a corrupt settings record is ignored with a warning', async () => {
  const fresh = await open();
  assert.deepEqual(await fresh.page.evaluate(() => [active.id, document.querySelector('#ratios .ratio.active').dataset.ratio,
    document.getElementById('seedRandom').checked, document.getElementById('seed').hidden]), ['create', '9:16', true, true]);
  await fresh.page.close();
  const warnings = [];
  const { page } = await open({
    async before(p) {
      p.on('console', (m) => { if (m.type() === 'warning') warnings.push(m.text()); });
      await p.addInitScript(() => {
        if (!sessionStorage.getItem('__corrupt')) {
          localStorage.setItem('quorvel.workspace.settings.v1', '{"mode": "edit", broken');
          sessionStorage.setItem('__corrupt', '1');
        }
      });
    },
  });
  assert.equal(await page.evaluate(() => active.id), 'create');
  assert.ok(warnings.some((w) => w.startsWith('无法恢复工作台设置')), warnings.join('\n'));
  await page.close();
});

test('a second toast replaces the first and stays its full 3.5 s', async () => {
  const { page } = await open({ async before(p) { await p.clock.install(); } });
  // Time moves only by runFor, so a slow machine cannot let a toast run out early.
  await pauseClock(page);
  const state = () => page.evaluate(() => {
    const t = document.getElementById('toast');
    return [t.textContent, t.classList.contains('is-visible'), t.matches(':popover-open')];
  });
  await page.evaluate(() => showToast('第一条'));
  await page.clock.runFor(1000);
  await page.evaluate(() => showToast('第二条'));
  await page.clock.runFor(3400);
  assert.deepEqual(await state(), ['第二条', true, true]);
  await page.clock.runFor(150);
  assert.deepEqual(await state(), ['第二条', false, true]);
  await page.clock.runFor(300);
  assert.deepEqual(await state(), ['第二条', false, false]);
  await page.close();
});

test('the poll limit keeps a still-running job as waiting, and the next click re-attaches to it', async () => {
  await wb.backend.script({ step_delay: 0, steps: 1 });
  const { page } = await open({
    async before(p) {
      // The page answers the job's status reads itself ("running" while __stillRunning), and
      // its two-second waits between reads pass at once while __quickWaits: 900 reads take
      // moments, not half an hour, and no clock has to be moved from here read by read.
      await p.addInitScript(() => {
        window.__polls = 0;
        window.__polled = new Set();
        window.__stillRunning = true;
        window.__quickWaits = true;
        const setTimeoutFn = window.setTimeout;
        window.setTimeout = function (fn, ms, ...rest) {
          const skip = window.__quickWaits && ms === 2000 && /\bsleepMs\b/.test(new Error().stack);
          return setTimeoutFn.call(this, fn, skip ? 0 : ms, ...rest);
        };
        const fetchFn = window.fetch;
        window.fetch = (url, init) => {
          const job = String(url).match(/\/api\/jobs\/([0-9a-f-]{36})$/);
          if (!window.__stillRunning || !job) return fetchFn(url, init);
          window.__polls += 1;
          window.__polled.add(job[1]);
          return Promise.resolve(new Response(JSON.stringify({ status: 'running', stage: 'sampling', value: 1, maximum: 8, connected: true }),
            { headers: { 'Content-Type': 'application/json' } }));
        };
      });
    },
  });
  await typePrompt(page, '一直在运行');
  await page.click('#generate');
  // 900 reads with the page's drawing of each: about 40 s at a load of 60 on eight cores.
  await page.waitForFunction(() => window.__polls > 0 && GenerationRecovery.list().length === 0
    && document.getElementById('generationStatus').textContent.startsWith('生成失败'), null, { timeout: 2 * LIMITS.job });
  assert.equal(await page.evaluate(() => window.__polls), 900);
  const polled = await page.evaluate(() => [...window.__polled]);
  assert.equal(polled.length, 1, 'one job was read');
  assert.equal(await page.textContent('#generationStatus'), '生成失败：生成超时，请检查本地服务状态后重试');
  assert.deepEqual(await page.evaluate(() => GenerationRecovery.archive().map((r) => [r.id, r.terminal])), [[polled[0], 'waiting']]);
  assert.equal(await page.textContent('#generate .generation-label'), '检查任务');
  assert.equal(await page.isDisabled('#generate'), false, 'generate is free after the limit');

  // The re-check reads "running" until the test has seen it, then the engine's real answer.
  await page.evaluate(() => { window.__quickWaits = false; });
  await page.click('#generate');
  await page.waitForFunction(() => GenerationRecovery.list().length === 1);
  assert.equal(await page.evaluate(() => GenerationRecovery.list()[0].rechecking), true);
  await page.evaluate(() => { window.__stillRunning = false; });
  await page.waitForFunction(() => GenerationRecovery.list().length === 0, null, { timeout: LIMITS.job });
  assert.equal(await page.evaluate(() => window.__posts.filter((p) => p.url.endsWith('/api/generate')).length), 1, 're-attached, not resubmitted');
  assert.deepEqual(await page.evaluate(() => GenerationRecovery.archive()), []);
  await page.close();
});

test('an engine that lost the job: sixteen unknown statuses in a row end the run with the lost-job message', async () => {
  // A job of someone else's keeps the engine busy, so the page's job waits in the queue; the
  // engine's reset then drops its queue without a word, as a restarted engine does.
  await wb.backend.script({ step_delay: 0, steps: 30, hold_after: 1 });
  const blocker = await enginePost(wb.backend.enginePort, '/prompt', { prompt: testGraph(30, 'blocker'), client_id: 'someone-else' });
  assert.equal(blocker.status, 200);
  const statuses = [];
  const { page } = await open({
    async before(p) {
      await p.clock.install();
      await p.route(/\/api\/jobs\/[0-9a-f-]{36}$/, async (route) => {
        const response = await route.fetch();
        const body = await response.json();
        statuses.push(body.status);
        await route.fulfill({ response, json: body });
      });
    },
  });
  await typePrompt(page, '引擎丢了任务');
  await page.click('#generate');
  await page.waitForFunction(() => GenerationRecovery.list().some((j) => j.id));
  // Lets the page's two-second wait pass and gives its status read a moment to arrive.
  const advance = async () => {
    const seen = statuses.length;
    await page.clock.fastForward(2000);
    for (let wait = 0; statuses.length === seen && wait < 400; wait += 1) await new Promise((r) => setTimeout(r, 5));
  };
  // Advances until the page's next status read has arrived, however long a read takes: a
  // read still under way when the clock moved on sets its next wait after that move.
  const step = async () => {
    const seen = statuses.length;
    await waitFor('the page to read the job status again', async () => {
      if (statuses.length === seen) await advance();
      return statuses.length > seen;
    });
  };
  for (let i = 0; i < 20 && !statuses.includes('queued'); i += 1) await step();
  assert.equal(statuses.at(-1), 'queued');
  await page.waitForFunction(() => document.getElementById('generationStatus').textContent === '等待本地生图引擎处理');

  assert.equal((await enginePost(wb.backend.enginePort, '/__standin/reset', {})).status, 200);
  const before = statuses.length;
  for (let i = 0; i < 15; i += 1) await step();
  assert.deepEqual(statuses.slice(before), Array(15).fill('unknown'));
  assert.equal(await page.evaluate(() => GenerationRecovery.list().length), 1, 'fifteen unknown statuses are still waited out');
  assert.equal(await page.textContent('#generationStatus'), '等待本地生图引擎处理');

  await step();
  assert.deepEqual(statuses.slice(before), Array(16).fill('unknown'));
  await page.waitForFunction(() => GenerationRecovery.list().length === 0);
  const message = '生成失败：未找到任务，请检查本地生图引擎运行状态';
  assert.equal(await page.textContent('#generationStatus'), message);
  assert.equal(await page.evaluate(() => window.__toasts.at(-1)), message);
  assert.equal(await page.textContent('#canvasStatus'), '生成失败');
  assert.equal(await page.textContent('#progressStage'), '生成失败');
  assert.deepEqual(await page.evaluate(() => [running, mainGenerationBusy, currentCreateJob]), [false, false, null]);
  assert.equal(await page.isDisabled('#generate'), false, 'generate is free again');
  assert.deepEqual(await page.evaluate(() => GenerationRecovery.archive().map((r) => r.terminal)), ['error'],
    'a lost job is archived as failed, not as waiting, so the next click submits afresh');
  assert.equal(await page.textContent('#generate .generation-label'), '重试', 'the button offers a fresh try, not a re-check');
  await advance();
  assert.equal(statuses.length, before + 16, 'no further status reads');
  assert.equal((await generatePosts(page)).length, 1);
  await page.close();
});

test('a reload restores the remembered create result from the one history read the page head started', async () => {
  const output = path.join(wb.backend.engineDir, 'output');
  await writeFile(path.join(output, 'Quorvel_startread_1_.png'), gradientPng({ width: 96, height: 64 }));
  await writeFile(path.join(output, 'Quorvel_startread_2_.png'), gradientPng({ width: 64, height: 96 }));
  const minuteAgo = new Date(Date.now() - 60000);
  await utimes(path.join(output, 'Quorvel_startread_1_.png'), minuteAgo, minuteAgo);
  const { page, problems } = await open({
    async before(p) {
      await p.addInitScript(() => {
        window.__historyReads = [];
        const note = (url) => {
          if (String(url).startsWith('/api/history')) window.__historyReads.push([String(url), typeof window.setMode === 'function']);
        };
        const fetchFn = window.fetch;
        window.fetch = (url, init) => {
          note(url);
          return fetchFn(url, init);
        };
        const open = XMLHttpRequest.prototype.open;
        XMLHttpRequest.prototype.open = function (method, url, ...rest) {
          note(url);
          return open.call(this, method, url, ...rest);
        };
      });
    },
  });
  const pending = new Set();
  page.on('request', (r) => pending.add(r));
  for (const ended of ['requestfinished', 'requestfailed']) page.on(ended, (r) => pending.delete(r));
  await page.waitForSelector('#resultThumbs .result-thumb[data-filename="Quorvel_startread_1_.png"]');
  await page.click('#resultThumbs .result-thumb[data-filename="Quorvel_startread_1_.png"]');
  await page.waitForFunction(() => selectedResult === 'Quorvel_startread_1_.png');
  // The first page's background reads (the library's warm-up list, the strip's neighbours) end
  // first: a reload would abort them, and only the reloaded page's requests are looked at.
  await page.waitForFunction(() => assetLoadedOnce);
  assert.ok(await eventually(() => pending.size === 0), 'the first page settles');

  const requests = [];
  page.on('request', (r) => requests.push(new URL(r.url()).pathname + new URL(r.url()).search));
  await page.reload();
  await page.waitForFunction(() => {
    const p = document.getElementById('preview');
    return selectedResult === 'Quorvel_startread_1_.png' && !p.hidden && p.complete && p.naturalWidth === 96
      && !p.classList.contains('preview-loading');
  });
  assert.match(await page.getAttribute('#preview', 'src'), /filename=Quorvel_startread_1_\.png/);
  assert.equal(requests.filter((r) => r === '/api/history?kind=create').length, 1, 'one list read, taken over by the restore');
  assert.equal(requests.filter((r) => r.startsWith('/api/image?filename=Quorvel_startread_1_.png')).length, 1, 'the picture is fetched once');
  // The library's quiet warm-up read follows some time after the start; once it came, the page
  // holds exactly the head's list read and that one.
  await page.waitForFunction(() => assetLoadedOnce);
  assert.deepEqual(await page.evaluate(() => window.__historyReads), [['/api/history?kind=create', false], ['/api/history', true]],
    'the list is asked for before the canvas script ran, and the canvas asks for it no more');
  assert.equal(requests.filter((r) => r === '/api/history?kind=create').length, 1, 'still one list read');
  assert.equal(await page.evaluate(() => window.QuorvelStartupRead), null);
  assert.deepEqual(problems, []);
  await page.close();
});

test('hovering a strip thumbnail previews it above the strip, inside the canvas panel', async () => {
  await wb.backend.script({ step_delay: 0, steps: 1 });
  const { page } = await open();
  await typePrompt(page, '悬停预览');
  await page.click('#generate');
  await page.waitForFunction(() => document.getElementById('generationStatus').textContent === '生成完成', null, { timeout: LIMITS.job });
  await page.waitForSelector('#resultThumbs .result-thumb img');
  await page.waitForFunction(() => document.querySelector('#resultThumbs .result-thumb img').complete);
  await page.hover('#resultThumbs .result-thumb');
  await page.waitForSelector('#thumbnailPreview.visible:not([hidden])');
  const placed = await page.evaluate(() => {
    const preview = document.getElementById('thumbnailPreview').getBoundingClientRect();
    const panel = document.querySelector('.canvas-panel').getBoundingClientRect();
    const thumb = document.querySelector('#resultThumbs .result-thumb').getBoundingClientRect();
    return { inside: preview.left >= panel.left + 8 - 0.5 && preview.right <= panel.right - 8 + 0.5 && preview.top >= panel.top + 8 - 0.5,
      above: preview.bottom <= thumb.top, src: document.getElementById('thumbnailPreviewImage').getAttribute('src') };
  });
  assert.deepEqual([placed.inside, placed.above], [true, true]);
  assert.match(placed.src, /\/api\/thumbnail\?filename=Quorvel_/);
  await wb.screenshot(page, 'canvas-thumbnail-preview');
  await page.mouse.move(600, 300);
  await page.waitForSelector('#thumbnailPreview', { state: 'hidden' });
  await page.close();
});
