// The asset library routes through the real backend: history listing, favourites, trash,
// projects and character boards, with library images written by the test.
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readdir, readFile, rm, stat, truncate, utimes, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { deflateSync } from 'node:zlib';
import { httpCall as call, eventually, makeEngineFolder, startBackend } from './lib/engine_backend.mjs';
import { flatPng } from './lib/png_fixture.mjs';
import { encodePng, pngChunk } from './lib/png_read.mjs';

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
  // The unchanged answer comes without a scan while the folder is unchanged: a picture that
  // appears meanwhile is listed at once, and the tag is kept again afterwards.
  await writeFile(path.join(out, 'Quorvel_00009_.png'), await readFile(path.join(out, 'Quorvel_00001_.png')));
  r = await get('/api/history', { headers: { 'If-None-Match': listTag } });
  assert.equal(r.status, 200);
  assert.deepEqual(r.json.items.map((i) => i.filename).sort(), ['Quorvel_00001_.png', 'Quorvel_00009_.png', 'Quorvel_upscale_00001_.png']);
  const twoTag = r.headers.etag;
  assert.equal((await get('/api/history', { headers: { 'If-None-Match': twoTag } })).status, 304);
  await rm(path.join(out, 'Quorvel_00009_.png'));
  r = await get('/api/history', { headers: { 'If-None-Match': twoTag } });
  assert.deepEqual([r.status, r.headers.etag], [200, listTag]);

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

test('the history index changed on disk under a running backend', async (t) => {
  const b = await startBackend();
  t.after(() => b.stop());
  const out = path.join(b.engineDir, 'output');
  const cache = path.join(b.tmp, 'cache');
  for (let i = 1; i <= 3; ++i) {
    const name = `Quorvel_0000${i}_.png`;
    await writeFile(path.join(out, name), flatPng({ text: { prompt: { 500: { inputs: { value: `图 ${i}` } } } } }));
    await utimes(path.join(out, name), 1_700_000_000 + i, 1_700_000_000 + i);
  }
  const list = async () => {
    const r = await call(b.port, 'GET', '/api/history');
    assert.equal(r.status, 200, r.text);
    return r.json.items.map((i) => [i.filename, i.prompt]);
  };
  const expected = [['Quorvel_00003_.png', '图 3'], ['Quorvel_00002_.png', '图 2'], ['Quorvel_00001_.png', '图 1']];
  assert.deepEqual(await list(), expected);
  const index = path.join(cache, (await readdir(cache)).find((n) => /^history-index-v1-[0-9a-f]{16}\.json$/.test(n)));
  const size = (await stat(index)).size;

  // Another program empties the file: the records the backend holds stay whole.
  await truncate(index, 0);
  assert.deepEqual(await list(), expected);
  assert.equal(b.child.exitCode, null);

  // Or rewrites it in place with other bytes of the same length.
  await writeFile(index, 'x'.repeat(size), { flag: 'r+' });
  assert.deepEqual(await list(), expected);

  // A new image makes the backend write the index again over the damaged file.
  await writeFile(path.join(out, 'Quorvel_00004_.png'), flatPng({ text: { prompt: { 500: { inputs: { value: '图 4' } } } } }));
  await utimes(path.join(out, 'Quorvel_00004_.png'), 1_700_000_004, 1_700_000_004);
  assert.deepEqual(await list(), [['Quorvel_00004_.png', '图 4'], ...expected]);
  await truncate(index, 10);
  assert.deepEqual(await list(), [['Quorvel_00004_.png', '图 4'], ...expected]);
  assert.equal(b.child.exitCode, null);
});

// A small PNG whose text chunks each inflate to 60 MB of zeros.
function inflatingPng() {
  const zeros = deflateSync(Buffer.alloc(60_000_000), { level: 9 });
  const keys = ['prompt', 'quorvel_tool_settings', 'quorvel_create_settings', 'workflow', 'parameters', 'comment', 'a', 'b'];
  const chunks = keys.map((key) => pngChunk('zTXt', Buffer.concat([Buffer.from(`${key}\0\0`, 'latin1'), zeros])));
  return encodePng({ width: 32, height: 32, colorType: 2, pixel: () => [90, 90, 90], chunks });
}

// Resident memory of a process in bytes.
async function residentBytes(pid) {
  const status = await readFile(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

test('text chunks that inflate without end neither stall the storage figures nor the listing', async (t) => {
  const b = await startBackend();
  t.after(() => b.stop());
  const out = path.join(b.engineDir, 'output');
  await writeFile(path.join(out, 'Quorvel_00001_.png'), flatPng({ text: { prompt: { 500: { inputs: { value: '猫' } } } } }));
  const get = (route) => call(b.port, 'GET', route);
  const timed = async (route) => {
    const start = performance.now();
    const r = await get(route);
    assert.equal(r.status, 200, r.text);
    return performance.now() - start;
  };
  // The same calls without the file, twice, so the first-call costs are paid.
  await timed('/api/settings');
  await timed('/api/history');
  const plain = { settings: await timed('/api/settings'), history: await timed('/api/history') };
  const before = await residentBytes(b.child.pid);

  const bomb = inflatingPng();
  assert.ok(bomb.length < 600_000, `${bomb.length} bytes`);
  let r = await call(b.port, 'POST', '/api/color-save', { pieces: [bomb], headers: { 'Content-Type': 'image/png', 'Content-Length': bomb.length } });
  assert.equal(r.status, 200, r.text);
  const trashed = r.json.filename;
  r = await call(b.port, 'DELETE', '/api/history', { body: { filename: trashed } });
  assert.equal(r.status, 200, r.text);
  r = await call(b.port, 'POST', '/api/color-save', { pieces: [bomb], headers: { 'Content-Type': 'image/png', 'Content-Length': bomb.length } });
  const live = r.json.filename;

  const withFile = { history: await timed('/api/history') };
  r = await get('/api/history');
  const record = r.json.items.find((i) => i.filename === live);
  assert.deepEqual([record.kind, record.width, record.height, record.settings, record.prompt], ['color', 32, 32, null, '']);
  withFile.settings = Math.max(...await Promise.all([1, 2, 3, 4].map(() => timed('/api/settings'))));
  r = await get('/api/settings');
  assert.equal(r.json.storage.trash.count, 1);
  assert.equal(r.json.storage.count, 2);
  const grown = (await residentBytes(b.child.pid)) - before;
  // Unbounded inflation took over a gigabyte and a minute here.
  assert.ok(grown < 64 * 1024 * 1024, `resident memory grew by ${grown} bytes`);
  for (const key of ['settings', 'history']) {
    assert.ok(withFile[key] < plain[key] * 20 + 2000, `${key}: ${withFile[key]} ms against ${plain[key]} ms`);
  }
});

test('temporary files of writers killed mid-write are removed at start', async (t) => {
  const engine = await mkdtemp(path.join(os.tmpdir(), 'quorvel-engine-'));
  t.after(() => rm(engine, { recursive: true, force: true }));
  await makeEngineFolder(engine);
  const out = path.join(engine, 'output');
  const trash = path.join(out, '.quorvel-trash');
  await mkdir(trash);
  const hex = '0123456789abcdef0123456789abcdef';
  const old = Date.now() / 1000 - 3600;
  const stale = [path.join(out, `..quorvel-history.json.${hex}.tmp`), path.join(trash, `.${hex}.json.${hex}.tmp`)];
  const fresh = [path.join(out, `..quorvel-projects.json.${hex.replace('0', 'f')}.tmp`)];
  const foreign = [path.join(out, 'notes.tmp'), path.join(trash, 'keep.tmp')];
  for (const file of [...stale, ...foreign]) {
    await writeFile(file, '{}');
    await utimes(file, old, old);
  }
  for (const file of fresh) await writeFile(file, '{}');
  const b = await startBackend({ env: { QUORVEL_COMFY_DIR: engine } });
  t.after(() => b.stop());
  const exists = (file) => stat(file).then(() => true, () => false);
  assert.ok(await eventually(async () => !(await exists(stale[0])) && !(await exists(stale[1]))), 'stale files stay');
  for (const file of [...fresh, ...foreign]) assert.ok(await exists(file), file);
});
