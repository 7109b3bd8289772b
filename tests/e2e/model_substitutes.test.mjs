// Model substitutes through the real backend and a strict stand-in engine: a picked substitute
// and a similar file reach the engine's graph with "/" names, the log says so, and a vanished
// substitute is not sent.
import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { eventually, httpCall, placeModels, startBackend } from './lib/engine_backend.mjs';

const TURBO = 'qwen_image\\qwen_image_2.1_turbo_int8_convrot.safetensors';
const VAE = 'qwen_image\\qwen_image_2.1_vae_bf16.safetensors';
const base = { prompt: '一只猫', ratio: '1:1', megapixels: 1, batch: 1, model: 'qwen_image_2_1' };

test('substitutes: an alias and a similar file in the submitted graph, and a vanished alias', async (t) => {
  const b = await startBackend();
  t.after(() => b.stop());
  await b.startEngine();
  assert.equal(await b.script({ step_delay: 0, steps: 1, strict_models: true }), 200);
  const models = path.join(b.engineDir, 'models');

  // The diffusion model gets a picked substitute although its own file is there.
  await placeModels(models, ['diffusion_models/mine/turbo-copy.safetensors']);
  let r = await b.post('/api/model-aliases', { name: TURBO, target: 'mine\\turbo-copy.safetensors' });
  assert.deepEqual([r.status, r.json], [200, { ok: true, alias: 'mine/turbo-copy.safetensors' }]);
  // The VAE is only there under another spelling.
  await rm(path.join(models, 'vae', 'qwen_image', 'qwen_image_2.1_vae_bf16.safetensors'));
  await placeModels(models, ['vae/qwen_image/Qwen-Image-2.1-VAE-bf16.safetensors']);

  const item = async (name) => (await b.get('/api/settings', { 'X-Settings-Scope': 'models' })).json.inventory.items
    .find((i) => i.name === name);
  assert.ok(await eventually(async () => (await item(VAE))?.match === 'similar'), 'the VAE is found as a similar file');
  assert.equal((await item(VAE)).resolved, 'qwen_image/Qwen-Image-2.1-VAE-bf16.safetensors');
  assert.deepEqual([(await item(TURBO)).match, (await item(TURBO)).alias], ['alias', 'mine/turbo-copy.safetensors']);

  r = await b.post('/api/generate', base);
  assert.equal(r.status, 200, r.text);
  let id = r.json.prompt_id;
  await b.succeededJob(id);
  let graph = (await httpCall(b.enginePort, 'GET', `/history/${id}`, { origin: false })).json[id].prompt[2];
  const loaders = (g) => Object.fromEntries(Object.values(g)
    .filter((n) => ['UNETLoader', 'CLIPLoader', 'VAELoader'].includes(n.class_type))
    .map((n) => [n.class_type, n.inputs.unet_name ?? n.inputs.clip_name ?? n.inputs.vae_name]));
  assert.deepEqual(loaders(graph), {
    UNETLoader: 'mine/turbo-copy.safetensors',
    CLIPLoader: 'qwen_image/qwen3vl_8b_int8_convrot.safetensors',
    VAELoader: 'qwen_image/Qwen-Image-2.1-VAE-bf16.safetensors',
  });
  const used = b.output().split('\n').filter((line) => line.startsWith('已使用替代模型: '));
  assert.equal(used.length, 1, b.output());
  assert.deepEqual(used[0].slice('已使用替代模型: '.length).split('，').sort(), [
    'qwen_image/qwen_image_2.1_turbo_int8_convrot.safetensors → mine/turbo-copy.safetensors',
    'qwen_image/qwen_image_2.1_vae_bf16.safetensors → qwen_image/Qwen-Image-2.1-VAE-bf16.safetensors',
  ]);

  // The substitute's file is deleted: the item shows it, and the own file is sent instead.
  await rm(path.join(models, 'diffusion_models', 'mine', 'turbo-copy.safetensors'));
  const turbo = await item(TURBO);
  assert.deepEqual([turbo.match, turbo.alias_missing], ['exact', 'mine/turbo-copy.safetensors']);
  r = await b.post('/api/generate', base);
  assert.equal(r.status, 200, r.text);
  id = r.json.prompt_id;
  await b.succeededJob(id);
  graph = (await httpCall(b.enginePort, 'GET', `/history/${id}`, { origin: false })).json[id].prompt[2];
  assert.equal(loaders(graph).UNETLoader, 'qwen_image/qwen_image_2.1_turbo_int8_convrot.safetensors');
  assert.match(b.output(), /替代文件不存在，按原模型提交: mine\/turbo-copy\.safetensors/);

  // A page of another origin may not pick substitutes.
  r = await b.post('/api/model-aliases', { name: TURBO, target: null }, { Origin: 'http://evil.example' });
  assert.equal(r.status, 403);
  r = await b.post('/api/model-aliases', { name: TURBO, target: null });
  assert.deepEqual([r.status, r.json], [200, { ok: true, alias: null }]);
});
