// Writes one text-to-image picture as this program makes it: a real job through the backend and
// the stand-in engine, copied to the path given. The benchmark's libraries are made from its
// text chunks, so both sides parse what a user's library holds.
import { copyFile } from 'node:fs/promises';
import path from 'node:path';
import { startBackend } from '../../tests/e2e/lib/engine_backend.mjs';

const target = process.argv[2];
const b = await startBackend();
try {
  await b.startEngine();
  const r = await b.post('/api/generate', {
    prompt: '一只在雨中奔跑的猫，电影感光影，城市夜景，霓虹灯倒影，细腻的毛发质感', ratio: '3:4', megapixels: 2, batch: 1,
  });
  if (r.status !== 200) throw new Error(`generate answered ${r.status} ${r.text}`);
  const status = await b.succeededJob(r.json.prompt_id);
  await copyFile(path.join(b.engineDir, 'output', status.images[0].filename), target);
} finally {
  await b.stop();
}
