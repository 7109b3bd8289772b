// The prompt optimiser in Chromium against the real backend. The main flows go through the
// backend's prompt routes and the provider stand-in: the AI setup offer opens on the route's
// refusal while no service is configured, and a result is applied once one is. The flows that
// need answers the real route does not give cheaply (a held result, a reload mid-job, an
// expired job, other refusals, markup) answer prompt-enhance with stand-ins in the page.
// Screenshots go to build/test-output/screenshots/prompt-optimizer-*.png.
import assert from 'node:assert/strict';
import { mkdtemp } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { waitFor } from './lib/engine_backend.mjs';
import { gradientPng } from './lib/png_fixture.mjs';
import { startProvider } from './lib/provider.mjs';
import { LIMITS } from './lib/wait.mjs';
import { startWorkbench } from './lib/workbench.mjs';

let wb;
let provider;

before(async () => {
  provider = await startProvider(await mkdtemp(path.join(os.tmpdir(), 'quorvel-provider-')));
  wb = await startWorkbench({ env: provider.env });
});
after(async () => {
  await wb?.close();
  await provider?.stop();
});

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const REFUSAL = '请先在设置的 AI 助手中配置在线 AI 服务。';

// The stand-in service: `service.submit` answers the POST (null: accept with the job id),
// `service.status` the status reads; requests are recorded.
function standIn() {
  return {
    submit: null,
    status: { status: 'running' },
    posts: [],
    reads: [],
    async install(page) {
      await page.route(`${wb.base}/api/prompt-enhance`, async (route) => {
        const body = route.request().postDataJSON();
        this.posts.push(body);
        if (this.submit) return route.fulfill({ status: this.submit.status, json: this.submit.body });
        return route.fulfill({ json: { prompt_id: body.job_id } });
      });
      await page.route(`${wb.base}/api/prompt-enhance/*`, (route) => {
        this.reads.push(route.request().url().split('/').pop());
        return route.fulfill({ json: this.status });
      });
      await page.route(`${wb.base}/api/prompt-settings`, (route) => route.fulfill({ json: {
        provider: 'deepseek', model: '', url: '', protocol: 'chat', has_key: false, saved_configs: {}, saved_providers: [], fetched_models: {},
        presets: { deepseek: { name: 'DeepSeek', url: 'https://api.deepseek.com', model: 'deepseek-chat' } },
      } }));
      await page.route(`${wb.base}/api/prompt-agents`, (route) => route.fulfill({ json: { agents: [] } }));
    },
  };
}

// `service` null: the backend's own routes answer.
async function open(service, options = {}) {
  return wb.open({
    async before(page) {
      if (service) await service.install(page);
      await page.addInitScript(() => {
        if (!sessionStorage.getItem('__fresh')) {
          localStorage.clear();
          sessionStorage.setItem('__fresh', '1');
        }
        window.__toasts = [];
        document.addEventListener('DOMContentLoaded', () => {
          const show = window.showToast;
          window.showToast = (text) => { window.__toasts.push(String(text)); return show(text); };
        });
      });
      if (options.before) await options.before(page);
    },
  });
}

const toasts = (page) => page.evaluate(() => window.__toasts.slice());
const label = (page, button = '#enhancePrompt') => page.$eval(`${button} .prompt-enhance-label`, (l) => l.textContent);
const waitLabel = (page, text, button = '#enhancePrompt') => page.waitForFunction(([b, t]) => document.querySelector(`${b} .prompt-enhance-label`)?.textContent === t, [button, text]);
const waitToast = (page, text) => page.waitForFunction((t) => window.__toasts.includes(t), text);
const promptValue = (page) => page.$eval('#prompt', (p) => p.value);
const STORE_KEY = 'quorvel.prompt-optimization.v1.create';
const png = (name, width, height, rgb) => ({ name, mimeType: 'image/png', buffer: gradientPng({ width, height, rgb }) });
// Resolves once the stand-in has received `count` submissions (the page reads images first).
async function posted(service, count) {
  await waitFor(`submission ${count} to reach the stand-in`, async () => service.posts.length >= count);
  return service.posts[count - 1];
}

test('optimising the create prompt: busy, generation held, the result applied', async () => {
  const service = standIn();
  const { page, problems } = await open(service);
  assert.equal(await page.isVisible('#enhancePrompt'), true);
  assert.equal(await label(page), '优化提示词');
  await page.fill('#prompt', '海边的女孩');
  await page.click('#enhancePrompt');
  await waitLabel(page, '优化中');
  assert.equal(await page.isDisabled('#enhancePrompt'), true);
  assert.equal(await page.getAttribute('#enhancePrompt', 'aria-busy'), 'true');
  assert.equal(service.posts.length, 1);
  const [post] = service.posts;
  assert.match(post.job_id, UUID);
  assert.deepEqual({ ...post, job_id: undefined }, { job_id: undefined, prompt: '海边的女孩', mode: 'create', images: [], photography_style: false });
  assert.equal(await page.evaluate(() => window.QuorvelPromptOptimizer.isOptimizing('create')), true);
  assert.ok(await page.evaluate((k) => sessionStorage.getItem(k), STORE_KEY));
  // Generation of the mode waits for the optimiser.
  await page.click('#generate');
  await waitToast(page, '正在优化提示词，请等待优化完成后再生成');
  await wb.screenshot(page, 'prompt-optimizer-busy');
  service.status = { status: 'success', prompt: '黄昏的海边，长发女孩迎风而立，逆光，胶片质感' };
  await page.waitForFunction(() => document.getElementById('prompt').value.startsWith('黄昏'));
  assert.equal(await label(page), '优化提示词');
  assert.equal(await page.isDisabled('#enhancePrompt'), false);
  assert.equal(await page.$eval('#count', (c) => c.textContent), `${'黄昏的海边，长发女孩迎风而立，逆光，胶片质感'.length} / 1000`);
  assert.equal(await page.evaluate((k) => sessionStorage.getItem(k), STORE_KEY), null);
  assert.ok(service.reads.every((id) => id === post.job_id));
  await wb.screenshot(page, 'prompt-optimizer-applied');
  assert.deepEqual(problems, []);
});

test('typing while a job runs holds the result back until "取回优化结果"; retyping the original applies it', async () => {
  const service = standIn();
  const { page, problems } = await open(service);
  await page.fill('#prompt', '一只猫');
  await page.click('#enhancePrompt');
  await waitLabel(page, '优化中');
  await page.click('#prompt');
  await page.keyboard.press('End');
  await page.keyboard.type('在窗台');
  service.status = { status: 'success', prompt: '午后阳光下，一只橘猫慵懒地趴在窗台上' };
  await waitLabel(page, '取回优化结果');
  assert.equal(await promptValue(page), '一只猫在窗台');
  assert.ok((await toasts(page)).includes('内容有变动，点“取回优化结果”可恢复上次内容'));
  assert.equal(await page.isDisabled('#enhancePrompt'), false);
  // A held result does not hold generation.
  assert.equal(await page.evaluate(() => window.QuorvelPromptOptimizer.guardBeforeGenerate('create')), false);
  await wb.screenshot(page, 'prompt-optimizer-held');
  await page.click('#enhancePrompt');
  assert.equal(await promptValue(page), '午后阳光下，一只橘猫慵懒地趴在窗台上');
  assert.equal(await label(page), '优化提示词');

  // Held again, then edited to something else: the held result is dropped.
  service.status = { status: 'running' };
  await page.click('#enhancePrompt');
  await waitLabel(page, '优化中');
  await page.click('#prompt');
  await page.keyboard.press('End');
  await page.keyboard.type('。');
  service.status = { status: 'success', prompt: '不会写入的结果' };
  await waitLabel(page, '取回优化结果');
  await page.keyboard.type('再改');
  await waitLabel(page, '优化提示词');
  await page.click('#enhancePrompt');
  await waitLabel(page, '优化中');
  assert.equal((await posted(service, 3)).prompt, '午后阳光下，一只橘猫慵懒地趴在窗台上。再改');

  // Typing, then typing the original text back before the result arrives: applied.
  service.status = { status: 'running' };
  await page.click('#prompt');
  await page.keyboard.press('End');
  await page.keyboard.type('x');
  await page.keyboard.press('Backspace');
  service.status = { status: 'success', prompt: '改写后的文字' };
  await page.waitForFunction(() => document.getElementById('prompt').value === '改写后的文字');
  assert.equal(await label(page), '优化提示词');
  assert.deepEqual(problems, []);
});

test('a reload during a job resumes it; a job saved 16 minutes ago is forgotten', async () => {
  const service = standIn();
  const { page, problems } = await open(service);
  await page.fill('#prompt', '雪山');
  await page.click('#enhancePrompt');
  await waitLabel(page, '优化中');
  const id = (await posted(service, 1)).job_id;
  await page.reload();
  await page.waitForFunction(() => !document.documentElement.classList.contains('booting'));
  await waitLabel(page, '优化中');
  assert.equal(await promptValue(page), '雪山');
  assert.equal(await page.evaluate(() => window.QuorvelPromptOptimizer.isOptimizing('create')), true);
  const readsBefore = service.reads.length;
  service.status = { status: 'success', prompt: '清晨的雪山，金色日照金山' };
  await page.waitForFunction(() => document.getElementById('prompt').value === '清晨的雪山，金色日照金山');
  assert.equal(service.posts.length, 1, 'no second submission after the reload');
  assert.ok(service.reads.length > readsBefore);
  assert.ok(service.reads.every((r) => r === id));

  // A saved job older than 15 minutes is dropped at load.
  await page.evaluate(([k, jobId]) => sessionStorage.setItem(k, JSON.stringify({
    id: jobId, mode: 'create', original: '清晨的雪山，金色日照金山', photographyStyle: false, images: [], started: Date.now() - 16 * 60000, result: null, deferredValue: null,
  })), [STORE_KEY, '0f0e0d0c-0b0a-4999-8888-777766665555']);
  const reads = service.reads.length;
  await page.reload();
  await page.waitForFunction(() => !document.documentElement.classList.contains('booting'));
  assert.equal(await label(page), '优化提示词');
  assert.equal(await page.evaluate((k) => sessionStorage.getItem(k), STORE_KEY), null);
  assert.equal(await page.evaluate(() => window.QuorvelPromptOptimizer.isOptimizing('create')), false);
  assert.equal(service.reads.length, reads);
  // Requests still open when the page reloads are aborted by the browser.
  assert.deepEqual(problems.filter((p) => !p.endsWith('net::ERR_ABORTED')), []);
});

test('no AI service configured: the route refuses and the setup offer leads to the AI assistant settings', async () => {
  assert.equal((await wb.backend.get('/api/prompt-settings')).json.has_key, false);
  const { page, problems } = await open(null);
  await page.fill('#prompt', '城市夜景');
  await page.click('#enhancePrompt');
  await page.waitForSelector('#pasteReplaceDialog[open]');
  assert.equal(await page.textContent('#pasteReplaceTitle'), '尚未配置 AI 接口');
  assert.equal(await page.textContent('#pasteReplaceDescription'), '不配置也能本地生图；配置后即可使用提示词优化。');
  assert.equal(await page.textContent('#confirmPasteReplace'), '去配置 AI 接口');
  assert.equal(await label(page), '优化提示词');
  assert.equal(await promptValue(page), '城市夜景');
  assert.equal((await toasts(page)).some((t) => t.startsWith('提示词优化失败')), false);
  assert.equal(await page.evaluate((k) => sessionStorage.getItem(k), STORE_KEY), null);
  assert.deepEqual(await provider.log(), [], 'nothing reached the provider');
  await wb.screenshot(page, 'prompt-optimizer-setup-offer');
  await page.click('#confirmPasteReplace');
  await page.waitForFunction(() => document.activeElement?.id === 'promptKey');
  assert.equal(await page.isVisible('#promptKey'), true);
  await wb.screenshot(page, 'prompt-optimizer-setup-settings');
  // The refusal (400) is the only failure the page shows.
  assert.deepEqual(problems.filter((p) => !(p.includes('/api/prompt-enhance') && p.includes('400')) && !p.includes('status of 400')), []);
});

test('with a service configured the create prompt is optimised by the provider and the result applied', async () => {
  // The stand-in answers a model named "hold" only when released, so the busy state is seen.
  const saved = await wb.backend.post('/api/prompt-settings', { provider: 'deepseek', key: 'sk-optimiser', model: 'hold', url: '', protocol: 'chat' });
  assert.equal(saved.status, 200, saved.text);
  const { page, problems } = await open(null);
  await page.fill('#prompt', '海边的女孩');
  await page.click('#enhancePrompt');
  await waitLabel(page, '优化中');
  assert.equal(await page.isDisabled('#enhancePrompt'), true);
  await page.click('#generate');
  await waitToast(page, '正在优化提示词，请等待优化完成后再生成');
  const savedJob = JSON.parse(await page.evaluate((k) => sessionStorage.getItem(k), STORE_KEY));
  assert.match(savedJob.id, UUID);
  await provider.release();
  await page.waitForFunction(() => document.getElementById('prompt').value.startsWith('优化结果：'), null, { timeout: LIMITS.job });
  await waitLabel(page, '优化提示词');
  const result = await promptValue(page);
  assert.ok(result.includes('海边的女孩'), result);
  assert.equal(await page.$eval('#count', (c) => c.textContent), `${result.length} / 1000`);
  assert.equal(await page.evaluate((k) => sessionStorage.getItem(k), STORE_KEY), null);
  // One provider call, with the stored key, the saved model and the typed text.
  const calls = (await provider.log()).filter((r) => r.path.endsWith('/chat/completions'));
  assert.equal(calls.length, 1);
  assert.equal(calls[0].headers.Authorization, 'Bearer sk-optimiser');
  assert.equal(calls[0].body.model, 'hold');
  assert.ok(JSON.stringify(calls[0].body.messages).includes('海边的女孩'));
  await wb.screenshot(page, 'prompt-optimizer-real-applied');
  assert.deepEqual(problems, []);
});

test('other start failures are toasts; the edit mode needs an image, sends it, and holds the result when it is replaced', async () => {
  const service = standIn();
  service.submit = { status: 400, body: { error: '当前有两项提示词优化正在进行，请稍后再试。' } };
  const { page } = await open(service);
  await page.fill('#prompt', '城市夜景');
  await page.click('#enhancePrompt');
  await waitToast(page, '提示词优化失败：当前有两项提示词优化正在进行，请稍后再试。');
  assert.equal(await page.isVisible('#pasteReplaceDialog'), false);
  // An older backend answering another id.
  service.submit = { status: 200, body: { prompt_id: 'other' } };
  await page.click('#enhancePrompt');
  await waitToast(page, '提示词优化失败：程序已更新，请重启羽澄后再试');
  // A job that fails in the backend leaves the text alone.
  service.submit = null;
  service.status = { status: 'error', error: 'AI 服务繁忙，请稍后重试' };
  await page.click('#enhancePrompt');
  await waitToast(page, '提示词优化失败：AI 服务繁忙，请稍后重试');
  assert.equal(await promptValue(page), '城市夜景');
  const posts = service.posts.length;
  await page.click('#nav .nav-item[data-id="edit"]');
  await page.waitForFunction(() => !document.getElementById('enhancePrompt').hidden);
  await page.fill('#prompt', '换成海边');
  await page.click('#enhancePrompt');
  await waitToast(page, '请先上传图片');
  assert.equal(service.posts.length, posts);
  // With a source the image goes along; replacing it meanwhile holds the result back.
  service.status = { status: 'running' };
  await page.setInputFiles('#file', png('原图.png', 160, 120, [90, 140, 200]));
  await page.waitForFunction(() => document.getElementById('documentName')?.textContent === '原图.png');
  await page.click('#enhancePrompt');
  await waitLabel(page, '优化中');
  const post = await posted(service, posts + 1);
  assert.equal(post.mode, 'edit');
  assert.deepEqual(post.images.map((i) => [i.role, i.image.slice(0, 22)]), [['general', 'data:image/png;base64,']]);
  await page.setInputFiles('#file', png('另一张.png', 160, 120, [200, 90, 60]));
  await page.waitForFunction(() => document.getElementById('documentName')?.textContent === '另一张.png');
  service.status = { status: 'success', prompt: '把背景换成黄昏的海边' };
  await waitLabel(page, '取回优化结果');
  assert.equal(await promptValue(page), '换成海边');
  await page.click('#enhancePrompt');
  assert.equal(await promptValue(page), '把背景换成黄昏的海边');
  // Modes without a prompt box to optimise hide the button.
  await page.click('#nav .nav-item[data-id="remove"]');
  await page.waitForFunction(() => document.getElementById('enhancePrompt').hidden);
});

test('image-to-image: the role picked for reference 2 is the one sent, and a pick while a job runs holds its result back', async () => {
  const service = standIn();
  const { page, problems } = await open(service);
  await page.click('#nav [data-page="img2img"]');
  await page.setInputFiles('#img2imgPerson', png('人.png', 120, 160, [40, 90, 160]));
  await page.setInputFiles('#img2imgHair', png('线稿.png', 100, 100, [200, 200, 200]));
  await page.waitForFunction(() => Boolean(window.QuorvelToolPages?.img2img?.files?.outfitHair));
  const pick = async (label) => {
    await page.click('#img2imgRolehairTrigger');
    await page.click(`#img2imgRolehairOptions button:text-is("${label}")`);
  };
  await page.click('.outfit-page[data-kind="img2img"] .mention-editor');
  await page.keyboard.type('按图片2的线稿画图片1');
  await pick('场景风格');
  await pick('线稿参考');
  await page.click('#img2imgOptimizePrompt');
  await waitLabel(page, '优化中', '#img2imgOptimizePrompt');
  assert.deepEqual((await posted(service, 1)).images.map((i) => i.role), ['general', 'lineart']);
  // Another role before the result arrives: the result is held back like after any change.
  await pick('人物姿势');
  service.status = { status: 'success', prompt: '不会直接写入的结果' };
  await waitLabel(page, '取回优化结果', '#img2imgOptimizePrompt');
  assert.equal(await page.$eval('#img2imgExtraPrompt', (b) => b.value), '按图片2的线稿画图片1');
  assert.ok((await toasts(page)).includes('内容有变动，点“取回优化结果”可恢复上次内容'));
  assert.deepEqual(problems, []);
});

test('tool pages: the button under the description sends the slots with their roles; markup in a result stays text', async () => {
  const service = standIn();
  const { page, problems } = await open(service);
  await page.click('#nav [data-page="outfit"]');
  await page.waitForSelector('#outfitOptimizePrompt');
  await page.setInputFiles('#outfitPerson', png('人.png', 120, 160, [40, 90, 160]));
  await page.click('#outfitOptimizePrompt');
  await waitToast(page, '请先上传两张参考图片');
  await page.setInputFiles('#outfitClothing', png('衣.png', 100, 100, [200, 60, 60]));
  await page.waitForFunction(() => Boolean(window.QuorvelToolPages?.outfit?.files?.outfitClothing));
  await page.click('#outfitOptimizePrompt');
  await waitLabel(page, '优化中', '#outfitOptimizePrompt');
  const post = await posted(service, 1);
  assert.equal(post.mode, 'outfit');
  assert.deepEqual(post.images.map((i) => i.role), ['outfit_person', 'outfit_clothing']);
  assert.ok(post.images.every((i) => i.image.startsWith('data:image/png;base64,')));
  // The page's own generation waits.
  assert.equal(await page.evaluate(() => window.QuorvelPromptOptimizer.isOptimizing('outfit')), true);
  await page.click('#outfitGenerate');
  await waitToast(page, '正在优化提示词，请等待优化完成后再生成');
  const markup = '<img src=x onerror="window.__injected=1">只换<b>上衣</b>';
  service.status = { status: 'success', prompt: markup };
  await page.waitForFunction((m) => document.getElementById('outfitExtraPrompt').value === m, markup);
  await waitLabel(page, '优化提示词', '#outfitOptimizePrompt');
  assert.equal(await page.evaluate(() => window.__injected), undefined);

  // Image-to-image: the mention editor shows the result as text and pills.
  await page.click('#nav [data-page="img2img"]');
  await page.waitForSelector('#img2imgOptimizePrompt');
  await page.setInputFiles('#img2imgPerson', png('参考.png', 120, 160, [30, 120, 60]));
  await page.waitForFunction(() => Boolean(window.QuorvelToolPages?.img2img?.files?.outfitPerson));
  service.status = { status: 'running' };
  await page.click('#img2imgOptimizePrompt');
  await waitLabel(page, '优化中', '#img2imgOptimizePrompt');
  assert.deepEqual((await posted(service, 2)).images.map((i) => i.role), ['general']);
  const result = '让图片1的人<b onclick="x">站在</b><script>window.__injected=2</script>海边';
  service.status = { status: 'success', prompt: result };
  await page.waitForFunction((m) => document.getElementById('img2imgExtraPrompt').value === m, result);
  const editor = '.outfit-page[data-kind="img2img"] .mention-editor';
  assert.equal(await page.$eval(editor, (e) => e.textContent), '让图片1的人<b onclick="x">站在</b><script>window.__injected=2</script>海边');
  assert.equal(await page.$$eval(`${editor} b, ${editor} script`, (n) => n.length), 0);
  assert.equal(await page.$$eval(`${editor} .mention-pill`, (p) => p.length), 1);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  await wb.screenshot(page, 'prompt-optimizer-tool-markup');
  assert.deepEqual(problems, []);
});
