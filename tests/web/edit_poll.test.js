'use strict';
// The polling of the editing modes' jobs (web/workspace/app/40-expand.js): every 1.5 s, more
// than 20 unknown statuses in a row or more than 1200 polls end it; a job still known to the
// engine is kept as waiting.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./lib/load_script');

const PARTS = ['05-canvas-logic.js', '10-state.js', '30-edit-logic.js', '40-expand.js'].map((p) => `web/workspace/app/${p}`);

// Loads the part with a page that has no elements; `statuses` is the sequence readStatus answers.
function poller(statuses) {
  const calls = { sleeps: [], stopWaiting: [], progress: [], toasts: [], sound: 0 };
  let i = 0;
  const listeners = () => {};
  const ctx = loadScripts(PARTS, {
    document: { getElementById: () => null, querySelector: () => null, querySelectorAll: () => [], addEventListener: listeners, dispatchEvent() {} },
    localStorage: { getItem: () => null },
    sleepMs: (ms) => { calls.sleeps.push(ms); return Promise.resolve(); },
    setProgress: (stage) => calls.progress.push(stage),
    setModeStatus: () => {},
    showToast: (text) => calls.toasts.push(text),
    GenerationRecovery: {
      readStatus: async () => statuses[Math.min(i++, statuses.length - 1)],
      stopWaiting: (kind) => { calls.stopWaiting.push(kind); return true; },
      soundSuccess: () => { calls.sound += 1; },
    },
  });
  return { poll: () => ctx.pollEditJob('repaint', 'job-1'), calls, polls: () => i };
}

const repeat = (n, status) => Array.from({ length: n }, () => status);

test('editing jobs are polled every 1.5 s until they end', async (t) => {
  const images = [{ filename: 'Quorvel_repaint_00001_.png', url: '/api/image?filename=Quorvel_repaint_00001_.png' }];
  for (const [name, statuses, want] of [
    ['success after progress', [{ status: 'queued' }, { status: 'running', stage: 'sampling', value: 2, maximum: 8 }, { status: 'success', images }], { images: 1, progress: ['queued', 'sampling'] }],
    ['twenty unknown in a row are tolerated', [...repeat(20, { status: 'unknown' }), { status: 'success', images }], { images: 1, progress: [] }],
    ['an unknown streak restarts after a known status', [...repeat(20, { status: 'unknown' }), { status: 'running' }, ...repeat(20, { status: 'unknown' }), { status: 'success', images }], { images: 1, progress: ['preparing'] }],
    ['cancelled', [{ status: 'cancelled' }], { images: null, progress: ['cancelled'], toast: '已停止生成' }],
    ['more than twenty unknown', repeat(30, { status: 'unknown' }), { error: '无法获取任务状态，请检查本地生图引擎', polls: 21, waiting: [] }],
    ['an error', [{ status: 'error', error: '显存不足' }], { error: '显存不足' }],
    ['success without images', [{ status: 'success', images: [] }], { error: '任务完成，但没有返回图片' }],
    ['more than 1200 polls of a running job', repeat(1300, { status: 'running' }), { error: '无法获取任务状态，请检查本地生图引擎', polls: 1200, waiting: ['repaint'] }],
  ]) {
    await t.test(name, async () => {
      const { poll, calls, polls } = poller(statuses);
      if (want.error) {
        await assert.rejects(poll(), { message: want.error });
        if (want.polls !== undefined) assert.equal(polls(), want.polls);
        if (want.waiting) assert.deepEqual(calls.stopWaiting, want.waiting);
      } else {
        const result = await poll();
        assert.equal(result === null ? null : result.length, want.images);
        assert.deepEqual(calls.progress, want.progress);
        if (want.toast) assert.deepEqual(calls.toasts, [want.toast]);
        assert.equal(calls.sound, want.images ? 1 : 0);
      }
      assert.ok(calls.sleeps.every((ms) => ms === 1500));
    });
  }
});
