// What the page benchmarks in headless Chromium share: the machine context line, medians and
// percentiles, a copy of the site to put floor pages in, main-thread time read through the
// DevTools protocol, a frame-interval window, and holding a page still in the script debugger
// while the other side of a comparison is measured.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { SITE_DIR } from '../../tests/e2e/lib/paths.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Prints bench/context's line: the load average and the rest, so a busy machine shows. */
export function printContext() {
  execFileSync(path.join(HERE, '..', 'context'), { stdio: 'inherit' });
}

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

export const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((s.length * p) / 100))];
};

/** A temporary copy of the built site; `files` maps extra file names to their text. */
export function copySite(files = {}) {
  const site = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-bench-site-'));
  fs.cpSync(SITE_DIR, site, { recursive: true });
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(site, name), text);
  return site;
}

export const PARTS = ['TaskDuration', 'ScriptDuration', 'LayoutDuration', 'RecalcStyleDuration'];

/** Main-thread seconds so far (Performance.enable sent): the whole and its script, layout and style parts. */
export async function mainThread(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return Object.fromEntries(PARTS.map((name) => [name, metrics.find((m) => m.name === name)?.value || 0]));
}

/**
 * Frame intervals and main-thread time of one window of `seconds`. The recorder uses
 * `window.__origRaf` when an init script kept the untouched requestAnimationFrame there.
 */
export async function measureWindow(page, cdp, seconds) {
  await page.evaluate(() => {
    const raf = window.__origRaf || window.requestAnimationFrame.bind(window);
    window.__frames = [];
    window.__recording = true;
    const tick = (t) => {
      if (!window.__recording) return;
      window.__frames.push(t);
      raf(tick);
    };
    raf(tick);
  });
  const before = await mainThread(cdp);
  await sleep(seconds * 1000);
  const after = await mainThread(cdp);
  const frames = await page.evaluate(() => { window.__recording = false; return window.__frames; });
  return {
    intervals: frames.slice(1).map((t, i) => t - frames[i]),
    spent: Object.fromEntries(PARTS.map((name) => [name, after[name] - before[name]])),
  };
}

/**
 * Holds a page still (or lets it go) while the other side of a comparison is measured. A page
 * frozen through the lifecycle state keeps drawing while it is visible (and headless pages
 * stay visible), so it is held in the script debugger instead (Debugger.enable sent): its
 * main thread waits there from its next script until resumed. A page that runs no script
 * stays idle anyway; its pending pause is dropped on resume.
 */
export async function freeze(cdp, frozen) {
  if (frozen) {
    if (cdp.paused) return;
    const paused = new Promise((resolve) => cdp.once('Debugger.paused', resolve));
    await cdp.send('Debugger.pause');
    cdp.paused = await Promise.race([paused.then(() => true), sleep(2000).then(() => false)]);
    cdp.pausePending = !cdp.paused;
    return;
  }
  if (cdp.paused) await cdp.send('Debugger.resume');
  else if (cdp.pausePending) { await cdp.send('Debugger.disable'); await cdp.send('Debugger.enable'); }
  cdp.paused = false;
  cdp.pausePending = false;
}
