// The page side of every generation job: one job per tool kind, its "生成中" placeholder,
// a status reader that never mistakes a lost connection for a failed job, resume after a
// reload, the archive of jobs that ended without success, the completion sound, and the
// cross-tab lock (QuorvelCrossTabGuard). "quorvel:task-change" is announced only here.
(function () {
  'use strict';

  const PENDING_KEY = 'quorvel.pending-generation.v1';
  const ARCHIVE_KEY = 'quorvel.unfinished-generation.v1';
  const ARCHIVE_PREFIX = `${ARCHIVE_KEY}.job.`;
  const SOUND_KEY = 'quorvel.completion-sound.v1';
  const LOCK_KEY = 'quorvel.active-lock.v1';
  const CHANNEL_NAME = 'quorvel-active-jobs';
  const JOB_ID = /^[a-f0-9-]{36}$/;
  const DETAIL_KEYS = ['source_url', 'clothing_url', 'hair_url', 'pose_url', 'tool_settings', 'recovery_settings'];
  const MAIN_KINDS = new Set(['create', 'edit', 'expand', 'remove', 'repaint']);
  const STATUS_TIMEOUT_MS = 8000;
  const POLL_MS = 2000;
  const MAX_UNKNOWN = 20;
  const MAX_FAILURES = 120;
  const LOCK_FRESH_MS = 15000;
  const LOCK_SUBMITTED_MS = 120000;
  const HEARTBEAT_MS = 4000;

  const TEXT = Object.freeze({
    stopped: '已停止等待，任务可能仍在运行，记录已保留。',
    unreachable: '暂时无法连接生成服务',
    engineSlow: '本地生图引擎暂时无响应',
    engineGone: '本地生图引擎已关闭，生成任务已中断。',
    noImages: '生成完成，但没有找到图片',
    noticeText: '连接暂时中断，任务仍在运行，请耐心等待即可',
    toastText: '连接暂时中断，任务仍在后台运行，请耐心等待即可',
    ended: '任务已结束',
    unknownLimit: '暂时找不到生成任务，请在「设置 → 运行状态」确认本地生图引擎后重试',
    failureLimit: '暂时无法连接生成服务，请在「设置 → 运行状态」确认本地生图引擎后重试',
    quota: '记录保存失败（空间不足），刷新后可能丢失。',
    noRestore: '这条记录没有保存可恢复的编辑内容',
    waitCurrent: '请等待当前任务完成',
  });

  // Every name the canvas and later scripts provide is read here, at event time, so a
  // missing one is a no-op instead of a ReferenceError (see web/jobs/workspace-interface.md).
  const canvasReaders = {
    showToast: () => window.showToast,
    readJsonResponse: () => window.UiControls && window.UiControls.readJsonResponse,
    stage: () => window.ZentiroGenerationStage,
  };
  function canvas(name) {
    try {
      const read = canvasReaders[name];
      return read ? read() : undefined;
    } catch (_) {
      return undefined;
    }
  }
  function toast(text) {
    const show = canvas('showToast');
    if (typeof show === 'function') {
      try { show(text); return true; } catch (_) { return false; }
    }
    return false;
  }

  const now = () => Date.now();
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const validRecord = (r) => Boolean(r && typeof r === 'object' && typeof r.kind === 'string' && typeof r.id === 'string' && JOB_ID.test(r.id));

  function storage(name) {
    try { return window[name] || null; } catch (_) { return null; }
  }
  function read(store, key) {
    try { return store ? store.getItem(key) : null; } catch (_) { return null; }
  }

  async function readJson(response, fallback) {
    const reader = canvas('readJsonResponse');
    if (typeof reader === 'function') return reader(response, fallback);
    let data;
    try { data = await response.json(); } catch (_) { throw new Error(fallback); }
    if (!response.ok) throw new Error((data && (data.error || data.message)) || fallback);
    return data;
  }

  // ---- in-flight jobs --------------------------------------------------------------

  const jobs = new Map(); // kind -> record
  const views = new Map(); // kind -> RecoveryView
  const pendingSelected = new Set();
  const notices = new Map(); // kind -> element

  function announce(kind, event, job) {
    document.dispatchEvent(new CustomEvent('quorvel:task-change', { detail: { kind, event, job: job ? copy(publicRecord(job)) : null } }));
  }
  function publicRecord(job) {
    const out = { kind: job.kind, id: job.id, details: job.details || {}, createdAt: job.createdAt };
    for (const flag of ['terminal', 'stopWaiting', 'connection', 'rechecking']) if (job[flag] !== undefined) out[flag] = job[flag];
    return out;
  }

  function saveSession() {
    const store = storage('sessionStorage');
    if (!store) return;
    try {
      const list = [...jobs.values()].filter((j) => j.id).map((j) => ({ kind: j.kind, id: j.id, details: j.details || {}, createdAt: j.createdAt }));
      store.setItem(PENDING_KEY, JSON.stringify(list));
    } catch (_) { /* the reload simply will not resume */ }
  }

  function pickDetails(reply) {
    const details = {};
    if (reply && typeof reply === 'object') {
      for (const key of DETAIL_KEYS) if (reply[key] !== undefined && reply[key] !== null) details[key] = copy(reply[key]);
    }
    return details;
  }

  function start(kind) {
    kind = String(kind);
    const job = { kind, id: null, details: {}, createdAt: now() };
    jobs.set(kind, job);
    pendingSelected.add(kind);
    guardAcquire(kind, null);
    render(kind);
    announce(kind, 'start', job);
  }

  function submitted(kind, id, reply) {
    if (!id) return;
    kind = String(kind);
    id = String(id);
    archiveRemove(id);
    const previous = jobs.get(kind);
    const details = pickDetails(reply);
    const job = { kind, id, details, createdAt: previous && previous.createdAt ? previous.createdAt : now() };
    jobs.set(kind, job);
    guardAcquire(kind, id);
    saveSession();
    render(kind);
    announce(kind, 'submitted', job);
  }

  function finish(kind, id) {
    kind = String(kind);
    const job = jobs.get(kind);
    if (!job) return;
    if (id && job.id !== id) return;
    jobs.delete(kind);
    if (job.abort) { try { job.abort(); } catch (_) { /* already settled */ } }
    removeNotice(kind);
    pendingSelected.delete(kind);
    saveSession();
    if (!jobs.size) guardRelease(kind, job.id);
    if (job.id && job.terminal !== 'success') {
      const record = publicRecord(job);
      if (!record.terminal) record.terminal = 'error';
      archiveStore(record);
    }
    render(kind);
    announce(kind, 'finish', job);
  }

  const isCurrent = (job) => jobs.get(job.kind) === job;
  const findById = (id) => [...jobs.values()].find((j) => j.id === id) || null;

  function setTerminal(job, terminal) {
    job.terminal = terminal;
    announce(job.kind, 'terminal', job);
  }

  // ---- status reading ------------------------------------------------------------------

  function stoppedResult(job) {
    job.terminal = 'waiting';
    removeNotice(job.kind);
    return { status: 'error', error: TEXT.stopped };
  }

  async function fetchJson(url, timeoutMs, fallback, job) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), timeoutMs);
    if (job) job.abort = () => controller.abort();
    try {
      const response = await fetch(url, { cache: 'no-store', signal: controller.signal });
      if (!response.ok) {
        try { await readJson(response, fallback); } catch (_) { /* the status is what counts */ }
        throw new Error(fallback);
      }
      return await readJson(response, fallback);
    } finally {
      clearTimeout(timer);
      if (job && job.abort) job.abort = null;
    }
  }

  async function engineGone() {
    try {
      const data = await fetchJson('/api/comfy-status', STATUS_TIMEOUT_MS, TEXT.engineSlow);
      const status = data && data.status;
      return Boolean(status && (status.state === 'stopped' || status.state === 'failed') && !status.controllable && !status.online);
    } catch (_) {
      return false;
    }
  }

  async function readStatus(id) {
    const job = findById(id);
    if (!job) throw new Error(TEXT.ended);
    let failed = false;
    while (isCurrent(job)) {
      if (job.stopWaiting) return stoppedResult(job);
      let status;
      try {
        status = await fetchJson(`/api/jobs/${encodeURIComponent(id)}`, STATUS_TIMEOUT_MS, TEXT.unreachable, job);
      } catch (_) {
        status = undefined;
      }
      if (!isCurrent(job)) break;
      if (job.stopWaiting) return stoppedResult(job);
      if (status && typeof status === 'object') {
        if (status.status === 'running' && Number(status.preview_version) > 0) {
          const stage = canvas('stage');
          if (stage && typeof stage.samplingPreview === 'function') {
            try { stage.samplingPreview(job.kind, id, Number(status.preview_version)); } catch (_) { /* drawing is optional */ }
          }
        }
        if (failed || job.connection) {
          removeNotice(job.kind);
          delete job.connection;
          announce(job.kind, 'reconnected', job);
        }
        if (status.status === 'success' && !(Array.isArray(status.images) && status.images.length)) {
          status = { ...status, status: 'error', error: TEXT.noImages };
        }
        if (status.status === 'success' || status.status === 'error' || status.status === 'cancelled') setTerminal(job, status.status);
        return status;
      }
      if (await engineGone()) {
        if (isCurrent(job) && !job.stopWaiting) {
          removeNotice(job.kind);
          setTerminal(job, 'error');
          return { status: 'error', error: TEXT.engineGone };
        }
      }
      if (!isCurrent(job)) break;
      if (job.stopWaiting) return stoppedResult(job);
      if (!failed) {
        failed = true;
        job.connection = 'connecting';
        showNotice(job);
        callView(job.kind, 'disconnected', job);
        announce(job.kind, 'disconnected', job);
        toast(TEXT.toastText);
      }
      await sleep(POLL_MS);
    }
    throw new Error(TEXT.ended);
  }

  function callView(kind, name, ...args) {
    const view = views.get(kind);
    if (view && typeof view[name] === 'function') return view[name](...args);
    return undefined;
  }

  // ---- resume --------------------------------------------------------------------------

  async function resume(job) {
    try {
      await callView(job.kind, 'begin', job);
    } catch (error) {
      console.error('恢复任务初始化失败', error);
      finish(job.kind, job.id);
      return;
    }
    let unknown = 0;
    let failures = 0;
    const end = async (status) => {
      try {
        await callView(job.kind, 'complete', job, status);
      } catch (error) {
        console.error(error);
      } finally {
        finish(job.kind, job.id);
      }
    };
    while (isCurrent(job)) {
      try {
        const status = await readStatus(job.id);
        if (status.status === 'success' || status.status === 'error' || status.status === 'cancelled') {
          if (status.status === 'success') soundSuccess(job.id);
          await end(status);
          return;
        }
        if (status.status === 'unknown') {
          unknown += 1;
          if (unknown > MAX_UNKNOWN) {
            setTerminal(job, 'error');
            await end({ status: 'error', error: TEXT.unknownLimit });
            return;
          }
        } else {
          unknown = 0;
          await callView(job.kind, 'progress', job, status);
        }
        failures = 0; // only a whole pass that went through resets the count
      } catch (error) {
        if (!isCurrent(job)) return;
        failures += 1;
        if (failures === 1) {
          try { callView(job.kind, 'disconnected', job); } catch (_) { /* view errors are logged by the view */ }
        }
        if (failures > MAX_FAILURES) {
          setTerminal(job, 'error');
          await end({ status: 'error', error: TEXT.failureLimit });
          return;
        }
      }
      await sleep(POLL_MS);
    }
  }

  function register(kind, view) {
    kind = String(kind);
    views.set(kind, view || {});
    render(kind);
    const job = jobs.get(kind);
    if (job && job.id) queueMicrotask(() => { if (isCurrent(job) && !job.resuming) { job.resuming = true; resume(job); } });
  }

  // The canvas's poll gives up while the job still runs: keep it as `waiting` so the next
  // click re-attaches to it instead of submitting a duplicate.
  function stopWaiting(kind) {
    const job = jobs.get(String(kind));
    if (!job || !job.id) return false;
    job.stopWaiting = true;
    if (job.abort) { try { job.abort(); } catch (_) { /* settled */ } }
    removeNotice(job.kind);
    job.terminal = 'waiting';
    return true;
  }

  function waitingJob(kind) {
    const record = archiveList().find((r) => r.kind === kind && r.terminal === 'waiting');
    return record ? copy(record) : null;
  }

  function reconnect(kind) {
    kind = String(kind);
    const record = waitingJob(kind);
    if (!record || !views.has(kind)) return false;
    if (jobs.size) {
      toast(TEXT.waitCurrent);
      return true;
    }
    const guard = window.QuorvelCrossTabGuard;
    if (guard && typeof guard.checkBusy === 'function' && guard.checkBusy(kind)) return true;
    start(kind);
    const job = jobs.get(kind);
    job.createdAt = record.createdAt || job.createdAt;
    submitted(kind, record.id, record.details || {});
    const current = jobs.get(kind);
    current.rechecking = true;
    current.resuming = true;
    resume(current);
    return true;
  }

  function restore(record) {
    const kind = record && record.kind;
    const view = kind ? views.get(kind) : null;
    if (view && typeof view.restore === 'function') return view.restore(copy(record));
    toast(TEXT.noRestore);
    return undefined;
  }

  // ---- placeholder -----------------------------------------------------------------------

  function stripOf(kind) {
    const view = views.get(kind);
    if (!view || typeof view.strip !== 'function') return null;
    try { return view.strip() || null; } catch (_) { return null; }
  }

  function render(kind) {
    const strip = stripOf(kind);
    if (!strip) return;
    strip.querySelectorAll('.generation-placeholder').forEach((el) => el.remove());
    const job = jobs.get(kind);
    const selected = Boolean(job && pendingSelected.has(kind));
    strip.classList.toggle('pending-selected', selected);
    if (!job) {
      strip.querySelectorAll('.result-thumb.active').forEach((el) => el.setAttribute('aria-pressed', 'true'));
      return;
    }
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'generation-placeholder';
    button.dataset.kind = kind;
    button.setAttribute('aria-label', '选择正在生成的图片');
    button.textContent = '生成中';
    button.classList.toggle('active', selected);
    button.setAttribute('aria-pressed', String(selected));
    button.addEventListener('click', () => {
      document.dispatchEvent(new CustomEvent('quorvel:before-pending-select', { detail: { kind } }));
      pendingSelected.add(kind);
      button.classList.add('active');
      button.setAttribute('aria-pressed', 'true');
      strip.classList.add('pending-selected');
      strip.querySelectorAll('.result-thumb[aria-pressed="true"]').forEach((el) => el.setAttribute('aria-pressed', 'false'));
      document.dispatchEvent(new CustomEvent('quorvel:pending-select', { detail: { kind, selected: true } }));
    });
    strip.prepend(button);
    if (selected) queueMicrotask(() => strip.querySelectorAll('.result-thumb[aria-pressed="true"]').forEach((el) => el.setAttribute('aria-pressed', 'false')));
  }

  function selectHistory(kind) {
    if (!pendingSelected.has(kind)) return;
    pendingSelected.delete(kind);
    render(kind);
    const strip = stripOf(kind);
    if (strip) strip.querySelectorAll('.result-thumb.active').forEach((el) => el.setAttribute('aria-pressed', 'true'));
    document.dispatchEvent(new CustomEvent('quorvel:pending-select', { detail: { kind, selected: false } }));
  }

  const isPendingSelected = (kind) => jobs.has(kind) && pendingSelected.has(kind);

  // ---- connection notice ------------------------------------------------------------------

  function activeNavKind() {
    const item = document.querySelector('#nav .nav-item.active');
    return item ? (item.dataset.page || item.dataset.id || '') : '';
  }

  function feedbackArea(kind) {
    const pages = document.querySelectorAll('.outfit-page');
    for (const page of pages) {
      if (page.dataset.kind === kind) return page.querySelector('.generation-feedback-area');
    }
    if (MAIN_KINDS.has(kind)) {
      const status = document.getElementById('generationStatus');
      if (status) return status.closest('.generation-feedback-area') || status.parentElement;
    }
    return null;
  }

  function showNotice(job) {
    if (notices.has(job.kind)) return;
    const area = feedbackArea(job.kind);
    if (!area) return;
    const notice = document.createElement('div');
    notice.className = 'generation-feedback is-disconnected';
    notice.dataset.connectionKind = job.kind;
    const text = document.createElement('span');
    text.className = 'generation-feedback-text';
    text.textContent = TEXT.noticeText;
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'generation-retry';
    button.textContent = '停止等待';
    button.addEventListener('click', () => stopWaiting(job.kind));
    notice.append(text, button);
    area.append(notice);
    notices.set(job.kind, notice);
    updateNoticeVisibility();
  }

  function removeNotice(kind) {
    const notice = notices.get(kind);
    if (notice) notice.remove();
    notices.delete(kind);
  }

  function updateNoticeVisibility() {
    const active = activeNavKind();
    for (const [kind, notice] of notices) notice.hidden = kind !== active;
  }

  // ---- archive -----------------------------------------------------------------------------

  let archive = [];
  let unsaved = []; // records whose write failed (quota); kept for this page life
  let pendingWarning = false;

  function warnStorage() {
    console.warn('无法保存未完成任务，浏览器存储空间可能不足');
    if (!toast(TEXT.quota)) pendingWarning = true;
  }

  function perJobKeys(store) {
    const keys = [];
    try {
      for (let i = 0; i < store.length; i += 1) {
        const key = store.key(i);
        if (key && key.startsWith(ARCHIVE_PREFIX)) keys.push(key);
      }
    } catch (_) { /* unreadable storage has no keys */ }
    return keys;
  }

  function readOldArray(store) {
    const raw = read(store, ARCHIVE_KEY);
    if (raw === null) return [];
    let list;
    try { list = JSON.parse(raw); } catch (_) { list = null; }
    if (!Array.isArray(list)) {
      console.warn('清理损坏的旧任务记录');
      try { store.removeItem(ARCHIVE_KEY); } catch (_) { /* nothing more to do */ }
      return [];
    }
    const valid = list.filter(validRecord);
    if (valid.length !== list.length) {
      console.warn('清理损坏的旧任务记录');
      try {
        if (valid.length) store.setItem(ARCHIVE_KEY, JSON.stringify(valid));
        else store.removeItem(ARCHIVE_KEY);
      } catch (_) { /* migration below removes it anyway */ }
    }
    return valid;
  }

  function migrate() {
    const local = storage('localStorage');
    const session = storage('sessionStorage');
    if (!local) return;
    try {
      const old = [...(session ? readOldArray(session) : []), ...readOldArray(local)];
      for (const record of old) {
        const key = ARCHIVE_PREFIX + record.id;
        let existing = null;
        try { existing = JSON.parse(read(local, key)); } catch (_) { existing = null; }
        if (validRecord(existing) && existing.id === record.id) continue;
        try {
          local.setItem(key, JSON.stringify(record));
        } catch (_) {
          unsaved = unsaved.filter((r) => r.id !== record.id).concat([record]);
        }
      }
      if (session) session.removeItem(ARCHIVE_KEY);
      local.removeItem(ARCHIVE_KEY);
    } catch (error) {
      console.warn('旧任务记录暂时无法迁移', error);
    }
  }

  function loadArchive() {
    const local = storage('localStorage');
    const session = storage('sessionStorage');
    const byId = new Map();
    const add = (r) => { if (validRecord(r)) byId.set(r.id, r); };
    if (session) readOldArray(session).forEach(add);
    if (local) {
      readOldArray(local).forEach(add);
      for (const key of perJobKeys(local)) {
        let record = null;
        try { record = JSON.parse(read(local, key)); } catch (_) { record = null; }
        if (!validRecord(record) || key !== ARCHIVE_PREFIX + record.id) {
          console.warn('清理损坏的未完成任务记录');
          try { local.removeItem(key); } catch (_) { /* stays for the next load */ }
          continue;
        }
        add(record);
      }
    }
    unsaved.forEach(add);
    archive = [...byId.values()];
  }

  function archiveStore(record) {
    const local = storage('localStorage');
    try {
      if (!local) throw new Error('no storage');
      local.setItem(ARCHIVE_PREFIX + record.id, JSON.stringify(record));
      unsaved = unsaved.filter((r) => r.id !== record.id);
    } catch (_) {
      unsaved = unsaved.filter((r) => r.id !== record.id).concat([copy(record)]);
      warnStorage();
    }
    loadArchive();
  }

  function archiveRemove(id) {
    try {
      migrate();
      const local = storage('localStorage');
      if (local) local.removeItem(ARCHIVE_PREFIX + id);
      unsaved = unsaved.filter((r) => r.id !== id);
      loadArchive();
    } catch (error) {
      console.warn('无法移除未完成任务', error);
    }
  }

  function archiveList() {
    return archive;
  }

  function clearArchive() {
    try {
      const local = storage('localStorage');
      const session = storage('sessionStorage');
      if (local) {
        perJobKeys(local).forEach((key) => local.removeItem(key));
        local.removeItem(ARCHIVE_KEY);
      }
      if (session) session.removeItem(ARCHIVE_KEY);
      unsaved = [];
      loadArchive();
      document.dispatchEvent(new CustomEvent('quorvel:archive-clear'));
      return true;
    } catch (error) {
      warnStorage();
      return false;
    }
  }

  // ---- completion sound ------------------------------------------------------------------------

  const soundPlayed = new Set();
  function soundEnabled() {
    return read(storage('localStorage'), SOUND_KEY) !== 'off';
  }
  function setSoundEnabled(flag) {
    try { window.localStorage.setItem(SOUND_KEY, flag ? 'on' : 'off'); } catch (_) { /* stays as it was */ }
  }
  function soundSuccess(id) {
    if (!id || soundPlayed.has(id)) return;
    soundPlayed.add(id);
    if (!soundEnabled()) return;
    try {
      const audio = new Audio('sounds/complete.mp3');
      audio.volume = 0.7;
      const played = audio.play();
      if (played && typeof played.catch === 'function') played.catch(() => {});
    } catch (_) { /* a refused playback is fine */ }
  }

  // ---- cross-tab lock -----------------------------------------------------------------------------

  const tabId = (() => {
    try {
      if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
    } catch (_) { /* fall through */ }
    return Math.random().toString(36).slice(2) + now().toString(36);
  })();
  let heartbeat = null;
  let channel = null;
  try {
    if (typeof BroadcastChannel === 'function') channel = new BroadcastChannel(CHANNEL_NAME);
  } catch (_) { channel = null; }

  function lockEvent(detail) {
    document.dispatchEvent(new CustomEvent('quorvel:cross-tab-lock', { detail }));
  }

  function getActiveLock() {
    const local = storage('localStorage');
    const raw = read(local, LOCK_KEY);
    if (raw === null) return null;
    let lock = null;
    try { lock = JSON.parse(raw); } catch (_) { lock = null; }
    const live = lock && typeof lock === 'object' && typeof lock.tabId === 'string' && typeof lock.kind === 'string'
      && Number.isFinite(lock.updatedAt)
      && now() - lock.updatedAt <= (lock.jobId ? LOCK_SUBMITTED_MS : LOCK_FRESH_MS);
    if (!live) {
      try { local.removeItem(LOCK_KEY); } catch (_) { /* ignored */ }
      return null;
    }
    return lock;
  }

  function writeLock(lock) {
    try { window.localStorage.setItem(LOCK_KEY, JSON.stringify(lock)); } catch (_) { /* advisory only */ }
  }

  function syncHeartbeat() {
    const lock = getActiveLock();
    if (lock && lock.tabId === tabId) {
      if (!heartbeat) {
        heartbeat = setInterval(() => {
          const current = getActiveLock();
          if (current && current.tabId === tabId) {
            current.updatedAt = now();
            writeLock(current);
          } else {
            clearInterval(heartbeat);
            heartbeat = null;
          }
        }, HEARTBEAT_MS);
      }
    } else if (heartbeat) {
      clearInterval(heartbeat);
      heartbeat = null;
    }
  }

  function broadcast(type, lock) {
    const message = { type, tabId, lock: lock ? copy(lock) : null };
    try { if (channel) channel.postMessage(message); } catch (_) { /* channel closed */ }
    lockEvent({ type, tabId, lock: message.lock });
  }

  function acquire(kind, jobId) {
    const current = getActiveLock();
    const t = now();
    const lock = {
      tabId,
      kind: String(kind),
      jobId: jobId || null,
      createdAt: current && current.tabId === tabId && current.kind === String(kind) ? current.createdAt : t,
      updatedAt: t,
    };
    writeLock(lock);
    syncHeartbeat();
    broadcast('acquire', lock);
    return lock;
  }

  function release(kind, jobId) {
    const lock = getActiveLock();
    if (lock && lock.tabId !== tabId && !(jobId && lock.jobId === jobId)) return false;
    if (lock && kind && kind !== lock.kind && !jobId) return false;
    try { window.localStorage.removeItem(LOCK_KEY); } catch (_) { /* advisory only */ }
    syncHeartbeat();
    broadcast('release', null);
    return true;
  }

  function releaseRemoteJob(jobId) {
    const lock = getActiveLock();
    if (!lock || !jobId || lock.jobId !== jobId) return false;
    try { window.localStorage.removeItem(LOCK_KEY); } catch (_) { /* advisory only */ }
    syncHeartbeat();
    broadcast('release', null);
    return true;
  }

  function isBlockedByOther(kind) {
    for (const job of jobs.values()) if (job.kind !== kind) return true;
    const lock = getActiveLock();
    return Boolean(lock && lock.tabId !== tabId);
  }

  function checkBusy(kind) {
    const busy = isBlockedByOther(kind);
    if (busy) toast('有图片正在生成，请稍后再试');
    return busy;
  }

  function guardAcquire(kind, id) { acquire(kind, id); }
  function guardRelease(kind, id) { release(kind, id || undefined); }

  if (channel) {
    channel.addEventListener('message', (event) => {
      const data = event.data;
      if (!data || data.tabId === tabId) return;
      lockEvent(data);
    });
  }
  window.addEventListener('storage', (event) => {
    if (event.storageArea && event.storageArea !== storage('localStorage')) return;
    if (event.key === null || event.key === LOCK_KEY) lockEvent({ key: event.key, newValue: event.newValue });
    if (event.key === null || event.key === ARCHIVE_KEY || (event.key && event.key.startsWith(ARCHIVE_PREFIX))) {
      try {
        loadArchive();
        document.dispatchEvent(new CustomEvent('quorvel:archive-sync', { detail: { jobs: copy(archive) } }));
      } catch (error) {
        console.warn('无法同步未完成任务', error);
      }
    }
  });
  window.addEventListener('pagehide', () => {
    const lock = getActiveLock();
    if (lock && lock.tabId === tabId && !lock.jobId) release(lock.kind);
  });

  const QuorvelCrossTabGuard = Object.freeze({
    tabId,
    lockKey: LOCK_KEY,
    getActiveLock,
    isBlockedByOther,
    checkBusy,
    acquire,
    release,
    releaseRemoteJob,
  });
  window.QuorvelCrossTabGuard = QuorvelCrossTabGuard;

  // ---- load --------------------------------------------------------------------------------------

  (function loadSession() {
    let list = [];
    try { list = JSON.parse(read(storage('sessionStorage'), PENDING_KEY)) || []; } catch (_) { list = []; }
    if (!Array.isArray(list)) list = [];
    for (const r of list) {
      if (!validRecord(r)) continue;
      jobs.set(r.kind, { kind: r.kind, id: r.id, details: r.details && typeof r.details === 'object' ? r.details : {}, createdAt: Number(r.createdAt) || now() });
      pendingSelected.add(r.kind);
    }
  })();
  try {
    migrate();
    loadArchive();
  } catch (error) {
    console.warn('无法读取未完成任务', error);
    archive = [];
  }
  if (jobs.size) {
    const first = jobs.values().next().value;
    acquire(first.kind, first.id);
  }

  document.addEventListener('quorvel:mode-change', () => {
    const raf = typeof requestAnimationFrame === 'function' ? requestAnimationFrame : (fn) => setTimeout(fn, 16);
    raf(updateNoticeVisibility);
  });
  document.addEventListener('quorvel:task-change', () => {
    if (pendingWarning && toast(TEXT.quota)) pendingWarning = false;
  });

  const GenerationRecovery = Object.freeze({
    start,
    submitted,
    finish,
    readStatus,
    register,
    render,
    selectHistory,
    isPendingSelected,
    restore,
    waitingJob,
    reconnect,
    stopWaiting,
    archive: () => copy(archive),
    clearArchive,
    list: () => [...jobs.values()].map((j) => copy(publicRecord(j))),
    soundEnabled,
    setSoundEnabled,
    soundSuccess,
  });
  window.GenerationRecovery = GenerationRecovery;
})();
