// The run bookkeeping shared by the five main modes: start, submission and end of a job, the
// progress bar and stage overlay, the stop button, and the generate button's state.

const SUCCESS_BAR_MS = 3500;
let successBarTimer = 0;
let runMode = null; // the mode of the main job between start and end

/** The status line of a mode (shown when that mode is active). */
function setModeStatus(modeId, text, error = false) {
  statusByMode[modeId] = text;
  if (active.id !== modeId) return;
  const status = $('generationStatus');
  if (!status) return;
  status.textContent = text;
  status.classList.toggle('is-error', Boolean(error));
}

function modeSnapshot() {
  return { selectedResult, removeResult, removeEditing, removeCanEdit, expansionResult, showExpansionResult, expansionEditing, expansionCanAdjust };
}

/** Starts the bookkeeping of a main job (create passes no mask). */
function startNonCreateJob(mask = null, modeOverride = null) {
  const modeId = modeOverride || active.id;
  runMode = modeId;
  const previous = lastRuns.get(modeId) || {};
  let strokes = [];
  if (mask) strokes = removeEditing ? maskActions.slice(0, maskIndex) : (previous.strokes || []);
  lastRuns.set(modeId, { source: modeId === 'create' ? null : sourceFile, mask: mask || null, strokes, outcome: previous.outcome || '' });
  if (modeId !== 'create') $('maskOverlay')?.classList.add('is-generating');
  preGenMainStates[modeId] = modeSnapshot();
  GenerationRecovery.start(modeId);
  mainGenerationBusy = true;
  generationMode = modeId;
  currentCreateJob = null;
  cancelCreateRequested = false;
  refreshGenerationActions();
}

/** Records the submitted job with what a later restore needs. */
function nonCreateJobSubmitted(jobId, reply) {
  const modeId = runMode || generationMode || active.id;
  const recovery = { fields: collectSavedFields(), prompt: ($('prompt') || {}).value || '', ratio: activeRatio() };
  GenerationRecovery.submitted(modeId, jobId, { ...(reply || {}), recovery_settings: recovery });
  currentCreateJob = jobId;
  refreshGenerationActions();
}

/** Ends the bookkeeping of the main job. */
function endNonCreateJob() {
  const modeId = runMode || generationMode;
  $('maskOverlay')?.classList.remove('is-generating');
  if (modeId) GenerationRecovery.finish(modeId, currentCreateJob || undefined);
  runMode = null;
  mainGenerationBusy = false;
  currentCreateJob = null;
  cancelCreateRequested = false;
  refreshGenerationActions();
}

/** Shows a stage of the main job: the bar, its label and the stage overlay. */
function setProgress(stage, value, maximum, connected = true) {
  const owner = generationMode || active.id;
  progressOwner = owner;
  progressStage = stage;
  if (stage === 'success' || stage === 'error') {
    const run = lastRuns.get(owner) || { source: null, mask: null, strokes: [], outcome: '' };
    run.outcome = stage;
    lastRuns.set(owner, run);
  }
  try {
    window.ZentiroGenerationStage?.update?.(owner, {
      stage, value, max: maximum, connected: stage === 'sampling' ? connected : true, cancellable: Boolean(currentCreateJob), stopping: cancelCreateRequested,
      onCancel: () => $('stopGeneration')?.click(),
    });
  } catch (error) {
    console.warn(error);
  }
  const bar = $('generationProgress');
  if (bar) bar.hidden = owner !== active.id;
  clearTimeout(successBarTimer);
  if (stage === 'success') {
    successBarTimer = setTimeout(() => {
      if (progressStage === 'success' && bar) bar.hidden = true;
    }, SUCCESS_BAR_MS);
  }
  const label = $('progressStage');
  if (label) label.textContent = stageLabel(stage);
  const fill = progressFill(stage, value, maximum, connected);
  const track = $('progressTrack');
  const bar2 = $('progressFill');
  const text = $('progressValue');
  if (track) {
    track.classList.toggle('indeterminate', fill.indeterminate);
    if (fill.percent === null || fill.noValue) track.removeAttribute('aria-valuenow');
    else track.setAttribute('aria-valuenow', String(fill.percent));
  }
  if (bar2) bar2.style.width = fill.indeterminate ? '' : `${fill.percent || 0}%`;
  if (text) text.textContent = fill.text;
  const status = $('generationStatus');
  if (status && owner === active.id) status.classList.toggle('is-error', stage === 'error');
}

/** Asks the backend to stop the current main job. */
async function stopGeneration() {
  const jobId = currentCreateJob;
  if (!jobId || cancelCreateRequested) return;
  cancelCreateRequested = true;
  refreshGenerationActions();
  try {
    const response = await fetch(`/api/jobs/${encodeURIComponent(jobId)}/cancel`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}', signal: AbortSignal.timeout(CANCEL_TIMEOUT_MS),
    });
    const reply = await UiControls.readJsonResponse(response, '停止失败');
    if (currentCreateJob !== jobId) return;
    if (reply && reply.cancelled === false) {
      cancelCreateRequested = false;
      showToast('任务已结束，正在读取结果');
    } else {
      setModeStatus(generationMode || active.id, '正在停止…');
    }
  } catch (error) {
    if (currentCreateJob !== jobId) return;
    cancelCreateRequested = false;
    showToast((error && error.message) || '停止失败');
  }
  refreshGenerationActions();
}

function waitingOutcome(modeId) {
  try { return GenerationRecovery.waitingJob(modeId) ? 'waiting' : ''; } catch (_) { return ''; }
}

/** The generate and stop buttons for the active mode. */
function refreshGenerationActions() {
  const button = $('generate');
  const stop = $('stopGeneration');
  if (!button) return;
  const modeId = active.id;
  const busy = mainGenerationBusy && generationMode === modeId;
  const create = modeId === 'create';
  let queueable = false;
  let queueCount = 0;
  try {
    queueable = create && QuorvelQueue.canEnqueue('create');
    queueCount = QuorvelQueue.count('create');
  } catch (_) { /* no queue */ }
  const run = lastRuns.get(modeId);
  UiControls.setGenerationState(button, stop, {
    busy, cancellable: Boolean(currentCreateJob), stopping: cancelCreateRequested,
    outcome: waitingOutcome(modeId) || (run ? run.outcome : ''), queueable, queueCount,
  });
  if (mainGenerationBusy) {
    try {
      window.ZentiroGenerationStage?.update?.(generationMode, {
        cancellable: Boolean(currentCreateJob), stopping: cancelCreateRequested, onCancel: () => $('stopGeneration')?.click(),
      });
    } catch (_) { /* the overlay is optional */ }
  }
  if (create) {
    let tip = '';
    let disabled = false;
    if (running && !queueable) {
      disabled = true;
      tip = busy ? '正在生成图片' : '有图片正在生成，请稍后再试';
    } else if (running && queueable) {
      tip = '当前有任务运行，点击将本次参数加入排队';
    }
    button.disabled = disabled;
    UiControls.setDisabledTip(button, tip);
  } else if (!busy && !running) {
    button.disabled = false;
    UiControls.setDisabledTip(button, '');
  } else if (running) {
    button.disabled = true;
    UiControls.setDisabledTip(button, busy ? '正在生成中，请稍候' : '有图片正在生成，请稍后再试');
  }
}

/** The generate button with the editing controls and the mask history buttons. */
function syncMainGenerateControls() {
  refreshGenerationActions();
  if (active.id === 'expand') optionalCall('updateExpandUI');
  if (active.id === 'edit' || active.id === 'remove' || active.id === 'repaint') optionalCall('updateRemoveUI');
  optionalCall('updateMaskHistoryButtons');
}

function bindRunControls() {
  $('generate')?.addEventListener('click', () => generate());
  $('stopGeneration')?.addEventListener('click', () => stopGeneration());
  document.addEventListener('quorvel:task-change', () => syncMainGenerateControls());
  document.addEventListener('quorvel:queue-change', () => refreshGenerationActions());
  const actions = document.querySelector('.settings-footer .generation-actions') || $('generate');
  try {
    const bar = QuorvelQueue.mountBar(actions, 'create');
    if (bar) {
      const sync = () => {
        const el = actions.previousElementSibling;
        if (el && el.classList.contains('gen-queue-bar') && active.id !== 'create') el.hidden = true;
      };
      document.addEventListener('quorvel:queue-change', sync);
      document.addEventListener('quorvel:mode-change', () => nextFrame(sync));
    }
  } catch (error) {
    console.warn(error);
  }
}
