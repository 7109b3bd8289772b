// Waits with deadlines for the flows. The limits are set for a small machine under load (two
// cores, shared with other work): a limit only ends a wait that would otherwise hang, so it is
// generous, and a wait that reaches it names what it waited for.
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export const LIMITS = {
  action: 60000,        // a click, a fill, a wait for the page to show something
  pageLoad: 60000,      // a navigation, up to the page's boot finished
  browserStart: 60000,
  backendStart: 120000, // the backend saying its address (it unpacks its site first)
  engineStart: 120000,  // an engine start, up to "running"
  job: 120000,          // a stand-in job, submitted to done
  request: 120000,      // one HTTP request with no byte coming
  condition: 60000,     // `eventually` unless told
};

/** Polls `condition` (async) every 100 ms until it holds (true) or `limitMs` passes (false). */
export async function eventually(condition, limitMs = LIMITS.condition) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    if (await condition()) return true;
    if (Date.now() > deadline) return false;
    await sleep(100);
  }
}

/**
 * Polls `condition` until it holds; throws "waited N s for WHAT" when `limitMs` passes.
 * `what` is a text or a function answering one (e.g. with the last state seen).
 */
export async function waitFor(what, condition, limitMs = LIMITS.condition) {
  if (!await eventually(condition, limitMs)) throw new Error(`waited ${limitMs / 1000} s for ${typeof what === 'function' ? what() : what}`);
}

/** `promise`, or a rejection naming `what` once `limitMs` passes first. */
export function withLimit(promise, what, limitMs) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`waited ${limitMs / 1000} s for ${what}`)), limitMs);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}
