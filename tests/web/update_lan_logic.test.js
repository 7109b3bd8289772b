'use strict';
// The page-free part of the program-update and local-network sections
// (web/settings/system-tools/25-updates-lan-logic.js), loaded alone.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./lib/load_script');

const same = (actual, expected, message) => assert.deepEqual(JSON.parse(JSON.stringify(actual)), expected, message);
const u = loadScripts(['web/settings/system-tools/25-updates-lan-logic.js']).QuorvelUpdateLanLogic;

test('change tags come from their words, trimmed and in any case', () => {
  const cases = [
    [' Feat ', { kind: 'new', label: '新功能' }], ['新增', { kind: 'new', label: '新功能' }], ['ADD', { kind: 'new', label: '新功能' }],
    ['perf', { kind: 'improve', label: '优化' }], ['升级', { kind: 'improve', label: '优化' }], ['Update', { kind: 'improve', label: '优化' }],
    ['bugfix', { kind: 'fix', label: '修复' }], ['修正', { kind: 'fix', label: '修复' }],
    ['security', { kind: 'other', label: 'security' }], ['documentation', { kind: 'other', label: 'document' }],
    ['文档与说明改写完成了', { kind: 'other', label: '文档与说明改写完' }],
    ['', null], ['  ', null], [undefined, null],
  ];
  for (const [word, expected] of cases) same(u.stChangeTag(word), expected, String(word));
});

test('change lines lose their bullets and numbers and take a bracketed or colon tag', () => {
  const fix = { kind: 'fix', label: '修复' };
  const cases = [
    ['- 支持批量导出', { tag: null, text: '支持批量导出' }],
    ['•• 两个圆点', { tag: null, text: '两个圆点' }],
    ['1、新增：局域网访问', { tag: { kind: 'new', label: '新功能' }, text: '局域网访问' }],
    ['12) 说明', { tag: null, text: '说明' }],
    ['3. 修复: 崩溃', { tag: fix, text: '崩溃' }],
    ['【修复】下载中断后无法继续', { tag: fix, text: '下载中断后无法继续' }],
    ['[优化] 更快的启动', { tag: { kind: 'improve', label: '优化' }, text: '更快的启动' }],
    ['修复下载问题', { tag: null, text: '修复下载问题' }],   // no bracket or colon: not a tag
    ['2024.5 版本', { tag: null, text: '5 版本' }],          // a number with "." counts as a bullet
    ['<b>粗体</b>', { tag: null, text: '<b>粗体</b>' }],       // text stays text
    ['   ', null], ['- ', null],
  ];
  for (const [line, expected] of cases) same(u.stChangeLine(line), expected, line);
});

test('release items come from changes (text and record entries), else from the notes', () => {
  const note36 = `修复：${'甲'.repeat(15)}；${'乙'.repeat(17)}`;
  const note37 = `修复：${'甲'.repeat(15)}；${'乙'.repeat(18)}`;
  assert.equal(Array.from(note36).length, 36);
  assert.equal(Array.from(note37).length, 37);
  const cases = [
    ['text entries', { changes: ['- 新增：模型中心', '  '] }, [['new', '模型中心']]],
    ['record entries', {
      changes: [
        { type: 'fix', title: '下载', text: '断点续传' },
        { tag: 'perf', title: '启动' },
        { type: '', tag: 'feat', desc: '只有描述' },
        { title: '', description: '' },
        { type: 'misc', title: '其他', description: '说明' },
      ],
    }, [['fix', '下载：断点续传'], ['improve', '启动'], ['new', '只有描述'], ['other', '其他：说明']]],
    ['changes empty: notes by lines', { changes: [], notes: '新增: A\n\n修复: B' }, [['new', 'A'], ['fix', 'B']]],
    ['notes at 36 characters stay one line', { notes: note36 }, [['fix', `${'甲'.repeat(15)}；${'乙'.repeat(17)}`]]],
    ['notes at 37 characters split at "；"', { notes: note37 }, [['fix', '甲'.repeat(15)], ['', '乙'.repeat(18)]]],
    ['nothing', { notes: '  ' }, []],
  ];
  for (const [name, release, expected] of cases) {
    same(u.stReleaseItems(release).map((i) => [i.tag ? i.tag.kind : '', i.text]), expected, name);
  }
});

test('the changelog groups in the order new, improve, fix, other', () => {
  const plan = u.stChangelogPlan({
    version: '1.4.0',
    changes: ['其他说明', '【修复】A', { type: 'security', title: '加固' }, '[优化] B', '新增：C', '修正：D'],
  });
  same(plan, {
    heading: 'v1.4.0', empty: '',
    groups: [
      { kind: 'new', title: '新功能', texts: ['C'] },
      { kind: 'improve', title: '优化', texts: ['B'] },
      { kind: 'fix', title: '修复', texts: ['A', 'D'] },
      { kind: 'other', title: '更新内容', texts: ['其他说明', '加固'] },
    ],
  });
  // The other group alone is untitled; a given version heads a release without one.
  same(u.stChangelogPlan({ notes: '普通说明' }, '2.0.0').groups, [{ kind: 'other', title: '', texts: ['普通说明'] }]);
  assert.equal(u.stChangelogPlan({ notes: '普通说明' }, '2.0.0').heading, 'v2.0.0');
  // An other group led by a tagged entry takes that tag's label.
  assert.equal(u.stChangelogPlan({ changes: [{ type: 'security', title: 'x' }, '新增：y'] }).groups[1].title, 'security');
  same(u.stChangelogPlan(null), { heading: '', empty: '包含最新功能优化与稳定性改进，自动替换并保留所有模型与资产。', groups: [] });
});

test('download percentages are floored and capped', () => {
  const cases = [[{ downloaded: 999, total: 1000 }, 99], [{ downloaded: 5, total: 0 }, 0], [{ downloaded: 2000, total: 1000 }, 100], [{}, 0]];
  for (const [state, pct] of cases) assert.equal(u.stDownloadPercent(state), pct, JSON.stringify(state));
});

test('the feed address: trimmed, and none for a reserved never-resolving host', () => {
  const cases = [
    ['  https://dl.example.com/quorvel-patches/latest.json ', 'https://dl.example.com/quorvel-patches/latest.json'],
    ['https://updates.quorvel.invalid/quorvel-patches/latest.json', ''],
    ['https://INVALID/quorvel-patches/latest.json', ''],
    ['https://invalid.example.com/quorvel-patches/latest.json', 'https://invalid.example.com/quorvel-patches/latest.json'],
    ['not an address', 'not an address'],
    ['', ''], [null, ''],
  ];
  for (const [content, feed] of cases) assert.equal(u.stFeedAddress(content), feed, String(content));
});

// A fake clock with timers that run when the test moves time on.
function fakeClock() {
  let now = 0;
  const timers = [];
  return {
    now: () => now,
    setTimer: (fn, ms) => timers.push({ at: now + ms, fn }),
    pending: () => timers.length,
    async advance(ms) {
      now += ms;
      for (let t = timers.find((x) => x.at <= now); t; t = timers.find((x) => x.at <= now)) {
        timers.splice(timers.indexOf(t), 1);
        t.fn();
        await new Promise((r) => setImmediate(r));
      }
    },
  };
}

function schedule({ results, known = () => false, busy = () => false }) {
  const clock = fakeClock();
  const calls = [];
  let synced = 0;
  let s;
  s = u.createUpdateSchedule({
    check: async () => {
      calls.push(clock.now());
      const r = results.shift() || 'ok';
      if (r === 'ok') s.noteSuccess();
      return r;
    },
    busy, known, sync: () => { synced += 1; }, now: clock.now, setTimer: clock.setTimer,
  });
  return { s, clock, calls, synced: () => synced };
}

test('automatic checks: focus within 5 minutes of a success is skipped, later it checks', async () => {
  const { s, clock, calls } = schedule({ results: ['ok', 'ok'] });
  assert.equal(await s.auto(u.ST_AUTO_INTERVALS.load), 'ok');
  await clock.advance(4 * 60 * 1000);
  assert.equal(await s.auto(u.ST_AUTO_INTERVALS.focus), 'fresh');
  assert.equal(await s.auto(u.ST_AUTO_INTERVALS.home), 'ok');   // the start page waits one minute only
  await clock.advance(5 * 60 * 1000 + 1);
  assert.equal(await s.auto(u.ST_AUTO_INTERVALS.focus), 'ok');
  same(calls, [0, 240000, 540001]);
});

test('automatic checks: a failed one is retried once after 12 s, a second failure stays', async () => {
  const { s, clock, calls } = schedule({ results: ['failed', 'failed', 'failed'] });
  assert.equal(await s.auto(0), 'failed');
  assert.equal(clock.pending(), 1);
  await clock.advance(11999);
  same(calls, [0]);
  await clock.advance(1);
  same(calls, [0, 12000]);
  assert.equal(clock.pending(), 0);                       // no second retry
  assert.equal(await s.auto(0), 'failed');
  assert.equal(clock.pending(), 0);
});

test('automatic checks: the retry waits on nothing known and nothing running; known updates only resync', async () => {
  let known = false;
  let busy = false;
  const { s, clock, calls, synced } = schedule({ results: ['failed'], known: () => known, busy: () => busy });
  await s.auto(0);
  busy = true;
  await clock.advance(12000);
  same(calls, [0]);                                        // a visible check was running: no retry
  busy = false;
  known = true;
  assert.equal(await s.auto(0), 'synced');
  assert.equal(synced(), 1);
  same(calls, [0]);
});

test('automatic checks never overlap', async () => {
  const clock = fakeClock();
  let release;
  const s = u.createUpdateSchedule({
    check: () => new Promise((r) => { release = r; }), busy: () => false, known: () => false, now: clock.now, setTimer: clock.setTimer,
  });
  const first = s.auto(0);
  assert.equal(s.inFlight(), true);
  assert.equal(await s.auto(0), 'skipped');
  release('ok');
  assert.equal(await first, 'ok');
  assert.equal(s.inFlight(), false);
});

test('graphics memory figures and the freed toasts', () => {
  const sizes = [[0, '0 MB'], [1023, '1023 MB'], [1024, '1.0 GB'], [5200, '5.1 GB'], [null, '—'], [undefined, '—'], ['x', '—']];
  for (const [mb, text] of sizes) assert.equal(u.stMegabytes(mb), text, String(mb));
  const toasts = [
    [{ freed_mb: 40, after_mb: 5200 }, '显存已清理，当前占用 5.1 GB'],
    [{ freed_mb: 3000, after_mb: 900 }, '显存已释放：3.8 GB → 900 MB（释放 2.9 GB）'],
    [{ freed_mb: 3000 }, '显存已清理，当前占用 —'],
    [{ freed_mb: 64, after_mb: 100 }, '显存已清理，当前占用 100 MB'],
    [{ after_mb: 100 }, '已通知 ComfyUI 卸载模型并释放显存'],
    [{}, '已通知 ComfyUI 卸载模型并释放显存'],
  ];
  for (const [reply, text] of toasts) assert.equal(u.stFreedToast(reply), text, JSON.stringify(reply));
});

test('local-network addresses drop repeats in place; status lines and copy toasts', () => {
  same(u.stLanAddresses([
    { interface: 'eth0', address: '192.168.1.5' }, { interface: 'wlan0', address: '10.0.0.2' },
    { interface: 'br0', address: '192.168.1.5' }, { address: '' }, null,
  ]), [{ address: '192.168.1.5', interface: 'br0' }, { address: '10.0.0.2', interface: 'wlan0' }]);
  same(u.stLanAddresses([{ interface: 'a', address: '1.2.3.4' }, { interface: 'b', address: '1.2.3.4' }]), [{ address: '1.2.3.4', interface: 'b' }]);
  const lines = [
    [{ enabled: true, running: true, port: 8796, error: '端口被占用' }, { text: '端口被占用', kind: 'error' }],
    [{ enabled: true, running: true, port: 8796 }, { text: '已开启 · 端口 8796', kind: 'success' }],
    [{ enabled: true, running: false, port: 8796 }, { text: '已开启，但服务未运行，请关闭后重新开启', kind: '' }],
    [{ enabled: false, running: false }, { text: '', kind: '' }],
  ];
  for (const [state, line] of lines) same(u.stLanStatus(state), line, JSON.stringify(state));
  assert.equal(u.stCopiedToast('复制地址'), '地址已复制');
  assert.equal(u.stCopiedToast('复制访问码'), '访问码已复制');
});
