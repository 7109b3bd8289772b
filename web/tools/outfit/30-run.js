// A page's job: the generate button, the checks on a click, the queue, the run against the
// backend with its polling, stop, stage and progress, and the recovery view after a reload.

const otRecovery = () => window.GenerationRecovery;
const otQueue = () => window.QuorvelQueue;
const otQueueable = (t) => t.kind === 'retouch' || t.kind === 'outfit';

function otMissing(t) {
  return t.slots.filter((s) => s.required && !t.files[s.id]).map((s) => s.label);
}

function otCanQueue(t) {
  if (!otQueueable(t) || t.restoringInputs || otMissing(t).length) return false;
  try { return Boolean(otQueue()?.canEnqueue?.(t.kind)); } catch (_) { return false; }
}

function otRefreshGenerate(t) {
  const button = t.el('outfitGenerate');
  const stop = t.el('outfitStop');
  if (!button || !otUi()) return;
  const queueable = otCanQueue(t);
  const missing = otMissing(t);
  let outcome = t.outcome;
  try { if (!t.busy && otRecovery()?.waitingJob?.(t.kind)) outcome = 'waiting'; } catch (_) { /* optional */ }
  otUi().setGenerationState(button, stop, {
    busy: t.busy, cancellable: Boolean(t.toolJob) && !t.toolCancelPending, stopping: t.toolCancelPending, outcome,
    queueable, queueCount: (() => { try { return otQueue()?.count?.(t.kind) || 0; } catch (_) { return 0; } })(),
  });
  const disabled = !queueable && (t.busy || t.restoringInputs || missing.length > 0);
  button.disabled = disabled;
  otUi().setDisabledTip(button, OT.generateTip(t.config, { queueable, busy: t.busy, restoring: t.restoringInputs, missing, disabled }));
}

/** A failure's text as this page words it (an out-of-memory one names only what the page offers). */
function otPageErrorText(t, text) {
  return OT.memoryErrorText(t.kind, text, {
    shrinkOffered: Boolean(t.shrinkBox && !t.shrinkBox.hidden),
    scale: t.settings?.upscale_scale,
    upscale: Boolean(t.settings?.upscale),
  });
}

function otSetMessage(t, text, kind) {
  const message = t.el('outfitMessage');
  message.textContent = text || '';
  message.hidden = !(kind === 'error' || kind === 'waiting');
  message.classList.toggle('is-error', kind === 'error');
}

/** Status line, message, progress bar and the stage overlay for one stage. */
function otShowStage(t, { stage, value, max, connected = true, status, message }) {
  const label = status || OT.stageLabel(t.kind, stage, connected);
  t.el('outfitStatus').textContent = label;
  otSetMessage(t, message || label, stage);
  const bar = t.el('outfitProgress');
  const fill = t.el('outfitProgressFill');
  const track = t.el('outfitProgressTrack');
  const model = OT.progressModel(t.kind, { stage, value, max, connected });
  bar.hidden = model.mode === 'none';
  bar.classList.toggle('is-indeterminate', model.mode === 'indeterminate');
  fill.style.width = model.mode === 'indeterminate' ? '' : `${model.percent}%`;
  if (model.mode === 'indeterminate') track.removeAttribute('aria-valuenow');
  else track.setAttribute('aria-valuenow', String(model.percent));
  if (['success', 'error', 'cancelled', 'waiting'].includes(stage)) return;
  try {
    window.ZentiroGenerationStage?.update?.(t.kind, {
      stage, value, max, connected, cancellable: Boolean(t.toolJob) && !t.toolCancelPending, stopping: t.toolCancelPending,
      onCancel: () => t.el('outfitStop')?.click(),
    });
  } catch (_) { /* the overlay is optional */ }
}

function otReadDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(new Error('无法读取图片'));
    reader.readAsDataURL(file);
  });
}

function otOtherJobRunning(t) {
  let jobs = [];
  try { jobs = otRecovery()?.list?.() || []; } catch (_) { jobs = []; }
  return t.busy || otCanvasRunning() || jobs.length > 0;
}

async function otClick(t) {
  try { if (window.QuorvelPromptOptimizer?.guardBeforeGenerate?.(t.kind) === true) return; } catch (_) { /* optional */ }
  if (t.restoringInputs) return;
  otReadControls(t);
  const s = t.settings;
  const queueNow = otCanQueue(t);
  if (otMissing(t).length) return;
  const focusText = () => t.controls.text?.focus();
  if (t.kind === 'retouch' && !s.prompt.trim()) { otToast('请输入精修要求'); focusText(); return; }
  if (t.kind === 'img2img') {
    if (!s.extra_prompt.trim()) { otToast('请输入画面描述'); focusText(); return; }
    const problem = OT.img2imgSizeProblem(s, t.dims.outfitPerson);
    if (problem) { otToast(problem); return; }
  }
  if (['outfit', 'head_swap', 'retouch'].includes(t.kind)) {
    const problem = OT.upscalePixelProblem(s, t.currentPersonDims);
    if (problem) { otToast(problem); return; }
  }
  if ((t.kind === 'upscale' || t.kind === 'restore') && OT.sourceTooLarge(t.kind, s, t.currentPersonDims)) {
    t.shrinkBox?.scrollIntoView({ block: 'nearest' });
    t.shrinkBox?.querySelector('button')?.focus();
    otToast('原图太大，请先点右侧按钮缩小再生成');
    return;
  }
  const snapshot = { settings: JSON.parse(JSON.stringify(s)), files: { ...t.files }, versions: { ...t.referenceVersion } };
  if (otOtherJobRunning(t)) {
    if (queueNow || otQueueable(t)) {
      const text = t.kind === 'retouch' ? s.prompt : s.extra_prompt;
      const file = t.kind === 'retouch' ? t.files.outfitPerson : t.files.outfitClothing;
      const accepted = otQueueable(t) && otQueue()?.enqueue?.({
        kind: t.kind, label: t.config.name, summary: OT.queueSummary(t.kind, text, file && file.name), run: () => otRun(t, snapshot),
      });
      if (accepted) { otRefreshGenerate(t); return; }
    }
    otToast('请等待当前任务完成');
    return;
  }
  await otRun(t, snapshot);
}

async function otCapabilities(t, settings) {
  const need = OT.requiredCapabilities(t.kind, settings);
  if (!need.length) return;
  const fallback = OT.capabilityFallback(t.config);
  let caps;
  try {
    const response = await fetch('/api/tool-capabilities', { cache: 'no-store', signal: otTimeout(OT_TIMEOUTS.capabilities) });
    caps = await otUi().readJsonResponse(response, fallback);
  } catch (_) {
    throw new Error(fallback);
  }
  for (const [key, value] of need) if (!(caps && Number(caps[key]) >= value)) throw new Error(fallback);
}

/** One run on a snapshot of the inputs. */
async function otRun(t, snapshot) {
  const R = otRecovery();
  t.busy = true;
  otSetCanvasRunning(true);
  t.toolJob = null;
  t.toolCancelPending = false;
  t.outcome = '';
  t.submittedVersions = snapshot.versions;
  let standby = snapshot.files.outfitPerson ? URL.createObjectURL(snapshot.files.outfitPerson) : null;
  t.standbyUrl = standby;
  let started = false;
  try {
    R?.start?.(t.kind);
    started = true;
    otRefreshGenerate(t);
    otShowStage(t, { stage: 'submitting', status: '正在提交', message: '正在提交任务…' });
    await otCapabilities(t, snapshot.settings);
    const images = {};
    for (const slot of t.slots) if (snapshot.files[slot.id]) images[slot.key] = await otReadDataUrl(snapshot.files[slot.id]);
    const body = OT.requestBody(t.kind, snapshot.settings, images);
    let response;
    try {
      response = await fetch(`/api/${t.kind}`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), signal: otTimeout(OT_TIMEOUTS.submit),
      });
    } catch (error) {
      throw new Error(otUi().readableError(error, '提交失败，请稍后重试'));
    }
    const reply = await otUi().readJsonResponse(response, '提交失败，请稍后重试');
    const id = String(reply.prompt_id || '');
    if (!id) throw new Error('提交失败，请稍后重试');
    t.toolJob = id;
    R?.submitted?.(t.kind, id, reply);
    otRefreshGenerate(t);
    otShowStage(t, { stage: 'queued' });
    const result = await OT.followJob(id, {
      readStatus: (jobId) => R.readStatus(jobId),
      sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
      isCurrent: () => t.toolJob === id,
      onProgress: (status) => otShowStage(t, { stage: status.stage || 'preparing', value: status.value, max: status.maximum ?? status.max, connected: status.connected !== false }),
    });
    if (result.status === 'success') {
      R?.soundSuccess?.(id);
      const records = OT.resultRecords(t.config, result.images, reply, reply.source_url ? null : standby);
      if (!reply.source_url && records.length) standby = null; // the viewer keeps it
      const canPreview = t.slots.every((s) => t.referenceVersion[s.id] === snapshot.versions[s.id]);
      receiveToolResults(t, records, canPreview);
      t.outcome = canPreview ? 'success' : '';
      otShowStage(t, { stage: 'success', status: '生成完成', message: `${t.config.name}完成` });
      otToast(`${t.config.name}完成`);
    } else if (result.status === 'cancelled') {
      otShowStage(t, { stage: 'cancelled', status: '已停止', message: '已停止生成' });
      otToast('已停止生成');
    }
  } catch (error) {
    const text = otPageErrorText(t, typeof readableGenerationError === 'function' ? String(readableGenerationError(error.message || error))
      : otUi().readableError(error, '生成失败'));
    if (error && error.timedOut && t.toolJob) {
      // The job may still run: the next click re-attaches to it instead of submitting again.
      try { R?.stopWaiting?.(t.kind); } catch (_) { /* optional */ }
    }
    if (text.startsWith('已停止等待')) {
      t.outcome = 'waiting';
      otShowStage(t, { stage: 'waiting', status: '已停止等待', message: text });
    } else {
      if (t.slots.every((s) => t.referenceVersion[s.id] === snapshot.versions[s.id])) t.outcome = 'error';
      otShowStage(t, { stage: 'error', status: '生成失败', message: text });
      otToast(`${t.config.name}失败：${text}`);
    }
  } finally {
    if (standby) URL.revokeObjectURL(standby);
    t.standbyUrl = null;
    const id = t.toolJob;
    t.busy = false;
    otSetCanvasRunning(false);
    t.toolJob = null;
    t.toolCancelPending = false;
    if (started) { try { R?.finish?.(t.kind, id || undefined); } catch (_) { /* optional */ } }
    otRefreshGenerate(t);
    updateSourceShrinkUI(t);
  }
}

async function otStop(t) {
  const id = t.toolJob;
  if (!id || t.toolCancelPending) return;
  t.toolCancelPending = true;
  otRefreshGenerate(t);
  try {
    const response = await fetch(`/api/jobs/${encodeURIComponent(id)}/cancel`, { method: 'POST', signal: otTimeout(OT_TIMEOUTS.cancel) });
    const reply = await otUi().readJsonResponse(response, '停止失败');
    if (t.toolJob !== id) return;
    if (reply.cancelled === false) {
      t.toolCancelPending = false;
      otToast('任务已结束，正在读取结果');
    } else otToast('正在停止…');
  } catch (error) {
    if (t.toolJob !== id) return;
    t.toolCancelPending = false;
    otToast(otUi().readableError(error, '停止失败'));
  } finally {
    otRefreshGenerate(t);
  }
}

function otBindRun(t) {
  const button = t.el('outfitGenerate');
  const stop = t.el('outfitStop');
  otUi().mountGenerationAction(button, stop);
  button.addEventListener('click', () => { otClick(t); });
  stop.addEventListener('click', () => { otStop(t); });
  if (otQueueable(t)) {
    try { otQueue()?.mountBar?.(button.closest('.generation-actions'), t.kind); } catch (_) { /* optional */ }
    document.addEventListener('quorvel:queue-change', () => otRefreshGenerate(t));
    document.addEventListener('quorvel:task-change', () => otRefreshGenerate(t));
  }
  otRefreshGenerate(t);
  otRegisterRecovery(t);
}

// ---------------------------------------------------------------- recovery after a reload

function otRegisterRecovery(t) {
  const R = otRecovery();
  if (!R || typeof R.register !== 'function') return;
  R.register(t.kind, {
    strip: () => t.el('outfitHistory'),
    async restore(job) {
      const details = (job && job.details) || {};
      if (!details.source_url) { otToast('这条任务没有保存参考图，请重新上传'); return; }
      openImageTool(t);
      const failures = await restoreOutfitReferences(t, details, { preserveOnFailure: true });
      if (failures.length) return;
      if (details.tool_settings) {
        t.settings = OT.normalizeSettings(t.kind, { ...t.settings, ...details.tool_settings });
        otApplySettings(t);
        otStoreSettings(t);
        otToast('已恢复参考图和参数');
      } else otToast('已恢复参考图，旧任务未保存参数');
    },
    async begin(job) {
      t.busy = true;
      otSetCanvasRunning(true);
      t.toolJob = job.id;
      otRefreshGenerate(t);
      otShowStage(t, { stage: 'preparing', status: '正在恢复生成任务', message: '正在恢复生成任务' });
      if (!job.rechecking && job.details && job.details.source_url) {
        t.restoringInputs = true;
        try { await restoreOutfitReferences(t, job.details); } finally { t.restoringInputs = false; otRefreshGenerate(t); }
      }
    },
    progress(job, status) {
      otShowStage(t, { stage: status.stage || 'preparing', value: status.value, max: status.maximum ?? status.max, connected: status.connected !== false });
    },
    disconnected() {
      t.el('outfitStatus').textContent = '连接暂时中断，任务仍在运行，请耐心等待…';
    },
    async complete(job, status) {
      t.busy = false;
      otSetCanvasRunning(false);
      t.toolJob = null;
      try {
        if (status.status === 'success') {
          window.HistoryView?.invalidate?.(t.kind);
          const reply = { ...(job.details || {}) };
          const records = OT.resultRecords(t.config, status.images || [], reply, null);
          receiveToolResults(t, records, true);
          t.outcome = 'success';
          otShowStage(t, { stage: 'success', status: '生成完成', message: `${t.config.name}完成` });
        } else if (String(status.error || '').startsWith('已停止等待')) {
          t.outcome = 'waiting';
          otShowStage(t, { stage: 'waiting', status: '已停止等待', message: status.error });
        } else if (status.status === 'cancelled') {
          otShowStage(t, { stage: 'cancelled', status: '已停止', message: '已停止生成' });
        } else {
          const text = otPageErrorText(t, otUi().readableError(status.error, '生成失败'));
          t.outcome = 'error';
          otShowStage(t, { stage: 'error', status: '生成失败', message: text });
          otToast(`${t.config.name}失败：${text}`);
        }
      } finally {
        otRefreshGenerate(t);
      }
    },
  });
}
