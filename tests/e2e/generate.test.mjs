// POST /api/generate through the real backend and the stand-in engine: the graph each model
// family and option submits, refusals, and a finished job whose PNG carries its settings.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { httpCall, startBackend } from './lib/engine_backend.mjs';
import { pngText } from './lib/png_read.mjs';

const base = { prompt: '一只猫', ratio: '1:1', megapixels: 1, batch: 1 };

test('generate: graphs, refusals and a finished job', async (t) => {
  const b = await startBackend();
  t.after(() => b.stop());

  // Guard and body rules before anything else.
  let r = await b.post('/api/generate', base, { 'Content-Type': 'text/plain' });
  assert.deepEqual([r.status, r.json], [400, { error: '请求格式无效' }]);
  r = await b.post('/api/generate', { ...base, prompt: 'x'.repeat(33000) });
  assert.equal(r.status, 400);
  r = await b.post('/api/generate', { ...base, ratio: '5:4' });
  assert.deepEqual([r.status, r.json], [400, { error: '画面比例无效' }]);
  r = await b.post('/api/generate', { ...base, seed: '1125899906842625' });
  assert.deepEqual([r.status, r.json], [400, { error: '种子不能大于 1125899906842624' }]);
  r = await b.post('/api/generate', { ...base, model: 'moss_image', enhance: true,
    layout: { regions: [{ label: 'object', caption: '苹果', x: 0, y: 0, width: 0.5, height: 0.5 }] } });
  assert.deepEqual([r.status, r.json], [400, { error: '使用画面布局时请关闭增强画面' }]);

  // No engine running: the one message about starting it.
  r = await b.post('/api/generate', base);
  assert.deepEqual([r.status, r.json], [502, { error: '无法连接 ComfyUI，请到设置中启动后重试' }]);

  await b.startEngine();
  await b.script({ step_delay: 0, steps: 1 });

  // Each family and option: the graph the engine received.
  const cases = [
    [{ model: 'qwen_image_2_1', transparent: true, seed: 7 }, (g) => {
      assert.equal(g['490'].inputs.seed, 7);
      assert.equal(g['9011'].inputs.value, '一只猫');
      assert.match(g['500'].inputs.value, /^This is an RGBA image/);
    }],
    [{ model: 'qwen_image_2_1', upscale: true, upscale_scale: 2 }, (g) => {
      assert.deepEqual(g['479'].inputs.images, ['9016', 0]);
    }],
    [{ model: 'z_image_turbo', steps: 6, enhance: true, ratio: '16:9', megapixels: '2' }, (g) => {
      assert.deepEqual(g['13'].inputs, { width: 1920, height: 1088, batch_size: 1 });
      assert.deepEqual(g['11'].inputs.model, ['81', 0]);
      assert.equal(g['3'].inputs.steps, 6);
    }],
    [{ model: 'z_image_turbo', photography_style: true, batch: 4, seed: '007' }, (g) => {
      assert.equal(g['13'].inputs.noise_seed, 7);
      assert.equal(g['20'].inputs['宽度'], 1280);
    }],
    [{ model: 'flux2_klein', batch: 3, enhance: true }, (g) => {
      assert.deepEqual(g['9'].inputs.images, ['402', 0]);
      assert.equal(g['9'].inputs.filename_prefix, 'Quorvel_flux');
    }],
    [{ model: 'moss_image', prompt: '', layout: { regions: [{ label: 'text', caption: '标题', text: '你好', x: 0.1, y: 0.1, width: 0.5, height: 0.2 }] } }, (g) => {
      assert.equal(JSON.parse(g['106'].inputs.text).items[0].text, '你好');
      assert.equal(g['104'], undefined);
    }],
  ];
  for (const [extra, check] of cases) {
    r = await b.post('/api/generate', { ...base, ...extra });
    assert.equal(r.status, 200, `${JSON.stringify(extra)}: ${r.text}`);
    assert.match(r.json.seed, /^\d+$/);
    const id = r.json.prompt_id;
    const status = await b.succeededJob(id);
    const history = (await httpCall(b.enginePort, 'GET', `/history/${id}`, { origin: false })).json;
    check(history[id].prompt[2]);
  }

  // The output carries its settings record, which reads back equal.
  r = await b.post('/api/generate', { ...base, seed: 12345, prompt: '  海边的灯塔 ' });
  assert.equal(r.status, 200, r.text);
  assert.equal(r.json.seed, '12345');
  const id = r.json.prompt_id;
  const status = await b.succeededJob(id);
  const png = await readFile(path.join(b.engineDir, 'output', status.images[0].filename));
  const record = JSON.parse(pngText(png).quorvel_create_settings);
  assert.deepEqual(record, {
    prompt: '  海边的灯塔 ', ratio: '1:1', megapixels: 1, batch: 1, model: 'z_image_turbo', photography_style: false,
    enhance: false, seed: '12345', steps: 8, cfg: 1, negative: '', transparent: false, upscale: false, upscale_scale: 4,
  });
  assert.deepEqual(Object.keys(record), ['prompt', 'ratio', 'megapixels', 'batch', 'model', 'photography_style',
    'enhance', 'seed', 'steps', 'cfg', 'negative', 'transparent', 'upscale', 'upscale_scale']);

  // A graph the engine refuses: the check message with the node facts only, and no job left.
  await b.script({ refuse_prompt: { 27: { class_type: 'CLIPTextEncode', dependent_outputs: ['9'],
    errors: [{ type: 'value_not_in_list', message: 'x', details: 'C:\\secret\\path', extra_info: { input_name: 'text', traceback: ['t'] } }] } } });
  r = await b.post('/api/generate', base);
  assert.equal(r.status, 502, r.text);
  assert.deepEqual(r.json.details, [{ node: '27', class_type: 'CLIPTextEncode', type: 'value_not_in_list', input: 'text' }]);
  assert.ok(!r.text.includes('secret'));
});
