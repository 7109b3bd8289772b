// The job routes through the real backend, following jobs queued in the stand-in engine.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { enginePost, startBackend, testGraph } from './lib/engine_backend.mjs';

const ours = (settings) => ({ extra_pnginfo: { quorvel_create_settings: settings } });

test('job status, preview and cancel through the service', async (t) => {
  const b = await startBackend();
  t.after(() => b.stop());
  await b.startEngine();
  let r;
  await b.script({ step_delay: 0.05, output_mode: 'rgba_opaque' });

  // A finished job answers its images; its opaque RGBA output became RGB with its record kept.
  const id = randomUUID();
  r = await enginePost(b.enginePort, '/prompt', { prompt: testGraph(3, 'Quorvel_e2e'), prompt_id: id, extra_data: ours({ prompt: '一只猫' }) });
  assert.equal(r.status, 200, r.text);
  const status = await b.succeededJob(id);
  assert.equal(status.images.length, 1);
  assert.equal(status.images[0].url, '/api/image?filename=Quorvel_e2e_00001_.png&subfolder=&type=output');
  assert.equal(status.images[0].filename, 'Quorvel_e2e_00001_.png');
  assert.equal(typeof status.images[0].duration_seconds, 'number');
  const png = await readFile(path.join(b.engineDir, 'output', 'Quorvel_e2e_00001_.png'));
  assert.equal(png[25], 2, 'colour type RGB');
  const record = png.indexOf('quorvel_create_settings');
  assert.ok(record > 0 && record < png.indexOf('IDAT'));

  r = await b.get('/api/jobs/not-a-job');
  assert.deepEqual([r.status, r.json], [400, { error: '任务编号无效' }]);
  r = await b.get(`/api/jobs/${id}/preview?v=0`);
  assert.equal(r.status, 204);

  r = await b.post(`/api/jobs/${randomUUID()}/cancel`);
  assert.deepEqual([r.status, r.json], [404, { error: '未找到本应用的任务' }]);

  // A queued job of ours can be stopped after a restart of the service; a foreign one cannot.
  await b.script({ step_delay: 0.3 });
  const foreign = randomUUID();
  const queued = randomUUID();
  await enginePost(b.enginePort, '/prompt', { prompt: testGraph(20, 'Quorvel_block'), prompt_id: foreign });
  await enginePost(b.enginePort, '/prompt', { prompt: testGraph(3, 'Quorvel_q'), prompt_id: queued, extra_data: ours({}) });
  assert.equal((await b.get(`/api/jobs/${queued}`)).json.status, 'queued');
  r = await b.post(`/api/jobs/${foreign}/cancel`);
  assert.equal(r.status, 404);
  r = await b.post(`/api/jobs/${queued}/cancel`);
  assert.equal(r.status, 200, r.text);
  assert.equal(r.json.cancelled, true);
  r = await b.get(`/api/jobs/${queued}`);
  assert.equal(r.json.status, 'cancelled');
  assert.equal(r.json.cancel_requested, true);
  await enginePost(b.enginePort, `/api/jobs/${foreign}/cancel`, {});
});
