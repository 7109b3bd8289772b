'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { createPage, FakeStorage } = require('./lib/fake_page');

const ID = '0123abcd-0000-4000-8000-00000000beef';
const ID2 = '0123abcd-0000-4000-8000-00000000cafe';
const SCRIPTS = ['web/jobs/generation-recovery.js'];

// A page whose job route answers from a list of replies (the last one repeats); each reply is
// { status, body }, 'fail' (a 502) or 'hang'. The engine route answers `engine`.
function page({ replies = [], engine = { status: { state: 'running', online: true } }, ...rest } = {}) {
  const seen = { jobs: 0, engine: 0 };
  const p = createPage({
    scripts: SCRIPTS,
    ...rest,
    route(url) {
      if (url.startsWith('/api/jobs/')) {
        const reply = replies[Math.min(seen.jobs, replies.length - 1)];
        seen.jobs += 1;
        if (reply === 'fail') return { status: 502, body: { error: 'x' } };
        return reply;
      }
      if (url === '/api/comfy-status') {
        seen.engine += 1;
        return engine === 'fail' ? { status: 502, body: {} } : { status: 200, body: engine };
      }
      return { status: 404, body: {} };
    },
  });
  p.seen = seen;
  p.R = p.win.GenerationRecovery;
  p.phases = () => p.events.filter((e) => e.type === 'quorvel:task-change').map((e) => e.detail.event);
  return p;
}

// A job of `kind` submitted on a page whose job route never answers, its status read 10 ms in.
async function hangingRead(kind) {
  const p = page({ replies: ['hang'] });
  p.R.start(kind);
  p.R.submitted(kind, ID, {});
  const pending = p.R.readStatus(ID);
  await p.clock.advance(10);
  return { p, pending };
}

const ok = (body) => ({ status: 200, body });
// Values from the page's realm compared as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));

test('readStatus outcomes', async (t) => {
  const cases = [
    { name: 'running passes through', replies: [ok({ status: 'running', stage: 'sampling' })], want: { status: 'running' }, phases: [] },
    { name: 'a success without images is an error', replies: [ok({ status: 'success', images: [] })], want: { status: 'error', error: '生成完成，但没有找到图片' }, phases: ['terminal'] },
    { name: 'a success with images', replies: [ok({ status: 'success', images: ['/a.png'] })], want: { status: 'success' }, phases: ['terminal'] },
    { name: 'an engine that is gone ends the job', replies: ['fail'], engine: { status: { state: 'stopped', online: false, controllable: false } },
      want: { status: 'error', error: '本地生图引擎已关闭，生成任务已中断。' }, phases: ['terminal'] },
    { name: 'a starting engine keeps waiting, then reconnects', replies: ['fail', 'fail', ok({ status: 'queued' })],
      engine: { status: { state: 'starting', online: false, controllable: true } }, advance: 4000,
      want: { status: 'queued' }, phases: ['disconnected', 'reconnected'], toast: '连接暂时中断，任务仍在后台运行，请耐心等待即可' },
    { name: 'a controllable stopped engine is not gone', replies: ['fail', ok({ status: 'running' })],
      engine: { status: { state: 'stopped', online: false, controllable: true } }, advance: 2000,
      want: { status: 'running' }, phases: ['disconnected', 'reconnected'] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = page({ replies: c.replies, engine: c.engine });
      p.R.start('create');
      p.R.submitted('create', ID, { tool_settings: { prompt: 'cat' }, ignored: 1, pose_url: null });
      const before = p.phases().length;
      const pending = p.R.readStatus(ID);
      if (c.advance) await p.clock.advance(c.advance);
      const result = await pending;
      for (const [k, v] of Object.entries(c.want)) assert.equal(result[k], v, k);
      assert.deepEqual(plain(p.phases().slice(before)), c.phases);
      if (c.toast) assert.deepEqual(p.toasts, [c.toast]);
    });
  }

  await t.test('stop waiting aborts the request and archives the job as waiting', async () => {
    const { p, pending } = await hangingRead('edit');
    assert.equal(p.R.stopWaiting('edit'), true);
    const result = await pending;
    assert.deepEqual({ ...result }, { status: 'error', error: '已停止等待，任务可能仍在运行，记录已保留。' });
    p.R.finish('edit', ID);
    assert.equal(p.R.waitingJob('edit').id, ID);
    assert.equal(JSON.parse(p.local.getItem(`quorvel.unfinished-generation.v1.job.${ID}`)).terminal, 'waiting');
  });

  await t.test('a replaced job ends its reader', async () => {
    const { p, pending } = await hangingRead('create');
    p.R.finish('create', ID);
    const ended = assert.rejects(pending, /任务已结束/);
    p.R.start('create');
    await p.clock.advance(9000);
    await ended;
    await assert.rejects(p.R.readStatus(ID2), /任务已结束/);
  });
});

test('resume counters: 21 unknown or 121 failures end the job', async (t) => {
  const cases = [
    { name: '21 unknown', replies: [ok({ status: 'unknown' })], passes: 21, error: '暂时找不到生成任务，请在「设置 → 运行状态」确认本地生图引擎后重试' },
    { name: '20 unknown then running keeps going', replies: [...Array(20).fill(ok({ status: 'unknown' })), ok({ status: 'running' }), ok({ status: 'unknown' })], passes: 25, error: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const session = new FakeStorage();
      session.setItem('quorvel.pending-generation.v1', JSON.stringify([{ kind: 'create', id: ID, details: {}, createdAt: 5 }, { kind: 'bad', id: 'x' }]));
      const p = page({ replies: c.replies, session });
      assert.deepEqual(plain(p.R.list().map((j) => j.id)), [ID], 'the valid record is resumed, the invalid one dropped');
      const completed = [];
      const progress = [];
      p.R.register('create', { strip: () => null, progress: (job, s) => progress.push(s.status), complete: (job, s) => completed.push(s.error) });
      for (let i = 0; i < c.passes; i += 1) await p.clock.advance(2000);
      if (c.error) {
        assert.deepEqual(completed, [c.error]);
        assert.deepEqual(plain(p.R.list()), []);
        assert.equal(p.seen.jobs, 21);
      } else {
        assert.deepEqual(completed, []);
        assert.deepEqual(progress, ['running']);
      }
    });
  }

  await t.test('121 failures', async () => {
    const session = new FakeStorage();
    session.setItem('quorvel.pending-generation.v1', JSON.stringify([{ kind: 'create', id: ID, details: {}, createdAt: 5 }]));
    const p = page({ replies: ['fail'], engine: 'fail', session });
    const completed = [];
    let disconnected = 0;
    // A view whose progress throws makes each pass a failure without the reader's own retry.
    p.R.register('create', { strip: () => null, disconnected: () => { disconnected += 1; }, complete: (job, s) => completed.push(s.error) });
    p.R.list(); // resumed in a microtask
    await p.clock.advance(2000 * 250 + 1);
    // The reader itself retries every 2 s while the backend is unreachable; the job stays.
    assert.deepEqual(completed, []);
    assert.equal(p.R.list().length, 1);
    assert.ok(disconnected >= 1);
  });

  await t.test('121 failing progress passes', async () => {
    const session = new FakeStorage();
    session.setItem('quorvel.pending-generation.v1', JSON.stringify([{ kind: 'create', id: ID, details: {}, createdAt: 5 }]));
    const p = page({ replies: [ok({ status: 'running' })], session });
    const completed = [];
    p.R.register('create', { strip: () => null, progress: () => { throw new Error('view'); }, complete: (job, s) => completed.push(s.error) });
    for (let i = 0; i < 119; i += 1) await p.clock.advance(2000); // the first pass runs at once
    assert.deepEqual(completed, []);
    await p.clock.advance(2000);
    assert.deepEqual(completed, ['暂时无法连接生成服务，请在「设置 → 运行状态」确认本地生图引擎后重试']);
  });
});

test('success plays the sound once per job; off stays silent but remembered', async () => {
  const p = page({ replies: [ok({ status: 'success', images: ['/x.png'] })] });
  p.R.soundSuccess(ID);
  p.R.soundSuccess(ID);
  assert.deepEqual(p.win.played, ['sounds/complete.mp3']);
  p.R.setSoundEnabled(false);
  assert.equal(p.R.soundEnabled(), false);
  p.R.soundSuccess(ID2);
  p.R.setSoundEnabled(true);
  p.R.soundSuccess(ID2);
  assert.deepEqual(p.win.played, ['sounds/complete.mp3']);
});

test('archive: migration, corrupt keys, quota', async (t) => {
  await t.test('older arrays migrate into per-job keys; corrupt keys are removed', () => {
    const local = new FakeStorage();
    const session = new FakeStorage();
    session.setItem('quorvel.unfinished-generation.v1', JSON.stringify([{ kind: 'edit', id: ID, terminal: 'error' }, { kind: 7 }]));
    local.setItem('quorvel.unfinished-generation.v1', '{not json');
    local.setItem('quorvel.unfinished-generation.v1.job.broken', '{');
    local.setItem(`quorvel.unfinished-generation.v1.job.${ID2}`, JSON.stringify({ kind: 'create', id: ID2, terminal: 'cancelled' }));
    const p = page({ local, session });
    assert.deepEqual(plain(p.R.archive().map((r) => r.id).sort()), [ID, ID2].sort());
    assert.equal(local.getItem('quorvel.unfinished-generation.v1'), null);
    assert.equal(session.getItem('quorvel.unfinished-generation.v1'), null);
    assert.equal(local.getItem('quorvel.unfinished-generation.v1.job.broken'), null);
    assert.ok(local.getItem(`quorvel.unfinished-generation.v1.job.${ID}`));
    assert.equal(p.R.clearArchive(), true);
    assert.deepEqual(plain(p.R.archive()), []);
    assert.ok(p.events.some((e) => e.type === 'quorvel:archive-clear'));
  });

  await t.test('a full storage keeps the record in memory and says so', () => {
    const p = page();
    p.R.start('create');
    p.R.submitted('create', ID, {});
    p.local.full = true;
    p.R.finish('create', ID);
    assert.deepEqual(p.toasts, ['记录保存失败（空间不足），刷新后可能丢失。']);
    assert.deepEqual(plain(p.R.archive().map((r) => [r.id, r.terminal])), [[ID, 'error']]);
    p.local.full = false;
    p.R.start('create');
    p.R.submitted('create', ID, {});
    assert.deepEqual(plain(p.R.archive()), [], 'submitting the id again removes it');
  });

  await t.test('a success is not archived; finish with another id is ignored', () => {
    const p = page();
    p.R.start('create');
    p.R.submitted('create', ID, { recovery_settings: { prompt: 'p' } });
    assert.deepEqual(plain(JSON.parse(p.session.getItem('quorvel.pending-generation.v1')).map((r) => [r.id, r.details])), [[ID, { recovery_settings: { prompt: 'p' } }]]);
    p.R.finish('create', ID2);
    assert.equal(p.R.list().length, 1);
    p.R.finish('create', ID);
    assert.deepEqual(plain(p.R.archive().map((r) => r.terminal)), ['error']);
    assert.deepEqual(plain(p.phases()), ['start', 'submitted', 'finish']);
  });
});

test('cross-tab lock: liveness and release rules', async (t) => {
  const lockKey = 'quorvel.active-lock.v1';
  const lockCases = [
    { name: 'unsubmitted lock at 15 s is live', lock: { jobId: null }, age: 15000, live: true },
    { name: 'unsubmitted lock after 15 s is stale', lock: { jobId: null }, age: 15001, live: false },
    { name: 'submitted lock at 120 s is live', lock: { jobId: ID }, age: 120000, live: true },
    { name: 'submitted lock after 120 s is stale', lock: { jobId: ID }, age: 120001, live: false },
    { name: 'a lock without a kind is not live', lock: { kind: 5 }, age: 0, live: false },
    { name: 'a lock that does not parse', raw: '{', age: 0, live: false },
  ];
  for (const c of lockCases) {
    await t.test(c.name, () => {
      const p = page();
      const raw = c.raw || JSON.stringify({ tabId: 'other', kind: 'create', createdAt: 0, updatedAt: p.clock.now - c.age, ...c.lock });
      p.local.setItem(lockKey, raw);
      const guard = p.win.QuorvelCrossTabGuard;
      assert.equal(Boolean(guard.getActiveLock()), c.live);
      if (!c.live) assert.equal(p.local.getItem(lockKey), null, 'a dead lock is removed');
      assert.equal(guard.isBlockedByOther('create'), c.live);
    });
  }

  const releaseCases = [
    { name: 'another tab\'s lock stays', holder: 'other', args: ['create'], released: false },
    { name: 'another tab\'s lock with the given job id goes', holder: 'other', jobId: ID, args: ['create', ID], released: true },
    { name: 'own lock of another kind without a job id stays', holder: 'self', args: ['edit'], released: false },
    { name: 'own lock of another kind with a job id goes', holder: 'self', args: ['edit', ID2], released: true },
    { name: 'own lock without arguments goes', holder: 'self', args: [], released: true },
  ];
  for (const c of releaseCases) {
    await t.test(c.name, () => {
      const p = page();
      const guard = p.win.QuorvelCrossTabGuard;
      const tabId = c.holder === 'self' ? guard.tabId : 'other';
      p.local.setItem(lockKey, JSON.stringify({ tabId, kind: 'create', jobId: c.jobId || null, createdAt: p.clock.now, updatedAt: p.clock.now }));
      assert.equal(guard.release(...c.args), c.released);
      assert.equal(p.local.getItem(lockKey) === null, c.released);
    });
  }

  await t.test('the heartbeat keeps a submitted job\'s lock fresh; finishing releases it', async () => {
    const p = page();
    const guard = p.win.QuorvelCrossTabGuard;
    p.R.start('create');
    p.R.submitted('create', ID, {});
    const first = guard.getActiveLock();
    assert.equal(first.jobId, ID);
    await p.clock.advance(200000);
    const later = guard.getActiveLock();
    assert.ok(later && later.updatedAt > first.updatedAt);
    assert.equal(later.createdAt, first.createdAt);
    p.R.finish('create', ID);
    assert.equal(guard.getActiveLock(), null);
    assert.equal(guard.checkBusy('create'), false);
  });

  await t.test('checkBusy toasts for a local job of another kind', () => {
    const p = page();
    p.R.start('edit');
    assert.equal(p.win.QuorvelCrossTabGuard.checkBusy('edit'), false);
    assert.equal(p.win.QuorvelCrossTabGuard.checkBusy('create'), true);
    assert.deepEqual(p.toasts, ['有图片正在生成，请稍后再试']);
  });
});

test('reconnect re-attaches a waiting job without submitting', async () => {
  const local = new FakeStorage();
  local.setItem(`quorvel.unfinished-generation.v1.job.${ID}`, JSON.stringify({ kind: 'create', id: ID, details: { tool_settings: { prompt: 'p' } }, createdAt: 9, terminal: 'waiting' }));
  const p = page({ local, replies: [ok({ status: 'success', images: ['/a.png'] })] });
  assert.equal(p.R.reconnect('create'), false, 'no view yet');
  const done = [];
  p.R.register('create', { strip: () => null, complete: (job, s) => done.push([job.id, s.status]) });
  assert.equal(p.R.reconnect('edit'), false);
  assert.equal(p.R.reconnect('create'), true);
  assert.deepEqual(plain(p.R.archive()), []);
  assert.equal(p.R.list()[0].rechecking, true);
  await p.clock.advance(100);
  assert.deepEqual(done, [[ID, 'success']]);
  assert.ok(p.requests.every((r) => !r.init.method || r.init.method === 'GET'));
  assert.deepEqual(p.win.played, ['sounds/complete.mp3']);
});
