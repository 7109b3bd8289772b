// Library files through the real backend: served images (sRGB chunk, links refused),
// thumbnails, a raw download streamed into the download folder, an archive.
import assert from 'node:assert/strict';
import { mkdir, readFile, readdir, symlink, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { httpCall as call, startBackend } from './lib/engine_backend.mjs';
import { flatPng } from './lib/png_fixture.mjs';

const jsonCall = (port, method, route, body) => call(port, method, route, { body });

test('served images, thumbnails, downloads and archives', async (t) => {
  const b = await startBackend();
  t.after(() => b.stop());
  const out = path.join(b.engineDir, 'output');
  await mkdir(out, { recursive: true });
  const image = flatPng();
  await writeFile(path.join(out, 'Quorvel_create_1.png'), image);
  await writeFile(path.join(b.tmp, 'secret.png'), image);
  await symlink(path.join(b.tmp, 'secret.png'), path.join(out, 'Quorvel_create_link.png'));

  let r = await call(b.port, 'GET', '/api/image?filename=Quorvel_create_1.png&type=output');
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-type'], 'image/png');
  assert.equal(r.headers['x-content-type-options'], 'nosniff');
  assert.ok(r.bytes.length > image.length);
  assert.equal(Number(r.headers['content-length']), r.bytes.length);
  assert.equal(r.bytes.subarray(37, 41).toString('latin1'), 'iCCP');
  r = await call(b.port, 'GET', '/api/image?filename=Quorvel_create_link.png');
  assert.deepEqual([r.status, r.json], [400, { error: '图片路径无效' }]);
  r = await call(b.port, 'GET', '/api/image?filename=x.png&subfolder=.QUORVEL-TRASH');
  assert.equal(r.status, 400);

  r = await call(b.port, 'GET', '/api/thumbnail?filename=Quorvel_create_1.png&v=old');
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-type'], 'image/webp');
  assert.equal(r.headers['cache-control'], 'no-cache');
  r = await call(b.port, 'GET', '/api/thumbnail?filename=Quorvel_create_link.png');
  assert.equal(r.status, 404);

  // Downloads go nowhere until a folder is enabled.
  const downloads = path.join(b.tmp, 'downloads');
  r = await call(b.port, 'POST', '/api/save-download', { pieces: [Buffer.from('x')], headers: { 'X-Download-Filename': 'a.png', 'Content-Length': 1 } });
  assert.deepEqual([r.status, r.json], [400, { error: '尚未启用默认下载目录' }]);
  r = await jsonCall(b.port, 'POST', '/api/download-settings', { download_dir: downloads, enabled: true });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  assert.equal(r.json.enabled, true);
  r = await call(b.port, 'GET', '/api/download-settings');
  assert.equal(r.json.lan_client, false);

  // A chunked raw body of 5 MiB streams into the folder under a cleaned name.
  const piece = Buffer.alloc(1 << 20, 7);
  r = await call(b.port, 'POST', '/api/save-download', {
    pieces: [piece, piece, piece, piece, piece],
    headers: { 'X-Download-Filename': encodeURIComponent('a/b:c?.png'), 'Content-Type': 'application/octet-stream' },
  });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  assert.equal(r.json.filename, 'a_b_c_.png');
  assert.equal((await readFile(path.join(downloads, 'a_b_c_.png'))).length, 5 << 20);
  r = await jsonCall(b.port, 'POST', '/api/save-download', { output_filename: 'Quorvel_create_1.png', subfolder: '', download_name: 'a/b:c?.png' });
  assert.equal(r.json.filename, 'a_b_c_ (1).png');
  assert.deepEqual((await readdir(downloads)).sort(), ['a_b_c_ (1).png', 'a_b_c_.png']);

  r = await jsonCall(b.port, 'POST', '/api/assets/archive', { filenames: ['Quorvel_create_1.png'], download_stamp: '2026-01-02-030405' });
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-type'], 'application/zip');
  assert.equal(r.headers['content-disposition'], 'attachment; filename="quorvel-2026-01-02-030405.zip"');
  assert.equal(r.bytes.subarray(0, 2).toString('latin1'), 'PK');
  assert.ok(r.bytes.includes(Buffer.from('quorvel-2026-01-02-030405-01.png')));
  r = await jsonCall(b.port, 'POST', '/api/assets/archive', { filenames: ['Quorvel_create_1.png'], save_to_default: true, download_stamp: '2026-01-02-030405' });
  assert.equal(r.json.saved, true);
  assert.equal(r.json.filename, 'quorvel-2026-01-02-030405.zip');

  r = await jsonCall(b.port, 'POST', '/api/cache/clean', {});
  assert.equal(r.status, 200);
  assert.equal(typeof r.json.deleted_count, 'number');
  r = await call(b.port, 'GET', '/api/settings?scope=storage');
  assert.equal(r.status, 200);
  assert.equal(r.json.storage?.count, 1, JSON.stringify(r.json).slice(0, 400));
  assert.equal(r.json.cache?.available, true);
  assert.equal(typeof r.json.uploads?.total_count, 'number');
});
