// The splash page: a bar that eases toward the values the shell sends and creeps
// slowly while it waits, never moving backwards.
(function (root) {
  'use strict';

  // The animation state: shown (drawn), target (last accepted value), ceiling (how far to creep).
  function createProgress() {
    return { shown: 0, target: 8, ceiling: 22, last: null };
  }

  function clamp(value) {
    return Math.min(100, Math.max(0, value));
  }

  // One animation frame at `now` ms; answers true while another frame is needed.
  function step(state, now) {
    let dt = state.last === null ? 0.008 : (now - state.last) / 1000;
    dt = Math.min(0.05, Math.max(0.008, dt));
    state.last = now;
    if (state.shown < state.target) {
      const full = state.target === 100;
      const rate = full ? 9.5 : 4.2;
      const minimum = dt * (full ? 60 : 14);
      state.shown += Math.max((state.target - state.shown) * Math.min(1, dt * rate), minimum);
      if (state.shown >= state.target - 0.15) state.shown = state.target;
    } else if (state.target < 100 && state.shown < state.ceiling) {
      const creep = Math.max((state.ceiling - state.shown) * dt * 0.45, dt * 1.2);
      state.shown = Math.min(state.ceiling, state.shown + creep);
    }
    return state.shown < 100;
  }

  // Applies a "splash:progress" payload; answers what the page should show.
  function accept(state, payload) {
    const out = {};
    if (!payload || typeof payload !== 'object') return out;
    if (typeof payload.version === 'string' && payload.version.trim()) out.version = payload.version.trim();
    if (typeof payload.label === 'string' && payload.label.trim()) out.label = payload.label.trim();
    if (typeof payload.value !== 'number' || !Number.isFinite(payload.value)) return out;
    const next = clamp(Math.round(payload.value));
    if (next > state.target) {
      state.target = next;
      state.ceiling = next === 100 ? 100 : Math.min(94, next + 12);
    }
    return out;
  }

  // The percentage text and the fill width for a value.
  function display(value) {
    const v = clamp(value);
    return { percent: Math.round(v) + '%', width: v.toFixed(2) + '%' };
  }

  root.QuorvelSplash = { createProgress, step, accept, display };

  if (typeof document === 'undefined' || !document.getElementById('fill')) return;
  const els = {
    label: document.getElementById('label'),
    percent: document.getElementById('percent'),
    fill: document.getElementById('fill'),
    version: document.getElementById('version'),
  };
  const state = createProgress();
  let running = false;

  function draw(value) {
    const d = display(value);
    els.percent.textContent = d.percent;
    els.fill.style.width = d.width;
  }

  function frame(now) {
    if (step(state, now)) {
      window.requestAnimationFrame(frame);
    } else {
      running = false;
    }
    draw(state.shown);
  }

  function ensureRunning() {
    if (running || state.shown >= 100) return;
    running = true;
    window.requestAnimationFrame(frame);
  }

  const query = new URLSearchParams(window.location.search).get('version');
  if (query && query.trim()) els.version.textContent = query.trim();
  draw(0);
  ensureRunning();

  if (window.splashProgress) {
    window.splashProgress.onChange((payload) => {
      const out = accept(state, payload);
      if (out.version) els.version.textContent = out.version;
      if (out.label) els.label.textContent = out.label;
      ensureRunning();
    });
  }
})(typeof window !== 'undefined' ? window : globalThis);
