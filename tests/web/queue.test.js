'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./lib/load_script');

const quiet = { ...console, warn() {}, info() {} };

// The queue with a scripted page: `state.running` is the canvas flag, `state.remote` another tab's job.
function setup(t) {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const toasts = [];
  const state = { remote: false, jobs: [] };
  const win = loadScripts(['web/ui-controls.js'], {
    console: quiet,
    setTimeout: globalThis.setTimeout,
    clearTimeout: globalThis.clearTimeout,
    showToast: (text) => toasts.push(text),
    running: false,
    GenerationRecovery: { list: () => state.jobs },
    QuorvelGenerationGuards: { hasRemoteActiveJob: () => state.remote },
  });
  return { queue: win.QuorvelQueue, win, toasts, state };
}

const flush = () => new Promise((resolve) => setImmediate(resolve));

test('only create, retouch and outfit queue, at most five items', (t) => {
  const { queue, win, toasts } = setup(t);
  win.running = true;
  assert.equal(queue.supports('create'), true);
  assert.equal(queue.supports('edit'), false);
  assert.equal(queue.enqueue({ kind: 'edit', run: async () => {} }), false);
  assert.equal(queue.enqueue({ kind: 'create' }), false, 'a run is required');
  for (let i = 1; i <= 5; i += 1) assert.equal(queue.enqueue({ kind: 'create', summary: `  第${i}张  `, run: async () => {} }), true);
  assert.equal(toasts.at(-1), '已加入队列（当前排队 5 项），上一张完成后自动开始');
  assert.equal(queue.enqueue({ kind: 'outfit', run: async () => {} }), false);
  assert.equal(toasts.at(-1), '队列最多排 5 项，请等待当前任务完成');
  assert.equal(queue.count(), 5);
  const first = queue.list()[0];
  assert.deepEqual({ ...first }, { id: 1, kind: 'create', label: 'create', summary: '第1张' });
  assert.equal(queue.remove(1), true);
  assert.equal(queue.remove(1), false);
  queue.clear('create');
  assert.equal(queue.count(), 0);
});

test('canEnqueue needs a local job and no job in another tab', (t) => {
  const { queue, win, state } = setup(t);
  assert.equal(queue.canEnqueue('create'), false);
  win.running = true;
  assert.equal(queue.canEnqueue('create'), true);
  assert.equal(queue.canEnqueue('remove'), false);
  state.remote = true;
  assert.equal(queue.canEnqueue('create'), false);
  win.running = false;
  state.remote = false;
  state.jobs = [{ id: 'job' }];
  assert.equal(queue.canEnqueue('retouch'), true);
});

test('the next item starts 120 ms after the drain is scheduled, one at a time, never under another tab\'s lock', async (t) => {
  const { queue, win, state, toasts } = setup(t);
  const started = [];
  win.running = true;
  queue.enqueue({ kind: 'create', label: '文生图', run: async () => { started.push('a'); throw new Error('引擎离线'); } });
  queue.enqueue({ kind: 'retouch', run: async () => { started.push('b'); } });
  win.running = false;
  state.remote = true;
  queue.drain();
  t.mock.timers.tick(120);
  await flush();
  assert.deepEqual(started, [], 'another tab holds the lock');
  state.remote = false;
  queue.drain();
  t.mock.timers.tick(119);
  await flush();
  assert.deepEqual(started, []);
  t.mock.timers.tick(1);
  await flush();
  assert.deepEqual(started, ['a']);
  assert.equal(toasts.at(-1), '引擎离线');
  t.mock.timers.tick(120);
  await flush();
  assert.deepEqual(started, ['a', 'b']);
  assert.equal(queue.count(), 0);
});
