'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { createPage, FakeStorage } = require('./lib/fake_page');

const ID = '0123abcd-0000-4000-8000-00000000beef';
const plain = (v) => JSON.parse(JSON.stringify(v));

// Another tab's job: its active-task key is in local storage when this page loads, so the
// panel watches it through the backend. `replies` answer the job route in turn.
function watching(replies, engine = { status: { state: 'running', online: true } }) {
  const local = new FakeStorage();
  local.setItem(`quorvel.active-task.v1.${ID}`, JSON.stringify({ id: ID, kind: 'edit', createdAt: 1 }));
  local.setItem('quorvel.active-lock.v1', JSON.stringify({ tabId: 'other', kind: 'edit', jobId: ID, createdAt: 0, updatedAt: 1_700_000_000_000 }));
  let n = 0;
  const p = createPage({
    local,
    scripts: ['web/jobs/generation-recovery.js', 'web/jobs/canvas-actions.js'],
    route(url) {
      if (url.startsWith('/api/jobs/')) {
        const reply = replies[Math.min(n, replies.length - 1)];
        n += 1;
        return reply === 'fail' ? { status: 502, body: {} } : { status: 200, body: reply };
      }
      if (url === '/api/comfy-status') return { status: 200, body: engine };
      return { status: 404, body: {} };
    },
  });
  p.times = () => p.requests.filter((r) => r.url.startsWith('/api/jobs/')).map((r) => r.at);
  return p;
}

async function requestTimes(p, ms) {
  const times = [];
  const start = p.clock.now;
  let seen = 0;
  for (let t = 0; t < ms; t += 500) {
    await p.clock.advance(500);
    const count = p.requests.filter((r) => r.url.startsWith('/api/jobs/')).length;
    while (seen < count) { times.push(p.clock.now - start); seen += 1; }
  }
  return times;
}

test('the watch backs off while the job is unknown or unreachable, up to 30 s', async (t) => {
  const cases = [
    { name: 'unreachable: 2, 4, 8, 16, 30, 30 s apart', replies: ['fail'], gaps: [4000, 8000, 16000, 30000, 30000] },
    { name: 'running keeps 2 s', replies: [{ status: 'running' }], gaps: [2000, 2000, 2000, 2000, 2000] },
    { name: 'unknown backs off, then running resets', replies: [{ status: 'unknown' }, { status: 'unknown' }, { status: 'running' }, { status: 'running' }], gaps: [4000, 8000, 2000, 2000, 2000] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = watching(c.replies);
      const times = await requestTimes(p, 100000);
      const gaps = times.slice(1, 6).map((v, i) => v - times[i]);
      // Each gap is the delay plus up to one 500 ms step of the test's own clock.
      assert.deepEqual(gaps.map((g) => Math.round(g / 1000) * 1000), c.gaps);
      assert.ok(p.win.QuorvelGenerationGuards.hasRemoteActiveJob());
    });
  }
});

test('the watch ends on a terminal status, five unknowns, or an engine that is gone; it releases the lock', async (t) => {
  const cases = [
    { name: 'success', replies: [{ status: 'running' }, { status: 'success', images: ['/a.png'] }], status: '已完成' },
    { name: 'five unknown', replies: [{ status: 'unknown' }], status: '未完成' },
    { name: 'engine gone', replies: ['fail'], engine: { status: { state: 'stopped', online: false, controllable: false } }, status: '未完成' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = watching(c.replies, c.engine);
      await p.clock.advance(200000);
      assert.equal(p.local.getItem(`quorvel.active-task.v1.${ID}`), null);
      assert.equal(p.local.getItem('quorvel.active-lock.v1'), null, 'the other tab\'s lock is released');
      assert.equal(p.win.QuorvelGenerationGuards.hasRemoteActiveJob(), false);
      const indicator = p.doc.body.children.find((el) => el.className === 'global-tasks');
      assert.equal(indicator.hidden, false);
      const rows = indicator.children[1].children[1].children;
      assert.equal(rows.length, 1);
      assert.equal(rows[0].children[1].textContent, c.status);
    });
  }
});

test('this tab\'s jobs enter the panel and write their active-task key', async () => {
  const p = createPage({ scripts: ['web/jobs/generation-recovery.js', 'web/jobs/canvas-actions.js'], route: () => ({ status: 404, body: {} }) });
  const R = p.win.GenerationRecovery;
  const indicator = p.doc.body.children.find((el) => el.className === 'global-tasks');
  assert.equal(indicator.hidden, true);
  R.start('create');
  const summary = () => indicator.children[0].children[1].textContent;
  assert.equal(summary(), '任务处理中');
  R.submitted('create', ID, { recovery_settings: { prompt: '  a   red\n cat ' } });
  assert.deepEqual(plain(JSON.parse(p.local.getItem(`quorvel.active-task.v1.${ID}`))), { id: ID, kind: 'create', createdAt: p.clock.now });
  const rows = () => indicator.children[1].children[1].children;
  assert.equal(rows().length, 1);
  assert.match(rows()[0].children[2].textContent, / · a red cat$/);
  assert.equal(rows()[0].children[0].textContent, '文生图');
  assert.equal(p.win.QuorvelGenerationGuards.hasRemoteActiveJob(), false);
  R.finish('create', ID);
  assert.equal(p.local.getItem(`quorvel.active-task.v1.${ID}`), null);
  assert.equal(summary(), '任务待处理');
  assert.equal(rows()[0].children[1].textContent, '未完成');
});
