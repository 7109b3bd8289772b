'use strict';
// The prompt optimiser's page-free part (web/workspace/app/70-optimizer-logic.js): start
// checks, fitting a result into the box's limit, the saved job and its expiry, the failures
// that open the AI setup offer, and the watcher under fake timers.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./lib/load_script');

const PARTS = ['web/workspace/app/70-optimizer-logic.js'];
const logic = () => loadScripts(PARTS);
const plain = (value) => JSON.parse(JSON.stringify(value));

test('a result longer than the limit is cut after its last mark from 70 % of the limit on', () => {
  const { fitOptimizedPrompt } = logic();
  const withMarkAt = (position, length, mark = '。') => {
    const chars = Array.from({ length }, () => '字');
    chars[position - 1] = mark;
    return chars.join('');
  };
  for (const [name, text, limit, want] of [
    ['under the limit stays as it is', '一句话。', 1000, { length: 4, shortened: false }],
    ['no limit', 'x'.repeat(2000), 0, { length: 2000, shortened: false }],
    ['the 850th character is the last mark', withMarkAt(850, 1200), 1000, { length: 850, shortened: true, end: '。' }],
    ['a later mark beyond the limit does not count', withMarkAt(850, 1200).slice(0, 1100) + '。' + '字'.repeat(99), 1000, { length: 850, shortened: true }],
    ['the only mark is the 700th: the plain cut', withMarkAt(700, 1200), 1000, { length: 1000, shortened: true }],
    ['the 701st character still counts', withMarkAt(701, 1200, '!'), 1000, { length: 701, shortened: true, end: '!' }],
    ['a line break counts', withMarkAt(900, 1200, '\n'), 1000, { length: 899, shortened: true }],
    ['ASCII comma counts', withMarkAt(999, 1200, ','), 1000, { length: 999, shortened: true }],
    ['nothing left after trimming: the plain cut', `${' '.repeat(8)}\nabcdef`, 10, { text: 'a', shortened: true }],
  ]) {
    const got = fitOptimizedPrompt(text, limit);
    assert.equal(got.shortened, want.shortened, name);
    if (want.length !== undefined) assert.equal(got.text.length, want.length, name);
    if (want.text !== undefined) assert.equal(got.text, want.text, name);
    if (want.end) assert.equal(got.text.at(-1), want.end, name);
    if (want.length !== undefined && want.shortened) assert.equal(got.text, text.slice(0, want.length).trim(), name);
  }
});

test('a cut at the limit never splits a surrogate pair', () => {
  const { fitOptimizedPrompt } = logic();
  const text = `${'字'.repeat(9)}😀${'字'.repeat(5)}`;
  const got = fitOptimizedPrompt(text, 10);
  assert.equal(got.text, '字'.repeat(9));
  assert.doesNotMatch(got.text, /[\ud800-\udbff]$/);
});

test('start checks per mode', () => {
  const { optimizerStartProblem } = logic();
  for (const [mode, text, images, want] of [
    ['create', '海边', 0, null],
    ['create', '  ', 0, { message: '请先输入需要优化的描述', focus: true }],
    ['moss_layout', '', 0, { message: '请先输入需要优化的描述', focus: true }],
    ['character', '少女', 0, null],
    ['edit', '换背景', 0, { message: '请先上传图片', focus: false }],
    ['edit', '', 1, null],
    ['img2img', '', 3, null],
    ['retouch', '提亮', 0, { message: '请先上传图片', focus: false }],
    ['outfit', '', 1, { message: '请先上传两张参考图片', focus: false }],
    ['head_swap', '保留发型', 2, null],
  ]) assert.deepEqual(plain(optimizerStartProblem(mode, text, images)), want, `${mode} ${JSON.stringify(text)} ${images}`);
});

test('which failures open the AI setup offer', () => {
  const { optimizerOpensSetup } = logic();
  for (const [message, want] of [
    ['请先在设置中配置提示词优化 API。', true],
    ['请先在设置的 AI 助手中配置在线 AI 服务。', true],
    ['提示词优化API 未就绪', true],
    ['请检查配置后重试（API Key 无效）', true],
    ['API 返回了错误，请检查配置', false],
    ['连不上本地服务，请确认羽澄正在运行后重试（已填内容会保留）。', false],
    ['当前有两项提示词优化正在进行，请稍后再试。', false],
  ]) assert.equal(optimizerOpensSetup(message), want, message);
});

test('a saved job is resumed for 15 minutes and keeps only what the record holds', () => {
  const { serializeOptimization, parseSavedOptimization, sameOptimizerFingerprints, optimizerFingerprint } = logic();
  const now = 1_800_000_000_000;
  const job = {
    id: '3b241101-e2bb-4255-8caf-4136c566a962', mode: 'edit', original: '换背景', photographyStyle: false,
    images: [optimizerFingerprint({ file: { name: 'a.png', size: 10, lastModified: 5 } })], started: now - 60_000,
    result: null, deferredValue: null, context: { images: [{ file: {} }] }, binding: {},
  };
  const raw = serializeOptimization(job);
  assert.equal(JSON.parse(raw).context, undefined);
  assert.equal(JSON.parse(raw).binding, undefined);
  const back = parseSavedOptimization(raw, 'edit', now);
  assert.equal(back.restored, true);
  assert.equal(back.id, job.id);
  assert.equal(sameOptimizerFingerprints(back.images, [{ name: 'a.png', size: 10, lastModified: 5, role: 'general' }]), true);
  assert.equal(sameOptimizerFingerprints(back.images, [{ name: 'a.png', size: 11, lastModified: 5, role: 'general' }]), false);
  for (const [name, record, at, kept] of [
    ['one minute old', job, now, true],
    ['exactly fifteen minutes old', { ...job, started: now - 900_000 }, now, true],
    ['sixteen minutes old', job, now + 15 * 60_000, false],
    ['no id', { ...job, id: '' }, now, false],
    ['no start time', { ...job, started: null }, now, false],
    ['a start time that is no number', { ...job, started: 'soon' }, now, false],
    ['with a held result', { ...job, result: '新文本', deferredValue: '改过' }, now, true],
  ]) assert.equal(parseSavedOptimization(serializeOptimization(record), 'edit', at) !== null, kept, name);
  for (const raw2 of [null, '', '{', '[]', '"x"']) assert.equal(parseSavedOptimization(raw2, 'edit', now), null, String(raw2));
  assert.equal(parseSavedOptimization(serializeOptimization({ ...job, result: '新文本', deferredValue: '改过' }), 'edit', now).deferredValue, '改过');
});

// Runs the watcher under fake timers: `replies` is the sequence read() answers (an Error is
// thrown). Resolves the outcome, the number of reads and the timer time that passed.
async function watchWith(t, replies, options = {}) {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const { watchOptimization } = logic();
  let reads = 0;
  let elapsed = 0;
  const read = async (id) => {
    assert.equal(id, 'job-1');
    const reply = replies[Math.min(reads, replies.length - 1)];
    reads += 1;
    if (reply instanceof Error) throw reply;
    return reply;
  };
  const isCurrent = () => (options.currentFor === undefined ? true : reads < options.currentFor);
  let done = false;
  const outcome = watchOptimization({ jobId: 'job-1', read, isCurrent }).finally(() => { done = true; });
  while (!done) {
    await new Promise((resolve) => setImmediate(resolve));
    if (done) break;
    t.mock.timers.tick(2000);
    elapsed += 2000;
  }
  return { outcome: plain(await outcome), reads, elapsed };
}

const ok = (body) => ({ status: 200, body });
const missing = { status: 404, body: { error: '未找到优化任务' } };
const running = ok({ status: 'running' });
const repeat = (n, reply) => Array.from({ length: n }, () => reply);

test('the watcher waits 2 s before each read', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const { watchOptimization } = logic();
  let reads = 0;
  const outcome = watchOptimization({ jobId: 'j', isCurrent: () => true, read: async () => { reads += 1; return ok({ status: 'success', prompt: '好' }); } });
  await new Promise((resolve) => setImmediate(resolve));
  t.mock.timers.tick(1999);
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(reads, 0);
  t.mock.timers.tick(1);
  assert.deepEqual(plain(await outcome), { status: 'success', prompt: '好' });
  assert.equal(reads, 1);
});

test('the watcher ends a job on its status, its failures or the round limit', async (t) => {
  const network = new Error('Failed to fetch');
  for (const [name, replies, want, options] of [
    ['success after running', [running, running, ok({ status: 'success', prompt: '新的描述' })], { outcome: { status: 'success', prompt: '新的描述' }, reads: 3 }],
    ['an error status', [running, ok({ status: 'error', error: '服务商拒绝了请求' })], { outcome: { status: 'error', message: '服务商拒绝了请求' }, reads: 2 }],
    ['an error status without text', [ok({ status: 'error' })], { outcome: { status: 'error', message: '优化失败' } }],
    ['success with a blank prompt', [ok({ status: 'success', prompt: '  ' })], { outcome: { status: 'error', message: '未获取到优化结果' } }],
    ['29 unknown replies are tolerated', [...repeat(29, missing), ok({ status: 'success', prompt: 'x' })], { outcome: { status: 'success', prompt: 'x' }, reads: 30 }],
    ['unknown beyond 29 counts toward the failures', repeat(100, missing), { outcome: { status: 'error', message: '未找到优化任务' }, reads: 29 + 15 }],
    ['14 failures in a row are tolerated', [...repeat(14, network), running, ...repeat(14, network), ok({ status: 'success', prompt: 'y' })], { outcome: { status: 'success', prompt: 'y' }, reads: 30 }],
    ['the 15th failure in a row ends it', repeat(20, network), { outcome: { status: 'error', message: 'Failed to fetch' }, reads: 15 }],
    ['an error reply and an unreadable body count as failures', [...repeat(7, { status: 500, body: null }), ...repeat(8, { status: 200, body: null })], { outcome: { status: 'error', message: '优化状态无法读取' }, reads: 15 }],
    ['450 rounds without an end', repeat(500, running), { outcome: { status: 'error', message: '等待超时，请检查网络或本地服务状态' }, reads: 450, elapsed: 900_000 }],
    ['a job no longer current stops silently', repeat(10, running), { outcome: null, reads: 3 }, { currentFor: 3 }],
  ]) {
    await t.test(name, async (tt) => {
      const got = await watchWith(tt, replies, options);
      assert.deepEqual(got.outcome, want.outcome);
      if (want.reads !== undefined) assert.equal(got.reads, want.reads);
      if (want.elapsed !== undefined) assert.equal(got.elapsed, want.elapsed);
    });
  }
});
