'use strict';
// The model center's and the engine/plugin rows' page-free rules
// (web/settings/system-tools/38-tools-logic.js), loaded after the settings page's own.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./lib/load_script');

const L = loadScripts(['web/settings/settings/05-settings-logic.js', 'web/settings/system-tools/38-tools-logic.js']).QuorvelToolsLogic;
const same = (actual, expected, message) => assert.deepEqual(JSON.parse(JSON.stringify(actual)), expected, message);
const MB = 1e6;

test('item statuses follow the first matching condition', () => {
  const cases = [
    [{ size: null }, { state: 'queued' }, 'downloading', '排队中'],
    [{ size: null }, { state: 'verifying' }, 'downloading', '校验中'],
    [{ size: 5, needs_reload: true }, { state: 'downloading' }, 'downloading', '下载中'],
    [{ size: null, optional: true }, { state: 'failed' }, 'missing', '可选缺失'],
    [{}, null, 'missing', '未找到'],
    [{ size: 0, needs_reload: true, match: 'alias' }, null, 'reload', '待重启'],
    [{ size: 1, match: 'alias' }, null, 'alias', '已替代'],
    [{ size: 1, match: 'similar' }, null, 'similar', '相似匹配'],
    [{ size: 1, match: 'unreachable' }, null, 'reload', '目录外'],
    [{ size: 1, match: 'exact' }, null, 'ready', '已就绪'],
  ];
  for (const [item, task, kind, label] of cases) same(L.mcItemStatus(item, task), { kind, label }, JSON.stringify([item, task]));
});

test('times left are hh:mm:ss with seconds rounded up', () => {
  const cases = [[0, '00:00:00'], [0.2, '00:00:01'], [59.01, '00:01:00'], [3599.5, '01:00:00'], [3661, '01:01:01'], [360000, '100:00:00']];
  for (const [s, text] of cases) assert.equal(L.mcClock(s), text, String(s));
});

test('summary texts: headline, disk line with the tight case, figures, download-all and notes', () => {
  const sources = { 'a.safetensors': { size: 900 * MB, downloadable: true }, 'b.pth': { size: 2 * MB, downloadable: false } };
  const base = {
    inventory: {
      total_bytes: 3 * MB, comfy_checked: true,
      items: [
        { name: 'a.safetensors' }, { name: 'b.pth', optional: true },
        { name: 'c', size: MB, match: 'similar' }, { name: 'd', size: 2 * MB, match: 'alias', needs_reload: false },
      ],
    },
    sources, downloads: [], disk: { free: 1e9, drive: '' },
  };
  const tight = L.mcSummary(base);
  assert.equal(tight.headline, '缺少 1 个必需模型');
  same(tight.disk, { tight: true, text: '模型所在盘剩余 1.00 GB，不足以下载全部（需 902.0 MB），建议释放空间或逐个下载' });
  same(tight.figures.map((f) => [f.label, f.value, f.small || '']), [
    ['已就绪', '2 / 4', '匹配 1 · 替代 1'], ['待处理', '2 个', '必需 1'], ['已占空间', '3.0 MB', ''], ['待下载', '902.0 MB', ''],
  ]);
  same(tight.downloadAll, { names: ['a.safetensors'], text: '下载全部缺失 · 900.0 MB' });
  assert.equal(tight.notes, '');
  assert.equal(tight.restart, false);

  const roomy = L.mcSummary({ ...base, disk: { free: 50e9, drive: 'D' } });
  same(roomy.disk, { tight: false, text: 'D 盘可用空间 50.00 GB' });

  const busy = L.mcSummary({ ...base, downloads: [{ name: 'a.safetensors', state: 'downloading' }] });
  assert.equal(busy.downloadAll, null, 'a model already downloading is not offered again');

  const items = [{ name: 'x', size: MB, needs_reload: true }, { name: 'y', size: MB, optional: false }];
  const reload = L.mcSummary({ inventory: { items, total_bytes: 2 * MB, comfy_checked: true }, sources: {}, downloads: [], disk: { free: 1e9 } });
  assert.equal(reload.headline, '全部模型已就绪');
  assert.equal(reload.notes, '新下载模型需重启 ComfyUI 后生效。');
  assert.equal(reload.restart, true);
  same(reload.figures[3], { label: '磁盘可用', value: '1.00 GB' });

  const lan = L.mcSummary({ inventory: { items, comfy_checked: false }, sources: {}, downloads: [], disk: null, lan: true });
  assert.equal(lan.notes, '新下载模型需重启 ComfyUI 后生效。 ComfyUI 未启动，启动后将自动刷新可用状态。 局域网设备仅支持查看，下载与替代请在主电脑操作。');
  assert.equal(lan.restart, false);
  assert.equal(lan.disk, null);
  assert.equal(L.mcSummary({ ...base, lan: true }).downloadAll, null);
  assert.equal(L.mcSummary({ ...base, inventory: { items: [{ name: 'b.pth', optional: true }] } }).headline, '缺少 1 个可选模型');
});

test('banner arithmetic over all tasks', () => {
  assert.equal(L.mcBanner([{ state: 'done', total: 10 }]), null, 'no banner without active tasks');
  const tasks = [
    { state: 'done', total: 100 * MB, downloaded: 0 },
    { state: 'done', total: 0, downloaded: 50 * MB },
    { state: 'downloading', total: 200 * MB, downloaded: 50 * MB, speed: 10 * MB },
    { state: 'downloading', total: 50 * MB, downloaded: 0, speed: 0 },
    { state: 'queued', total: 0, downloaded: 0, speed: 5 * MB },
  ];
  same(L.mcBanner(tasks), {
    pct: 57, speed: '10.0 MB/s', progress: '总进度 2 / 5（57%） · 200.0 MB / 350.0 MB', eta: '预计剩余 00:00:15',
  });
  same(L.mcBanner([{ state: 'queued', total: 0 }]), { pct: 0, speed: '准备连接…', progress: '总进度 0 / 1（0%） · 0 B / 0 B', eta: '4 线程加速 · 自动校验' });
});

test('four queued tasks list three and a toggle; rows come running, stopped, then queued', () => {
  const q = (n) => ({ name: `q${n}`, state: 'queued' });
  const tasks = [q(1), { name: 'f', state: 'failed' }, q(2), { name: 'd', state: 'downloading' }, q(3), { name: 'p', state: 'cancelled' }, q(4), { name: 'ok', state: 'done' }];
  const folded = L.mcTabRows(tasks, 'active', false);
  same(folded.rows.map((t) => t.name), ['d', 'f', 'p', 'q1', 'q2', 'q3']);
  assert.equal(folded.toggle, '展开其余 1 个排队任务');
  const open = L.mcTabRows(tasks, 'active', true);
  assert.equal(open.rows.length, 7);
  assert.equal(open.toggle, '收起排队任务');
  assert.equal(L.mcTabRows([q(1), q(2), q(3)], 'active', false).toggle, null);
  same(L.mcTabRows(tasks, 'done', false).rows.map((t) => t.name), ['ok']);
  assert.equal(L.mcTabRows([q(1)], 'done', false).empty, '暂无已完成的下载任务');
  assert.equal(L.mcTabRows([{ state: 'done' }], 'active', false).empty, '全部任务已下载完成');
});

test('the download tab follows the tasks unless picked, and leaves an empty picked tab', () => {
  const done = [{ state: 'done' }];
  const mixed = [{ state: 'done' }, { state: 'queued' }];
  same(L.mcPickTab(mixed, 'done', false), { tab: 'active', picked: false });
  same(L.mcPickTab(done, 'active', false), { tab: 'done', picked: false });
  same(L.mcPickTab(mixed, 'done', true), { tab: 'done', picked: true });
  same(L.mcPickTab(done, 'active', true), { tab: 'done', picked: true });
  same(L.mcPickTab([{ state: 'queued' }], 'done', true), { tab: 'active', picked: true });
});

test('task rows: meter, size, state and time columns, one action', () => {
  const cases = [
    [{ name: 'a\\b\\x.bin', state: 'downloading', total: 100 * MB, downloaded: 25 * MB, speed: 10 * MB },
      { file: 'x.bin', meter: 25, size: '25.0 MB / 100.0 MB', state: '10.0 MB/s', time: '00:00:08', action: '暂停下载' }],
    [{ name: 'x', state: 'downloading', total: 0, downloaded: 5 * MB, speed: 0 }, { file: 'x', meter: 0, size: '5.0 MB', state: '0%', time: '0%', action: '暂停下载' }],
    [{ name: 'x', state: 'verifying', total: 10, downloaded: 10, verify_progress: 40 }, { file: 'x', meter: 100, size: '10 B / 10 B', state: '校验 40%', time: '', action: '暂停下载' }],
    [{ name: 'x', state: 'verifying', total: 0, downloaded: 0 }, { file: 'x', meter: 100, size: '—', state: '校验中…', time: '', action: '暂停下载' }],
    [{ name: 'x', state: 'queued' }, { file: 'x', meter: 0, size: '—', state: '排队中', time: '', action: '取消排队' }],
    [{ name: 'x', state: 'cancelled', total: 200, downloaded: 50 }, { file: 'x', meter: 25, size: '50 B / 200 B', state: '已暂停 · 25%', time: '', action: '继续下载' }],
    [{ name: 'x', state: 'cancelled', total: 200, downloaded: 0 }, { file: 'x', meter: 0, size: '0 B / 200 B', state: '已暂停', time: '', action: '继续下载' }],
    [{ name: 'x', state: 'failed', total: 200, downloaded: 0, error: '<b>坏</b>' }, { file: 'x', meter: 0, size: '0 B / 200 B', state: '下载失败', time: '', action: '重试下载' }],
    [{ name: 'x', state: 'done', total: 2000, downloaded: 0 }, { file: 'x', meter: 100, size: '2.0 KB', state: '已完成', time: '', action: null }],
  ];
  for (const [task, want] of cases) {
    const v = L.mcTaskView(task, false);
    same({ file: v.file, meter: v.meter, size: v.size, state: v.state, time: v.time, action: v.action && v.action.label }, want, JSON.stringify(task));
    assert.equal(L.mcTaskView(task, true).action, null, 'no action for a local-network client');
  }
  assert.equal(L.mcTaskView(cases[7][0], false).error, '<b>坏</b>');
});

test('group buttons by the task states; none for a local-network client', () => {
  const b = (tasks, lan = false) => L.mcGroupButtons(tasks, lan).map((x) => x.label);
  same(b([{ state: 'downloading' }]), ['全部暂停']);
  same(b([{ state: 'cancelled' }, { state: 'failed' }]), ['全部继续', '清除已结束']);
  same(b([{ state: 'failed' }, { state: 'queued' }]), ['全部暂停', '重试失败', '清除已结束']);
  same(b([{ state: 'done' }]), ['清除已结束']);
  same(b([{ state: 'downloading' }, { state: 'failed' }, { state: 'done' }], true), []);
});

test('model list groups: attention first, then the categories with their size lines', () => {
  const items = [
    { name: 'm1', category: 'diffusion', size: null }, { name: 'm2', category: 'diffusion', size: 2 * MB },
    { name: 'm3', category: 'clip', size: 3 * MB, needs_reload: true }, { name: 'm4', category: 'lora', size: null },
  ];
  const groups = L.mcGroups(items, { m1: { size: 5 * MB }, m4: { size: 0 } }, []);
  same(groups.map((g) => [g.id, g.title, g.meta]), [
    ['attention', '需要处理', '3 个 · 待下载 5.0 MB'], ['diffusion', '图像模型', '2 个 · 2.0 MB'],
    ['lora', 'LoRA 模型', '1 个 · 0 B'], ['other', '辅助模型', '1 个 · 3.0 MB'],
  ]);
  same(L.mcGroups([{ name: 'v', category: 'vae', size: null }], { v: { size: MB } }, []).map((g) => g.meta), ['1 个 · 待下载 1.0 MB', '1 个 · 需 1.0 MB']);
  same(L.mcGroups([{ name: 'r', size: MB, needs_reload: true }], {}, []).map((g) => g.meta), ['1 个 · 1.0 MB', '1 个 · 1.0 MB']);
});

test('used-by lines name the tools, three at most with the count', () => {
  const registry = (id) => (id === 'outfit' ? '换装工作室' : '');
  same(L.mcUsedBy({ workflows: ['edit', 'outfit', 'custom_flow'] }, registry), { text: '编辑 · 换装工作室 · custom_flow', title: '' });
  same(L.mcUsedBy({ workflows: ['background_removal', 'upscale', 'remove', 'repaint'], optional: true }, () => ''),
    { text: '智能抠图 · 细节放大 · 移除 等 4 项 · 可选', title: '智能抠图、细节放大、移除、重绘' });
});

test('rollback choices: the previous snapshot, the other snapshots, then tags up to six; each aims at its commit', () => {
  const status = {
    previous_snapshot: { tag: 'v0.3.0', commit: 'c3full', short_commit: 'c3', created_at: '2026-12-01 10:00' },
    snapshots: [
      { tag: 'v0.3.0', commit: 'c3full', short_commit: 'c3', created_at: '2026-12-01 10:00' },
      { tag: 'v0.2.0', commit: 'c2full', short_commit: 'c2', created_at: '2026-11-01 09:00' },
      { tag: '', commit: 'c1full', short_commit: 'c1', created_at: '' },
    ],
    // v0.2.0 is the commit of a snapshot already listed; v0.3.0 is the release under a local
    // commit the previous snapshot recorded: another commit, so another choice.
    recent_stable_tags: [['v0.3.0', 't3full'], ['v0.2.0', 'c2full'], ['v0.1.9', 't19full'], ['v0.1.8', 't18full'], ['v0.1.7', 't17full']]
      .map(([tag, commit]) => ({ tag, commit, short_commit: commit.slice(0, 3) })),
  };
  same(L.rtRollbackChoices(status).map((c) => [c.target, c.label, c.note]), [
    ['c3full', 'v0.3.0', '上一版本 · 2026-12-01 10:00'], ['c2full', 'v0.2.0', '历史备份 · 2026-11-01 09:00'],
    ['c1full', 'c1', '历史备份'], ['t3full', 'v0.3.0', '本地正式版'], ['t19full', 'v0.1.9', '本地正式版'], ['t18full', 'v0.1.8', '本地正式版'],
  ]);
  same(L.rtRollbackChoices({ previous_snapshot: { commit: 'abc', short_commit: 'ab' } }).map((c) => [c.target, c.label, c.note]), [['abc', 'ab', '上一版本']]);
  // A tag without its commit (an older reply) is aimed at by its name.
  same(L.rtRollbackChoices({ recent_stable_tags: [{ tag: 'v0.1.0' }] }).map((c) => [c.target, c.label]), [['v0.1.0', 'v0.1.0']]);
  same(L.rtRollbackChoices({}), []);
});

test('the eased percentage: 30 in fetching eases to 30, creeps toward 65 without passing it; 100 snaps', () => {
  const e = L.createEasedPercent();
  e.set(30, L.RT_CEILINGS.fetching);
  let frames = 0;
  while (e.shown < 30 && frames < 1000) { e.frame(1 / 60, true); frames += 1; }
  assert.equal(e.shown, 30);
  assert.ok(frames < 120, `reached 30 within two seconds of frames (${frames})`);
  for (let i = 0; i < 60 * 600; i += 1) {
    e.frame(1 / 60, true);
    assert.ok(e.shown <= 65, `never past the ceiling: ${e.shown}`);
  }
  assert.ok(e.shown > 60, 'crept toward the ceiling');
  assert.equal(e.frame(1 / 60, true), e.shown < 65);
  e.set(20, L.RT_CEILINGS.fetching);
  assert.equal(e.target, 30, 'a lower reading does not pull the target back');
  e.set(100, 100);
  assert.equal(e.ceiling, 100);
  for (let i = 0; i < 30 && e.shown < 100; i += 1) e.frame(1 / 60, true);
  assert.equal(e.shown, 100);
  assert.equal(e.frame(1 / 60, false), false, 'the animation stops when nothing moves');
  e.set(0, 0);
  assert.equal(e.shown, 0);
  const idle = L.createEasedPercent();
  idle.set(10, 26);
  while (idle.frame(0.016, false));
  assert.equal(idle.shown, 10, 'no creeping when not switching');
  const capped = L.createEasedPercent();
  capped.set(50, 98);
  assert.equal(capped.ceiling, 96);
});

test('steps, hints and plugin rows', () => {
  same(L.rtSteps('fetching', L.RT_ENGINE_STEPS), ['done', 'active', '', '']);
  same(L.rtSteps('done', L.RT_ENGINE_STEPS), ['done', 'done', 'done', 'done']);
  same(L.rtSteps('installing', L.RT_PLUGIN_STEPS), ['done', 'active', '', '']);
  const hint = (...a) => { const h = L.rtEngineHint(...a); return [h.text, h.kind]; };
  same(hint({ supported: false }), ['当前目录暂不支持在线更新', '']);
  same(hint({ supported: false, reason: '不是仓库' }), ['不是仓库', '']);
  same(hint({ supported: true }, { available: true, latest_version: 'v0.5.0' }), ['新版本 v0.5.0 已就绪', 'available']);
  same(hint({ supported: true }, null, { comfyui_outdated: true, min_comfyui_version: 'v0.46.3' }), ['当前版本低于最低要求 v0.46.3，建议立即升级', 'available']);
  same(hint({ supported: true, previous_snapshot: { tag: 'v0.1.0' } }, { available: false }, null, true), ['已是最新正式版 · 可回撤至 v0.1.0', 'latest']);
  same(hint({ supported: true }), ['当前为稳定正式版', '']);
  same(hint({ supported: true, previous_snapshot: { tag: 'v0.1.0' } }), ['可随时回撤至 v0.1.0', '']);
  // What the backend did at start about a switch a kill interrupted comes first.
  const repaired = { state: 'done', interrupted: true, message: '上次版本切换被中断，已恢复到切换前的版本 v0.45.0' };
  same(hint({ supported: true, task: repaired }, { available: true, latest_version: 'v0.5.0' }), [repaired.message, 'latest']);
  same(hint({ supported: true, task: { ...repaired, state: 'error', message: '上次版本切换被中断，未能自动恢复：x' } }),
    ['上次版本切换被中断，未能自动恢复：x', 'error']);
  same(hint({ supported: true, task: { ...repaired, interrupted: false } }), ['当前为稳定正式版', '']);
  same(hint({ supported: true, task: { ...repaired, state: 'idle' } }), ['当前为稳定正式版', '']);

  const row = (s, lan, sync) => { const r = L.rtPluginRow(s, lan, sync); return [r.pill.text, r.hint, r.button, r.primary, r.disabled]; };
  same(row({ pending_count: 2, syncable_count: 2, ready_count: 5, total_count: 7 }), ['待同步 +2', '本次更新需同步 2 个插件', '一键同步', true, false]);
  same(row({ pending_count: 2, syncable_count: 0, ready_count: 5, total_count: 7 }), ['待同步 +2', '有 2 个插件缺失，请检查运行环境', '查看详情', false, false]);
  same(row({ pending_count: 0, ready_count: 7, total_count: 7 }), ['7/7', '全部插件已就绪', '查看详情', false, false]);
  same(row({ pending_count: 2, syncable_count: 2 }, false, true), ['待同步 +2', '本次更新需同步 2 个插件', '同步中…', false, true]);
  same(row({ pending_count: 3, syncable_count: 3 }, true), ['待同步 +3', '主机有 3 个插件待同步', '查看详情', false, false]);

  const d = L.rtPluginDialog({
    pending_count: 1, ready_count: 1, total_count: 2, py_tag: 'cp312', cuda_tag: '',
    components: [
      { name: 'A', kind: 'custom_node', status: 'installed', features: ['修图', '换装'] },
      { name: '', target: 'pkg', kind: 'python_package', status: 'missing', features: [] },
      { name: 'C', kind: 'runtime_file', status: 'odd', detail: '未绑定 ComfyUI 目录', target: 'x/y' },
    ],
  });
  assert.equal(d.meta, '待同步 1 项 · 已就绪 1/2 · cp312');
  same(d.badge, { text: '待同步 +1', upgrade: true });
  same(d.rows.map((r) => [r.name, r.kind, r.line, r.status]), [
    ['pkg', '依赖', 'pkg', '待安装'], ['C', '配置', 'x/y', '未绑定 ComfyUI 目录'], ['A', '插件', '修图 · 换装', '已就绪'],
  ]);
  assert.equal(L.rtPluginDialog({ ready_count: 2, total_count: 2 }).meta, '已就绪 2/2 项');
});
