// A stand-in for the canvas script (app.js) in browser tests, until the canvas lands. It
// provides only what the job scripts read from the canvas: the toast, `running`, two main
// modes in the navigation, the result strip as the recovery view of each, the stage
// updates, and a generate button whose handler starts the job the test queued in the engine.
let running = false;
function canvasFitScale(rect, width, height) {
  return Math.min(1, (rect.width - 80) / width, (rect.height - 80) / height);
}
function confirmPasteReplacement() { return Promise.resolve(true); }
(function () {
  'use strict';
  window.__toasts = [];
  window.__completed = [];
  window.__generateClicks = 0;
  window.showToast = (text) => {
    window.__toasts.push(String(text));
    const toast = document.getElementById('toast');
    if (!toast) return;
    toast.textContent = String(text);
    toast.classList.remove('hidden');
    toast.classList.add('is-visible');
    try { toast.showPopover(); } catch (_) { /* already open */ }
  };
  const nav = document.getElementById('nav');
  for (const [kind, text] of [['create', '文生图'], ['edit', '智能编辑']]) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = `nav-item${kind === 'create' ? ' active' : ''}`;
    button.dataset.id = kind;
    button.textContent = text;
    button.addEventListener('click', () => {
      nav.querySelectorAll('.nav-item').forEach((b) => b.classList.toggle('active', b === button));
      document.dispatchEvent(new CustomEvent('quorvel:mode-change', { detail: { mode: kind } }));
    });
    nav.append(button);
  }
  // The main modes share one result strip; only the shown mode owns it.
  const stripOf = (kind) => () => {
    const activeItem = document.querySelector('#nav .nav-item.active');
    return activeItem && activeItem.dataset.id === kind ? document.getElementById('resultThumbs') : null;
  };
  const stage = () => window.ZentiroGenerationStage;
  const preview = document.getElementById('preview');

  async function follow(job) {
    for (;;) {
      let status;
      try { status = await GenerationRecovery.readStatus(job.id); } catch (_) { return; }
      if (['success', 'error', 'cancelled'].includes(status.status)) {
        if (status.status === 'success') GenerationRecovery.soundSuccess(job.id);
        window.__completed.push({ id: job.id, status: status.status, error: status.error || '' });
        if (status.status === 'success' && status.images && status.images[0]) {
          preview.src = status.images[0].url;
          preview.hidden = false;
        }
        GenerationRecovery.finish(job.kind, job.id);
        return;
      }
      view.progress(job, status);
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
  }

  const view = {
    begin: () => {},
    progress: (job, status) => {
      if (stage()) stage().update(job.kind, { stage: status.stage, value: status.value, max: status.maximum, cancellable: true, onCancel: () => { window.__cancelled = job.id; } });
    },
    complete: (job, status) => {
      window.__completed.push({ id: job.id, status: status.status, error: status.error || '' });
    },
    restore: (job) => { window.__restored = job.id; },
  };
  GenerationRecovery.register('create', { ...view, strip: stripOf('create') });
  GenerationRecovery.register('edit', { ...view, strip: stripOf('edit') });

  document.getElementById('generate').addEventListener('click', () => {
    window.__generateClicks += 1;
    const kind = document.querySelector('#nav .nav-item.active').dataset.id;
    const id = window.__nextJobId;
    if (!id) return;
    window.__nextJobId = null;
    GenerationRecovery.start(kind);
    GenerationRecovery.submitted(kind, id, { recovery_settings: { prompt: '一只猫' } });
    follow({ kind, id });
  });
  // The poll limit of the canvas: tests call it to stop waiting for a job that still runs.
  window.__stopWaiting = (kind) => GenerationRecovery.stopWaiting(kind);

  window.addEventListener('load', () => {
    document.documentElement.classList.remove('booting', 'restoring-history');
  }, { once: true });
})();
