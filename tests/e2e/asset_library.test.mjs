// The asset library routes through the real backend: history listing, favourites, trash,
// projects and character boards, with library images written by the test.
import assert from 'node:assert/strict';
import { mkdir, readFile, rm, stat, utimes, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { httpCall as call, startBackend } from './lib/engine_backend.mjs';
import { flatPng } from './lib/png_fixture.mjs';

test('history, favourites and trash', async (t) => {
  const b = await startBackend();
  t.after(() => b.stop());
  const out = path.join(b.engineDir, 'output');
  const put = async (name, bytes, seconds) => {
    await writeFile(path.join(out, name), bytes);
    await utimes(path.join(out, name), seconds, seconds);
  };
  const upload = 'quorvel_0123456789abcdef0123456789abcdef.png';
  await put('Quorvel_00001_.png', flatPng({ text: { prompt: { 500: { inputs: { value: '一只猫' } }, 425: { inputs: { image: upload } } } } }), 1_700_000_001);
  await put('Quorvel_upscale_00001_.png', flatPng({ text: { prompt: { 9: {} }, quorvel_tool_settings: { upscale_scale: 2, upscale_mode: 'vosr2' } } }), 1_700_000_002);
  await put('Quorvel_restore_test_00001_.png', flatPng(), 1_700_000_003);
  const get = (route, options) => call(b.port, 'GET', route, options);
  const post = (route, body, options) => call(b.port, 'POST', route, { body, ...options });

  let r = await get('/api/history');
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-type'], 'application/json; charset=utf-8');
  assert.deepEqual(r.json.items.map((i) => i.filename), ['Quorvel_upscale_00001_.png', 'Quorvel_00001_.png']);
  const create = r.json.items[1];
  assert.equal(create.prompt, '一只猫');
  assert.equal(create.source_url, `/api/source?filename=${upload}`);
  assert.equal(create.settings.model, 'qwen_image_2_1');
  assert.equal(create.favorite, false);
  assert.equal(create.duration_seconds, null);
  assert.deepEqual([create.width, create.height], [6, 4]);
  assert.deepEqual(r.json.items[0].tool_settings, { upscale_scale: 2, upscale_mode: 'seedvr2' });
  r = await get('/api/history?kind=upscale');
  assert.deepEqual(r.json.items.map((i) => i.filename), ['Quorvel_upscale_00001_.png']);
  r = await get('/api/history?kind=create');
  assert.deepEqual(r.json.items.map((i) => i.filename), ['Quorvel_00001_.png']);

  // A reader that holds the list asks with its tag: unchanged, the answer has no body.
  const listTag = (await get('/api/history')).headers.etag;
  assert.match(listTag, /^"[0-9a-f]{16}"$/);
  r = await get('/api/history', { headers: { 'If-None-Match': listTag } });
  assert.deepEqual([r.status, r.text, r.headers.etag], [304, '', listTag]);
  assert.equal((await get('/api/history?kind=create', { headers: { 'If-None-Match': listTag } })).status, 200);

  // Favourites: origin first, then the body.
  r = await post('/api/history/annotations', { filename: 'Quorvel_00001_.png', favorite: true }, { origin: false });
  assert.deepEqual([r.status, r.json], [403, { error: '请求来源无效' }]);
  r = await post('/api/history/annotations', { filename: 'Quorvel_00001_.png', favorite: 'yes' });
  assert.deepEqual([r.status, r.json], [400, { error: '收藏状态无效' }]);
  r = await post('/api/history/annotations', { filename: '../x.png', favorite: true });
  assert.deepEqual([r.status, r.json], [400, { error: '图片名称无效' }]);
  r = await post('/api/history/annotations', { filename: 42, favorite: true });
  assert.deepEqual([r.status, r.json], [400, { error: '请求参数无效' }]);
  r = await post('/api/history/annotations', { filename: 'Quorvel_00001_.png', favorite: true });
  assert.deepEqual([r.status, r.json], [200, { ok: true }]);
  r = await get('/api/history', { headers: { 'If-None-Match': listTag } });
  assert.equal(r.status, 200);
  assert.notEqual(r.headers.etag, listTag);
  assert.equal(r.json.items[1].favorite, true);
  for (const hidden of ['/.quorvel-history.json', '/.QUORVEL-TRASH/x.png', '/%2Equorvel-projects.json']) {
    r = await get(hidden);
    assert.deepEqual([r.status, r.json], [404, { error: '接口不存在' }], hidden);
  }

  // Deletion.
  const del = (body, options) => call(b.port, 'DELETE', '/api/history', { body, ...options });
  r = await del({ filename: 'Quorvel_00001_.png' }, { origin: false });
  assert.equal(r.status, 403);
  r = await del({ filename: 'x.png' });
  assert.deepEqual([r.status, r.json], [400, { error: '图片名称无效' }]);
  r = await del({ filename: 'Quorvel_gone_.png' });
  assert.deepEqual([r.status, r.json], [404, { error: '图片不存在或已被删除' }]);
  r = await call(b.port, 'DELETE', '/api/other', { body: {} });
  assert.deepEqual([r.status, r.json], [404, { error: '接口不存在' }]);
  const original = await readFile(path.join(out, 'Quorvel_00001_.png'));
  r = await del({ filename: 'Quorvel_00001_.png' });
  assert.equal(r.status, 200);
  assert.equal(r.json.ok, true);
  const { id } = r.json;
  assert.match(id, /^[0-9a-f]{32}$/);
  r = await get('/api/history');
  assert.deepEqual(r.json.items.map((i) => i.filename), ['Quorvel_upscale_00001_.png']);

  // The trash: listing, image, thumbnail.
  r = await get('/api/history/trash');
  assert.equal(r.json.items.length, 1);
  assert.equal(r.json.items[0].id, id);
  assert.deepEqual(r.json.items[0].annotation, { favorite: true });
  r = await get(`/api/history/trash/image?id=${id}`);
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-type'], 'image/png');
  assert.ok(r.bytes.includes(Buffer.from('iCCP')), 'served PNGs carry the sRGB profile');
  assert.equal(r.bytes.length, Number(r.headers['content-length']));
  r = await get(`/api/history/trash/thumbnail?id=${id}`);
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-type'], 'image/webp');
  assert.equal(r.headers['cache-control'], 'private, max-age=3600');
  assert.equal(r.bytes.subarray(8, 12).toString('latin1'), 'WEBP');
  r = await get('/api/history/trash/image?id=nope');
  assert.deepEqual([r.status, r.json], [400, { error: '回收站编号无效' }]);
  r = await get(`/api/history/trash/thumbnail?id=${'0'.repeat(32)}`);
  assert.deepEqual([r.status, r.json], [404, { error: '图片不存在' }]);

  // Restore: a taken name is a conflict and keeps the entry; then the real restore.
  await put('Quorvel_00001_.png', flatPng({ text: { other: 1 } }), 1_700_000_050);
  r = await post('/api/history/trash/restore', { id });
  assert.deepEqual([r.status, r.json], [409, { error: '同名图片已存在，无法恢复' }]);
  await rm(path.join(out, 'Quorvel_00001_.png'));
  r = await post('/api/history/trash/restore', { id });
  assert.deepEqual([r.status, r.json], [200, { ok: true, filename: 'Quorvel_00001_.png' }]);
  assert.deepEqual(await readFile(path.join(out, 'Quorvel_00001_.png')), original);
  assert.equal(Math.round((await stat(path.join(out, 'Quorvel_00001_.png'))).mtimeMs / 1000), 1_700_000_001);
  r = await post('/api/history/trash/restore', { id });
  assert.deepEqual([r.status, r.json], [404, { error: '图片或记录不存在' }]);
  r = await get('/api/history');
  assert.equal(r.json.items.find((i) => i.filename === 'Quorvel_00001_.png').favorite, true);

  // Emptying.
  await del({ filename: 'Quorvel_upscale_00001_.png' });
  r = await post('/api/history/trash/empty', {});
  assert.deepEqual([r.status, r.json], [200, { ok: true, count: 1 }]);

  // Without the output folder the listing says so.
  await rm(out, { recursive: true });
  r = await get('/api/history');
  assert.deepEqual([r.status, r.json], [503, { error: '找不到 ComfyUI 输出目录' }]);
  await mkdir(out);
});

test('projects and character boards', async (t) => {
  const b = await startBackend();
  t.after(() => b.stop());
  const out = path.join(b.engineDir, 'output');
  const board = `Quorvel_character_board_${'a'.repeat(64)}.png`;
  for (const name of ['Quorvel_a_.png', 'Quorvel_b_.png', board]) await writeFile(path.join(out, name), flatPng());
  const post = (route, body, options) => call(b.port, 'POST', route, { body, ...options });

  let r = await post('/api/projects', { action: 'create', name: 'x' }, { headers: { 'Content-Type': 'text/plain' } });
  assert.deepEqual([r.status, r.json], [400, { error: '请求格式无效' }]);
  r = await post('/api/projects', { action: 'create', name: 'x' }, { headers: { 'Sec-Fetch-Site': 'cross-site' } });
  assert.deepEqual([r.status, r.json], [403, { error: '请求来源无效' }]);
  r = await post('/api/projects', { action: 'create', name: ' Summer ', files: ['Quorvel_b_.png', 'Quorvel_a_.png'] });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  assert.equal(r.json.projects[0].name, 'Summer');
  assert.deepEqual(r.json.projects[0].files, ['Quorvel_a_.png', 'Quorvel_b_.png']);
  r = await post('/api/projects', { action: 'create', name: 'summer' });
  assert.deepEqual([r.status, r.json], [400, { error: '已有同名项目' }]);
  r = await post('/api/projects', { action: 'create', name: '新', files: ['Quorvel_gone_.png'] });
  assert.deepEqual([r.status, r.json], [400, { error: '文件读取或写入失败，请检查权限和设置' }]);
  r = await call(b.port, 'GET', '/api/projects');
  assert.equal(r.json.projects.length, 1);

  const snapshot = { updatedAt: 5.5, shots: [{ id: 's1', title: '正面' }], shotImages: { s1: { filename: 'Quorvel_a_.png' } } };
  r = await post('/api/character-boards', { filename: board, snapshot });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  assert.deepEqual(r.json.boards[board].shotImages.s1, {
    filename: 'Quorvel_a_.png', url: '/api/image?filename=Quorvel_a_.png&subfolder=&type=output',
  });
  r = await post('/api/character-boards', { filename: 'Quorvel_a_.png', snapshot });
  assert.deepEqual([r.status, r.json], [400, { error: '设定板名称无效' }]);
  r = await call(b.port, 'GET', '/api/character-boards');
  assert.equal(r.json.boards[board].updatedAt, 5);
});
