// The three local image tools in Chromium against the real backend: the colour editor graded
// on WebGL (pixels against a numpy twin of the shader, a full-size save read by Pillow, the
// favourite, context loss, the pixel cap), the cut-out editor with the tiny "red" matting model
// (the cut, the kept results across reloads, pruning, the in-place re-save, removal during a
// save, refusals) and reverse prompting: through the prompt route and the provider stand-in
// (the setup offer, a description), and against a routed stand-in of the job route for the
// failed polls, the sends and stop.
// Screenshots go to build/test-output/screenshots/local-tools-*.png.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { mkdtemp } from 'node:fs/promises';
import os from 'node:os';
import { after, before, test } from 'node:test';
import { waitFor } from './lib/engine_backend.mjs';
import { ROOT } from './lib/paths.mjs';
import { encodePng, flatLargePng } from './lib/png_read.mjs';
import { startProvider } from './lib/provider.mjs';
import { systemPython } from './lib/standin.mjs';
import { LIMITS } from './lib/wait.mjs';
import { startWorkbench } from './lib/workbench.mjs';

let wb;
let outputDir;
let provider;

before(async () => {
  provider = await startProvider(await mkdtemp(path.join(os.tmpdir(), 'quorvel-provider-')));
  wb = await startWorkbench({ env: provider.env });
  // The tiny matting model that keeps red (a red subject on black comes out opaque).
  const modelDir = path.join(wb.backend.engineDir, 'models', 'background_removal');
  fs.mkdirSync(modelDir, { recursive: true });
  fs.copyFileSync(path.join(ROOT, 'tests/unit/backend/imaging/cutout_models/red.onnx'), path.join(modelDir, 'model.onnx'));
  const saved = await wb.backend.post('/api/settings', { comfy_dir: wb.backend.engineDir });
  assert.equal(saved.status, 200, saved.text);
  outputDir = path.join(wb.backend.engineDir, 'output');
});
after(async () => {
  await wb?.close();
  await provider?.stop();
});

async function open(options = {}) {
  return wb.open({
    async before(page) {
      await page.addInitScript((opts) => {
        if (opts.noRandomUuid) {
          // A plain-http local-network origin has no randomUUID.
          try { Object.defineProperty(Crypto.prototype, 'randomUUID', { value: undefined, configurable: true }); } catch (_) { /* kept */ }
        }
        window.__toasts = [];
        document.addEventListener('DOMContentLoaded', () => {
          const show = window.showToast;
          window.showToast = (text) => { window.__toasts.push(String(text)); return show(text); };
        });
      }, options);
      if (options.before) await options.before(page);
    },
  });
}

const toasts = (page) => page.evaluate(() => window.__toasts.slice());
const waitToast = (page, text) => page.waitForFunction((t) => window.__toasts.some((x) => x.includes(t)), text);

const pngFile = (name, width, height, pixel) => ({ name, mimeType: 'image/png', buffer: encodePng({ width, height, colorType: 6, pixel }) });

// A small picture with colours, greys, a half-transparent and a fully transparent corner.
const COLOUR_PIXEL = (x, y) => {
  if (x < 2 && y < 2) return [200, 100, 50, 0];
  if (x > 29 && y < 2) return [30, 200, 90, 128];
  return [(x * 8) % 256, (y * 11) % 256, ((x + y) * 5) % 256, 255];
};

// The shader's formula in float64 (numpy), per pixel, with the same neighbours and order.
const TWIN = `
import json, sys, numpy as np
from PIL import Image
src = np.asarray(Image.open(sys.argv[1]).convert('RGBA')).astype(np.float64) / 255
v = {k: x / 100 for k, x in json.loads(sys.argv[2]).items()}
c = src[..., :3].copy()
a = src[..., 3:]
def clamp(x): return np.clip(x, 0, 1)
if v['clarity']:
    p = np.pad(c, ((1, 1), (1, 1), (0, 0)), mode='edge')
    n = (p[1:-1, :-2] + p[1:-1, 2:] + p[:-2, 1:-1] + p[2:, 1:-1]) / 4
    c = clamp(c + np.clip(c - n, -0.12, 0.12) * v['clarity'] * 0.65)
W = np.array([0.2126, 0.7152, 0.0722])
def ss(e0, e1, x):
    t = np.clip((x - e0) / (e1 - e0), 0, 1)
    return t * t * (3 - 2 * t)
c = clamp(c * 2 ** v['exposure'])
c = clamp(c + v['brightness'] * 0.28)
c = clamp((c - 0.5) * (1 + v['contrast'] * 0.8) + 0.5)
l = (c @ W)[..., None]
c = clamp(c + v['highlights'] * 0.28 * ss(0.35, 1, l) + v['shadows'] * 0.28 * (1 - ss(0, 0.65, l)))
c = clamp(c + v['warmth'] * np.array([0.12, 0.015, -0.12]) + v['tint'] * np.array([0.06, -0.09, 0.06]))
l = (c @ W)[..., None]
c = clamp(l + (c - l) * (1 + v['saturation']))
spread = (c.max(axis=2) - c.min(axis=2))[..., None]
c = clamp(l + (c - l) * (1 + v['vibrance'] * (1 - spread) * 0.7))
out = np.concatenate([c, a], axis=2)
out = np.where(a < 0.001, src, out)
print(json.dumps(np.rint(out * 255).astype(int).reshape(-1).tolist()))
`;

function twin(file, values) {
  const all = { exposure: 0, brightness: 0, contrast: 0, highlights: 0, shadows: 0, warmth: 0, tint: 0, saturation: 0, vibrance: 0, clarity: 0, ...values };
  return JSON.parse(execFileSync(systemPython, ['-c', TWIN, file, JSON.stringify(all)], { maxBuffer: 1 << 26 }).toString());
}

/** The graded pixels at full size, top row first. */
function readGraded(page, values) {
  return page.evaluate((vals) => {
    ceApply({ ...Object.fromEntries(ColorLogic.KEYS.map((k) => [k, 0])), ...vals });
    ceDraw(true);
    const gl = ce.gl;
    const out = new Uint8Array(ce.width * ce.height * 4);
    gl.readPixels(0, 0, ce.width, ce.height, gl.RGBA, gl.UNSIGNED_BYTE, out);
    const rows = [];
    for (let y = ce.height - 1; y >= 0; y -= 1) rows.push(...out.subarray(y * ce.width * 4, (y + 1) * ce.width * 4));
    ceDraw(false);
    return rows;
  }, values);
}

test('colour: the shader against its numpy twin, styles, snap, undo and the views', async (t) => {
  const { page, problems } = await open();
  const fixture = pngFile('调色.png', 32, 24, COLOUR_PIXEL);
  const fixturePath = path.join(wb.backend.tmp, 'colour.png');
  fs.writeFileSync(fixturePath, fixture.buffer);
  await page.click('#nav .nav-item[data-page="color"]');
  await page.waitForSelector('.color-page[data-kind="color"]:not([hidden])');
  assert.equal(await page.isDisabled('#colorSave'), true);
  await page.setInputFiles('#colorFile', fixture);
  await page.waitForSelector('#colorFrame:not([hidden])');
  assert.equal(await page.textContent('#colorSizeBadge'), '32 × 24 px');
  assert.equal(await page.isDisabled('#colorSave'), false);

  const cases = [
    ['identity', {}],
    ['saturation −100', { saturation: -100 }],
    ['a style', ColorLogicValues('暖调柔和')],
    ['clarity and exposure', { clarity: 80, exposure: 30, contrast: -20, vibrance: 40 }],
  ];
  for (const [name, values] of cases) {
    const ours = await readGraded(page, values);
    const theirs = twin(fixturePath, values);
    let worst = 0;
    for (let i = 0; i < ours.length; i += 1) worst = Math.max(worst, Math.abs(ours[i] - theirs[i]));
    assert.ok(worst <= 1, `${name}: off by ${worst}`);
    // The fully transparent corner keeps its colour and alpha.
    assert.deepEqual(ours.slice(0, 4), [200, 100, 50, 0], name);
  }
  const grey = await readGraded(page, { saturation: -100 });
  assert.equal(grey[4 * 40], grey[4 * 40 + 1], 'grey');

  // Typing 2 keeps 2; a style marks itself; undo goes back one recorded state.
  await page.evaluate(() => ceApply(Object.fromEntries(ColorLogic.KEYS.map((k) => [k, 0]))));
  await page.fill('#color-brightness', '2');
  await page.dispatchEvent('#color-brightness', 'change');
  assert.equal(await page.inputValue('#color-brightness'), '2');
  await page.click('#colorStyles summary');
  await page.waitForFunction(() => [...document.querySelectorAll('.color-style-thumb')].every((i) => i.src.startsWith('data:image/png')));
  await page.click('.color-style[data-preset="黑白经典"]');
  assert.equal(await page.getAttribute('.color-style[data-preset="黑白经典"]', 'aria-pressed'), 'true');
  assert.equal(await page.inputValue('#color-saturation'), '-100');
  assert.equal(await page.textContent('#colorViewName'), '调色效果');
  await page.keyboard.press('Control+z');
  await page.waitForFunction(() => document.getElementById('color-saturation').value === '0');
  assert.equal(await page.inputValue('#color-brightness'), '2');
  await page.keyboard.press('Control+Shift+z');
  await page.waitForFunction(() => document.getElementById('color-saturation').value === '-100');
  await page.click('#colorShowCompare');
  assert.equal(await page.isVisible('#colorCompare'), true);
  await wb.screenshot(page, 'local-tools-color-compare');
  await page.click('#colorShowReference');
  assert.equal(await page.isVisible('#colorReference'), true);
  await wb.screenshot(page, 'local-tools-color-reference');
  await page.click('#colorShowReference');
  assert.equal(await page.isVisible('#colorReference'), false);
  await wb.screenshot(page, 'local-tools-color-single');
  assert.deepEqual(problems, []);
  t.diagnostic('pixels within 1/255 of the twin');
});

function ColorLogicValues(name) {
  const table = {
    暖调柔和: { brightness: 5, contrast: -8, highlights: -8, shadows: 8, warmth: 22, saturation: -5 },
  };
  return table[name];
}

test('colour: a full-size save is an sRGB-tagged PNG of the graded pixels; the worker keeps straight alpha', async () => {
  const { page } = await open();
  await page.click('#nav .nav-item[data-page="color"]');
  const width = 5400;
  const height = 3600;
  // Every row and column differs, so a band of the full-size render read into the wrong rows
  // shows.
  const big = path.join(wb.backend.tmp, 'big.png');
  execFileSync(systemPython, ['-c', `
import sys, numpy as np
from PIL import Image
y, x = np.mgrid[0:3600, 0:5400]
Image.fromarray(np.stack([y & 255, (y >> 8) * 16, x & 255], axis=2).astype(np.uint8)).save(sys.argv[1], compress_level=1)
`, big]);
  await page.setInputFiles('#colorFile', big);
  await page.waitForSelector('#colorFrame:not([hidden])');
  // The preview stays within 2048 px.
  assert.deepEqual(await page.evaluate(() => [ce.gl.canvas.width, ce.gl.canvas.height]), [2048, 1365]);
  // The full-size render and its PNG take a while on a loaded machine.
  const downloading = page.waitForEvent('download', { timeout: LIMITS.job });
  await page.click('#colorSave');
  const download = await downloading;
  const file = path.join(wb.backend.tmp, 'saved.png');
  await download.saveAs(file);
  const info = JSON.parse(execFileSync(systemPython, ['-c', `
import json, sys
from PIL import Image
im = Image.open(sys.argv[1])
rgba = im.convert('RGBA')
rows = [0, 1, 462, 463, 464, 1800, 3598, 3599]
px = [list(rgba.getpixel((x, y))) for y in rows for x in (0, 2700, 5399)]
print(json.dumps({"size": im.size, "mode": im.mode, "srgb": "srgb" in im.info or bool(im.info.get("icc_profile")), "px": px, "rows": rows}))
`, file]).toString());
  assert.deepEqual(info.size, [width, height]);
  assert.equal(info.srgb, true);
  let k = 0;
  for (const y of info.rows) {
    for (const x of [0, 2700, 5399]) {
      const expected = [y & 255, (y >> 8) * 16, x & 255, 255];
      assert.ok(info.px[k].every((v, i) => Math.abs(v - expected[i]) <= 1), `(${x}, ${y}): ${info.px[k]} against ${expected}`);
      k += 1;
    }
  }
  assert.match(download.suggestedFilename(), /^quorvel-.*\.png$/);
  await page.waitForFunction(() => ce.gl.canvas.width === 2048 && ce.gl.canvas.height === 1365);

  // The worker's PNG decodes to its input bit for bit (straight alpha, transparent colours).
  const same = await page.evaluate(async () => {
    const w = 37;
    const h = 11;
    const input = new Uint8Array(w * h * 4);
    for (let i = 0; i < input.length; i += 1) input[i] = (i * 37 + (i >> 3)) & 0xff;
    for (let i = 3; i < input.length; i += 20) input[i] = 0;
    const blob = await window.QuorvelLocalTools.encodePng(input.slice(), w, h, false);
    return { b64: btoa(String.fromCharCode(...new Uint8Array(await blob.arrayBuffer()))), input: Array.from(input) };
  });
  const encoded = path.join(wb.backend.tmp, 'worker.png');
  fs.writeFileSync(encoded, Buffer.from(same.b64, 'base64'));
  const decoded = JSON.parse(execFileSync(systemPython, ['-c', `
import json, sys
from PIL import Image
im = Image.open(sys.argv[1])
print(json.dumps({"mode": im.mode, "data": list(im.tobytes()), "icc": bool(im.info.get("icc_profile")) or "srgb" in im.info}))
`, encoded]).toString());
  assert.equal(decoded.mode, 'RGBA');
  assert.equal(decoded.icc, true);
  assert.deepEqual(decoded.data, same.input);
});

// A Display-P3 picture of (200, 100, 50): the profile made by LittleCMS (DCI-P3 primaries, D65,
// the sRGB curve), the way bench/image_prep makes its P3 inputs.
const P3_FIXTURE = `
import ctypes, io, sys
from PIL import Image
lcms = ctypes.CDLL('liblcms2.so.2')
class xyY(ctypes.Structure):
    _fields_ = [('x', ctypes.c_double), ('y', ctypes.c_double), ('Y', ctypes.c_double)]
class Tri(ctypes.Structure):
    _fields_ = [('Red', xyY), ('Green', xyY), ('Blue', xyY)]
lcms.cmsBuildParametricToneCurve.restype = ctypes.c_void_p
lcms.cmsBuildParametricToneCurve.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_double)]
lcms.cmsCreateRGBProfile.restype = ctypes.c_void_p
lcms.cmsCreateRGBProfile.argtypes = [ctypes.POINTER(xyY), ctypes.POINTER(Tri), ctypes.POINTER(ctypes.c_void_p)]
lcms.cmsSaveProfileToMem.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint32)]
params = (ctypes.c_double * 5)(2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045)
curve = lcms.cmsBuildParametricToneCurve(None, 4, params)
curves = (ctypes.c_void_p * 3)(curve, curve, curve)
white = xyY(0.3127, 0.3290, 1.0)
prim = Tri(xyY(0.680, 0.320, 1.0), xyY(0.265, 0.690, 1.0), xyY(0.150, 0.060, 1.0))
profile = lcms.cmsCreateRGBProfile(ctypes.byref(white), ctypes.byref(prim), curves)
size = ctypes.c_uint32(0)
lcms.cmsSaveProfileToMem(profile, None, ctypes.byref(size))
buf = ctypes.create_string_buffer(size.value)
lcms.cmsSaveProfileToMem(profile, buf, ctypes.byref(size))
img = Image.new('RGBA', (8, 6), (200, 100, 50, 255))
img.save(sys.argv[1], icc_profile=buf.raw[:size.value])
`;

test('colour: a Display-P3 picture is graded in sRGB, as LittleCMS converts it', async () => {
  const fixture = path.join(wb.backend.tmp, 'p3.png');
  execFileSync(systemPython, ['-c', P3_FIXTURE, fixture]);
  const { page } = await open();
  await page.click('#nav .nav-item[data-page="color"]');
  await page.setInputFiles('#colorFile', { name: 'p3.png', mimeType: 'image/png', buffer: fs.readFileSync(fixture) });
  await page.waitForSelector('#colorFrame:not([hidden])');
  const pixel = (await readGraded(page, {})).slice(0, 4);
  for (const [i, expected] of [215, 93, 31, 255].entries()) assert.ok(Math.abs(pixel[i] - expected) <= 1, `${pixel}`);
});

test('colour: the favourite stores the graded image; context loss recovers; 21 MP is refused', async () => {
  const { page, problems } = await open();
  await page.click('#nav .nav-item[data-page="color"]');
  await page.setInputFiles('#colorFile', pngFile('收藏.png', 40, 30, COLOUR_PIXEL));
  await page.waitForSelector('#colorFrame:not([hidden])');
  await page.click('#colorSend');
  await page.waitForSelector('.local-send-menu:not([hidden])');
  const entries = await page.$$eval('#colorSend ~ .local-send-menu [data-send]', (b) => b.map((x) => x.dataset.send));
  assert.equal(entries.includes('color'), false);
  assert.equal(entries.includes('background_removal'), true);
  await wb.screenshot(page, 'local-tools-color-send-menu');
  await page.click('#colorSend ~ .local-send-menu [data-send-favorite]');
  await waitToast(page, '已添加到我的收藏');
  const names = fs.readdirSync(outputDir).filter((n) => /^Quorvel_color_[0-9a-f]{32}\.png$/.test(n));
  assert.equal(names.length, 1, fs.readdirSync(outputDir).join());

  await page.evaluate(() => { window.__lose = ce.gl.getExtension('WEBGL_lose_context'); window.__lose.loseContext(); });
  await waitToast(page, '调色画布暂时中断，正在尝试恢复…');
  await page.evaluate(() => window.__lose.restoreContext());
  await waitToast(page, '调色画布已恢复');
  const pixel = await page.evaluate(() => { ceDraw(false); const p = new Uint8Array(4); ce.gl.readPixels(20, 15, 1, 1, ce.gl.RGBA, ce.gl.UNSIGNED_BYTE, p); return Array.from(p); });
  assert.equal(pixel[3], 255, 'drawn again after the restore');

  await page.evaluate(() => { window.__toasts.length = 0; });
  await page.setInputFiles('#colorFile', { name: '太大.png', mimeType: 'image/png', buffer: flatLargePng({ width: 5000, height: 4200 }) });
  await waitToast(page, '万像素');
  assert.equal(await page.textContent('#colorSizeBadge'), '40 × 30 px', 'the graded image stays');
  assert.deepEqual(problems, []);
});

// ---------------------------------------------------------------- cut-out

// Black with a red square: the "red" model keeps the square.
const redSquare = (name, width = 64, height = 48) => pngFile(name, width, height, (x, y) => (x >= 16 && x < 48 && y >= 12 && y < 36 ? [230, 20, 20, 255] : [0, 0, 0, 255]));

async function cut(page, name) {
  const before = await page.$$eval('#cutoutStrip .cutout-thumb', (n) => n.length);
  await page.setInputFiles('#cutoutFile', redSquare(name));
  await page.waitForFunction(() => !document.getElementById('cutoutRun').disabled);
  await page.click('#cutoutRun');
  await page.waitForFunction((n) => document.querySelectorAll('#cutoutStrip .cutout-thumb').length === Math.min(10, n + 1) && !co.cutting
    && co.selected && co.selected.assetSaved, before);
}

// The cut's busy overlay fades out over the picture; the brush takes the pointer after it.
const brushReady = (page) => page.waitForFunction(() => {
  const box = document.getElementById('cutoutCanvas').getBoundingClientRect();
  return document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)?.id === 'cutoutCanvas';
});

// Each shared slider whose fill does not end where its value is, with what it shows.
const unmatchedFills = (page, selector) => page.$$eval(selector, (inputs) => inputs.flatMap((input) => {
  const percent = Math.min(100, Math.max(0, ((Number(input.value) - Number(input.min)) / (Number(input.max) - Number(input.min))) * 100));
  const fill = input.closest('.slider-track')?.style.getPropertyValue('--slider-fill-width') || '';
  return fill.startsWith(`calc(${Number(percent.toFixed(4))}% `) ? [] : [`${input.id} at ${input.value}: ${fill}`];
}));

test('colour and cut-out: slider fills follow the values a style, undo, redo, a reset, a new image and [ or ] set', async () => {
  const { page, problems } = await open();
  const colourSliders = '.color-page[data-kind="color"] input[type="range"][id^="color-"]';
  await page.click('#nav .nav-item[data-page="color"]');
  await page.setInputFiles('#colorFile', pngFile('调色.png', 32, 24, COLOUR_PIXEL));
  await page.waitForSelector('#colorFrame:not([hidden])');
  await page.click('#colorStyles summary');
  const steps = [
    ['a style', () => page.click('.color-style[data-preset="暗调电影"]'), '-20'],
    ['undo', () => page.keyboard.press('Control+z'), '0'],
    ['redo', () => page.keyboard.press('Control+Shift+z'), '-20'],
    ['the header reset', () => page.click('#colorResetHead'), '0'],
    ['another style', () => page.click('.color-style[data-preset="清透 INS"]'), '8'],
    ['a new image', async () => {
      await page.setInputFiles('#colorFile', pngFile('另一张.png', 24, 32, COLOUR_PIXEL));
      await page.click('#confirmPasteReplace');
    }, '0'],
  ];
  for (const [name, step, exposure] of steps) {
    await step();
    await page.waitForFunction((v) => document.getElementById('color-exposure').value === v, exposure);
    assert.deepEqual(await unmatchedFills(page, colourSliders), [], name);
  }
  await page.click('.color-style[data-preset="暗调电影"]');
  await page.$eval('#color-saturation', (input) => input.scrollIntoView({ block: 'center' }));
  await wb.screenshot(page, 'local-tools-color-style-fills');

  await page.click('#nav .nav-item[data-page="background_removal"]');
  await cut(page, '画笔.png');
  await page.click('.color-page[data-kind="background_removal"] .outfit-title');
  await page.keyboard.press(']');
  await page.keyboard.press(']');
  assert.equal(await page.inputValue('#cutoutBrush'), '50');
  assert.deepEqual(await unmatchedFills(page, '#cutoutBrush'), [], ']');
  await page.keyboard.press('[');
  assert.deepEqual([await page.inputValue('#cutoutBrush'), await unmatchedFills(page, '#cutoutBrush')], ['45', []], '[');
  await page.click('#cutoutEdge > summary');
  await page.click('#cutout-feather', { position: { x: 2, y: 5 } });
  for (let i = 0; i < 4; i += 1) await page.keyboard.press('ArrowRight');
  assert.equal(await page.inputValue('#cutout-feather'), '4');
  await page.click('#cutoutResetHead');
  assert.deepEqual([await page.inputValue('#cutout-feather'), await unmatchedFills(page, '#cutout-feather, #cutout-shrink')], ['0', []]);
  assert.deepEqual(problems, []);
});

test('cut-out: a cut is shown, kept across reloads, pruned at ten, repaired and re-saved in place', async () => {
  const { page, problems } = await open();
  await page.click('#nav .nav-item[data-page="background_removal"]');
  await cut(page, '第1张.png');
  const pixel = await page.evaluate(() => [Array.from(co.brush.pixels.subarray(0, 4)), Array.from(co.brush.pixels.subarray((20 * 64 + 30) * 4, (20 * 64 + 30) * 4 + 4))]);
  assert.equal(pixel[0][3], 0, 'the black background is cut away');
  assert.ok(pixel[1][3] >= 200, `the red square stays (${pixel[1][3]})`);
  assert.equal(await page.textContent('#cutoutRun'), '重新抠图');
  await wb.screenshot(page, 'local-tools-cutout-result');
  const first = await page.evaluate(() => co.selected.assetFilename);
  assert.match(first, /^Quorvel_background_removal_/);

  // A stroke re-saves the same output file.
  await brushReady(page);
  let box = await page.locator('#cutoutCanvas').boundingBox();
  // Across the square's centre, whatever the scale the picture is shown at.
  await page.mouse.move(box.x + box.width * 0.3, box.y + box.height * 0.5);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.7, box.y + box.height * 0.5, { steps: 5 });
  await page.mouse.up();
  await page.waitForFunction(() => co.brush.strokes.length === 1 && !co.selected.assetSaving && co.queue.pending === 0);
  assert.equal(await page.evaluate(() => co.selected.assetFilename), first);
  await waitFor('the stroke to reach the saved cut-out', async () => {
    const saved = JSON.parse(execFileSync(systemPython, ['-c', 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); print(im.getpixel((32, 24))[3])', path.join(outputDir, first)]).toString());
    return saved < 200;
  });
  await wb.screenshot(page, 'local-tools-cutout-stroke');

  for (let i = 2; i <= 11; i += 1) await cut(page, `第${i}张.png`);
  assert.equal(await page.$$eval('#cutoutStrip .cutout-thumb', (n) => n.length), 10);
  assert.equal(await page.evaluate((name) => co.results.some((r) => r.assetFilename === name), first), false, 'the oldest went');
  // Two strokes, one undone: the redo step is kept as well.
  box = await page.locator('#cutoutCanvas').boundingBox();
  await brushReady(page);
  for (const y of [0.4, 0.6]) {
    await page.mouse.move(box.x + box.width * 0.3, box.y + box.height * y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.7, box.y + box.height * y, { steps: 4 });
    await page.mouse.up();
  }
  await page.waitForFunction(() => co.brush.strokes.length === 2).catch(async (error) => {
    await wb.screenshot(page, 'local-tools-cutout-strokes-failed');
    throw new Error(`${error.message}: ${await page.evaluate(() => co.brush.strokes.length)} strokes`);
  });
  await page.evaluate(() => window.workspaceHistoryProviders.find((p) => p.id === 'tool-background_removal').undo());
  const ids = await page.evaluate(() => co.results.map((r) => r.id));
  await page.waitForFunction(() => co.queue.pending === 0 && !co.selected.assetSaving);
  await page.reload();
  await page.waitForFunction(() => co.results.length === 10 && document.querySelector('#cutoutFrame:not([hidden])'));
  assert.deepEqual(await page.evaluate(() => co.results.map((r) => r.id)), ids);
  assert.equal(await page.evaluate(() => co.selected && co.selected.id), ids[9], 'the viewed result is shown again');
  assert.deepEqual(await page.evaluate(() => [co.brush.strokes.length, co.brush.position]), [2, 1]);
  await page.evaluate(() => window.workspaceHistoryProviders.find((p) => p.id === 'tool-background_removal').redo());
  assert.equal(await page.evaluate(() => co.brush.position), 2);
  assert.equal(await page.isVisible('.cutout-page'), true);
  await wb.screenshot(page, 'local-tools-cutout-reloaded');

  // Picking an older thumbnail decodes it first and swaps under the history transition.
  await page.evaluate(() => {
    window.__swap = { busy: false, requested: [] };
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.target.id === 'cutoutViewer' && r.target.getAttribute('aria-busy') === 'true') window.__swap.busy = true;
        if (r.target.classList?.contains('history-requested')) window.__swap.requested.push(r.target.dataset.id);
      }
    }).observe(document.getElementById('cutoutViewer').parentElement, { attributes: true, subtree: true, attributeFilter: ['aria-busy', 'class'] });
  });
  await page.click(`#cutoutStrip .cutout-thumb[data-id="${ids[3]}"]`);
  await page.waitForFunction((id) => co.selected && co.selected.id === id && co.transition && co.transition.pendingKey === null
    && !document.querySelector('#cutoutViewer .image-transition-layer, #cutoutStrip .history-requested'), ids[3]);
  const swap = await page.evaluate(() => window.__swap);
  assert.equal(swap.busy, true, 'the viewer waited for the decode');
  assert.deepEqual([...new Set(swap.requested)], [ids[3]], 'the picked thumbnail was marked while it loaded');
  assert.equal(await page.getAttribute(`#cutoutStrip .cutout-thumb[data-id="${ids[3]}"]`, 'aria-selected'), 'true');
  await page.waitForFunction(() => co.queue.pending === 0);
  assert.equal(await page.evaluate(async () => (await coReadAll()).selected), ids[3], 'the pick is stored as selected');
  await wb.screenshot(page, 'local-tools-cutout-picked');

  // The side-by-side view paints on the mirror over the after image, and the mirror shows it at once.
  await page.click('#cutoutShowReference');
  await page.waitForFunction(() => {
    const m = document.getElementById('cutoutMirror').getBoundingClientRect();
    const a = document.getElementById('cutoutReferenceAfter').getBoundingClientRect();
    return m.width > 0 && Math.abs(m.left - a.left) < 1 && Math.abs(m.top - a.top) < 1 && Math.abs(m.width - a.width) < 1 && Math.abs(m.height - a.height) < 1
      // The stroke's ends (the top of so small a picture sits under the canvas actions).
      && [0.3, 0.7].every((x) => document.elementFromPoint(m.left + m.width * x, m.top + m.height * 0.8)?.id === 'cutoutMirror');
  }).catch(async (error) => {
    const seen = await page.evaluate(() => {
      const m = document.getElementById('cutoutMirror');
      const a = document.getElementById('cutoutReferenceAfter');
      const r = (e) => { const b = e.getBoundingClientRect(); return [b.left, b.top, b.width, b.height].map(Math.round).join(','); };
      const m2 = m.getBoundingClientRect();
      return `mirror ${m.hidden} ${r(m)} after ${r(a)} top ${document.elementFromPoint(m2.left + m2.width * 0.3, m2.top + m2.height * 0.8)?.outerHTML.slice(0, 80)}`;
    });
    throw new Error(`${error.message}: ${seen}`);
  });
  const mirrorAlpha = () => page.evaluate(() => document.getElementById('cutoutMirror').getContext('2d').getImageData(32, 24, 1, 1).data[3]);
  assert.ok(await mirrorAlpha() >= 200, 'the mirror shows the cut-out');
  box = await page.locator('#cutoutMirror').boundingBox();
  await page.mouse.move(box.x + box.width * 0.3, box.y + box.height * 0.5);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.7, box.y + box.height * 0.5, { steps: 5 });
  await page.mouse.up();
  await page.waitForFunction(() => co.brush.strokes.length === 1 && co.brush.pixels[(24 * 64 + 32) * 4 + 3] < 200);
  assert.ok(await mirrorAlpha() < 200, 'the stroke shows on the mirror');
  assert.equal(await page.evaluate(() => co.view), 'reference');
  await page.waitForFunction(() => co.queue.pending === 0 && !co.selected.assetSaving);
  await wb.screenshot(page, 'local-tools-cutout-mirror-stroke');
  assert.deepEqual(problems, []);
});

test('cut-out: removal during a save deletes its output; 404 and 45 MP are refused', async () => {
  let hold;
  const gate = new Promise((resolve) => { hold = resolve; });
  const { page, problems } = await open({
    async before(p) {
      await p.route(`${wb.base}/api/cutout-save*`, async (route) => { await gate; await route.continue(); });
    },
  });
  await page.click('#nav .nav-item[data-page="background_removal"]');
  await page.evaluate(() => co.ready.then(() => true));
  const existing = await page.evaluate(() => co.results.length);
  if (existing) await page.evaluate(() => coClearAll());
  await page.setInputFiles('#cutoutFile', redSquare('删掉.png'));
  await page.waitForFunction(() => !document.getElementById('cutoutRun').disabled);
  await page.click('#cutoutRun');
  await page.waitForFunction(() => Boolean(co.selected && co.selected.assetSaving));
  const before = fs.readdirSync(outputDir).filter((n) => n.startsWith('Quorvel_background_removal_')).length;
  await page.click('#cutoutStrip .cutout-remove');
  hold();
  await waitFor('the removed result to leave the output folder', async () => {
    const names = fs.readdirSync(outputDir).filter((n) => n.startsWith('Quorvel_background_removal_'));
    return names.length === before;
  });
  assert.equal(await page.evaluate(() => co.results.length), 0);

  await page.setInputFiles('#cutoutFile', { name: '巨大.png', mimeType: 'image/png', buffer: flatLargePng({ width: 7500, height: 6000 }) });
  await waitToast(page, '4000 万像素');

  await page.route(`${wb.base}/api/background-removal*`, (route) => route.fulfill({ status: 404, json: { error: 'not found' } }));
  await page.setInputFiles('#cutoutFile', redSquare('旧版.png'));
  await page.waitForFunction(() => !document.getElementById('cutoutRun').disabled);
  await page.click('#cutoutRun');
  await waitToast(page, '请重启羽澄后再使用抠图');
  assert.deepEqual(problems.filter((p) => !p.includes('/api/background-removal') && !p.includes('status of 404')), []);
});

// ---------------------------------------------------------------- reverse prompting

/** Moves the page's clock on in half-second steps until `condition` holds in the page. */
async function advanceUntil(page, condition) {
  for (let i = 0; i < 400; i += 1) {
    if (await page.evaluate(condition)) return;
    await page.clock.runFor(500);
  }
  throw new Error('the condition never held');
}

function reverseStandIn(page, script) {
  const state = { bodies: [], polls: 0 };
  return page.route(`${wb.base}/api/prompt-enhance**`, async (route) => {
    const request = route.request();
    if (request.method() === 'POST') {
      const body = request.postDataJSON();
      state.bodies.push(body);
      return route.fulfill({ json: { prompt_id: body.job_id } });
    }
    state.polls += 1;
    const reply = script(state.polls, state);
    if (reply === 'fail') return route.fulfill({ status: 503, json: { error: '服务暂时不可用' } });
    return route.fulfill({ json: reply });
  }).then(() => state);
}

test('reverse: the request, the polls, both sends and stop', async () => {
  let state;
  const { page, problems } = await open({
    noRandomUuid: true,
    async before(p) {
      state = await reverseStandIn(p, (n) => (n <= 3 ? 'fail' : n === 4 ? { status: 'running' } : { status: 'success', prompt: '一杯咖啡放在木桌上，暖色灯光' }));
    },
  });
  assert.equal(await page.evaluate(() => typeof crypto.randomUUID), 'undefined');
  const nav = await page.$$eval('#nav .nav-item', (items) => items.map((i) => i.dataset.page || i.dataset.id));
  assert.equal(nav[nav.indexOf('reverse') - 1], 'character');
  // The two-second poll waits run on a controlled clock.
  await page.clock.install();
  await page.click('#nav .nav-item[data-page="reverse"]');
  await page.waitForSelector('.reverse-page:not([hidden])');
  await page.setInputFiles('#reverseFile', redSquare('咖啡.png'));
  await page.waitForSelector('#reverseFrame:not([hidden])');
  assert.match(await page.textContent('#reverseSizeBadge'), /64 × 48/);
  await page.click('#reverseRun');
  assert.equal(await page.isVisible('#reverseStop'), true);
  await wb.screenshot(page, 'local-tools-reverse-busy');
  await advanceUntil(page, () => document.getElementById('reverseResult').value.length > 0);
  assert.equal(await page.inputValue('#reverseResult'), '一杯咖啡放在木桌上，暖色灯光');
  assert.equal(state.bodies.length, 1);
  const body = state.bodies[0];
  assert.match(body.job_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(body.mode, 'reverse');
  assert.equal(body.images.length, 1);
  assert.equal(body.images[0].role, 'general');
  assert.match(body.images[0].image, /^data:image\/png;base64,/);
  assert.equal(state.polls, 5);
  assert.equal(await page.textContent('#reverseCounter'), '14 / 1000');
  await wb.screenshot(page, 'local-tools-reverse-result');

  // Copy falls back to the copy command where the clipboard API is missing.
  await page.evaluate(() => { Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true }); });
  await page.click('#reverseCopy');
  await page.waitForFunction(() => window.__toasts.some((t) => t === '提示词已复制' || t === '复制失败，请手动复制'));

  // Image-to-image takes the image and the text.
  await page.click('#reverseToImg2img');
  await waitToast(page, '已发送到图生图');
  assert.equal(await page.inputValue('#img2imgExtraPrompt').catch(() => page.evaluate(() => document.getElementById('img2imgExtraPrompt')?.textContent || document.getElementById('img2imgExtraPrompt')?.value)), '一杯咖啡放在木桌上，暖色灯光');

  // Create takes the text.
  await page.click('#nav .nav-item[data-page="reverse"]');
  await page.click('#reverseToCreate');
  await waitToast(page, '已发送到文生图');
  assert.equal(await page.inputValue('#prompt'), '一杯咖啡放在木桌上，暖色灯光');

  // A busy image-to-image page refuses, and the description stays.
  await page.evaluate(() => { document.getElementById('img2imgExtraPrompt').value = '原来的描述'; window.QuorvelToolPages.img2img.busy = true; });
  await page.click('#nav .nav-item[data-page="reverse"]');
  await page.click('#reverseToImg2img');
  await waitToast(page, '请等待当前任务完成后再更换图片');
  assert.equal(await page.evaluate(() => document.getElementById('img2imgExtraPrompt').value), '原来的描述');
  await page.evaluate(() => { window.QuorvelToolPages.img2img.busy = false; });

  // Stop: the run ends at once and its late result is ignored.
  await page.fill('#reverseResult', '');
  await page.click('#reverseRun');
  await page.click('#reverseStop');
  await waitToast(page, '已停止反推');
  assert.equal(await page.isVisible('#reverseStop'), false);
  const polled = state.polls;
  await page.clock.runFor(6000);
  assert.equal(state.polls, polled, 'no more polls after stop');
  assert.equal(await page.inputValue('#reverseResult'), '');
  // Moving the page's clock on also ends the page's own timed-out status reads (aborted).
  assert.deepEqual(problems.filter((p) => !p.includes('/api/prompt-enhance') && !p.includes('status of 503') && !p.endsWith('net::ERR_ABORTED')), []);
});

test('reverse through the prompt route: without a service the setup offer opens; with one the description arrives', async () => {
  assert.equal((await wb.backend.get('/api/prompt-settings')).json.has_key, false);
  const { page, problems } = await open();
  await page.click('#nav .nav-item[data-page="reverse"]');
  await page.waitForSelector('.reverse-page:not([hidden])');
  await page.setInputFiles('#reverseFile', redSquare('杯子.png'));
  await page.waitForSelector('#reverseFrame:not([hidden])');
  await page.click('#reverseRun');
  await page.waitForSelector('#pasteReplaceDialog[open]');
  assert.equal(await page.textContent('#pasteReplaceTitle'), '尚未配置 AI 接口');
  assert.equal(await page.textContent('#pasteReplaceDescription'), '不配置也能本地生图；配置后即可使用图片反推。');
  assert.equal((await toasts(page)).some((t) => t.startsWith('图片反推失败')), false);
  await wb.screenshot(page, 'local-tools-reverse-setup-offer');
  await page.click('#cancelPasteReplace');
  await page.waitForSelector('#pasteReplaceDialog', { state: 'hidden' });
  await page.waitForFunction(() => document.getElementById('reverseStop').hidden);
  assert.deepEqual(await provider.log(), [], 'nothing reached the provider');

  const saved = await wb.backend.post('/api/prompt-settings', { provider: 'deepseek', key: 'sk-reverse', model: 'deepseek-flash', url: '', protocol: 'chat' });
  assert.equal(saved.status, 200, saved.text);
  await page.click('#reverseRun');
  // The page polls every two seconds; the provider answers at once.
  await page.waitForFunction(() => document.getElementById('reverseResult').value.length > 0, null, { timeout: LIMITS.job });
  const result = await page.inputValue('#reverseResult');
  assert.match(result, /^优化结果：/);
  assert.equal(await page.textContent('#reverseCounter'), `${result.length} / 1000`);
  assert.equal(await page.isVisible('#reverseStop'), false);
  // One provider call with the stored key and the picture, made ready by the backend as JPEG.
  const calls = (await provider.log()).filter((r) => r.path.endsWith('/chat/completions'));
  assert.equal(calls.length, 1);
  assert.equal(calls[0].headers.Authorization, 'Bearer sk-reverse');
  const parts = calls[0].body.messages.at(-1).content;
  assert.deepEqual(parts.filter((p) => p.type === 'image_url').map((p) => p.image_url.url.slice(0, 23)), ['data:image/jpeg;base64,']);
  await wb.screenshot(page, 'local-tools-reverse-real-result');
  // The refusal (400) is the only failure the page shows.
  assert.deepEqual(problems.filter((p) => !(p.includes('/api/prompt-enhance') && p.includes('400')) && !p.includes('status of 400')), []);
});
