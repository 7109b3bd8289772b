// The prompt optimiser without the page: the checks before a start, fitting a result into the
// box's length limit, the saved job record and its expiry, which failures open the AI setup
// offer, and the watcher that polls a backend job until it ends. Node loads this part alone.

const PROMPT_OPTIMIZATION_PREFIX = 'quorvel.prompt-optimization.v1.';
const PROMPT_OPTIMIZATION_TTL_MS = 900000;
const OPTIMIZER_POLL_MS = 2000;
const OPTIMIZER_ROUNDS = 450;
const OPTIMIZER_UNKNOWN_ALLOWED = 29;
const OPTIMIZER_FAILURES_ALLOWED = 15;
const OPTIMIZER_SETUP_REFUSAL = '请先在设置的 AI 助手中配置在线 AI 服务。';
// Modes whose prompt box works without images.
const OPTIMIZER_TEXT_MODES = Object.freeze(['create', 'moss_layout']);
const OPTIMIZER_PAIR_MODES = Object.freeze(['outfit', 'head_swap']);
const OPTIMIZER_BREAKS = '。！？.!?,，；;\n\r';

function optimizerIsTextMode(mode) {
  const id = String(mode || '');
  return OPTIMIZER_TEXT_MODES.includes(id) || id === 'character' || id.startsWith('character_') || id.startsWith('character-');
}

/** Why a start is refused ({message, focus}), or null. */
function optimizerStartProblem(mode, text, imageCount) {
  const count = Number(imageCount) || 0;
  if (OPTIMIZER_PAIR_MODES.includes(mode) && count !== 2) return { message: '请先上传两张参考图片', focus: false };
  if (!optimizerIsTextMode(mode) && count < 1) return { message: '请先上传图片', focus: false };
  if (!String(text || '').trim() && count === 0) return { message: '请先输入需要优化的描述', focus: true };
  return null;
}

/**
 * Fits a result into `limit` characters (0: no limit): cut at the limit, then after the last
 * sentence or clause mark found from the end back to 70 % of the limit. A cut never splits a
 * surrogate pair. Returns { text, shortened }.
 */
function fitOptimizedPrompt(value, limit) {
  const text = String(value ?? '');
  const max = Math.floor(Number(limit) || 0);
  if (max <= 0 || text.length <= max) return { text, shortened: false };
  let end = max;
  const code = text.charCodeAt(end - 1);
  if (code >= 0xd800 && code <= 0xdbff) end -= 1;
  const plain = text.slice(0, end);
  const floor = Math.floor(max * 0.7);
  let cut = -1;
  for (let i = plain.length - 1; i >= floor; i -= 1) {
    if (OPTIMIZER_BREAKS.includes(plain[i])) { cut = i + 1; break; }
  }
  const fitted = (cut > 0 ? plain.slice(0, cut) : plain).trim();
  return { text: fitted || plain.trim() || plain, shortened: true };
}

/** The fingerprint by which a restored job recognises its images. */
function optimizerFingerprint(image) {
  const file = (image && image.file) || {};
  return {
    name: String(file.name ?? ''),
    size: Number(file.size) || 0,
    lastModified: Number(file.lastModified) || 0,
    role: String((image && image.role) || 'general'),
  };
}

function sameOptimizerFingerprints(a, b) {
  const left = Array.isArray(a) ? a : [];
  const right = Array.isArray(b) ? b : [];
  if (left.length !== right.length) return false;
  return left.every((x, i) => {
    const y = right[i] || {};
    return x && x.name === y.name && x.size === y.size && x.lastModified === y.lastModified && (x.role || 'general') === (y.role || 'general');
  });
}

/** The stored form of a job: everything but the live context. */
function serializeOptimization(job) {
  return JSON.stringify({
    id: job.id,
    mode: job.mode,
    original: String(job.original ?? ''),
    photographyStyle: Boolean(job.photographyStyle),
    images: Array.isArray(job.images) ? job.images : [],
    started: job.started,
    result: typeof job.result === 'string' ? job.result : null,
    deferredValue: typeof job.deferredValue === 'string' ? job.deferredValue : null,
  });
}

/** A saved job still worth resuming at `now`, or null (no id, no start time, or expired). */
function parseSavedOptimization(raw, mode, now) {
  if (!raw) return null;
  let data;
  try { data = JSON.parse(raw); } catch (_) { return null; }
  if (!data || typeof data !== 'object') return null;
  if (typeof data.id !== 'string' || !data.id) return null;
  const started = Number(data.started);
  if (data.started === null || data.started === '' || !Number.isFinite(started)) return null;
  const age = Number(now) - started;
  if (!(age <= PROMPT_OPTIMIZATION_TTL_MS)) return null;
  return {
    id: data.id,
    mode,
    original: typeof data.original === 'string' ? data.original : '',
    photographyStyle: data.photographyStyle === true,
    images: Array.isArray(data.images) ? data.images.map((f) => ({
      name: String(f && f.name != null ? f.name : ''),
      size: Number(f && f.size) || 0,
      lastModified: Number(f && f.lastModified) || 0,
      role: String((f && f.role) || 'general'),
    })) : [],
    started,
    result: typeof data.result === 'string' ? data.result : null,
    deferredValue: typeof data.deferredValue === 'string' ? data.deferredValue : null,
    restored: true,
  };
}

/**
 * Whether a failure's wording is about the missing AI service: then the setup offer opens
 * instead of a toast. The route's own refusal names no "API", so it is matched as it is.
 */
function optimizerOpensSetup(message) {
  const text = String(message || '');
  return /提示词优化\s*API/i.test(text) || /配置[\s\S]*API/i.test(text) || text.includes(OPTIMIZER_SETUP_REFUSAL.replace(/。$/, ''));
}

function optimizerSleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/**
 * Polls a job until it ends. `read(id)` answers { status: HTTP status, body } or throws;
 * `isCurrent()` false stops silently (null). Resolves { status: 'success', prompt } or
 * { status: 'error', message }.
 */
async function watchOptimization(options) {
  const { jobId, read, isCurrent } = options;
  const sleep = options.sleep || optimizerSleep;
  const rounds = options.rounds || OPTIMIZER_ROUNDS;
  let unknownLeft = OPTIMIZER_UNKNOWN_ALLOWED;
  let failures = 0;
  for (let round = 0; round < rounds; round += 1) {
    await sleep(OPTIMIZER_POLL_MS);
    if (!isCurrent()) return null;
    let reply;
    let failure = null;
    try {
      reply = await read(jobId);
    } catch (error) {
      failure = error && error.message ? error.message : String(error || '');
    }
    if (!isCurrent()) return null;
    if (!failure) {
      const httpStatus = Number(reply && reply.status);
      const body = reply && reply.body;
      if (httpStatus === 404 && unknownLeft > 0) {
        unknownLeft -= 1;
        failures = 0;
        continue;
      }
      if (!(httpStatus >= 200 && httpStatus < 300)) failure = (body && typeof body.error === 'string' && body.error) || `请求失败（${httpStatus || '无响应'}）`;
      else if (!body || typeof body !== 'object') failure = '优化状态无法读取';
      else if (body.status === 'error') return { status: 'error', message: String(body.error || '') || '优化失败' };
      else if (body.status === 'success') {
        if (typeof body.prompt !== 'string' || !body.prompt.trim()) return { status: 'error', message: '未获取到优化结果' };
        return { status: 'success', prompt: body.prompt };
      } else {
        failures = 0;
        continue;
      }
    }
    failures += 1;
    if (failures >= OPTIMIZER_FAILURES_ALLOWED) return { status: 'error', message: failure };
  }
  return { status: 'error', message: '等待超时，请检查网络或本地服务状态' };
}
