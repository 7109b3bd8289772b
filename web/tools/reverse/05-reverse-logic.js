// Reverse prompting without elements: the request body, the poll loop with its tolerated
// failures, the result rules and the copy fallback. Node loads this part alone.

const ReverseLogic = (function () {
  const MAX_TEXT = 1000;
  const POLLS = 450;
  const POLL_WAIT_MS = 2000;
  const TOLERATED_FAILURES = 3;
  const MAX_PIXELS = 20000000;
  const SETUP_ERROR = /提示词优化\s*API|配置.*API/i;
  // The prompt route's own refusal when no service is configured names no "API".
  const SETUP_REFUSAL = '请先在设置的 AI 助手中配置在线 AI 服务';

  const counter = (text) => `${String(text || '').length} / ${MAX_TEXT}`;
  const cut = (text) => Array.from(String(text || '')).slice(0, MAX_TEXT).join('');
  const body = (jobId, dataUrl) => ({ job_id: jobId, mode: 'reverse', images: [{ image: dataUrl, role: 'general' }] });
  const statusPath = (jobId) => `/api/prompt-enhance/${encodeURIComponent(jobId)}`;
  const asksSetup = (text) => SETUP_ERROR.test(String(text || '')) || String(text || '').includes(SETUP_REFUSAL);

  // An abort ends the run silently.
  class Stopped extends Error {}

  /**
   * One analysis after the request was accepted: polls `poll()` up to 450 times, waiting
   * 2 s before each; three failed polls in a row are tolerated, the fourth ends the run.
   * `current()` is false once the image changed or the run was aborted. Resolves
   * { prompt } (the first 1000 characters) or { kept: true } when `edited()` says the result
   * box changed meanwhile; throws the failure; throws `Stopped` on abort or image change.
   */
  async function pollResult({ poll, wait, current, edited }) {
    let failures = 0;
    for (let i = 0; i < POLLS; i += 1) {
      await wait(POLL_WAIT_MS);
      if (!current()) throw new Stopped();
      let status;
      try {
        status = await poll();
        failures = 0;
      } catch (error) {
        if (!current()) throw new Stopped();
        failures += 1;
        if (failures > TOLERATED_FAILURES) throw error && error.message ? error : new Error('反推失败');
        continue;
      }
      if (!current()) throw new Stopped();
      if (status && status.status === 'error') throw new Error(status.error || '反推失败');
      if (status && status.status === 'success') {
        const text = typeof status.prompt === 'string' ? status.prompt : '';
        if (!text.trim()) throw new Error('没有获得有效的描述');
        if (edited()) return { kept: true };
        return { prompt: cut(text) };
      }
    }
    throw new Error('等待超时，请检查网络或服务状态');
  }

  /** A wait that ends early when `signal` aborts. */
  function abortableWait(ms, signal) {
    return new Promise((resolve) => {
      if (signal && signal.aborted) { resolve(); return; }
      const timer = setTimeout(done, ms);
      function done() { clearTimeout(timer); signal?.removeEventListener?.('abort', done); resolve(); }
      signal?.addEventListener?.('abort', done, { once: true });
    });
  }

  const sendable = (text) => Boolean(String(text || '').trim());

  return Object.freeze({
    MAX_TEXT, POLLS, POLL_WAIT_MS, TOLERATED_FAILURES, MAX_PIXELS,
    counter, cut, body, statusPath, asksSetup, pollResult, abortableWait, sendable, Stopped,
  });
})();
if (typeof window !== 'undefined') window.ReverseLogic = ReverseLogic;
