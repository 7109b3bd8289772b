// POST /api/expand, /api/remove, /api/edit and /api/repaint through the real backend and the
// stand-in engine: each route's job finishes under its prefix with its settings record, the
// uploads the engine received (the mask as checked), the pixel caps, and engine refusals.
import assert from 'node:assert/strict';
import { cp, mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { httpCall, startBackend } from './lib/engine_backend.mjs';
import { SITE_DIR } from './lib/paths.mjs';
import { dataUrl, encodePng, flatLargePng, pngHeader, pngText } from './lib/png_read.mjs';

const W = 200;
const H = 160;
const image = encodePng({ width: W, height: H, pixel: (x, y) => [x % 256, y % 256, 120] });
// Opaque RGB: white in the top-left quarter.
const rgbMask = encodePng({ width: W, height: H, pixel: (x, y) => (x < W / 2 && y < H / 2 ? [255, 255, 255] : [0, 0, 0]) });
// Grey with alpha, as a canvas export with a transparent background: white paint, half opaque.
const greyAlphaMask = encodePng({
  width: W, height: H, colorType: 4, pixel: (x, y) => (x < W / 2 && y < H / 2 ? [255, 128] : [255, 0]),
});
const LEGACY = '自然移除涂抹区域内的物体，依据周围画面补全背景，保持光影与纹理自然一致。';

test('expand, remove, edit and repaint: jobs, records, masks and limits', async (t) => {
  const b = await startBackend();
  t.after(() => b.stop());
  const img = dataUrl(image);

  // Validation comes before the engine is needed.
  let r = await b.post('/api/expand', { image: img, left: 0, right: 0, top: 0, bottom: 0 });
  assert.deepEqual([r.status, r.json], [400, { error: '请至少设置一个扩展方向' }]);
  r = await b.post('/api/edit', { image: img, prompt: '  ' });
  assert.deepEqual([r.status, r.json], [400, { error: '请输入 1–1000 字的提示词' }]);
  r = await b.post('/api/remove', { image: img, mask: dataUrl(encodePng({ width: W, height: H, colorType: 0, pixel: () => [0] })) });
  assert.deepEqual([r.status, r.json], [400, { error: '请先涂抹需要处理的区域' }]);
  r = await b.post('/api/repaint', { image: img, mask: dataUrl(encodePng({ width: H, height: W, colorType: 0, pixel: () => [255] })) });
  assert.deepEqual([r.status, r.json], [400, { error: '蒙版尺寸与图片不一致，请重新涂抹' }]);
  r = await b.post('/api/remove', { image: img, mask: rgbMask.toString('base64') }, { 'Content-Type': 'text/plain' });
  assert.deepEqual([r.status, r.json], [400, { error: '请求格式无效' }]);

  // Body limits: a body of exactly the route's limit is read (its image is then too large),
  // one byte more is refused by the reader.
  const bodyOf = (size) => {
    const head = '{"image":"data:image/png;base64,';
    return head + 'A'.repeat(size - head.length - 2) + '"}';
  };
  for (const [route, limit, message] of [['/api/expand', 26214400, '图片过大，请选择小于 18 MB 的图片'],
    ['/api/remove', 50331648, '图片或蒙版过大']]) {
    r = await b.post(route, bodyOf(limit));
    assert.deepEqual([r.status, r.json], [400, { error: message }], route);
    // Refused on its declared length before any of it is read, so only a byte of it is sent.
    r = await httpCall(b.port, 'POST', route, {
      pieces: ['{'], headers: { 'Content-Type': 'application/json', 'Content-Length': String(limit + 1) },
    });
    assert.equal(r.status, 400, route);
    assert.notEqual(r.json.error, message, route);
  }

  // No engine yet: the one message about starting it.
  r = await b.post('/api/remove', { image: img, mask: dataUrl(rgbMask) });
  assert.deepEqual([r.status, r.json], [502, { error: '无法连接 ComfyUI，请到设置中启动后重试' }]);

  await b.startEngine();
  await b.script({ step_delay: 0, steps: 1 });

  const cases = [
    {
      route: '/api/expand',
      body: { image: img, left: 50, top: '0', max_edge: '2048', strength: 1.2, feather: 10, prompt: ' 海边 ' },
      prefix: 'Quorvel_expand_',
      size: [300, 160],
      settings: { left: 50, right: 0, top: 0, bottom: 0, prompt: '海边', max_edge: 2048, strength: 1.2, feather: 10 },
      check: (g) => {
        assert.equal(g['338'].inputs['左'], 50);
        assert.equal(g['352'].inputs.value, '海边');
        assert.equal(g['337'].inputs['值'], 2048);
      },
    },
    {
      route: '/api/remove',
      body: { image: img, mask: dataUrl(rgbMask), prompt: '不看这个' },
      prefix: 'Quorvel_remove_',
      size: [W, H],
      settings: {},
      check: (g, mask) => {
        assert.equal(g['38'].inputs.filename_prefix, 'Quorvel_remove');
        assert.deepEqual(mask, rgbMask);  // opaque RGB goes up as sent
      },
    },
    {
      route: '/api/edit',
      body: { image: img, prompt: '换成夜景', quality: 1.5, upscale: true, upscale_scale: 2 },
      prefix: 'Quorvel_edit_',
      size: [W * 2, H * 2],
      settings: { prompt: '换成夜景', negative: '', quality: 1.5, strength: 0.7, upscale: true, upscale_scale: 2 },
      check: (g) => {
        assert.equal(g['448'].inputs['最大尺寸'], 1536);
        assert.deepEqual(g['422'].inputs.images, ['9003', 0]);
      },
    },
    {
      route: '/api/repaint',
      body: { image: img, mask: dataUrl(greyAlphaMask), prompt: '一束花', negative: '模糊', feather: 12 },
      prefix: 'Quorvel_repaint_',
      size: [W, H],
      settings: { prompt: '一束花', negative: '模糊', max_edge: 1536, feather: 12, strength: 0.7, empty_remove: false },
      check: (g, mask) => {
        assert.equal(g['359'].inputs.value, '一束花');
        assert.equal(g['370'].inputs.filename_prefix, 'Quorvel_repaint');
        // Grey with alpha goes up as RGB, composited over black: the loader's red is what was judged.
        assert.deepEqual(pngHeader(mask), { width: W, height: H, bitDepth: 8, colorType: 2 });
      },
    },
    {
      route: '/api/repaint',
      body: { image: img, mask: dataUrl(rgbMask), prompt: LEGACY, max_edge: 1024, negative: '不会用到' },
      prefix: 'Quorvel_repaint_',
      size: [W, H],
      settings: { prompt: '', max_edge: 1024, feather: 8, strength: 0.7, empty_remove: true },
      check: (g) => {
        // The remove graph, saved as a repaint.
        assert.equal(g['370'], undefined);
        assert.equal(g['38'].inputs.filename_prefix, 'Quorvel_repaint');
        assert.equal(g['288'].inputs['值'], 1024);
        assert.equal(g['118'].inputs.prompt, '移除图像中的绿色区域');
      },
    },
  ];
  for (const c of cases) {
    r = await b.post(c.route, c.body);
    assert.equal(r.status, 200, `${c.route}: ${r.text}`);
    assert.deepEqual(Object.keys(r.json), ['prompt_id', 'tool_settings', 'source_url']);
    const { seed, ...rest } = r.json.tool_settings;
    assert.match(seed, /^\d+$/);
    assert.deepEqual(rest, c.settings);
    assert.match(r.json.source_url, /^\/api\/source\?filename=quorvel_[0-9a-f]{32}\.png$/);

    const id = r.json.prompt_id;
    const status = await b.succeededJob(id);
    assert.equal(status.images.length, 1);
    const file = status.images[0].filename;
    assert.ok(file.startsWith(c.prefix), `${c.route}: ${file}`);
    const png = await readFile(path.join(b.engineDir, 'output', file));
    const { width, height } = pngHeader(png);
    assert.deepEqual([width, height], c.size, c.route);
    // The output carries the record the reply gave, keys in the same order.
    const record = JSON.parse(pngText(png).quorvel_tool_settings);
    assert.deepEqual(record, r.json.tool_settings);
    assert.deepEqual(Object.keys(record), Object.keys(r.json.tool_settings));

    const history = (await httpCall(b.enginePort, 'GET', `/history/${id}`, { origin: false })).json;
    const graph = history[id].prompt[2];
    const source = new URL(r.json.source_url, 'http://x').searchParams.get('filename');
    assert.ok(Object.values(graph).some((n) => n.inputs.image === source), c.route);
    const maskName = graph['900']?.inputs.image;
    const mask = maskName ? await readFile(path.join(b.engineDir, 'input', maskName)) : undefined;
    c.check(graph, mask);
  }

  // A graph the engine refuses: the family's message and the node facts only.
  await b.script({ refuse_prompt: { 373: { class_type: 'Seed (brevolt)', dependent_outputs: ['38'],
    errors: [{ type: 'value_not_in_list', message: 'x', details: '/home/secret/path', extra_info: { input_name: 'seed' } }] } } });
  r = await b.post('/api/remove', { image: img, mask: dataUrl(rgbMask) });
  assert.equal(r.status, 502, r.text);
  assert.equal(r.json.error, 'ComfyUI 拒绝了任务');
  assert.deepEqual(r.json.details, [{ node: '373', class_type: 'Seed (brevolt)', type: 'value_not_in_list', input: 'seed' }]);
  assert.ok(!r.text.includes('secret'));
  r = await b.post('/api/expand', { image: img, left: 10 });
  assert.equal(r.json.error, 'ComfyUI 拒绝了扩图任务');
  await b.script({ refuse_prompt: null });

  // Node errors in an accepted submission: a validation failure, and no job left behind.
  await b.script({ accept_node_errors: { 331: { class_type: 'SaveImage', dependent_outputs: ['331'],
    errors: [{ type: 'required_input_missing', message: 'x', details: 'y', extra_info: { input_name: 'images' } }] } } });
  r = await b.post('/api/expand', { image: img, right: 10 });
  assert.equal(r.status, 400, r.text);
  assert.equal(r.json.error, '扩图工作流校验失败');
  assert.deepEqual(r.json.details, [{ node: '331', class_type: 'SaveImage', type: 'required_input_missing', input: 'images' }]);
  await b.script({ accept_node_errors: null });

  // 25 megapixels: above the editing routes' cap, within the expand route's.
  const large = dataUrl(flatLargePng({ width: 5000, height: 5000 }));
  r = await b.post('/api/edit', { image: large, prompt: '换成夜景' });
  assert.deepEqual([r.status, r.json], [400, { error: '图片不能超过 2000 万像素' }]);
  r = await b.post('/api/expand', { image: large, left: 10 });
  assert.equal(r.status, 200, r.text);
  assert.equal(r.json.tool_settings.left, 10);
});

test('a workflow file that cannot be read is a file read error of the route family', async (t) => {
  const site = await mkdtemp(path.join(os.tmpdir(), 'quorvel-site-'));
  t.after(() => rm(site, { recursive: true, force: true }));
  await cp(SITE_DIR, site, { recursive: true });
  for (const name of ['outpaint', 'remove', 'edit', 'repaint']) await rm(path.join(site, 'workflows', `${name}.json`));
  const b = await startBackend({ env: { QUORVEL_SITE_DIR: site } });
  t.after(() => b.stop());
  await b.startEngine();
  const img = dataUrl(image);
  const cases = [
    ['/api/expand', { image: img, left: 10 }, '无法读取图片'],
    ['/api/remove', { image: img, mask: dataUrl(rgbMask) }, '无法读取图片或蒙版'],
    ['/api/edit', { image: img, prompt: '换成夜景' }, '无法读取图片或蒙版'],
    ['/api/repaint', { image: img, mask: dataUrl(rgbMask), prompt: '换成红色' }, '无法读取图片或蒙版'],
    ['/api/repaint', { image: img, mask: dataUrl(rgbMask) }, '无法读取图片或蒙版'],
  ];
  for (const [route, body, message] of cases) {
    const r = await b.post(route, body);
    assert.deepEqual([r.status, r.json], [400, { error: message }], route);
  }
});
