// The backend at rest maps neither the window toolkit nor the inference library: they are
// loaded when first called (the shell's windows, the first cut-out), not with the program.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';
import { startBackend } from './lib/engine_backend.mjs';

const mapped = async (pid) => (await readFile(`/proc/${pid}/maps`, 'utf8'))
  .split('\n').map((line) => line.split(/\s+/)[5]).filter((p) => p && p.startsWith('/'));

test('an idle backend has not loaded WebKitGTK, GTK or OpenCV', async (t) => {
  const b = await startBackend();
  t.after(() => b.stop());
  // A status route and the page: the work every idle backend does.
  assert.equal((await b.get('/api/comfy-status')).status, 200);
  assert.equal((await b.get('/')).status, 200);
  const libraries = await mapped(b.child.pid);
  assert.ok(libraries.some((p) => /libvips/.test(p)), 'the maps are read from the backend');
  for (const heavy of [/libwebkit2gtk/, /libgtk-3/, /libjavascriptcoregtk/, /libopencv_dnn/, /libprotobuf/]) {
    assert.deepEqual(libraries.filter((p) => heavy.test(p)), [], `${heavy} is not mapped`);
  }
});
