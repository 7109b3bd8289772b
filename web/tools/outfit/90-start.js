// Builds the six pages in table order and publishes each in the page-wide tool registry, the
// asset filter and the kind names; opens the page this tab had open.

function otAskReplace(title, text, action) {
  if (typeof confirmPasteReplacement !== 'function') return Promise.resolve(true);
  return Promise.resolve(otShared(() => confirmPasteReplacement(title, text, action)));
}

const otAnyFilled = (t) => t.slots.some((s) => t.files[s.id]);

const OT_DEMO_QUESTION = Object.freeze({ title: '载入教程示例？', text: '当前已上传的图片将被示例图替换。', action: '载入示例' });

function otEntry(t) {
  return {
    receive(file, options = {}) {
      if (otInputLocked(t, options)) { otToast('请等待当前任务完成后再更换图片'); return Promise.resolve(false); }
      openImageTool(t);
      return acceptOutfitFile(t, 'outfitPerson', file, options);
    },
    open: () => openImageTool(t),
    async reuse(record) {
      if (t.busy || otCanvasRunning() || t.restoringInputs) { otToast('请等待当前任务完成'); return false; }
      if (!record || !record.source_url || !record.tool_settings) { otToast('这张图没有完整的原图或参数，无法复用'); return false; }
      if (otAnyFilled(t) && !(await otAskReplace('复用这次设置？', '当前参考图和参数将被替换。', '复用'))) return false;
      t.restoringInputs = true;
      otRefreshGenerate(t);
      try {
        openImageTool(t);
        const failures = await restoreOutfitReferences(t, record, { preserveOnFailure: true });
        if (failures.length) return false;
        t.settings = OT.normalizeSettings(t.kind, { ...t.settings, ...record.tool_settings });
        otApplySettings(t);
        otStoreSettings(t);
        t.outcome = 'success';
        showOutfitPerson(t);
        otToast('已复用原图和参数');
        return true;
      } finally {
        t.restoringInputs = false;
        otRefreshGenerate(t);
      }
    },
    hasUnpersistedWork: () => otAnyFilled(t),
    // `question` ({ title, text, action }) asks before replacing filled slots instead of the
    // sample wording, for a caller that brings the user's own picture.
    async receiveDemo(demo = {}, { question = OT_DEMO_QUESTION } = {}) {
      if (t.busy) { otToast('请等待当前任务完成'); return false; }
      if (otAnyFilled(t) && !(await otAskReplace(question.title, question.text, question.action))) return false;
      openImageTool(t);
      const order = [['person', 'outfitPerson'], ['clothing', 'outfitClothing'], ['hair', 'outfitHair'], ['pose', 'outfitPose']];
      for (const [key, id] of order) {
        if (!demo[key] || !otSlot(t, id)) continue;
        if (!(await acceptOutfitFile(t, id, demo[key]))) return false;
      }
      if (t.kind === 'img2img') {
        if (demo.role2 && OT.ROLE_IDS.includes(demo.role2)) t.settings.reference_roles.hair = demo.role2;
        if (OT.RATIO_OPTIONS.includes(demo.ratio)) t.settings.aspect_ratio = demo.ratio;
      }
      const text = t.config.single ? demo.prompt : demo.extra_prompt;
      if (typeof text === 'string' && t.controls.text) {
        if (t.kind === 'retouch') t.settings.prompt = OT.cutText(text, OT.TEXT_MAX);
        else t.settings.extra_prompt = OT.cutText(text, OT.TEXT_MAX);
      }
      otApplySettings(t);
      t.controls.text?.dispatchEvent(new Event('input', { bubbles: true }));
      otStoreSettings(t);
      return true;
    },
  };
}

const QuorvelToolPages = (function startToolPages() {
  const pages = {};
  if (typeof document === 'undefined' || !document.querySelector('.main')) return pages;
  const registry = (window.quorvelImageTools = window.quorvelImageTools || {});
  for (const config of OT.TOOL_CONFIGS) {
    let t = null;
    try {
      t = createImageTool(config);
    } catch (error) {
      console.error(`无法创建${config.name}页面`, error);
    }
    if (!t) continue;
    pages[config.kind] = t;
    registry[config.kind] = otEntry(t);
    try { if (typeof assetKindNames === 'object' && assetKindNames) assetKindNames[config.kind] = config.name; } catch (_) { /* no library */ }
    const filter = document.getElementById('assetFilter');
    if (filter && !filter.querySelector(`[data-filter="${config.kind}"]`)) {
      filter.append(otEl('button', { type: 'button', class: 'asset-filter-button', 'data-filter': config.kind, 'aria-pressed': 'false', text: config.name }));
    }
  }
  document.querySelector('#nav [data-id="repaint"]')?.classList.add('nav-group-end');
  if (pages.img2img) otBindMention(pages.img2img);
  let remembered = '';
  try { remembered = sessionStorage.getItem('quorvel.workspace.page.v1') || ''; } catch (_) { remembered = ''; }
  if (pages[remembered]) {
    const open = () => openImageTool(pages[remembered]);
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', open, { once: true });
    else queueMicrotask(open);
  }
  return pages;
})();
window.QuorvelToolPages = QuorvelToolPages;
