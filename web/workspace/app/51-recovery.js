// The recovery views of the five main modes: restoring an unfinished job's inputs, and
// re-attaching to a job that was still running when the page was reloaded.

const RESTORE_FIELDS = Object.freeze({
  create: ['createModel', 'megapixels', 'batch', 'cfg', 'seed', 'seedRandom', 'zEnhance', 'fluxEnhance', 'mossEnhance',
    'photographyStyle', 'photoSize', 'upscale', 'upscaleScale', 'transparent'],
  expand: ['expandTop', 'expandBottom', 'expandLeft', 'expandRight', 'expandStrength', 'expandFeather', 'expandQuality'],
  edit: ['editQuality'],
  remove: ['brushSize'],
  repaint: ['brushSize', 'repaintFeather', 'repaintQuality'],
});
const SOURCE_TYPES = new Set(['image/png', 'image/jpeg', 'image/webp']);
const SOURCE_FETCH_TIMEOUT_MS = 30000;

async function fetchSourceFile(sourceUrl) {
  const response = await fetch(sourceUrl, { cache: 'no-store', signal: AbortSignal.timeout(SOURCE_FETCH_TIMEOUT_MS) });
  if (!response.ok) throw new Error('原图无法恢复，请重新上传');
  const blob = await response.blob();
  const type = String(blob.type || '').split(';')[0];
  if (!SOURCE_TYPES.has(type)) throw new Error('原图无法恢复，请重新上传');
  let name = '原图.png';
  try { name = new URL(sourceUrl, window.location.href).searchParams.get('filename') || name; } catch (_) { /* keep */ }
  return new File([blob], name, { type });
}

function applyRestoredField(id, value) {
  if (QUALITY_GROUPS.includes(id)) { setQualityValue(id, value); return; }
  const input = $(id);
  if (!input) return;
  if (input.type === 'checkbox') {
    if (typeof value !== 'boolean') return;
    input.checked = value;
  } else {
    if (typeof value !== 'string' && typeof value !== 'number') return;
    input.value = String(value);
  }
  fire(input, 'input');
  fire(input, 'change');
}

function recoveryView(modeId) {
  const create = modeId === 'create';
  return {
    strip: () => (active.id === modeId && mainCanvasVisible() ? resultsStrip() : null),

    async restore(record) {
      const details = (record && record.details) || {};
      const saved = details.recovery_settings && typeof details.recovery_settings === 'object' ? details.recovery_settings : null;
      if (!saved && !details.source_url) {
        showToast('这条任务没有保存可恢复的编辑内容');
        return;
      }
      if (active.id !== modeId) setMode(modeById(modeId));
      if (!create) {
        if (!details.source_url) {
          showToast('这条任务没有保存原图，请重新上传');
          return;
        }
        try {
          const file = await fetchSourceFile(details.source_url);
          if (active.id !== modeId) return;
          const loaded = await loadFile(file, { keepRanges: modeId === 'expand' });
          if (!loaded) return;
        } catch (_) {
          showToast('原图无法恢复，请重新上传');
          return;
        }
      }
      if (saved) {
        const fields = saved.fields && typeof saved.fields === 'object' ? saved.fields : {};
        for (const id of RESTORE_FIELDS[modeId] || []) if (fields[id] !== undefined) applyRestoredField(id, fields[id]);
        if (typeof saved.prompt === 'string') {
          drafts[modeId] = saved.prompt.slice(0, PROMPT_LIMIT);
          if (active.id === modeId) { $('prompt').value = drafts[modeId]; fire($('prompt'), 'input'); }
        }
        if (create) {
          syncCreateModel();
          if (saved.ratio) document.querySelector(`#ratios .ratio[data-ratio="${CSS.escape(saved.ratio)}"]`)?.click();
          if (typeof fields.photoSize === 'string') $('photoSize').value = fields.photoSize;
          updateDimensions();
          updateBatchOptions();
        } else if (modeId === 'expand') {
          expansionSnapshot = optionalCall('captureExpansionRanges') ?? captureRanges();
          optionalCall('layoutExpansionGuide');
        } else {
          optionalCall('updateBrush');
        }
        saveSettings();
      }
      if (modeId === 'remove' || modeId === 'repaint') showToast('已恢复原图和可用参数，涂抹区域请重新绘制');
      else if (saved) showToast('已恢复上次编辑内容');
      else showToast('已恢复原图，旧任务未保存参数');
    },

    async begin(job) {
      running = true;
      mainGenerationBusy = true;
      generationMode = modeId;
      runMode = modeId;
      currentCreateJob = job.id;
      cancelCreateRequested = false;
      refreshGenerationActions();
      if (active.id === modeId) setProgress('preparing');
      setModeStatus(modeId, '正在恢复生成任务…');
      const sourceUrl = job.details && job.details.source_url;
      if (!create && !job.rechecking && sourceUrl) {
        fetchSourceFile(sourceUrl).then((file) => {
          if (active.id === modeId && currentCreateJob === job.id && running && !sourceFile) {
            loadFile(file, { allowDuringGeneration: true });
          }
        }).catch(() => {});
      }
    },

    progress(job, status) {
      const queued = status.status === 'queued';
      setModeStatus(modeId, queued ? '正在排队' : '正在生成');
      if (active.id === modeId) {
        setProgress(queued ? 'queued' : (status.stage || 'preparing'), status.value, status.maximum ?? status.max, status.connected !== false);
      }
    },

    disconnected() {
      setModeStatus(modeId, '连接暂时中断，任务仍在运行，请耐心等待…');
    },

    async complete(job, status) {
      running = false;
      mainGenerationBusy = false;
      currentCreateJob = null;
      cancelCreateRequested = false;
      runMode = null;
      syncMainGenerateControls();
      // Queued create runs start once the recovery has let go of this job.
      try { QuorvelQueue.drain(); } catch (_) { /* no queue */ }
      if (status.status === 'success') {
        const sourceUrl = job.details && job.details.source_url;
        const images = stampCreated((status.images || []).map((image) => ({ kind: modeId, source_url: sourceUrl, ...image })));
        let fresh = images;
        try {
          HistoryView.invalidate(modeId);
          const loaded = (await HistoryView.list(modeId)).filter((item) => resultKind(item) === modeId);
          const names = new Set(images.map((i) => i.filename));
          fresh = [...loaded.filter((i) => names.has(i.filename)), ...images];
          results = mergeResults(results, loaded);
        } catch (_) {
          results = mergeResults(results, images);
        }
        const records = mergeResults(fresh, []);
        if (create) {
          await receiveCreateResults(records);
          if (active.id === 'create') setProgress('success');
          setModeStatus('create', '生成完成');
        } else {
          results = mergeResults(records, results);
          const first = records[0];
          let placeholder = true;
          try { placeholder = GenerationRecovery.isPendingSelected(modeId); } catch (_) { placeholder = true; }
          const free = (mainTransition ? mainTransition.pendingKey === null : true) && placeholder;
          if (active.id === modeId && free && first) {
            if (mainCanvasVisible()) {
              await selectMainHistory(first, false);
            } else {
              if (modeId === 'expand') { expansionResult = first; showExpansionResult = true; expansionEditing = false; }
              else { removeResult = first; removeEditing = false; }
              selectedResult = first.filename;
              renderResults();
              pendingMainViewReset.add(modeId);
            }
          } else if (active.id === modeId) {
            renderResults(true);
          } else if (free && first) {
            const snapshot = editorSources[modeId] || (editorSources[modeId] = {});
            if (modeId === 'expand') Object.assign(snapshot, { expansionResult: first, showExpansionResult: true, expansionEditing: false });
            else Object.assign(snapshot, { removeResult: first, removeEditing: false });
          }
          if (active.id === modeId) setProgress('success');
          setModeStatus(modeId, '生成完成');
        }
        showToast('生成完成');
        return;
      }
      const error = String(status.error || '');
      if (status.status === 'error' && error.startsWith('已停止等待')) {
        if (active.id === modeId) setProgress('waiting');
        setModeStatus(modeId, error);
        return;
      }
      if (status.status === 'cancelled') {
        if (active.id === modeId) setProgress('cancelled');
        setModeStatus(modeId, '已停止生成');
        return;
      }
      const message = `生成失败：${readableGenerationError(error || '请稍后重试')}`;
      if (active.id === modeId) setProgress('error');
      setModeStatus(modeId, message, true);
      showToast(message);
    },
  };
}

function registerRecoveryViews() {
  for (const id of MAIN_MODE_IDS) GenerationRecovery.register(id, recoveryView(id));
}
