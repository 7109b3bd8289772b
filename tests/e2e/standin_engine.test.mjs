// End-to-end test of the stand-in image engine: the HTTP and WebSocket behaviour the backend
// depends on, the files it writes and its scripted faults.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdir, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import zlib from 'node:zlib';
import WebSocket from 'ws';

import { standinMain, startStandin } from './lib/standin.mjs';

// ---- PNG helpers: a writer for upload fixtures and a chunk reader that checks every CRC.

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])));
  return Buffer.concat([head, data, crc]);
}
function makePng(width, height, rgb = [200, 80, 40]) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array(width).fill(rgb).flat())]);
  const idat = zlib.deflateSync(Buffer.concat(Array(height).fill(row)));
  return Buffer.concat([PNG_SIGNATURE, pngChunk('IHDR', ihdr), pngChunk('IDAT', idat),
    pngChunk('IEND', Buffer.alloc(0))]);
}
function readPng(bytes) {
  assert.deepEqual(bytes.subarray(0, 8), PNG_SIGNATURE, 'PNG signature');
  const chunks = [];
  for (let off = 8; off < bytes.length;) {
    const length = bytes.readUInt32BE(off);
    const type = bytes.toString('latin1', off + 4, off + 8);
    const data = bytes.subarray(off + 8, off + 8 + length);
    assert.equal(bytes.readUInt32BE(off + 8 + length), crc32(bytes.subarray(off + 4, off + 8 + length)),
      `CRC of ${type}`);
    chunks.push({ type, data });
    off += 12 + length;
  }
  assert.equal(chunks[0].type, 'IHDR');
  assert.equal(chunks.at(-1).type, 'IEND');
  const texts = {};
  for (const { type, data } of chunks.filter((c) => c.type === 'tEXt')) {
    const nul = data.indexOf(0);
    texts[data.toString('latin1', 0, nul)] = data.toString('latin1', nul + 1);
  }
  const ihdr = chunks[0].data;
  return { width: ihdr.readUInt32BE(0), height: ihdr.readUInt32BE(4), bitDepth: ihdr[8], colorType: ihdr[9], texts };
}

// ---- engine helpers

// LoadImage → ControlNetApply → KSampler → VAEDecode → SaveImage, latent from EmptyLatentImage.
// Node 99 feeds nothing, so it must never run.
function txt2imgGraph({ image, prefix = 'Quorvel', width = 320, height = 192, text = 'a quiet harbour at dawn, fishing boats' }) {
  return {
    4: { class_type: 'CheckpointLoaderSimple', inputs: { ckpt_name: 'demo.safetensors' } },
    11: { class_type: 'LoadImage', inputs: { image } },
    12: { class_type: 'ControlNetLoader', inputs: { control_net_name: 'canny.safetensors' } },
    6: { class_type: 'CLIPTextEncode', inputs: { text, clip: ['4', 1] } },
    7: { class_type: 'CLIPTextEncode', inputs: { text: 'blurry', clip: ['4', 1] } },
    13: { class_type: 'ControlNetApply', inputs: { conditioning: ['6', 0], control_net: ['12', 0], image: ['11', 0], strength: 0.8 } },
    5: { class_type: 'EmptyLatentImage', inputs: { width, height, batch_size: 1 } },
    3: {
      class_type: 'KSampler',
      inputs: { model: ['4', 0], seed: 7, steps: 20, cfg: 7, sampler_name: 'euler', scheduler: 'normal',
        positive: ['13', 0], negative: ['7', 0], latent_image: ['5', 0], denoise: 1 },
    },
    8: { class_type: 'VAEDecode', inputs: { samples: ['3', 0], vae: ['4', 2] } },
    9: { class_type: 'SaveImage', inputs: { images: ['8', 0], filename_prefix: prefix } },
    99: { class_type: 'PrimitiveInt', inputs: { value: 3 } },
  };
}

const engineFolder = path.dirname(standinMain);
const workflowsFolder = path.join(engineFolder, '../../../backend/workflows');
const catalogue = JSON.parse(await readFile(path.join(engineFolder, 'catalogue.json'), 'utf8')).classes;

// Model-file inputs of a node, by the catalogue: [input name, its model folders].
const modelInputs = (node) => Object.entries(catalogue[node.class_type]?.inputs ?? {})
  .filter(([name, spec]) => spec.models && typeof node.inputs[name] === 'string')
  .map(([name, spec]) => [name, spec.models]);

// A template as the backend sends it on this platform: model names with "/".
function asSent(graph) {
  for (const node of Object.values(graph)) {
    for (const [name] of modelInputs(node)) node.inputs[name] = node.inputs[name].replaceAll('\\', '/');
  }
  return graph;
}

const readWorkflow = async (name) => JSON.parse(await readFile(path.join(workflowsFolder, `${name}.json`), 'utf8'));
const workflowNames = async () => (await readdir(workflowsFolder)).filter((n) => n.endsWith('.json')).sort().map((n) => n.slice(0, -5));

// One-byte files for every model the templates and test graphs name, where the engine looks.
async function placeModels(engineDir) {
  const files = ['checkpoints/demo.safetensors', 'controlnet/canny.safetensors'];
  for (const name of await workflowNames()) {
    for (const node of Object.values(asSent(await readWorkflow(name)))) {
      for (const [input, folders] of modelInputs(node)) files.push(`${folders[0]}/${node.inputs[input]}`);
    }
  }
  for (const file of files) {
    const target = path.join(engineDir, 'models', ...file.split('/'));
    await mkdir(path.dirname(target), { recursive: true });
    await writeFile(target, 'x');
  }
}

async function getJson(engine, p) {
  const res = await fetch(engine.url(p));
  assert.equal(res.status, 200, `GET ${p}`);
  return res.json();
}

async function postJson(engine, p, body) {
  const res = await fetch(engine.url(p), {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

async function submit(engine, graph, { promptId = randomUUID(), clientId = randomUUID(), extra = {} } = {}) {
  const reply = await postJson(engine, '/prompt', { prompt: graph, client_id: clientId, prompt_id: promptId, extra_data: extra });
  return { ...reply, promptId, clientId };
}

async function upload(engine, bytes, name, fields = { type: 'input', overwrite: 'true' }) {
  const form = new FormData();
  form.append('image', new Blob([bytes], { type: 'application/octet-stream' }), name);
  for (const [key, value] of Object.entries(fields)) form.append(key, value);
  const res = await fetch(engine.url('/upload/image'), { method: 'POST', body: form });
  return { status: res.status, body: res.status === 200 ? await res.json() : null };
}

async function waitUntil(check, what, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`waited ${timeoutMs / 1000} s for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const historyEntry = (engine, id) =>
  waitUntil(async () => (await getJson(engine, `/history/${id}`))[id], `history of ${id}`);

// A WebSocket client that records every message: parsed JSON, or { binary } for preview frames.
async function connect(engine, clientId) {
  const ws = new WebSocket(engine.wsUrl(clientId));
  const events = [];
  let closed = false;
  ws.on('message', (data, isBinary) => events.push(isBinary ? { binary: Buffer.from(data) } : JSON.parse(data.toString())));
  ws.on('close', () => { closed = true; });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  const client = {
    ws, events, clientId,
    isClosed: () => closed,
    typed: (type) => events.filter((e) => e.type === type),
    waitFor: (type, timeoutMs) => waitUntil(() => events.find((e) => e.type === type), `"${type}" on ${clientId}`, timeoutMs),
    close: () => ws.close(),
  };
  await client.waitFor('status');
  return client;
}

// ---- tests

describe('stand-in engine', () => {
  let engine;
  let extraRoot;

  before(async () => {
    extraRoot = path.join(process.env.TMPDIR ?? '/tmp', `quorvel-standin-extra-${randomUUID()}`);
    // The simple YAML form, with a multi-line folder list, as a hand-written config would be.
    const modelPaths = [
      '# extra model roots',
      'quorvel:',
      `    base_path: ${extraRoot}`,
      '    is_default: true   # searched first',
      '    checkpoints: models/checkpoints/',
      '    unet: models/unet/',
      '    loras: |',
      '        models/loras',
      '        shared/loras',
      '',
    ].join('\n');
    engine = await startStandin({ scenario: { step_delay: 0.01, steps: 3 }, modelPaths });
    await placeModels(engine.engineDir);
    // The image the templates' loaders name, and the one of the test graphs.
    for (const name of ['example.png', 'scene.png']) await writeFile(path.join(engine.engineDir, 'input', name), makePng(40, 30));
  });
  after(async () => {
    await engine?.stop();
    if (extraRoot) await rm(extraRoot, { recursive: true, force: true });
  });
  beforeEach(() => engine.reset());

  test('runs one whole job: upload, progress, preview frames, success, history and the saved PNG', async () => {
    const picture = makePng(40, 30);
    const name = 'quorvel_0123456789abcdef0123456789abcdef.png';
    const uploaded = await upload(engine, picture, name);
    assert.deepEqual(uploaded.body, { name, subfolder: '', type: 'input' });
    assert.deepEqual(await readFile(path.join(engine.engineDir, 'input', name)), picture);

    const client = await connect(engine, randomUUID());
    const bystander = await connect(engine, randomUUID());
    const graph = txt2imgGraph({ image: name });
    const settings = { model: 'z_image_turbo', prompt: '海边的清晨', seed: '7', transparent: false };
    const extra = { extra_pnginfo: { quorvel_create_settings: settings }, preview_method: 'latent2rgb' };
    const reply = await submit(engine, graph, { clientId: client.clientId, extra });
    assert.equal(reply.status, 200);
    assert.equal(reply.body.prompt_id, reply.promptId);
    assert.equal(typeof reply.body.number, 'number');
    assert.deepEqual(reply.body.node_errors, {});

    const success = await client.waitFor('execution_success');
    assert.deepEqual(success.data.prompt_id, reply.promptId);

    // Message order as the job tracker reads it.
    const events = client.events.filter((e) => e.type !== 'status');
    assert.equal(events[0].type, 'execution_start');
    assert.equal(events[0].data.prompt_id, reply.promptId);
    assert.deepEqual(events.slice(-2).map((e) => [e.type, e.data.node ?? null]), [['executing', null], ['execution_success', null]]);
    const ran = client.typed('executing').map((e) => e.data.node).filter((n) => n !== null);
    assert.deepEqual([...ran].sort(), ['11', '12', '13', '3', '4', '5', '6', '7', '8', '9'], 'exactly the upstream nodes run');
    for (const dep of ['4', '5', '7', '13']) assert.ok(ran.indexOf(dep) < ran.indexOf('3'), `${dep} runs before the sampler`);
    assert.equal(ran.at(-1), '9');
    const progress = client.typed('progress').map((e) => e.data);
    assert.deepEqual(progress, [1, 2, 3].map((value) => ({ value, max: 3, prompt_id: reply.promptId, node: '3' })));

    // Preview frames: header (event 1, format 1 = JPEG), JPEG bytes, each right after this job's progress.
    const frames = events.map((e, i) => [e, i]).filter(([e]) => e.binary);
    assert.ok(frames.length >= 1, 'at least one preview frame');
    for (const [{ binary }, i] of frames) {
      assert.equal(binary.readUInt32BE(0), 1);
      assert.equal(binary.readUInt32BE(4), 1);
      assert.deepEqual([...binary.subarray(8, 11)], [0xff, 0xd8, 0xff]);
      assert.ok(binary.length > 8 && binary.length <= 1024 * 1024);
      assert.equal(events[i - 1].type, 'progress');
    }
    // Job messages go to the submitting client only.
    assert.deepEqual([...new Set(bystander.events.map((e) => e.type))], ['status']);

    const image = { filename: 'Quorvel_00001_.png', subfolder: '', type: 'output' };
    assert.deepEqual(client.typed('executed').map((e) => [e.data.node, e.data.output]), [['9', { images: [image] }]]);

    const entry = await historyEntry(engine, reply.promptId);
    assert.equal(entry.status.status_str, 'success');
    assert.equal(entry.status.completed, true);
    assert.deepEqual(entry.status.messages.map(([type]) => type).filter((t) => t.startsWith('execution_') && t !== 'execution_cached'),
      ['execution_start', 'execution_success']);
    assert.deepEqual(entry.outputs, { 9: { images: [image] } });
    assert.equal(entry.prompt[1], reply.promptId);
    assert.deepEqual(entry.prompt[2], graph);
    assert.deepEqual(entry.prompt[3].extra_pnginfo, extra.extra_pnginfo);
    assert.ok(reply.promptId in (await getJson(engine, '/history')));
    assert.deepEqual(await getJson(engine, '/queue'), { queue_running: [], queue_pending: [] });

    // The picture: latent size (not the loaded image's), RGB, both text chunks as JSON.
    const png = readPng(await readFile(path.join(engine.outputDir, image.filename)));
    assert.deepEqual([png.width, png.height, png.colorType], [320, 192, 2]);
    assert.deepEqual(JSON.parse(png.texts.prompt), graph);
    assert.deepEqual(JSON.parse(png.texts.quorvel_create_settings), settings);
    client.close();
    bystander.close();
  });

  test('stores uploads and names outputs like the engine: counters, subfolders, source size, transparency', async () => {
    // Uploads: same name with other bytes and no overwrite gets a new name; same bytes keep it;
    // a subfolder is honoured and one that leaves the input folder is refused.
    const first = makePng(40, 30);
    assert.equal((await upload(engine, first, 'src.png', { type: 'input' })).body.name, 'src.png');
    assert.equal((await upload(engine, first, 'src.png', { type: 'input' })).body.name, 'src.png');
    assert.equal((await upload(engine, makePng(8, 8), 'src.png', { type: 'input' })).body.name, 'src (1).png');
    assert.deepEqual((await upload(engine, first, 'ref.png', { type: 'input', subfolder: 'refs', overwrite: 'true' })).body,
      { name: 'ref.png', subfolder: 'refs', type: 'input' });
    assert.deepEqual(await readFile(path.join(engine.engineDir, 'input', 'refs', 'ref.png')), first);
    assert.equal((await upload(engine, first, 'x.png', { type: 'input', subfolder: '../escape' })).status, 400);

    await writeFile(path.join(engine.outputDir, 'Quorvel_00003_.png'), '');
    await writeFile(path.join(engine.outputDir, 'Quorvel_00007_.png'), '');
    await writeFile(path.join(engine.outputDir, 'Quorvel_zimage_00020_.png'), '');
    await engine.script({ output_mode: 'rgba_transparent' });

    // Image-to-image: no latent-size node, so the picture takes the loaded image's size.
    const graph = {
      1: { class_type: 'CheckpointLoaderSimple', inputs: { ckpt_name: 'demo.safetensors' } },
      2: { class_type: 'LoadImage', inputs: { image: 'src.png' } },
      3: { class_type: 'VAEEncode', inputs: { pixels: ['2', 0], vae: ['1', 2] } },
      6: { class_type: 'CLIPTextEncode', inputs: { text: 'a lighthouse', clip: ['1', 1] } },
      4: {
        class_type: 'KSampler',
        inputs: { model: ['1', 0], seed: 3, steps: 4, cfg: 5, sampler_name: 'dpmpp_2m', scheduler: 'karras',
          positive: ['6', 0], negative: ['6', 0], latent_image: ['3', 0], denoise: 0.5 },
      },
      5: { class_type: 'VAEDecode', inputs: { samples: ['4', 0], vae: ['1', 2] } },
      9: { class_type: 'SaveImage', inputs: { images: ['5', 0], filename_prefix: 'Quorvel' } },
      10: { class_type: 'SaveImage', inputs: { images: ['5', 0], filename_prefix: 'sets/Quorvel_moss' } },
    };
    const reply = await submit(engine, graph, { extra: { extra_pnginfo: { quorvel_tool_settings: { seed: '1' } } } });
    assert.equal(reply.status, 200);
    const entry = await historyEntry(engine, reply.promptId);
    assert.deepEqual(entry.outputs, {
      9: { images: [{ filename: 'Quorvel_00008_.png', subfolder: '', type: 'output' }] },
      10: { images: [{ filename: 'Quorvel_moss_00001_.png', subfolder: 'sets', type: 'output' }] },
    });
    for (const file of ['Quorvel_00008_.png', 'sets/Quorvel_moss_00001_.png']) {
      const png = readPng(await readFile(path.join(engine.outputDir, file)));
      assert.deepEqual([png.width, png.height, png.bitDepth, png.colorType], [40, 30, 8, 6], file);
      assert.deepEqual(JSON.parse(png.texts.quorvel_tool_settings), { seed: '1' });
    }
  });

  test('refuses bad graphs with the engine\'s error shape and queues nothing', async () => {
    const graph = txt2imgGraph({ image: 'scene.png' });
    graph[3].inputs.latent_image = ['55', 0];
    const broken = await submit(engine, graph);
    assert.equal(broken.status, 400);
    assert.equal(broken.body.error.type, 'prompt_outputs_failed_validation');
    assert.deepEqual(Object.keys(broken.body.node_errors), ['3']);
    const nodeError = broken.body.node_errors[3];
    assert.equal(nodeError.class_type, 'KSampler');
    assert.deepEqual(nodeError.dependent_outputs, ['9']);
    assert.equal(nodeError.errors[0].extra_info.input_name, 'latent_image');
    assert.equal(typeof nodeError.errors[0].type, 'string');

    const noClass = await submit(engine, { 1: { inputs: {} }, 9: { class_type: 'SaveImage', inputs: {} } });
    assert.deepEqual([noClass.status, noClass.body.error.type, noClass.body.node_errors], [400, 'missing_node_type', {}]);
    const noOutput = await submit(engine, { 1: { class_type: 'CheckpointLoaderSimple', inputs: {} } });
    assert.deepEqual([noOutput.status, noOutput.body.error.type], [400, 'prompt_no_outputs']);

    const scripted = {
      80: {
        errors: [{ type: 'value_not_in_list', message: 'Value not in list', details: 'lora_name: \'x.safetensors\' not in []',
          extra_info: { input_name: 'lora_name' } }],
        dependent_outputs: ['9'], class_type: 'LoraLoader',
      },
    };
    await engine.script({ refuse_prompt: scripted });
    const refused = await submit(engine, txt2imgGraph({ image: 'scene.png' }));
    assert.equal(refused.status, 400);
    assert.deepEqual(refused.body.node_errors, scripted);

    assert.deepEqual(await getJson(engine, '/queue'), { queue_running: [], queue_pending: [] });
    assert.deepEqual(await getJson(engine, '/history'), {});
  });

  test('knows the node classes of its catalogue: every workflow template passes, foreign classes and missing output slots do not', async () => {
    const foreign = txt2imgGraph({ image: 'scene.png' });
    foreign[99].class_type = 'NoSuchNode';
    assert.deepEqual((await submit(engine, foreign)).body, {
      error: { type: 'missing_node_type', message: "Node 'NoSuchNode' not found. The custom node may not be installed.",
        details: "Node ID '#99'", extra_info: { node_id: '99', class_type: 'NoSuchNode', node_title: 'NoSuchNode' } },
      node_errors: {},
    });
    foreign[99]._meta = { title: '计数器' };
    assert.equal((await submit(engine, foreign)).body.error.message, "Node '计数器' not found. The custom node may not be installed.");
    foreign[99]._meta = '计数器';
    assert.equal((await submit(engine, foreign)).body.error.message, "Node 'NoSuchNode' not found. The custom node may not be installed.");

    const badLinks = txt2imgGraph({ image: 'scene.png' });
    badLinks[8].inputs.vae = ['4', 3]; // the checkpoint loader has three outputs
    const refused = await submit(engine, badLinks);
    assert.equal(refused.status, 400);
    assert.equal(refused.body.error.type, 'prompt_outputs_failed_validation');
    assert.deepEqual(Object.keys(refused.body.node_errors), ['8']);
    assert.deepEqual(refused.body.node_errors[8].errors.map((e) => [e.type, e.details, e.extra_info.input_name]),
      [['exception_during_inner_validation', 'tuple index out of range', 'vae']]);
    assert.deepEqual(await getJson(engine, '/queue'), { queue_running: [], queue_pending: [] });

    for (const name of await workflowNames()) {
      // As written, with "\\" in model names, the engine on this platform lists none of them.
      const written = await readWorkflow(name);
      const named = Object.entries(written).filter(([, node]) => modelInputs(node).some(([input]) => node.inputs[input].includes('\\')));
      if (named.length) {
        const refused = await submit(engine, written);
        assert.equal(refused.status, 400, name);
        for (const [id] of named) {
          assert.ok(refused.body.node_errors[id]?.errors.some((e) => e.type === 'value_not_in_list'), `${name} node ${id}`);
        }
      }
      const reply = await submit(engine, asSent(written));
      assert.equal(reply.status, 200, `${name}: ${JSON.stringify(reply.body)}`);
    }
    assert.deepEqual(await getJson(engine, '/queue').then((q) => q.queue_pending.length > 0 || q.queue_running.length > 0), true);
  });

  test('checks values as the engine does: required inputs, list values, model files and uploaded images', async () => {
    const cases = [
      ['a missing required input', (g) => { delete g[3].inputs.cfg; }, '3', 'required_input_missing', 'cfg'],
      ['a sampler the engine lacks', (g) => { g[3].inputs.sampler_name = 'euler_fast'; }, '3', 'value_not_in_list', 'sampler_name'],
      ['a scheduler the engine lacks', (g) => { g[3].inputs.scheduler = 'Karras'; }, '3', 'value_not_in_list', 'scheduler'],
      ['a model with the other separator', (g) => { g[4].inputs.ckpt_name = 'sdxl\\demo.safetensors'; }, '4', 'value_not_in_list', 'ckpt_name'],
      ['a model not in its folder', (g) => { g[12].inputs.control_net_name = 'depth.safetensors'; }, '12', 'value_not_in_list', 'control_net_name'],
      ['an image never uploaded', (g) => { g[11].inputs.image = 'quorvel_missing.png'; }, '11', 'custom_validation_failed', 'image'],
    ];
    for (const [what, change, node, type, input] of cases) {
      const graph = txt2imgGraph({ image: 'scene.png' });
      change(graph);
      const reply = await submit(engine, graph);
      assert.equal(reply.status, 400, what);
      assert.equal(reply.body.error.type, 'prompt_outputs_failed_validation', what);
      assert.deepEqual(Object.keys(reply.body.node_errors), [node], what);
      const entry = reply.body.node_errors[node];
      assert.deepEqual(entry.dependent_outputs, ['9'], what);
      assert.deepEqual(entry.errors.map((e) => [e.type, e.extra_info.input_name]), [[type, input]], what);
    }
    // A value that arrives through a link is not a list value; a model below a subfolder is found by its "/" name.
    await mkdir(path.join(engine.engineDir, 'models', 'checkpoints', 'sdxl'), { recursive: true });
    await writeFile(path.join(engine.engineDir, 'models', 'checkpoints', 'sdxl', 'demo.safetensors'), 'x');
    const graph = txt2imgGraph({ image: 'scene.png' });
    graph[4].inputs.ckpt_name = 'sdxl/demo.safetensors';
    assert.equal((await submit(engine, graph)).status, 200);
    assert.deepEqual(await getJson(engine, '/models/checkpoints').then((list) => list.includes('sdxl/demo.safetensors')), true);
  });

  test('refuses what the engine refuses, one graph per rule, in the engine\'s error shapes; accepts what it accepts', async () => {
    const plain = () => txt2imgGraph({ image: 'scene.png' });
    const template = async (name, change) => { const g = asSent(await readWorkflow(name)); change(g); return g; };
    // A list input of a class no template names, checked on its own chain to a preview.
    const chain = (node, picture = ['2', 0]) => ({
      1: { class_type: 'LoadImage', inputs: { image: 'scene.png' } },
      2: node,
      3: { class_type: 'MaskToImage', inputs: { mask: ['2', 0] } },
      4: { class_type: 'PreviewImage', inputs: { images: picture } },
    });
    const rules = [
      ['steps 0', async () => { const g = plain(); g[3].inputs.steps = 0; return g; }, '3', 'value_smaller_than_min', 'steps'],
      ['denoise 1.5', async () => { const g = plain(); g[3].inputs.denoise = 1.5; return g; }, '3', 'value_bigger_than_max', 'denoise'],
      ['seed -1', async () => { const g = plain(); g[3].inputs.seed = -1; return g; }, '3', 'value_smaller_than_min', 'seed'],
      ['steps "abc"', async () => { const g = plain(); g[3].inputs.steps = 'abc'; return g; }, '3', 'invalid_input_type', 'steps'],
      ['a null cfg', async () => { const g = plain(); g[3].inputs.cfg = null; return g; }, '3', 'invalid_input_type', 'cfg'],
      ['an SD3 latent 8 wide', () => template('z_image_turbo', (g) => { g[13].inputs.width = 8; }), '13', 'value_smaller_than_min', 'width'],
      ['a scale by 10', () => template('photography_original', (g) => { g[72].inputs.scale_by = 10; }), '72', 'value_bigger_than_max', 'scale_by'],
      ['conditioning into a decoder\'s samples', async () => { const g = plain(); g[8].inputs.samples = ['6', 0]; return g; },
        '8', 'return_type_mismatch', 'samples'],
      ['a guider without cfg', () => template('text_to_image', (g) => { delete g[485].inputs.cfg; }), '485', 'required_input_missing', 'cfg'],
      ['a noise without its seed', () => template('text_to_image', (g) => { delete g[484].inputs.noise_seed; }), '484', 'required_input_missing', 'noise_seed'],
      ['a blend mode the engine lacks', () => template('restore', (g) => { g[640].inputs.blend_mode = 'lighten'; }), '640', 'value_not_in_list', 'blend_mode'],
      ['a cache dtype the engine lacks', () => template('text_to_image', (g) => { g[497].inputs.dtype = 'fp4'; }), '497', 'value_not_in_list', 'dtype'],
      ['an AuraFlow sampling the engine lacks', () => template('z_image_turbo', (g) => { g[11].inputs.sampling = 'karras'; }), '11', 'value_not_in_list', 'sampling'],
      ['a mask channel the engine lacks', async () => chain({ class_type: 'ImageToMask', inputs: { image: ['1', 0], channel: 'purple' } },
        ['3', 0]), '2', 'value_not_in_list', 'channel'],
      ['a total-pixels method the engine lacks', async () => chain({ class_type: 'ImageScaleToTotalPixels',
        inputs: { image: ['1', 0], upscale_method: 'sinc', megapixels: 1, resolution_steps: 1 } }), '2', 'value_not_in_list', 'upscale_method'],
      ['a size picker beyond 16 megapixels', () => template('text_to_image', (g) => { g[498].inputs.megapixels = 16.5; }),
        '498', 'value_bigger_than_max', 'megapixels'],
      ['a size picker below 0.1 megapixels', () => template('text_to_image', (g) => { g[498].inputs.megapixels = 0.05; }),
        '498', 'value_smaller_than_min', 'megapixels'],
      ['a ratio the size picker lacks', () => template('text_to_image', (g) => { g[498].inputs.aspect_ratio = '5:4'; }),
        '498', 'value_not_in_list', 'aspect_ratio'],
      ['a size picker rounding to 4', () => template('text_to_image', (g) => { g[498].inputs.multiple = 4; }),
        '498', 'value_smaller_than_min', 'multiple'],
      ['a size picker rounding to 256', () => template('text_to_image', (g) => { g[498].inputs.multiple = 256; }),
        '498', 'value_bigger_than_max', 'multiple'],
      ['a link naming its node by a number', () => template('text_to_image', (g) => { g[502].inputs.width = [498, 0]; }),
        '502', 'exception_during_inner_validation', 'width'],
    ];
    for (const [what, build, node, type, input] of rules) {
      const reply = await submit(engine, await build());
      assert.equal(reply.status, 400, what);
      assert.equal(reply.body.error.type, 'prompt_outputs_failed_validation', what);
      assert.deepEqual(Object.keys(reply.body.node_errors), [node], what);
      assert.deepEqual(reply.body.node_errors[node].errors.map((e) => [e.type, e.extra_info.input_name]), [[type, input]], what);
    }
    // The messages as the engine words them.
    const low = plain();
    low[3].inputs.steps = 0;
    assert.deepEqual((await submit(engine, low)).body.node_errors[3].errors[0],
      { type: 'value_smaller_than_min', message: 'Value 0 smaller than min of 1', details: 'steps',
        extra_info: { input_name: 'steps', input_config: ['INT', { default: 20, min: 1, max: 10000 }], received_value: 0 } });
    const mismatch = plain();
    mismatch[8].inputs.samples = ['6', 0];
    assert.equal((await submit(engine, mismatch)).body.node_errors[8].errors[0].details,
      'samples, received_type(CONDITIONING) mismatch input_type(LATENT)');
    const numbered = await template('text_to_image', (g) => { g[502].inputs.height = [498, 1]; });
    assert.deepEqual((await submit(engine, numbered)).body.node_errors[502].errors
      .map((e) => [e.type, e.details, e.extra_info.exception_type, e.extra_info.linked_node]),
    [['exception_during_inner_validation', '498', 'KeyError', [498, 1]]]);
    const longList = plain();
    longList[3].inputs.sampler_name = 'euler_fast';
    assert.match((await submit(engine, longList)).body.node_errors[3].errors[0].details, /^sampler_name: 'euler_fast' not in \(list of length \d+\)$/);

    // A dependency cycle: every node on it is refused.
    const cycle = plain();
    cycle[31] = { class_type: 'VAEEncode', inputs: { pixels: ['8', 0], vae: ['4', 2] } };
    cycle[3].inputs.latent_image = ['31', 0];
    const cycled = await submit(engine, cycle);
    assert.equal(cycled.status, 400);
    assert.deepEqual(Object.keys(cycled.body.node_errors).sort(), ['3', '31', '8']);
    for (const entry of Object.values(cycled.body.node_errors)) {
      assert.deepEqual(entry.errors.map((e) => [e.type, [...e.extra_info.cycle_nodes].sort()]), [['dependency_cycle', ['3', '31', '8']]]);
    }

    // Refused before any node is read: a prompt id the engine does not take, a class it lacks.
    for (const promptId of ['job-1', randomUUID().toUpperCase(), randomUUID().replaceAll('-', ''), 7]) {
      const reply = await postJson(engine, '/prompt', { prompt: plain(), prompt_id: promptId });
      assert.deepEqual([reply.status, reply.body.error.type, reply.body.error.message, reply.body.node_errors],
        [400, 'invalid_prompt_id', 'prompt_id must be a valid UUID', {}], String(promptId));
    }
    const unknown = plain();
    unknown[5].class_type = 'EmptyLatentImageXL';
    assert.deepEqual([(await submit(engine, unknown)).body.error.type], ['missing_node_type']);
    assert.deepEqual(await getJson(engine, '/queue'), { queue_running: [], queue_pending: [] });

    // What the engine takes: its newer list values, values its conversions accept, no prompt id.
    const accepted = [
      ...['ovis', 'longcat_image', 'cogvideox', 'lens', 'pixeldit', 'ideogram4', 'boogu', 'krea2', 'joyimage', 'mage', 'minimax', 'yue2']
        .map((type) => [`CLIPLoader type ${type}`, () => template('text_to_image', (g) => { g[495].inputs.type = type; })]),
      ...['exp_heun_2_x0', 'exp_heun_2_x0_sde', 'dpmpp_2m_sde_heun', 'dpmpp_2m_sde_heun_gpu', 'gradient_estimation_cfg_pp', 'sa_solver', 'sa_solver_pece']
        .map((name) => [`sampler ${name}`, async () => { const g = plain(); g[3].inputs.sampler_name = name; return g; }]),
      ['steps "12" and seed 7.9', async () => { const g = plain(); Object.assign(g[3].inputs, { steps: '12', seed: 7.9 }); return g; }],
      ['the VAE loader\'s pixel space', () => template('text_to_image', (g) => { g[496].inputs.vae_name = 'pixel_space'; })],
      ['AuraFlow sampling img_to_img_velocity', () => template('z_image_turbo', (g) => { g[11].inputs.sampling = 'img_to_img_velocity'; })],
      ['a size picker at 0.1 megapixels', () => template('text_to_image', (g) => { g[498].inputs.megapixels = 0.1; })],
    ];
    await engine.script({ step_delay: 0, steps: 1 });
    for (const [what, build] of accepted) {
      const reply = await submit(engine, await build());
      assert.equal(reply.status, 200, `${what}: ${JSON.stringify(reply.body)}`);
    }
    assert.equal((await postJson(engine, '/prompt', { prompt: plain() })).status, 200, 'without a prompt id');

    // One output refused, one passing: queued with the one, answered with the other's errors.
    const half = plain();
    half[20] = { class_type: 'PreviewImage', inputs: { images: ['7', 0] } };
    const reply = await submit(engine, half);
    assert.equal(reply.status, 200);
    assert.deepEqual(Object.keys(reply.body.node_errors), ['20']);
    assert.equal(reply.body.node_errors[20].errors[0].type, 'return_type_mismatch');
    assert.deepEqual(Object.keys((await historyEntry(engine, reply.promptId)).outputs), ['9']);
  });

  test('hidden_models leaves names out of the lists; strict_models checks the loaders of every class', async () => {
    // A plugin loader the catalogue does not check, upstream of the saver.
    const graph = txt2imgGraph({ image: 'scene.png' });
    graph[20] = { class_type: 'SeedVR2LoadDiTModel', inputs: { model: 'seedvr2/dit.gguf' } };
    graph[9].inputs.dit = ['20', 0];
    assert.equal((await submit(engine, graph)).status, 200, 'not checked by default');
    await engine.script({ strict_models: true });
    const refused = await submit(engine, graph);
    assert.equal(refused.status, 400);
    assert.deepEqual(refused.body.node_errors['20'].errors.map((e) => [e.type, e.extra_info.input_name, e.extra_info.received_value]),
      [['value_not_in_list', 'model', 'seedvr2/dit.gguf']]);
    await mkdir(path.join(engine.engineDir, 'models', 'SEEDVR2', 'seedvr2'), { recursive: true });
    await writeFile(path.join(engine.engineDir, 'models', 'SEEDVR2', 'seedvr2', 'dit.gguf'), 'x');
    assert.equal((await submit(engine, graph)).status, 200, 'a placed file passes');

    // An engine that has not reloaded: the file is there but not in its lists.
    assert.ok((await getJson(engine, '/models/checkpoints')).includes('demo.safetensors'));
    await engine.script({ hidden_models: ['demo.safetensors'] });
    assert.ok(!(await getJson(engine, '/models/checkpoints')).includes('demo.safetensors'));
    const stale = await submit(engine, txt2imgGraph({ image: 'scene.png' }));
    assert.equal(stale.status, 400);
    assert.equal(stale.body.node_errors['4'].errors[0].type, 'value_not_in_list');
    for (const bad of [{ hidden_models: 'demo.safetensors' }, { strict_models: 'yes' }]) {
      assert.equal((await postJson(engine, '/__standin/script', bad)).status, 400, JSON.stringify(bad));
    }
  });

  test('saves pictures of the size the graph makes: scaled back, upscaled, padded, refined', async () => {
    const workflow = async (name) => asSent(await readWorkflow(name));
    const source = 'quorvel_00000000000000000000000000001000.png';
    await upload(engine, makePng(1000, 800), source);
    const savedSizes = async (graph) => {
      const reply = await submit(engine, graph);
      assert.equal(reply.status, 200, JSON.stringify(reply.body));
      const outputs = Object.values((await historyEntry(engine, reply.promptId)).outputs);
      const sizes = [];
      for (const image of outputs[0].images) {
        const png = readPng(await readFile(path.join(engine.outputDir, image.subfolder, image.filename)));
        sizes.push([png.width, png.height]);
      }
      return sizes;
    };

    const retouch = await workflow('retouch');
    retouch[14].inputs.image = source;
    assert.deepEqual(await savedSizes(retouch), [[1000, 800]], 'scaled back to the upload');

    // The detail upscale group behind the decoder, sized from the upload: exactly twice its size.
    delete retouch[15];
    delete retouch[25];
    Object.assign(retouch, {
      9002: { class_type: 'SeedVR2LoadDiTModel', inputs: { model: 'seedvr2_ema_7b-Q4_K_M.gguf', device: 'cuda:0', blocks_to_swap: 36, swap_io_components: true, offload_device: 'cpu', cache_model: true, attention_mode: 'sdpa' } },
      9017: { class_type: 'SeedVR2LoadVAEModel', inputs: { model: 'ema_vae_fp16.safetensors', device: 'cuda:0', encode_tiled: true, encode_tile_size: 1024, encode_tile_overlap: 128, decode_tiled: true, decode_tile_size: 1024, decode_tile_overlap: 128, tile_debug: 'false', offload_device: 'cpu', cache_model: true } },
      9018: { class_type: 'easy imageSizeBySide', inputs: { image: ['14', 0], side: 'Shortest' } },
      9019: { class_type: 'easy mathInt', inputs: { a: ['9018', 0], b: 2, operation: 'multiply' } },
      9020: { class_type: 'SeedVR2VideoUpscaler', inputs: { image: ['11', 0], dit: ['9002', 0], vae: ['9017', 0], seed: 666, resolution: ['9019', 0], max_resolution: 4096, batch_size: 1, uniform_batch_size: false, color_correction: 'lab', offload_device: 'cpu' } },
      9021: { class_type: 'GetImageSize', inputs: { image: ['14', 0] } },
      9022: { class_type: 'easy mathInt', inputs: { a: ['9021', 0], b: 2, operation: 'multiply' } },
      9023: { class_type: 'easy mathInt', inputs: { a: ['9021', 1], b: 2, operation: 'multiply' } },
      9003: { class_type: 'ImageScale', inputs: { image: ['9020', 0], upscale_method: 'lanczos', width: ['9022', 0], height: ['9023', 0], crop: 'disabled' } },
    });
    retouch[6].inputs.images = ['9003', 0];
    assert.deepEqual(await savedSizes(retouch), [[2000, 1600]], 'upscaled by 2');

    const outpaint = await workflow('outpaint');
    outpaint[339].inputs.image = source;
    Object.assign(outpaint[338].inputs, { 左: 50, 右: 0, 上: 25, 下: 0 });
    assert.deepEqual(await savedSizes(outpaint), [[1500, 1000]], 'the padded canvas');

    const edit = await workflow('edit');
    edit[425].inputs.image = source;
    assert.deepEqual(await savedSizes(edit), [[1000, 800]], 'scaled back to the upload');

    // The photography chain: ×1.5, a multiple of 128, ×2 — each side × 3 rounded down to 256.
    const photo = await workflow('photography_original');
    Object.assign(photo[20].inputs, { 启用自定义尺寸: true, 宽度: 384, 高度: 640 });
    assert.deepEqual(await savedSizes(photo), [[1024, 1792]]);

    const zimage = await workflow('z_image_turbo');
    Object.assign(zimage[13].inputs, { width: 832, height: 1216, batch_size: 2 });
    assert.deepEqual(await savedSizes(zimage), [[832, 1216], [832, 1216]]);
  });

  test('reports a failing node as execution_error, an error history and no picture', async () => {
    await engine.script({ fail_node: '3' });
    const clientId = randomUUID();
    const client = await connect(engine, clientId);
    const reply = await submit(engine, txt2imgGraph({ image: 'scene.png', prefix: 'Failing' }), { clientId });
    const error = (await client.waitFor('execution_error')).data;
    assert.equal(error.prompt_id, reply.promptId);
    assert.equal(error.node_id, '3');
    assert.equal(error.node_type, 'KSampler');
    assert.match(error.exception_message, /out of memory/);
    assert.equal(typeof error.exception_type, 'string');
    assert.ok(Array.isArray(error.traceback) && error.traceback.length > 0);
    assert.ok(!error.executed.includes('3') && error.executed.includes('5'));
    assert.equal(client.typed('progress').length, 0);
    assert.equal(client.typed('execution_success').length, 0);

    const entry = await historyEntry(engine, reply.promptId);
    assert.equal(entry.status.status_str, 'error');
    assert.equal(entry.status.completed, false);
    assert.deepEqual(entry.status.messages.at(-1), ['execution_error', error]);
    assert.deepEqual(entry.outputs, {});
    assert.deepEqual((await readdir(engine.outputDir)).filter((f) => f.startsWith('Failing')), []);
    client.close();
  });

  test('cancel interrupts the running job and takes a pending one out of the queue', async () => {
    await engine.script({ step_delay: 0.05, steps: 40 });
    const clientId = randomUUID();
    const client = await connect(engine, clientId);
    const running = await submit(engine, txt2imgGraph({ image: 'scene.png', prefix: 'Slow' }), { clientId });
    const pending = await submit(engine, txt2imgGraph({ image: 'scene.png', prefix: 'Slow' }));
    await client.waitFor('progress');

    const queue = await getJson(engine, '/queue');
    assert.deepEqual(queue.queue_running.map((item) => item[1]), [running.promptId]);
    assert.deepEqual(queue.queue_pending.map((item) => item[1]), [pending.promptId]);

    const cancelPending = await postJson(engine, `/api/jobs/${pending.promptId}/cancel`, {});
    assert.equal(cancelPending.body.cancelled, true);
    assert.deepEqual((await getJson(engine, '/queue')).queue_pending, []);

    const cancelRunning = await postJson(engine, `/api/jobs/${running.promptId}/cancel`, {});
    assert.equal(cancelRunning.body.cancelled, true);
    const interrupted = (await client.waitFor('execution_interrupted')).data;
    assert.deepEqual([interrupted.prompt_id, interrupted.node_id, interrupted.node_type], [running.promptId, '3', 'KSampler']);
    assert.ok(client.typed('progress').length < 40);

    const entry = await historyEntry(engine, running.promptId);
    assert.equal(entry.status.completed, false);
    assert.ok(entry.status.messages.some(([type]) => type === 'execution_interrupted'));
    await waitUntil(async () => (await getJson(engine, '/queue')).queue_running.length === 0, 'an empty queue');
    assert.deepEqual(await getJson(engine, `/history/${pending.promptId}`), {}, 'the removed job never ran');
    assert.equal((await postJson(engine, `/api/jobs/${randomUUID()}/cancel`, {})).body.cancelled, false);
    client.close();
  });

  test('queue deletion, /view of outputs, and scripted node errors, prompt ids and late answers', async () => {
    await engine.script({ step_delay: 0.05, steps: 40 });
    const running = await submit(engine, txt2imgGraph({ image: 'scene.png', prefix: 'Slow' }));
    const pending = await submit(engine, txt2imgGraph({ image: 'scene.png', prefix: 'Slow' }));
    await waitUntil(async () => (await getJson(engine, '/queue')).queue_running.length === 1, 'a running job');
    const deleted = await postJson(engine, '/queue', { delete: [pending.promptId, running.promptId] });
    assert.equal(deleted.status, 200);
    const queue = await getJson(engine, '/queue');
    assert.deepEqual(queue.queue_pending, [], 'only pending jobs are deleted');
    assert.deepEqual(queue.queue_running.map((item) => item[1]), [running.promptId]);
    await postJson(engine, `/api/jobs/${running.promptId}/cancel`, {});

    await engine.script({ steps: 1, step_delay: 0.01 });
    const done = await submit(engine, txt2imgGraph({ image: 'scene.png', prefix: 'Viewed', width: 32, height: 32 }));
    const entry = await historyEntry(engine, done.promptId);
    const image = entry.outputs['9'].images[0];
    const view = await fetch(engine.url(`/view?filename=${image.filename}&subfolder=&type=output`));
    assert.equal(view.status, 200);
    assert.equal(view.headers.get('content-type'), 'image/png');
    assert.deepEqual(Buffer.from(await view.arrayBuffer()),
      await readFile(path.join(engine.outputDir, image.filename)));
    assert.equal((await fetch(engine.url('/view?filename=../main.py&type=output'))).status, 400);
    assert.equal((await fetch(engine.url('/view?filename=main.py&subfolder=..&type=output'))).status, 404);

    const errors = { 3: { errors: [{ type: 'value_not_in_list' }], dependent_outputs: ['9'], class_type: 'KSampler' } };
    const other = randomUUID();
    await engine.script({ accept_node_errors: errors, echo_prompt_id: other, prompt_reply_delay: 0.3 });
    const started = Date.now();
    const odd = await submit(engine, txt2imgGraph({ image: 'scene.png', prefix: 'Odd', width: 32, height: 32 }));
    assert.ok(Date.now() - started >= 250, 'the answer waited');
    assert.equal(odd.status, 200);
    assert.deepEqual([odd.body.prompt_id, odd.body.node_errors], [other, errors]);
    await historyEntry(engine, other);
  });

  test('a dropped WebSocket does not stop the job, and a late history entry appears after history_delay', async () => {
    await engine.script({ drop_ws: 2, history_delay: 0.4, steps: 10, step_delay: 0.05 });
    const clientId = randomUUID();
    const first = await connect(engine, clientId);
    const reply = await submit(engine, txt2imgGraph({ image: 'scene.png', prefix: 'Dropped' }), { clientId });
    await waitUntil(() => first.isClosed(), 'the scripted drop');
    assert.equal(first.typed('progress').length, 2);

    // The reconnecting client is told where the job is, then follows it to the end.
    const second = await connect(engine, clientId);
    await second.waitFor('execution_success');
    const afterStatus = second.events.filter((e) => e.type !== 'status');
    assert.deepEqual([afterStatus[0].type, afterStatus[0].data.node], ['executing', '3']);
    assert.ok(second.typed('progress').length >= 1);
    const finishedAt = Date.now();

    assert.deepEqual(await getJson(engine, `/history/${reply.promptId}`), {});
    assert.deepEqual(await getJson(engine, '/queue'), { queue_running: [], queue_pending: [] });
    const entry = await historyEntry(engine, reply.promptId);
    assert.ok(Date.now() - finishedAt >= 300, 'history stayed absent for the scripted delay');
    assert.equal(entry.status.completed, true);
    second.close();
  });

  test('hold_after keeps a job running after that many steps until it is released', async () => {
    await engine.script({ hold_after: 2, steps: 4, step_delay: 0 });
    const client = await connect(engine, randomUUID());
    const reply = await submit(engine, txt2imgGraph({ image: 'scene.png', prefix: 'Held' }), { clientId: client.clientId });
    await waitUntil(() => client.typed('progress').length === 2, 'two steps');
    const queue = await getJson(engine, '/queue');
    assert.equal(queue.queue_running[0]?.[1], reply.promptId, 'the held job still runs');
    assert.equal(client.typed('progress').length, 2);
    assert.deepEqual(await getJson(engine, `/history/${reply.promptId}`), {});
    await engine.script({ hold_after: null });
    await client.waitFor('execution_success');
    assert.deepEqual(client.typed('progress').map((e) => e.data.value), [1, 2, 3, 4]);
    client.close();
  });

  test('control routes script hangs, late answers and a busy queue, and count requests', async () => {
    for (const bad of [{ no_such_field: 1 }, { output_mode: 'sepia' }, { hold_after: -1 }, { hold_after: true }, { hold_after: '2' }]) {
      const res = await postJson(engine, '/__standin/script', bad);
      assert.equal(res.status, 400, JSON.stringify(bad));
    }
    await engine.script({ queue_busy: true, comfyui_version: '0.9.9-test', system_stats_delay: 0.3 });
    const busy = await getJson(engine, '/queue');
    assert.equal(busy.queue_running.length, 1);
    assert.equal(typeof busy.queue_running[0][1], 'string');
    const started = Date.now();
    const stats = await getJson(engine, '/system_stats');
    assert.ok(Date.now() - started >= 250, 'system_stats answered late');
    assert.equal(stats.system.comfyui_version, '0.9.9-test');
    assert.ok(Array.isArray(stats.devices) && typeof stats.devices[0].vram_total === 'number');

    await engine.script({ hang: true });
    await assert.rejects(fetch(engine.url('/queue'), { signal: AbortSignal.timeout(300) }), { name: 'TimeoutError' });
    assert.equal((await getJson(engine, '/__standin/script')).hang, true, 'control routes still answer');
    await engine.script({ hang: false });
    assert.equal((await getJson(engine, '/queue')).queue_running.length, 1);

    assert.deepEqual(await engine.requests(), { 'GET /queue': 3, 'GET /system_stats': 1 });
    const restored = await engine.reset();
    assert.deepEqual([restored.queue_busy, restored.step_delay, restored.steps], [false, 0.01, 3], 'reset returns to the start scenario');
    assert.deepEqual(await engine.requests(), {});
  });

  test('answers logs, model lists as the engine makes them (its extensions, unet and clip folded in), and free', async () => {
    // The model files the other tests placed, listed beside the ones added here.
    const placed = Object.fromEntries(await Promise.all(['checkpoints', 'loras', 'diffusion_models', 'text_encoders', 'SEEDVR2']
      .map(async (folder) => [folder, await getJson(engine, `/models/${folder}`)])));
    const put = async (root, file) => {
      await mkdir(path.dirname(path.join(root, file)), { recursive: true });
      await writeFile(path.join(root, file), '');
    };
    const models = path.join(engine.engineDir, 'models');
    for (const file of ['checkpoints/base.safetensors', 'checkpoints/sdxl/turbo.ckpt', 'checkpoints/readme.txt',
      'checkpoints/.hidden.safetensors', 'checkpoints/.git/objects/pack.pt', 'checkpoints/quant.gguf', 'checkpoints/matte.onnx',
      'checkpoints/old.pt2', 'checkpoints/pickle.PKL', 'checkpoints/short.sft', 'checkpoints/weights.bin', 'checkpoints/w.pth',
      'unet/legacy/u.safetensors', 'unet/u.gguf', 'diffusion_models/d.safetensors', 'clip/c.safetensors', 'text_encoders/t.safetensors',
      'SEEDVR2/dit.gguf', 'SEEDVR2/vae.safetensors']) {
      await put(models, file);
    }
    for (const file of ['models/checkpoints/extra.safetensors', 'models/loras/detail.safetensors', 'shared/loras/style.safetensors',
      'models/unet/far.safetensors']) {
      await put(extraRoot, file);
    }

    const listed = async (folder) => (await getJson(engine, `/models/${folder}`)).filter((n) => !placed[folder]?.includes(n));
    assert.deepEqual(await listed('checkpoints'), ['.hidden.safetensors', 'base.safetensors', 'extra.safetensors', 'old.pt2',
      'pickle.PKL', 'sdxl/turbo.ckpt', 'short.sft', 'w.pth', 'weights.bin']);
    assert.deepEqual(await listed('loras'), ['detail.safetensors', 'style.safetensors']);
    assert.deepEqual(await listed('diffusion_models'), ['d.safetensors', 'far.safetensors', 'legacy/u.safetensors']);
    assert.deepEqual(await listed('text_encoders'), ['c.safetensors', 't.safetensors']);
    assert.deepEqual(await listed('SEEDVR2'), ['dit.gguf', 'vae.safetensors'], 'a plugin folder lists its own kinds');
    for (const folder of ['unet', 'clip', 'not_a_folder']) {
      assert.equal((await fetch(engine.url(`/models/${folder}`))).status, 404, folder);
    }
    const folders = await getJson(engine, '/models');
    assert.ok(folders.includes('diffusion_models') && folders.includes('text_encoders') && folders.includes('SEEDVR2'));
    assert.ok(!folders.includes('unet') && !folders.includes('clip'));

    const logs = await getJson(engine, '/internal/logs/raw');
    assert.ok(logs.entries.every((e) => typeof e.m === 'string'));
    assert.ok(logs.entries.some((e) => e.m.includes('Starting server')));

    const free = await fetch(engine.url('/free'), {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ unload_models: true, free_memory: true }),
    });
    assert.equal(free.status, 200);
  });
});

test('a scripted slow start binds late, and SIGTERM ends the engine cleanly even with a request hanging', async () => {
  const started = Date.now();
  const engine = await startStandin({ scenario: { startup_delay: 0.5, hang: true }, waitReady: false });
  try {
    await waitUntil(async () => (await fetch(engine.url('/__standin/script')).catch(() => null))?.ok, 'the late bind');
    assert.ok(Date.now() - started >= 500, 'nothing listened during the startup delay');
    const hanging = fetch(engine.url('/system_stats')).then((res) => res.status, () => 'dropped');
    await waitUntil(async () => (await engine.requests())['GET /system_stats'] === 1, 'the hanging request to arrive');
    // An exit of its own: the kill fallback would end it by SIGKILL.
    const status = await engine.stop({ keep: true, timeoutMs: 30000 });
    assert.deepEqual(status, { code: 0, signal: null });
    assert.notEqual(await hanging, 200);
    assert.match(engine.output(), /stopped/);
  } finally {
    await engine.stop();
  }
});
