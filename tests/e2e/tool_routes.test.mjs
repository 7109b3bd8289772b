// The image tool routes (retouch, restore, upscale, image-to-image, outfit, head swap) through
// the real backend and the stand-in engine: each job succeeds under its prefix and its output
// carries the reply's settings record; sizes follow the graph; refusals keep engine detail out.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import zlib from 'node:zlib';
import { test } from 'node:test';
import { httpCall, startBackend } from './lib/engine_backend.mjs';
import { gradientPng } from './lib/png_fixture.mjs';

// tEXt chunks of a PNG by keyword, and its size.
function pngFacts(png) {
  const text = {};
  for (let at = 8; at + 12 <= png.length;) {
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const data = png.subarray(at + 8, at + 8 + length);
    if (type === 'tEXt') {
      const zero = data.indexOf(0);
      text[data.toString('latin1', 0, zero)] = data.subarray(zero + 1).toString('latin1');
    }
    if (type === 'zTXt') {
      const zero = data.indexOf(0);
      text[data.toString('latin1', 0, zero)] = zlib.inflateSync(data.subarray(zero + 2)).toString('latin1');
    }
    if (type === 'IEND') break;
    at += 12 + length;
  }
  return { text, width: png.readUInt32BE(16), height: png.readUInt32BE(20) };
}

const dataUrl = (png) => `data:image/png;base64,${png.toString('base64')}`;

test('tool routes: one job per route, records, sizes and refusals', async (t) => {
  const b = await startBackend();
  t.after(() => b.stop());

  const person = dataUrl(gradientPng({ width: 320, height: 400 }));
  const second = dataUrl(gradientPng({ width: 200, height: 200, rgb: [200, 60, 60] }));

  // Each route takes JSON only, and only from the page's origin.
  for (const route of ['/api/retouch', '/api/restore', '/api/upscale', '/api/img2img', '/api/outfit', '/api/head_swap']) {
    let reply = await b.post(route, '{}', { 'Content-Type': 'text/plain' });
    assert.deepEqual([reply.status, reply.json], [400, { error: '请求格式无效' }], route);
    reply = await b.post(route, {}, { Origin: 'http://evil.example' });
    assert.deepEqual([reply.status, reply.json], [403, { error: '请求来源无效' }], route);
  }

  // Checks come before the engine is needed.
  let r = await b.post('/api/retouch', { image: person });
  assert.deepEqual([r.status, r.json], [400, { error: '请输入 1–1000 字的精修要求' }]);
  r = await b.post('/api/outfit', { person, clothing: second, quality: 'ultra' });
  assert.deepEqual([r.status, r.json], [400, { error: '画质选项无效' }]);
  r = await b.post('/api/img2img', { extra_prompt: '换个背景', person, clothing: second });
  assert.deepEqual([r.status, r.json], [400, { error: '最多上传 3 张参考图片' }]);
  r = await b.post('/api/img2img', { extra_prompt: '换个背景', person, upscale: true, aspect_ratio: '自定义宽高', width: 2080, height: 2048 });
  assert.deepEqual([r.status, r.json], [400, { error: '开启细节放大时，请将目标像素设置为 4 MP 或以下' }]);
  // The retouch family reads bodies up to 32 MiB: exactly that reaches the checks, one byte more does not.
  const padded = (size) => {
    const bare = JSON.stringify({ image: 'x', pad: '' });
    return JSON.stringify({ image: 'x', pad: 'p'.repeat(size - Buffer.byteLength(bare)) });
  };
  r = await b.post('/api/restore', padded(33_554_432));
  assert.deepEqual([r.status, r.json], [400, { error: '请选择原图' }]);
  // One byte more is refused from its length alone: a reply, or the connection closed under the body.
  const over = await b.post('/api/restore', padded(33_554_433)).catch((e) => e);
  if (over instanceof Error) assert.ok(['EPIPE', 'ECONNRESET'].includes(over.code), String(over));
  else assert.ok(over.status >= 400 && over.json?.error !== '请选择原图', over.text.slice(0, 200));

  r = await b.post('/api/upscale', { image: person });
  assert.deepEqual([r.status, r.json], [502, { error: '无法连接 ComfyUI，请到设置中启动后重试' }]);

  await b.startEngine();
  await b.script({ step_delay: 0, steps: 1 });

  const cases = [
    ['/api/retouch', { prompt: '提亮肤色', image: person }, 'Quorvel_retouch_', [320, 400]],
    ['/api/restore', { image: person, restore_strength: 0.5 }, 'Quorvel_restore_', null],
    ['/api/upscale', { image: person, upscale_scale: 2 }, 'Quorvel_upscale_', [640, 800]],
    ['/api/upscale', { image: person, upscale_scale: 4, upscale_mode: 'seedvr2' }, 'Quorvel_upscale_', [1280, 1600]],
    ['/api/img2img', { extra_prompt: '把图片3的姿势用在图片1身上', person, pose: second, reference_roles: { pose: 'pose' },
      aspect_ratio: '1:1', megapixels: 1 }, 'Quorvel_img2img_', [1024, 1024]],
    ['/api/outfit', { person, clothing: second, extra_prompt: '只换上衣' }, 'Quorvel_outfit_', [320, 400]],
    ['/api/head_swap', { person, clothing: second, upscale: true, upscale_scale: 2 }, 'Quorvel_head_swap_', [640, 800]],
  ];
  for (const [route, body, prefix, size] of cases) {
    r = await b.post(route, body);
    assert.equal(r.status, 200, `${route}: ${r.text}`);
    assert.match(r.json.source_url, /^\/api\/source\?filename=quorvel_[0-9a-f]{32}\.png$/);
    const status = await b.succeededJob(r.json.prompt_id);
    const file = status.images[0].filename;
    assert.ok(file.startsWith(prefix), `${route}: ${file}`);
    const facts = pngFacts(await readFile(path.join(b.engineDir, 'output', file)));
    // Equal with the keys in the same order.
    assert.equal(JSON.stringify(JSON.parse(facts.text.quorvel_tool_settings)), JSON.stringify(r.json.tool_settings), route);
    if (size) assert.deepEqual([facts.width, facts.height], size, route);
  }

  // Retouch x2 of 1000 x 800 records and saves 2000 x 1600.
  r = await b.post('/api/retouch', { prompt: '去掉背景里的人', image: dataUrl(gradientPng({ width: 1000, height: 800 })),
    upscale: true, upscale_scale: 2 });
  assert.equal(r.status, 200, r.text);
  assert.deepEqual(r.json.tool_settings.output_size, [2000, 1600]);
  let status = await b.succeededJob(r.json.prompt_id);
  let facts = pngFacts(await readFile(path.join(b.engineDir, 'output', status.images[0].filename)));
  assert.deepEqual([facts.width, facts.height], [2000, 1600]);

  // Image-to-image: the engine got the renumbered prompt and the references in order.
  r = await b.post('/api/img2img', { extra_prompt: '图片1穿上图片2的发型', person, hair: second, aspect_ratio: '1:1', megapixels: 1 });
  assert.equal(r.status, 200, r.text);
  assert.equal(r.json.clothing_url, null);
  assert.equal(r.json.pose_url, null);
  assert.match(r.json.hair_url, /^\/api\/source\?filename=quorvel_/);
  status = await b.succeededJob(r.json.prompt_id);
  const history = (await httpCall(b.enginePort, 'GET', `/history/${r.json.prompt_id}`, { origin: false })).json;
  const graph = history[r.json.prompt_id].prompt[2];
  assert.equal(graph['13'].inputs.text, '参考图1穿上参考图2的发型');
  assert.equal(`/api/source?filename=${graph['105'].inputs.image}`, r.json.hair_url);
  assert.equal(r.json.tool_settings.seed_random, true);

  // A refusal whose engine body carries a path answers without it; the job is gone.
  await b.script({ refuse_prompt: { 9003: { class_type: 'ImageScale', dependent_outputs: ['6'],
    errors: [{ type: 'value_not_in_list', message: 'x', details: '/home/someone/secret.txt', extra_info: { input_name: 'width' } }] } } });
  r = await b.post('/api/upscale', { image: person, upscale_mode: 'seedvr2' });
  assert.equal(r.status, 502, r.text);
  assert.deepEqual(r.json.details, [{ node: '9003', class_type: 'ImageScale', type: 'value_not_in_list', input: 'width' }]);
  assert.ok(!r.text.includes('secret'));
  await b.script({ refuse_prompt: null });

  // node_errors with a queued job: 400 with the route's label and node facts only.
  await b.script({ accept_node_errors: { 227: { class_type: 'SaveImage', errors: [{ type: 'x', message: 'm', details: 'C:\\p' }] } } });
  r = await b.post('/api/outfit', { person, clothing: second });
  assert.equal(r.status, 400, r.text);
  assert.deepEqual(r.json, { error: '换装工作流校验失败', details: [{ node: '227', class_type: 'SaveImage', type: 'x', input: null }] });
});
