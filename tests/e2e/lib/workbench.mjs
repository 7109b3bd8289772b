// Opens the workbench page from the real backend in headless Chromium and records every
// console error, page error, failed request and error status while it runs.
//
//   const wb = await startWorkbench();
//   const { page, problems } = await wb.open();
//   ...
//   await wb.close();
import fs from 'node:fs';
import path from 'node:path';
import { openBrowser } from './browser.mjs';
import { startBackend } from './engine_backend.mjs';
import { ROOT } from './paths.mjs';
import { LIMITS } from './wait.mjs';

export const SCREENSHOT_DIR = path.join(ROOT, 'build/test-output/screenshots');

// In the page, for a screenshot: every animation with an end (an overlay's entrance, its
// picture's) has ended; those that run for ever do not count.
export const entranceEnded = () => document.getAnimations()
  .every((a) => a.playState === 'finished' || a.effect?.getComputedTiming().endTime === Infinity);

/** Keeps the start page closed at launch (its preference set to "0" when unset). */
export async function startOnCanvas(page) {
  await page.addInitScript(() => {
    try {
      if (localStorage.getItem('zentiro.start-on-home.v1') === null) localStorage.setItem('zentiro.start-on-home.v1', '0');
    } catch (_) { /* no storage: the page decides */ }
  });
}

/**
 * Stops the page's clock (installed with page.clock.install()): from here its time moves only by
 * runFor and fastForward. The pause lands a minute past the page's present, which no slow
 * machine reaches first (a pause in the past fails); timers due before then fire once.
 */
export async function pauseClock(page) {
  await page.clock.pauseAt(await page.evaluate(() => Date.now()) + 60000);
}

/** Records the page's toasts (`window.__toasts`) and its non-GET requests (`window.__posts`). */
export async function recordToastsAndPosts(page) {
  await page.addInitScript(() => {
    window.__toasts = [];
    window.__posts = [];
    const fetchFn = window.fetch;
    window.fetch = (url, init = {}) => {
      if (init.method && init.method !== 'GET') window.__posts.push({ url: String(url), body: init.body || '' });
      return fetchFn(url, init);
    };
    document.addEventListener('DOMContentLoaded', () => {
      const toast = document.getElementById('toast');
      new MutationObserver(() => { if (toast.textContent) window.__toasts.push(toast.textContent); })
        .observe(toast, { childList: true, characterData: true, subtree: true });
    });
  });
}

/**
 * Closes the engine start-up offer the moment it opens (before a frame shows it), so tests of
 * other pages begin on a canvas free of dialogs whether or not they started the engine.
 */
export async function declineStartupOffer(page) {
  await page.addInitScript(() => {
    new MutationObserver(() => {
      const dialog = document.getElementById('comfyStartupDialog');
      if (!dialog || !dialog.open) return;
      dialog.close();
      // As if it never opened: the next Tab starts from the top of the page again, not
      // from where the dialog sat at the end of it.
      const body = document.body;
      const had = body.getAttribute('tabindex');
      body.setAttribute('tabindex', '-1');
      body.focus({ preventScroll: true });
      if (had === null) body.removeAttribute('tabindex'); else body.setAttribute('tabindex', had);
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ['open'] });
  });
}

/** options.backend goes to startBackend; options.env adds environment variables for the backend. */
export async function startWorkbench(options = {}) {
  const backend = await startBackend({ ...options.backend, env: { ...options.backend?.env, ...options.env } });
  const browser = await openBrowser();
  // The download preferences route arrives with the asset library; until then a stand-in
  // answers it so that the page's first request does not show up as a failure.
  const settings = await backend.get('/api/download-settings');
  const stubSettings = settings.status === 404;
  const base = `http://127.0.0.1:${backend.port}`;

  return {
    backend,
    browser,
    base,
    /**
     * A fresh page at `/`; options.before(page) runs before the navigation. The start page
     * stays closed at launch (its preference is set to "0" when unset) unless
     * options.startOnHome is true, so the other pages' tests begin on the canvas; the engine
     * start-up offer is closed as it opens unless options.startupOffer is true.
     */
    async open(options = {}) {
      const page = await browser.newPage();
      const problems = [];
      page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
      page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
      // A reload or navigation cancels the old document's requests under way: those aborts are
      // the browser's doing, not a fault of the page. Each request remembers the document
      // (counted by main-frame navigations) that made it; until a navigation commits, requests
      // still come from the old document, which that navigation cancels too.
      let documentCount = 0;
      let uncommitted = false;
      const madeBy = new WeakMap();
      // The device panel gives up a status poll at its own 5 s limit (web/jobs/device-status.js),
      // which a loaded machine reaches: that abort is the page working, one sooner is a fault.
      // Only the page's clock can tell them apart (the request events reach this process seconds
      // late under load), so the page itself reports a poll its own signal ended early.
      const POLL_LIMIT_MS = 5000;
      const devicePoll = /\/api\/(system|comfy)-status$/;
      await page.addInitScript(({ limit, pattern }) => {
        const poll = new RegExp(pattern);
        const fetch = window.fetch;
        window.fetch = function devicePollWatch(input, init) {
          const started = performance.now();  // a moment after the page's timer started
          const answer = fetch.apply(this, arguments);
          const url = new URL(input instanceof Request ? input.url : String(input), location.href);
          const signal = init && init.signal;
          if (poll.test(url.pathname) && signal) {
            answer.catch(() => {
              const waited = performance.now() - started;
              if (signal.aborted && waited < limit - 500) console.error(`${url.pathname} aborted after ${Math.round(waited)} ms`);
            });
          }
          return answer;
        };
      }, { limit: POLL_LIMIT_MS, pattern: devicePoll.source });
      page.on('request', (r) => {
        if (r.isNavigationRequest() && r.frame() === page.mainFrame()) {
          documentCount += 1;
          uncommitted = true;
        } else {
          madeBy.set(r, uncommitted ? documentCount - 1 : documentCount);
        }
      });
      page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) uncommitted = false; });
      page.on('requestfailed', (r) => {
        const errorText = r.failure()?.errorText || '';
        if (errorText === 'net::ERR_ABORTED' && madeBy.has(r) && madeBy.get(r) < documentCount) return;
        if (errorText === 'net::ERR_ABORTED' && devicePoll.test(new URL(r.url()).pathname)) return;
        problems.push(`failed: ${r.url()} ${errorText}`);
      });
      page.on('response', (r) => { if (r.status() >= 400) problems.push(`status ${r.status()}: ${r.url()}`); });
      // Data and the page's own blob addresses (images it made) stay in the page.
      const local = [base, 'data:', `blob:${base}/`];
      page.on('request', (r) => { if (!local.some((start) => r.url().startsWith(start))) problems.push(`outside request: ${r.url()}`); });
      if (stubSettings) {
        await page.route(`${base}/api/download-settings`, (route) => route.fulfill({
          status: 200, contentType: 'application/json', body: JSON.stringify({ enabled: false, download_dir: '' }),
        }));
      }
      if (options.before) await options.before(page);
      if (!options.startOnHome) await startOnCanvas(page);
      if (!options.startupOffer) await declineStartupOffer(page);
      await page.goto(`${base}/`);
      await page.waitForFunction(() => !document.documentElement.classList.contains('booting'), null, { timeout: LIMITS.pageLoad })
        .catch((error) => { throw new Error(`waited ${LIMITS.pageLoad / 1000} s for the workbench to finish booting: ${error.message}`); });
      return { page, problems };
    },
    async screenshot(page, name) {
      fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
      await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${name}.png`) });
    },
    async close() {
      await browser.close();
      await backend.stop();
    },
  };
}
