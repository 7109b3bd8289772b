// The colour editor in the WebKitGTK view (the desktop shell's engine) under a real display
// (xvfb-run), through the benchmark's view runner: an image is graded with a style and saved
// through the PNG worker; the saved PNG decodes to the graded size with grey pixels and
// carries its colour tag.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { startBackend } from '../e2e/lib/engine_backend.mjs';
import { ROOT } from '../e2e/lib/paths.mjs';

assert.ok(process.env.DISPLAY, 'the window suite needs a display (run it under xvfb-run)');

const RUNNER = path.join(ROOT, 'bench/local_tools/webkit_run.py');

const SMOKE = `
localStorage.setItem('zentiro.start-on-home.v1', '0');
const canvas = document.createElement('canvas');
canvas.width = 300;
canvas.height = 200;
const g = canvas.getContext('2d');
const gradient = g.createLinearGradient(0, 0, 300, 200);
gradient.addColorStop(0, '#d9a066');
gradient.addColorStop(1, '#3f6f8f');
g.fillStyle = gradient;
g.fillRect(0, 0, 300, 200);
g.clearRect(0, 0, 10, 10);
const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
const loaded = await window.quorvelImageTools.color.receive(new File([blob], 'smoke.png', { type: 'image/png' }));
const style = ColorLogic.PRESETS.find((p) => p.name === '黑白经典');
ceApply(ColorLogic.presetValues(style), true);
const started = performance.now();
const png = await ceFullPng();
const ms = performance.now() - started;
const bytes = new Uint8Array(await png.arrayBuffer());
const text = String.fromCharCode(...bytes.subarray(0, 200));
const bitmap = await createImageBitmap(png, { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
const check = document.createElement('canvas');
check.width = bitmap.width;
check.height = bitmap.height;
const c = check.getContext('2d');
c.drawImage(bitmap, 0, 0);
const mid = Array.from(c.getImageData(150, 100, 1, 1).data);
const corner = Array.from(c.getImageData(2, 2, 1, 1).data);
return {
  loaded, size: [bitmap.width, bitmap.height], mid, corner, ms,
  tagged: text.includes('iCCP') || text.includes('sRGB'),
  saveEnabled: !document.getElementById('colorSave').disabled,
  worker: typeof Worker === 'function' && typeof CompressionStream === 'function',
};
`;

test('the colour editor grades and saves in the WebKitGTK view', async (t) => {
  const backend = await startBackend();
  t.after(() => backend.stop());
  const script = path.join(backend.tmp, 'smoke.js');
  fs.writeFileSync(script, SMOKE);
  const { stdout } = await promisify(execFile)('/usr/bin/python3', [RUNNER, `http://127.0.0.1:${backend.port}/`, script, '120'], { timeout: 150000 });
  const result = JSON.parse(stdout);
  assert.equal(result.loaded, true);
  assert.equal(result.saveEnabled, true);
  assert.equal(result.worker, true);
  assert.deepEqual(result.size, [300, 200]);
  assert.equal(result.tagged, true);
  // 黑白经典: saturation −100 makes every opaque pixel grey; the cleared corner stays clear.
  assert.equal(result.mid[0], result.mid[1]);
  assert.equal(result.mid[1], result.mid[2]);
  assert.equal(result.mid[3], 255);
  assert.equal(result.corner[3], 0);
  t.diagnostic(`full-size render and encode: ${result.ms.toFixed(0)} ms`);
});
