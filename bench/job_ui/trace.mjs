// Chromium tracing of one page's main thread over a measurement, for BENCH_TRACE=1: where the
// time per frame goes (style recalcs, layout, paint, script by file and function), so a gap
// between the overlay and its floor can be traced to what the page does that the floor does not.
const CATEGORIES = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'blink', 'cc',
  'disabled-by-default-devtools.timeline.invalidationTracking'].join(',');

// Starts tracing (and the sampling script profiler) through the page's CDP session; stop()
// answers the trace events and the script profile.
export async function startTrace(cdp) {
  const events = [];
  const onData = ({ value }) => { for (const e of value) events.push(e); };
  cdp.on('Tracing.dataCollected', onData);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Tracing.start', { categories: CATEGORIES, transferMode: 'ReportEvents' });
  await cdp.send('Profiler.start');
  return {
    async stop() {
      const { profile } = await cdp.send('Profiler.stop');
      const done = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
      await cdp.send('Tracing.end');
      await done;
      cdp.off('Tracing.dataCollected', onData);
      return { events, profile };
    },
  };
}

// Script self time by function (file:line), from the sampling profile, in ms per frame.
function profileRows(profile, frames, limit) {
  if (!profile || !profile.nodes) return [];
  const interval = (profile.endTime - profile.startTime) / Math.max(1, profile.samples.length);
  const self = new Map();
  for (const node of profile.nodes) {
    const f = node.callFrame;
    if (['(idle)', '(program)', '(root)'].includes(f.functionName)) continue;
    const file = f.url ? f.url.split('/').pop().split('?')[0] : '';
    const key = `${f.functionName || '(anonymous)'} ${file}:${f.lineNumber + 1}`;
    self.set(key, (self.get(key) || 0) + (node.hitCount || 0) * interval);
  }
  const rows = [...self].sort((a, b) => b[1] - a[1]).slice(0, limit);
  return ['  script self time by function (sampled), ms/frame:',
    ...rows.map(([key, us]) => `    ${(us / 1000 / Math.max(1, frames)).toFixed(3).padStart(7)}  ${key}`)];
}

// The main thread of the renderer that shows `url` (the trace covers the whole browser, and
// another page may be busier), else the renderer main thread with the most work: "pid:tid".
function mainThread(events, url) {
  const pids = new Set();
  for (const e of events) {
    for (const f of e.name === 'TracingStartedInBrowser' ? e.args?.data?.frames || [] : []) {
      if (url && f.url === url && f.processId) pids.add(f.processId);
    }
  }
  const names = new Map();
  for (const e of events) {
    if (e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain' && (!pids.size || pids.has(e.pid))) names.set(`${e.pid}:${e.tid}`, 0);
  }
  for (const e of events) {
    const key = `${e.pid}:${e.tid}`;
    if (names.has(key) && e.ph === 'X' && e.name === 'RunTask') names.set(key, names.get(key) + (e.dur || 0));
  }
  let best = null;
  for (const [key, total] of names) if (!best || total > best[1]) best = [key, total];
  return best ? best[0] : null;
}

// What a script event is: its file (last path part) and function, when the trace says.
function scriptName(e) {
  const data = e.args?.data || e.args?.beginData || {};
  const frame = data.stackTrace?.[0] || {};
  const url = data.url || frame.url || '';
  const fn = data.functionName || frame.functionName || '';
  const file = url ? url.split('/').pop().split('?')[0] : '';
  return file || fn ? `${file}${fn ? ` ${fn}` : ''}` : '';
}

// Self time per event name (and per script for script events, per parent for forced style and
// layout) over the main thread's complete events, in ms per frame; the top `limit` rows.
export function summarize({ events, profile }, frames, url, limit = 18) {
  const thread = mainThread(events, url);
  if (!thread) return ['  (no renderer main thread in the trace)'];
  const mine = events.filter((e) => `${e.pid}:${e.tid}` === thread && (e.ph === 'X' || e.ph === 'B' || e.ph === 'E'));
  mine.sort((a, b) => a.ts - b.ts || (a.ph === 'E' ? -1 : 1));
  // Complete events from B/E pairs, then a nesting walk for self time.
  const complete = [];
  const open = [];
  for (const e of mine) {
    if (e.ph === 'X') complete.push(e);
    else if (e.ph === 'B') open.push(e);
    else if (open.length) {
      const b = open.pop();
      complete.push({ ...b, ph: 'X', dur: e.ts - b.ts, args: { ...b.args, ...e.args } });
    }
  }
  complete.sort((a, b) => a.ts - b.ts || (b.dur || 0) - (a.dur || 0));
  const self = new Map();
  const add = (key, us) => self.set(key, (self.get(key) || 0) + us);
  const stack = [];
  const SCRIPT = ['FunctionCall', 'EvaluateScript', 'v8.callFunction', 'TimerFire', 'FireAnimationFrame', 'EventDispatch'];
  const keyOf = (e, ancestors) => {
    if (SCRIPT.includes(e.name)) {
      const s = scriptName(e);
      const kind = e.name === 'EventDispatch' ? ` ${e.args?.data?.type || ''}` : '';
      return `${e.name}${kind}${s ? ` [${s}]` : ''}`;
    }
    if (['UpdateLayoutTree', 'Layout', 'Document::recalcStyle', 'Document::updateStyle'].includes(e.name)) {
      // Style and layout inside a script call were forced by it.
      const caller = [...ancestors].reverse().find((a) => SCRIPT.includes(a.e.name));
      if (caller) return `${e.name} (forced by ${caller.key})`;
    }
    return e.name;
  };
  const rows = [];
  for (const e of complete) {
    while (stack.length && stack[stack.length - 1].end <= e.ts) stack.pop();
    const parent = stack.length ? stack[stack.length - 1] : null;
    const node = { e, end: e.ts + (e.dur || 0), key: keyOf(e, stack), child: 0 };
    if (parent) parent.child += e.dur || 0;
    stack.push(node);
    rows.push(node);
  }
  for (const n of rows) add(n.key, Math.max(0, (n.e.dur || 0) - n.child));
  const perFrame = (us) => us / 1000 / Math.max(1, frames);
  const total = complete.filter((e) => e.name === 'RunTask').reduce((s, e) => s + (e.dur || 0), 0);
  const lines = [`  trace: main thread ${perFrame(total).toFixed(2)} ms/frame in tasks over ${frames} frames; self time by event, ms/frame:`];
  for (const [key, us] of [...self].sort((a, b) => b[1] - a[1]).slice(0, limit)) {
    lines.push(`    ${perFrame(us).toFixed(3).padStart(7)}  ${key}`);
  }
  // What marked style or layout dirty: reason and node, counted per frame.
  const why = new Map();
  for (const e of events) {
    if (`${e.pid}:${e.tid}` !== thread) continue;
    if (!/InvalidationTracking|ScheduleStyleInvalidationTracking/.test(e.name)) continue;
    const d = e.args?.data || {};
    const key = `${e.name.replace('InvalidationTracking', '')}: ${d.reason || d.changedClass || d.changedAttribute || d.changedId || d.changedPseudo || ''} ${d.nodeName || ''}`.trim();
    why.set(key, (why.get(key) || 0) + 1);
  }
  const whyRows = [...why].sort((a, b) => b[1] - a[1]).slice(0, 12)
    .map(([key, n]) => `    ${(n / Math.max(1, frames)).toFixed(2).padStart(7)}  ${key}`);
  // Requests the page made, by address path.
  const requests = new Map();
  for (const e of events) {
    if (e.name !== 'ResourceSendRequest' || String(e.pid) !== thread.split(':')[0]) continue;
    let key = e.args?.data?.url || '';
    try { const u = new URL(key); key = u.pathname.replace(/[0-9a-f-]{36}/, '<id>'); } catch { key = key.slice(0, 40); }
    requests.set(key, (requests.get(key) || 0) + 1);
  }
  const requestRows = [...requests].sort((a, b) => b[1] - a[1]).slice(0, 8).map(([key, n]) => `    ${String(n).padStart(7)}  ${key}`);
  return [...lines, ...profileRows(profile, frames, 12), ...(whyRows.length ? ['  invalidations per frame:', ...whyRows] : []),
    ...(requestRows.length ? ['  requests:', ...requestRows] : [])];
}
