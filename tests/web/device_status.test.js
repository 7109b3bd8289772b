'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { createPage, FakeElement } = require('./lib/fake_page');

const IDS = ['systemStatusToggle', 'systemStatusPanel', 'systemComfyState', 'systemGpu', 'systemVram', 'systemVramBar',
  'systemMemory', 'systemMemoryBar', 'systemCpu', 'systemCpuBar', 'systemVramAlert'];

// A page whose device route answers `device.next` (a percent, null for no card, or 'fail')
// and whose engine route answers `engine.next`.
function devicePage({ globals = {}, initial = {}, readyState } = {}) {
  const elements = Object.fromEntries(IDS.map((id) => [id, new FakeElement()]));
  const panelFree = new FakeElement('button');
  const live = { vram: 50, engine: { online: true, state: 'running' }, jobs: [], ...initial };
  const p = createPage({
    readyState,
    scripts: ['web/jobs/device-status.js'],
    elements,
    query: (selector) => (selector === '#systemStatusPanel [data-free-vram]' ? panelFree : null),
    globals: { GenerationRecovery: { list: () => live.jobs }, ...globals },
    route(url) {
      if (url === '/api/system-status') {
        if (live.vram === 'fail') return { status: 503, body: {} };
        const gpu = live.vram === null ? null : { name: 'Card X', used_mb: 23000, total_mb: 24576, percent: live.vram };
        return { status: 200, body: { cpu_percent: 12.4, memory_percent: 50, memory_used: 8 * 2 ** 30, memory_total: 16 * 2 ** 30, gpu } };
      }
      if (url === '/api/comfy-status') return { status: 200, body: { status: live.engine } };
      return { status: 404, body: {} };
    },
  });
  const vramNotice = () => p.doc.body.children.find((el) => el.className.includes('vram-warning-notice'));
  const startNotice = () => p.doc.body.children.find((el) => el.className.includes('comfy-startup-notice'));
  return { ...p, elements, panelFree, live, vramNotice, startNotice };
}

test('graphics memory warnings follow the streak, the snooze and the busy state', async (t) => {
  const cases = [
    { name: 'three readings at 91 %', steps: [[91, false], [91, true], [91, true]] },
    { name: 'a reading between 82 and 89 resets the streak but keeps a shown notice', steps: [[91, false], [91, true], [85, true], [91, true], [80, false], [91, false]] },
    { name: 'while a job runs nothing warns', busy: true, steps: [[95, false], [95, false], [95, false]], alert: '显存占用 95%，请待生成结束后再释放' },
    { name: 'idle alert text', steps: [[93, false]], alert: '显存占用已达 93%，建议释放以防断连' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = devicePage();
      if (c.busy) p.live.jobs = [{ kind: 'create' }];
      const shown = [];
      for (const [pct] of c.steps) {
        p.live.vram = pct;
        await p.clock.advance(3000);
        shown.push(!p.vramNotice().hidden);
      }
      assert.deepEqual(shown, c.steps.map(([, want]) => want));
      if (c.alert) assert.equal(p.elements.systemVramAlert.textContent, c.alert);
      if (c.busy) assert.deepEqual([p.panelFree.getAttribute('aria-disabled'), p.panelFree.dataset.tooltip], ['true', '出图完成后才能释放显存']);
    });
  }

  await t.test('ignoring snoozes for ten minutes; a low reading clears the snooze', async () => {
    const p = devicePage();
    p.live.vram = 95;
    await p.clock.advance(3000);
    await p.clock.advance(3000);
    assert.equal(p.vramNotice().hidden, false);
    p.vramNotice().children.find((el) => el.className === 'vram-warning-close').click();
    let ever = false;
    for (let i = 0; i < 190; i += 1) { await p.clock.advance(3000); ever ||= !p.vramNotice().hidden; }
    assert.equal(ever, false, 'snoozed for ten minutes');
    await p.clock.advance(30000);
    assert.equal(p.vramNotice().hidden, false, 'back after the snooze');
    p.vramNotice().children.find((el) => el.className === 'vram-warning-close').click();
    p.live.vram = 80;
    await p.clock.advance(3000);
    p.live.vram = 95;
    await p.clock.advance(3000);
    assert.equal(p.vramNotice().hidden, true);
    await p.clock.advance(3000);
    assert.equal(p.vramNotice().hidden, false);
  });

  await t.test('the free button shows only when memory can be freed', async () => {
    const freed = [];
    const p = devicePage({ globals: { QuorvelFreeVram: (button) => freed.push(button.textContent) } });
    p.live.vram = 95;
    await p.clock.advance(6000);
    const free = p.vramNotice().children.find((el) => el.className === 'vram-warning-free');
    assert.equal(free.hidden, false);
    free.click();
    assert.deepEqual(freed, ['释放显存']);
    const q = devicePage();
    q.live.vram = 95;
    await q.clock.advance(6000);
    assert.equal(q.vramNotice().children.find((el) => el.className === 'vram-warning-free').hidden, true);
  });
});

test('panel texts, a missing card and a failed reading', async () => {
  const p = devicePage({ initial: { vram: null } });
  await p.clock.advance(10);
  const e = p.elements;
  assert.deepEqual([e.systemGpu.textContent, e.systemVram.textContent, e.systemVramBar.style.width, e.systemMemory.textContent, e.systemCpu.textContent],
    ['未检测到可读取的显卡', '暂不可用', '0%', '8.0 / 16.0 GB · 50%', '12%']);
  assert.deepEqual({ ...p.win.QuorvelHardware }, { vramMB: 0, gpuName: '' });
  p.live.vram = 41.6;
  await p.clock.advance(3000);
  assert.equal(e.systemVram.textContent, '22.5 / 24.0 GB · 42%');
  assert.equal(p.win.QuorvelHardware.vramMB, 24576);
  assert.equal(p.events.filter((ev) => ev.type === 'quorvel:hardware-info').length, 1);
  assert.equal(e.systemStatusToggle.dataset.health, 'ok');
  p.live.vram = 'fail';
  await p.clock.advance(3000);
  assert.equal(e.systemGpu.textContent, 'Card X · 数据暂未更新');
});

test('a failed reading after one without a card starts with no separator', async () => {
  const p = devicePage({ initial: { vram: null } });
  await p.clock.advance(10);
  assert.equal(p.elements.systemGpu.textContent, '未检测到可读取的显卡');
  p.live.vram = 'fail';
  await p.clock.advance(3000);
  assert.equal(p.elements.systemGpu.textContent, '数据暂未更新');
});

test('engine badge, start notice and health dot', async (t) => {
  const cases = [
    { engine: { online: false, state: 'starting' }, badge: 'ComfyUI 启动中', health: 'warn', notice: 'ComfyUI 正在启动，请稍候…' },
    { engine: { online: false, state: 'failed' }, badge: 'ComfyUI 启动失败', health: 'error' },
    { engine: { online: false, state: 'port_conflict' }, badge: 'ComfyUI 连接异常', health: 'error' },
    { engine: { online: false, state: 'stopped' }, badge: 'ComfyUI 未连接', health: 'off' },
    { engine: { online: false, state: 'unresponsive' }, badge: 'ComfyUI 无响应', health: 'error' },
    { engine: { online: true }, badge: 'ComfyUI 连接正常', health: 'ok' },
  ];
  for (const c of cases) {
    await t.test(c.badge, async () => {
      const p = devicePage({ initial: { engine: c.engine } });
      await p.clock.advance(10);
      assert.equal(p.elements.systemComfyState.textContent, c.badge);
      assert.equal(p.elements.systemStatusToggle.dataset.health, c.health);
      if (c.notice) assert.equal(p.startNotice().children[1].textContent, c.notice);
    });
  }

  await t.test('a requested start ignores readings until settled, then toasts once', async () => {
    const p = devicePage();
    await p.clock.advance(10);
    p.doc.dispatchEvent(new p.win.CustomEvent('zentiro:comfy-start-requested'));
    p.live.engine = { online: false, state: 'stopped' };
    await p.clock.advance(3000);
    assert.equal(p.elements.systemComfyState.textContent, 'ComfyUI 连接正常', 'readings during the request are ignored');
    assert.equal(p.startNotice().hidden, false);
    p.doc.dispatchEvent(new p.win.CustomEvent('zentiro:comfy-start-settled', { detail: { ok: true } }));
    p.live.engine = { online: true, state: 'running' };
    await p.clock.advance(3000);
    await p.clock.advance(3000);
    assert.deepEqual(p.toasts, ['ComfyUI 已启动，可以开始创作']);
    assert.equal(p.startNotice().hidden, true);
  });
});

test('the poll slows to 15 s while hidden', async () => {
  const p = devicePage();
  await p.clock.advance(10);
  const count = () => p.requests.filter((r) => r.url === '/api/system-status').length;
  assert.equal(count(), 1);
  p.doc.hidden = true;
  await p.clock.advance(3000);
  assert.equal(count(), 2);
  await p.clock.advance(14000);
  assert.equal(count(), 2);
  await p.clock.advance(1000);
  assert.equal(count(), 3);
  p.doc.hidden = false;
  p.doc.dispatchEvent(new p.win.Event('visibilitychange'));
  await p.clock.advance(10);
  assert.equal(count(), 4);
});

test('a page still loading takes its first reading a moment after its first frame, or after a second at the latest', async (t) => {
  const cases = [
    { name: 'a first frame soon', globals: {}, none: 150, first: 250 },
    { name: 'no frame yet (a busy start)', globals: { requestAnimationFrame: () => 0 }, none: 950, first: 1050 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = devicePage({ readyState: 'loading', globals: c.globals });
      const count = () => p.requests.filter((r) => r.url === '/api/system-status').length;
      await p.clock.advance(c.none);
      assert.equal(count(), 0, 'nothing is asked for with the first frame');
      await p.clock.advance(c.first - c.none);
      assert.equal(count(), 1);
      await p.clock.advance(3000);
      assert.equal(count(), 2, 'then the usual poll, once');
    });
  }
});
