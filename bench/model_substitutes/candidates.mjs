// GET /api/model-candidates on 100,000 model files in 2,000 folders, against Python's os.walk
// plus difflib computing the same list from the same folder; target <= 0.5x. The two lists
// must be equal.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startBackend } from '../../tests/e2e/lib/engine_backend.mjs';

const FOLDERS = 2000;
const FILES_PER_FOLDER = 50;
const RUNS = Number(process.env.BENCH_RUNS ?? 5);
const NAME = 'flux\\real_details.safetensors';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const b = await startBackend();
let status = 0;
try {
  const models = path.join(b.tmp, 'models');
  const loras = path.join(models, 'loras');
  for (let d = 0; d < FOLDERS; d += 1) {
    const folder = path.join(loras, `group${d % 40}`, `set${d}`);
    mkdirSync(folder, { recursive: true });
    for (let f = 0; f < FILES_PER_FOLDER; f += 1) {
      const name = f % 10 === 0 ? `Real-Details_v${d}_${f}.safetensors` : `model_${d}_${f}.${f % 3 ? 'safetensors' : 'gguf'}`;
      writeFileSync(path.join(folder, name), 'x'.repeat(f));
    }
  }
  const saved = await b.post('/api/settings', { comfy_dir: b.engineDir, models_dir: models });
  if (saved.status !== 200) throw new Error(`settings answered ${saved.status}`);
  const route = `/api/model-candidates?name=${encodeURIComponent(NAME)}`;
  // The inventory is built once; what is measured is the route on a warm inventory.
  let reply = await b.get(route);
  if (reply.status !== 200) throw new Error(`candidates answered ${reply.status}: ${reply.text}`);
  const times = [];
  for (let i = 0; i < RUNS; i += 1) {
    const start = process.hrtime.bigint();
    reply = await b.get(route);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  const ours = median(times);

  const python = JSON.parse(execFileSync('/usr/bin/python3', ['-c', `
import difflib, json, os, re, sys, time
folder, wanted, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
EXT = ('.safetensors', '.gguf', '.pt', '.pth', '.bin', '.ckpt', '.sft')
key = lambda name: re.sub(r'[^0-9a-z]+', '', name.replace('\\\\', '/').split('/')[-1].lower())
ext = lambda name: os.path.splitext(name.replace('\\\\', '/').split('/')[-1])[1].lower()
def candidates():
    wanted_key, wanted_ext, seen, found = key(wanted), ext(wanted), set(), []
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames[:] = [d for d in dirnames if not d.startswith('.')]
        for filename in filenames:
            if filename.startswith('.') or ext(filename) not in EXT:
                continue
            rel = os.path.relpath(os.path.join(dirpath, filename), folder).replace(os.sep, '/')
            if rel.lower() in seen:
                continue
            seen.add(rel.lower())
            score = difflib.SequenceMatcher(None, wanted_key, key(rel)).ratio() + (0.05 if ext(rel) == wanted_ext else 0)
            found.append((round(score, 3), rel))
    found.sort(key=lambda c: (-c[0], c[1].lower()))
    return [{'name': rel, 'size': os.path.getsize(os.path.join(folder, rel)), 'score': score} for score, rel in found[:40]]
times = []
for _ in range(runs):
    start = time.perf_counter()
    result = candidates()
    times.append(time.perf_counter() - start)
times.sort()
print(json.dumps({'ms': times[len(times) // 2] * 1000, 'list': result}))
`, loras, NAME, String(RUNS)]).toString());

  const same = JSON.stringify(reply.json.candidates) === JSON.stringify(python.list);
  const ratio = ours / python.ms;
  console.log(`GET /api/model-candidates over ${FOLDERS * FILES_PER_FOLDER} files: ${ours.toFixed(1)} ms; ` +
    `Python os.walk + difflib: ${python.ms.toFixed(1)} ms; ratio ${ratio.toFixed(2)}x ` +
    `(target <= 0.5x: ${ratio <= 0.5 ? 'met' : 'MISSED'}); lists ${same ? 'equal' : 'DIFFER'}`);
  if (!same) {
    console.log(`  ours:   ${JSON.stringify(reply.json.candidates.slice(0, 3))}`);
    console.log(`  Python: ${JSON.stringify(python.list.slice(0, 3))}`);
  }
  if (ratio > 0.5 || !same) status = 1;
} finally {
  await b.stop();
}
process.exit(status);
