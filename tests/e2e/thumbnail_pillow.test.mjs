// Thumbnails through the real backend against Pillow's (Lanczos, reducing gap 3, WEBP quality 80
// method 3): the same size and kind (RGB or RGBA), and pixels within 4/255 on average.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { httpCall as call, startBackend } from './lib/engine_backend.mjs';
import { systemPython } from './lib/standin.mjs';

// Writes the fixtures (argv: folder), or compares thumbnails (argv: folder, JSON of name -> file).
const python = String.raw`
import io, json, sys
from PIL import Image, ImageChops, ImageStat

def photo(size):
    red = Image.linear_gradient("L").resize(size)
    green = Image.radial_gradient("L").resize(size)
    blue = Image.effect_mandelbrot(size, (-2.0, -1.2, 1.0, 1.2), 60)
    grain = Image.effect_noise(size, 18)
    return Image.merge("RGB", [Image.blend(red, grain, 0.25), Image.blend(green, grain, 0.25), blue])

def make(folder):
    photo((1155, 866)).save(folder + "/Quorvel_create_photo.png")
    photo((2309, 1732)).save(folder + "/Quorvel_create_large.png")
    photo((4000, 3000)).save(folder + "/Quorvel_create_camera.png", "JPEG", quality=90)
    photo((900, 200)).save(folder + "/Quorvel_create_wide.png")
    photo((120, 90)).save(folder + "/Quorvel_create_small.png")
    palette = photo((640, 480)).quantize(64)
    palette.info["transparency"] = 0
    palette.save(folder + "/Quorvel_create_palette.png", transparency=0)

def pillow_thumbnail(path):
    with Image.open(path) as image:
        image.thumbnail((320, 320), Image.LANCZOS, reducing_gap=3.0)
        if image.mode not in ("RGB", "RGBA"):
            image = image.convert("RGBA" if "transparency" in image.info else "RGB")
        out = io.BytesIO()
        image.save(out, "WEBP", quality=80, method=3)
    return Image.open(io.BytesIO(out.getvalue()))

def compare(folder, served):
    result = {}
    for name, file in served.items():
        ours, theirs = Image.open(file), pillow_thumbnail(folder + "/" + name)
        ours.load()
        entry = {"ours": [ours.size, ours.mode], "pillow": [theirs.size, theirs.mode]}
        if ours.size == theirs.size and ours.mode == theirs.mode:
            pairs = [(ours, theirs)]
            if ours.mode == "RGBA":
                # Colour under full transparency is nobody's business: compare alpha, and colour
                # as seen over a grey ground.
                grey = Image.new("RGBA", ours.size, (128, 128, 128, 255))
                pairs = [(ours.getchannel("A"), theirs.getchannel("A")),
                         (Image.alpha_composite(grey, ours).convert("RGB"),
                          Image.alpha_composite(grey, theirs).convert("RGB"))]
            entry["mean"] = max(max(ImageStat.Stat(ImageChops.difference(a, b)).mean) for a, b in pairs)
        result[name] = entry
    print(json.dumps(result))

if len(sys.argv) == 2:
    make(sys.argv[1])
else:
    compare(sys.argv[1], json.loads(sys.argv[2]))
`;

test('thumbnails match Pillow in size, kind and pixels', async (t) => {
  const b = await startBackend();
  t.after(() => b.stop());
  const out = path.join(b.engineDir, 'output');
  await mkdir(out, { recursive: true });
  execFileSync(systemPython, ['-c', python, out]);

  const names = ['photo', 'large', 'camera', 'wide', 'small', 'palette'].map((n) => `Quorvel_create_${n}.png`);
  const served = {};
  for (const name of names) {
    const r = await call(b.port, 'GET', `/api/thumbnail?filename=${name}`);
    assert.equal(r.status, 200, name);
    served[name] = path.join(b.tmp, `${name}.webp`);
    await writeFile(served[name], r.bytes);
  }
  const result = JSON.parse(execFileSync(systemPython, ['-c', python, out, JSON.stringify(served)]).toString());
  for (const name of names) {
    const entry = result[name];
    assert.deepEqual(entry.ours, entry.pillow, name);
    // Pillow shrinks palette images by nearest neighbour; ours are resampled like the rest.
    if (name.includes('palette')) continue;
    assert.ok(entry.mean <= 4, `${name}: mean difference ${entry.mean}`);
  }
  assert.equal(result['Quorvel_create_palette.png'].ours[1], 'RGBA');
  assert.deepEqual(result['Quorvel_create_small.png'].ours[0], [120, 90]);
});
