'use strict';
// The main canvas's page-free part (web/workspace/app/05-canvas-logic.js), loaded alone.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { loadScripts, ROOT } = require('./lib/load_script');

const LOGIC = 'web/workspace/app/05-canvas-logic.js';

function load(storage = {}) {
  const warnings = [];
  const localStorage = { getItem: (k) => (k in storage ? storage[k] : null) };
  const ctx = loadScripts([LOGIC], { localStorage, console: { ...console, warn: (...a) => warnings.push(a.join(' ')), error: () => {} } });
  ctx.__warnings = warnings;
  return ctx;
}
const logic = load();

test('the canvas script is one classic script: its parts join and parse, the logic part first', () => {
  const dir = path.join(ROOT, 'web/workspace/app');
  const parts = fs.readdirSync(dir).filter((n) => /^\d+-.+\.js$/.test(n)).sort();
  assert.equal(parts[0], '05-canvas-logic.js');
  const joined = parts.map((n) => fs.readFileSync(path.join(dir, n), 'utf8')).join('\n');
  assert.doesNotThrow(() => new vm.Script(joined, { filename: 'app.js' }));
  assert.equal(fs.existsSync(path.join(ROOT, 'web/app.js')), false, 'app.js is built from the parts only');
});

test('error wording: the first matching row wins', () => {
  const cases = [
    ['TypeError: Failed to fetch', '连不上本地服务，请确认羽澄正在运行后重试（已填内容会保留）。'],
    ['Unexpected token < in JSON', '本地生图引擎暂时无响应，请检查运行状态后重试。'],
    ['JSON.parse: bad', '本地生图引擎暂时无响应，请检查运行状态后重试。'],
    ['AbortError: signal', '请求超时，请检查本地生图引擎状态后重试。'],
    ['CUDA error: out of memory', '显存不足，请调小尺寸或关闭细节放大后重试。'],
    ['out of memory on CUDA device', '显存不足，请调小尺寸或关闭细节放大后重试。'],
    ['std::bad_alloc', '电脑内存不足，请关闭其他程序或调小尺寸后重试。'],
    ['out of memory', '电脑内存不足，请关闭其他程序或调小尺寸后重试。'],
    ['HostBuffer x.read_file_slice failed', '模型读取失败，请关闭其他程序或检查硬盘连接后重试。'],
    ['ComfyUI 未运行', '未连接本地生图引擎，请到「设置 → 运行状态」启动后再试。'],
    ['mat1 and mat2 shapes cannot be multiplied', '图片尺寸或模型参数不匹配，请调整尺寸或检查模型搭配后重试。'],
    ['ModuleNotFoundError: x', '缺少模型或运行组件，请前往「设置」检查安装状态后重试。'],
    ['', '发生错误，请检查运行状态后重试。'],
    ['KeyError: 生成', '生成过程中发生异常，请检查设置或调小尺寸后重试。'],
    ['something odd', '生成过程中发生异常，请检查设置或调小尺寸后重试。'],
    ['validate_x (node 3)：目标像素过大', '图片大小过大'],
    ['模型加载失败', '模型加载失败'],
  ];
  for (const [input, expected] of cases) assert.equal(logic.readableGenerationError(new Error(input)), expected, input);
  assert.equal(logic.readableGenerationError('已停止等待，任务可能仍在运行，记录已保留。'), '已停止等待，任务可能仍在运行，记录已保留。');
  assert.equal(logic.generationResponseError({ error: '目标像素太大' }), '图片大小太大');
  assert.equal(logic.generationResponseError({ error: '' }), '提交失败，请稍后重试');
  assert.equal(logic.generationResponseError(null), '提交失败，请稍后重试');
});

test('roundEven sends ties to the even neighbour', () => {
  for (const [v, r] of [[0.5, 0], [1.5, 2], [2.5, 2], [3.5, 4], [-1.5, -2], [2.4, 2], [2.6, 3], [38.999, 39]]) {
    assert.equal(logic.roundEven(v), r, String(v));
  }
});

test('size readouts', () => {
  const readout = (o) => logic.createSizeReadout({ model: 'z_image_turbo', ratio: '9:16', megapixels: 1, upscale: false, scale: 4, photography: false, photoSize: '', ...o });
  assert.equal(readout({ ratio: '3:2' }).text, '1248 × 832 px');
  assert.equal(readout({ ratio: '3:2', upscale: true, scale: 4 }).text, '4992 × 3328 px');
  assert.equal(readout({ ratio: '3:2', upscale: true, scale: 2 }).text, '2496 × 1664 px');
  assert.equal(readout({ ratio: '3:2', upscale: true, scale: 4 }).scaleText, '4 倍');
  assert.equal(readout({ ratio: '3:2' }).scaleText, '未开启');
  const photo = readout({ photography: true, photoSize: '1080x1920' });
  assert.equal(photo.text, '3072 × 5632 px');
  assert.equal(photo.scaleText, '摄影精修与分块放大');
  assert.equal(readout({ photography: true, photoSize: '1081x1920' }).text, '请输入有效尺寸');
  const moss = readout({ model: 'moss_image', megapixels: 8, ratio: '21:9' });
  assert.equal(moss.edgeTooLarge, true);
  assert.equal(moss.text, '请降低图片大小');
  assert.match(moss.base, /（超过 4096 px）$/);
  assert.equal(readout({ model: 'qwen_image_2_1', megapixels: 8, ratio: '21:9' }).valid, true, 'only two families have the edge limit');
  assert.equal(readout({ megapixels: 9 }).text, '请选择 0.5–8.0 MP');
  assert.equal(logic.nearestPhotoRatio(1080, 1920), '9:16');
  assert.equal(logic.upscaleHint(true, 4, 2, 12000).text, '当前显卡约 12 GB，建议先用 2 倍放大以防显存不足');
  assert.equal(logic.upscaleHint(true, 4, 2, 16000).text, '放大图片，让画面更清晰');
  assert.equal(logic.upscaleHint(true, 4, 5, 16000).text, '当前尺寸太大，请先调小再放大');
});

test('seeds: -1 or up to 2^50, compared exactly', () => {
  for (const [seed, ok] of [['-1', '-1'], ['0', '0'], [' 42 ', '42'], ['1125899906842624', '1125899906842624'],
    ['1125899906842625', null], ['9999999999999999', null], ['12345678901234567', null], ['-2', null], ['1e5', null], ['', null]]) {
    assert.equal(logic.normalizeSeed(seed), ok, seed);
  }
});

test('expansion padding, guide geometry and handle clamps', () => {
  assert.deepEqual({ ...logic.defaultExpandPadding(4000, 3000) }, { horizontal: 11, vertical: 15 });
  assert.deepEqual({ ...logic.defaultExpandPadding(6000, 6000) }, { horizontal: 2, vertical: 2 });
  const start = { top: 20, bottom: 20, left: 20, right: 280 };
  assert.equal(logic.dragHandleRanges('e', start, 1000, 0, 100, 100).right, 300, 'east stops at 300');
  const alt = logic.dragHandleRanges('e', start, 1000, 0, 100, 100, true);
  assert.deepEqual([alt.left, alt.right], [40, 300], 'Alt moves both by at most 20');
  const shrink = logic.dragHandleRanges('w', start, 1000, 0, 100, 100, true);
  assert.deepEqual([shrink.left, shrink.right], [0, 260]);
  const corner = logic.dragHandleRanges('nw', { top: 10, bottom: 0, left: 10, right: 0 }, 50, 50, 100, 100);
  assert.deepEqual([corner.top, corner.left], [0, 0]);
  const moved = logic.moveSourceRanges({ top: 0, bottom: 0, left: 20, right: 20 }, 1000, 0, 100, 100);
  assert.deepEqual({ ...moved }, { top: 0, bottom: 0, left: 40, right: 0 });
  const g = logic.expandGuideGeometry(1000, 500, { top: 0, bottom: 0, left: 50, right: 50 }, 1080, 700);
  assert.deepEqual([g.total.width, g.total.height], [2000, 500]);
  assert.equal(g.image.left, 25);
  assert.equal(g.readout, '约 2000 × 500 px');
  assert.equal(g.zoomLabel, '适应画布');
  assert.equal(logic.clampExpandRange('abc'), 20);
  assert.equal(logic.clampExpandRange(450), 300);
  assert.equal(logic.clampExpandRange('-5'), 0);
});

test('view fitting and the wheel clamp', () => {
  const bounds = { left: 0, top: 0, width: 1080, height: 700 };
  assert.equal(Number(logic.canvasFitScale(bounds, 4000, 3000).toFixed(4)), 0.2067);
  assert.equal(logic.canvasFitScale(bounds, 100, 100), 1);
  const at = (deltaY, deltaMode = 0) => logic.canvasWheelZoom({ clientX: 540, clientY: 350, deltaY, deltaMode }, bounds, 1, 0, 0);
  assert.equal(at(10000).zoom, at(240).zoom, 'beyond +240 zooms as +240');
  assert.equal(at(-10000).zoom, at(-240).zoom);
  assert.equal(at(100, 1).zoom, at(240).zoom, 'lines count 16 px');
  assert.equal(logic.canvasWheelZoom({ clientX: 540, clientY: 350, deltaY: -240 }, bounds, 7.9, 0, 0).zoom, 8);
  const off = logic.canvasWheelZoom({ clientX: 640, clientY: 350, deltaY: -240 }, bounds, 1, 0, 0);
  assert.ok(Math.abs(off.x - (100 - 100 * off.zoom)) < 1e-9, 'the point under the pointer stays');
  assert.equal(logic.durationText(59.4), '耗时 59 秒');
  assert.equal(logic.durationText(125), '耗时 2 分 5 秒');
  assert.equal(logic.durationText(null), '');
});

test('result kinds, thumbnails and merging', () => {
  const withFlag = load({ 'quorvel.character-part:Quorvel_a.png:12.5': '1' });
  const cases = [
    [{ filename: 'Quorvel_a.png', kind: 'create', duration_seconds: 12.5 }, 'character_part'],
    [{ filename: 'Quorvel_a.png', kind: 'create' }, 'create'],
    [{ filename: 'Quorvel_a.png', kind: 'edit', duration_seconds: 12.5 }, 'edit'],
    [{ filename: 'Quorvel_expand_1.png' }, 'expand'],
    [{ filename: 'Quorvel_remove_1.png' }, 'remove'],
    [{ filename: 'Quorvel_edit_1.png' }, 'edit'],
    [{ filename: 'Quorvel_repaint_1.png' }, 'repaint'],
    [{ filename: 'Quorvel_0001.png' }, 'create'],
  ];
  for (const [item, kind] of cases) assert.equal(withFlag.resultKind(item), kind, JSON.stringify(item));
  assert.equal(logic.thumbnailUrl({ filename: 'Quorvel_a-1.png', thumbnail_version: 'v9' }), '/api/thumbnail?filename=Quorvel_a-1.png&v=v9');
  assert.match(logic.thumbnailUrl({ filename: 'Quorvel_b.png' }), /^\/api\/thumbnail\?filename=Quorvel_b\.png&v=[0-9a-z]+-\d+$/);
  assert.equal(logic.thumbnailUrl({ filename: 'photo.jpg', url: '/api/image?filename=photo.jpg' }), '/api/image?filename=photo.jpg');
  const merged = logic.mergeResults([{ filename: 'a', n: 1 }, { filename: 'b' }], [{ filename: 'a', n: 2 }, { filename: 'c' }]);
  assert.equal(JSON.stringify(merged.map((r) => [r.filename, r.n ?? null])), '[["a",1],["b",null],["c",null]]');
});

test('settings restore: ranges forced into 0..300, types kept, corrupt records refused', () => {
  const record = {
    drafts: { create: 'x'.repeat(1200), edit: 3, unknown: 'y' },
    mode: 'repaint',
    fields: { expandTop: 'abc', expandBottom: 450, expandLeft: '12.6', megapixels: '2.0', upscale: 'yes', seedRandom: false, editQuality: '1.5' },
    repaintQuality: '2048',
    zEnhanceDefaultOffV1: true,
    strengthByMode: { edit: '0.4', repaint: 5 },
  };
  const out = logic.readWorkspaceSettings(JSON.stringify(record));
  assert.equal(out.drafts.create.length, 1000);
  assert.deepEqual(Object.keys(out.drafts), ['create']);
  assert.deepEqual([out.fields.expandTop, out.fields.expandBottom, out.fields.expandLeft, out.fields.expandRight], ['20', '300', '13', '20']);
  assert.equal(out.fields.megapixels, '2.0');
  assert.equal('upscale' in out.fields, false, 'a checkbox takes booleans only');
  assert.equal('seedRandom' in out.fields, false, 'the seed switch is never restored');
  assert.deepEqual([out.fields.editQuality, out.fields.repaintQuality], ['1.5', '2048']);
  assert.equal(out.mode, 'repaint');
  assert.deepEqual({ ...out.strengthByMode }, { edit: '0.4' });
  assert.equal(out.resave, false);
  const old = logic.readWorkspaceSettings(JSON.stringify({ fields: { zEnhance: true } }));
  assert.deepEqual([old.fields.zEnhance, old.resave], [false, true], 'older records turn the z-image enhance off once');
  assert.equal(logic.readWorkspaceSettings(null), null);
  assert.throws(() => logic.readWorkspaceSettings('{broken'));
  assert.throws(() => logic.readWorkspaceSettings('[1,2]'));
  assert.equal(vm.runInContext('SAVED_FIELDS.length', logic), 25);
});

test('a CreateSettings record with missing keys restores the rest and names what is missing', () => {
  const full = logic.createSettingsPlan({
    model: 'z_image_turbo', prompt: '猫', ratio: '3:2', megapixels: 2, batch: 2, cfg: 1, upscale: true, transparent: false,
    enhance: true, upscale_scale: 2, seed: 7, seed_random: false, photography_style: false,
  });
  assert.deepEqual([...full.missing], []);
  assert.deepEqual([full.values.model, full.values.ratio, full.values.megapixels, full.values.upscaleScale, full.values.seed, full.values.enhance],
    ['z_image_turbo', '3:2', '2', '2', '7', true]);
  const partial = logic.createSettingsPlan({ model: 'nope', prompt: 'p'.repeat(1100), megapixels: 1 });
  assert.equal(partial.values.model, 'qwen_image_2_1');
  assert.equal(partial.values.prompt.length, 1000);
  assert.deepEqual([...partial.missing], ['画面比例', 'batch', 'cfg', 'upscale', 'transparent', '随机种子']);
  assert.equal(partial.values.upscaleScale, '4');
  const photo = logic.createSettingsPlan({ model: 'z_image_turbo', photography_style: true, photo_size: [1024, 1536], enhance: true });
  assert.deepEqual([photo.values.photography, photo.values.photoSize, photo.values.enhance], [true, '1024x1536', false]);
});

test('progress: stage labels and the bar fill', () => {
  assert.equal(logic.stageLabel('upscaling'), '细节放大中');
  assert.equal(logic.stageLabel('whatever'), '处理中');
  assert.deepEqual({ ...logic.progressFill('sampling', 3, 4) }, { percent: 75, indeterminate: false, text: '75%' });
  assert.equal(logic.progressFill('sampling', 3, 4, false).text, '进度暂不可用');
  assert.equal(logic.progressFill('success').percent, 100);
  assert.equal(logic.progressFill('waiting').noValue, true);
  assert.equal(logic.progressFill('queued').indeterminate, true);
});

test('an image read is refused above its limit, by Content-Length first and then by size', async () => {
  const bytes = new Uint8Array(20);
  const ok = await logic.readBlobWithin(new Response(bytes), 20, '太大');
  assert.equal(ok.size, 20);
  await assert.rejects(logic.readBlobWithin(new Response(bytes), 19, '太大'), { message: '太大' });
  let pulled = false;
  const stream = new ReadableStream({ pull(c) { pulled = true; c.enqueue(new Uint8Array(4)); c.close(); } }, { highWaterMark: 0 });
  const declared = new Response(stream, { headers: { 'Content-Length': String(19 * 1024 * 1024) } });
  await assert.rejects(logic.readBlobWithin(declared), { message: '图片超过 18 MB' });
  assert.equal(pulled, false, 'nothing was read');
});

test('a reused seed is fixed unless the record says it was random', () => {
  assert.deepEqual([logic.createSettingsPlan({ seed: '5' }).values.seedRandom, logic.createSettingsPlan({ seed: '5', seed_random: true }).values.seedRandom], [false, true]);
  assert.equal(logic.createSettingsPlan({ seed: '5' }).missing.includes('随机种子'), false);
});

test('capability gates: each family checks its own versions, an unreadable record refuses', () => {
  const all = { z_image_version: 1, z_enhance_version: 1, photography_style_version: 7, moss_image_version: 2, flux_enhance_version: 1 };
  const cases = [
    [{ model: 'z_image_turbo' }, all, ''],
    [{ model: 'z_image_turbo', photography_style: true }, { ...all, photography_style_version: 6 }, '请重启羽澄后再使用摄影风格或 Z-Image Turbo'],
    [{ model: 'z_image_turbo', enhance: true }, { ...all, z_enhance_version: 0 }, '请重启羽澄后再使用摄影风格或 Z-Image Turbo'],
    [{ model: 'z_image_turbo', enhance: false }, { ...all, z_enhance_version: 0 }, ''],
    [{ model: 'moss_image' }, { moss_image_version: 1 }, ''],
    [{ model: 'moss_image', layout: { regions: [{}] } }, { moss_image_version: 1 }, '请重启羽澄后再使用画面布局'],
    [{ model: 'moss_image' }, { moss_image_version: 0 }, '请重启羽澄后再使用 MOSS Image'],
    [{ model: 'flux2_klein', enhance: true }, { flux_enhance_version: 2 }, '请重启羽澄后再使用增强画面'],
    [{ model: 'flux2_klein', enhance: false }, {}, ''],
    [{ model: 'qwen_image_2_1' }, null, ''],
    [{ model: 'z_image_turbo' }, null, '请重启羽澄后再使用摄影风格或 Z-Image Turbo'],
    [{ model: 'flux2_klein', enhance: true }, null, '请重启羽澄后再使用增强画面'],
  ];
  for (const [body, caps, expected] of cases) assert.equal(logic.capabilityMessage(body, caps), expected, JSON.stringify([body, caps]));
});

test('results that just arrived get their arrival time as local ISO text; a known time stays', () => {
  const when = new Date(2026, 0, 2, 3, 4, 5);
  const stamped = logic.stampCreated([{ filename: 'a.png' }, { filename: 'b.png', created: '2025-12-31T23:59:59' }, null], when);
  assert.deepEqual(JSON.parse(JSON.stringify(stamped)), [
    { filename: 'a.png', created: '2026-01-02T03:04:05' }, { filename: 'b.png', created: '2025-12-31T23:59:59' }, null,
  ]);
});

test('a strip thumbnail is described by its kind and, when known, its time', () => {
  const cases = [
    [{ kind: 'create', created: '2026-01-02T03:04:05' }, '文生图', '文生图 · 2026-01-02 03:04:05'],
    [{ kind: 'edit' }, '编辑', '编辑'],
    [{ kind: 'create', created: '' }, '文生图', '文生图'],
  ];
  for (const [item, label, want] of cases) assert.equal(logic.resultDescription(label, item), want);
});
