// Filling create from the start page and loading the sample images into the tools. Every
// load goes through one guard: a second request while one runs is ignored, and the guard is
// released however the load ends, so a failed fetch never leaves the page stuck.

let hmBusy = false;

/** Runs `work` unless another demo or submit is running; errors become one toast. */
async function hmSerial(work) {
  if (hmBusy) return false;
  hmBusy = true;
  hmSyncDrawerButtons();
  try {
    await work();
    return true;
  } catch (error) {
    showToast(error?.message || '无法载入示例素材');
    return false;
  } finally {
    hmBusy = false;
    hmSyncDrawerButtons();
  }
}

/** An image tool by kind, or null while that tool page is not there. */
function hmTool(kind) {
  const tools = window.quorvelImageTools;
  return tools && typeof tools === 'object' ? tools[kind] || null : null;
}

const hmRunning = () => typeof running !== 'undefined' && running;

/** A sample image as a File; refused as one message when it cannot be read. */
async function hmFetchSample(name, fileName) {
  let response;
  try {
    response = await fetch(homeDemoAssetUrl(name), { cache: 'no-cache' });
  } catch (_) {
    throw new Error('示例素材读取失败，请检查文件');
  }
  if (!response.ok) throw new Error('示例素材读取失败，请检查文件');
  const blob = await response.blob();
  const type = (response.headers.get('content-type') || '').split(';')[0].trim() || blob.type || 'image/webp';
  return new File([blob], fileName, { type: /^image\//.test(type) ? type : 'image/webp' });
}

function hmSetPromptBox(text) {
  const prompt = hmById('prompt');
  if (!prompt) return;
  prompt.value = text;
  prompt.dispatchEvent(new Event('input', { bubbles: true }));
}

/**
 * Fills create with a model, ratio and prompt; with `generateNow` generates after the
 * preflight. Resolves true when create was filled.
 */
async function launchCreateWithSpec({ model, photo = false, ratio, prompt, label = '', generateNow = false }) {
  if (hmRunning()) {
    showToast('当前正在生成，完成后再试');
    return false;
  }
  const createMode = typeof modeById === 'function' ? modeById('create') : null;
  if (!createMode) return false;
  const layoutSaved = Boolean(window.MossLayout?.payload?.());
  const box = hmById('prompt');
  const currentPrompt = active.id === 'create' && box ? box.value : (drafts.create || '');
  const reason = createReplaceReason({ layoutSaved, currentPrompt, newPrompt: prompt });
  if (reason && !(await confirmPasteReplacement('替换当前内容？', reason, '继续填入'))) return false;
  if (hmRunning()) {
    showToast('当前正在生成，完成后再试');
    return false;
  }
  setMode(createMode);
  const select = hmById('createModel');
  if (select && model) select.value = model;
  const photoSwitch = hmById('photographyStyle');
  if (photoSwitch && photoSwitch.checked !== Boolean(photo)) {
    photoSwitch.checked = Boolean(photo);
    photoSwitch.dispatchEvent(new Event('change', { bubbles: true }));
  }
  syncCreateModel();
  document.querySelector(`#ratios .ratio[data-ratio="${ratio}"]`)?.click();
  drafts.create = prompt;
  try { window.MossLayout?.clear?.(); } catch (_) { /* the layout is optional */ }
  hmSetPromptBox(prompt);
  updateDimensions();
  saveSettings();
  if (generateNow) {
    const preflight = window.GenerationPreflight;
    if (preflight && typeof preflight.ensure === 'function' && !(await preflight.ensure('create'))) return true;
    generate();
    return true;
  }
  hmById('generate')?.focus();
  showToast(label ? `已选 ${label} 并填入描述，点「生成」即可` : '已填入描述，点右下角「生成」即可');
  return true;
}

/** A sample into one of the canvas's editing modes. */
async function hmEditorDemo({ mode, image, name, prompt = '', ranges = null }) {
  if (hmRunning()) {
    showToast('当前正在生成，完成后再试');
    return;
  }
  const target = modeById(mode);
  if (!target) return;
  const file = await hmFetchSample(image, name);
  const unsaved = typeof modeHasUnsavedWork === 'function' ? modeHasUnsavedWork(mode)
    : (active.id === mode && typeof hasUnsavedWork === 'function' && hasUnsavedWork());
  if (unsaved && !(await confirmPasteReplacement('载入示例？', '目标页有未生成的涂抹或扩图，载入后会替换。', '载入示例'))) return;
  setMode(target);
  const loaded = await loadFile(file, { keepRanges: Boolean(ranges) });
  if (!loaded) return;
  if (ranges) {
    for (const [side, key] of [['Left', 'left'], ['Right', 'right'], ['Top', 'top'], ['Bottom', 'bottom']]) {
      const input = hmById(`expand${side}`);
      if (input) input.value = String(ranges[key]);
    }
    expandInitUrl = null;
    expansionSnapshot = captureExpansionRanges();
    updateExpandUI();
  }
  drafts[mode] = prompt;
  hmSetPromptBox(prompt);
  saveSettings();
  showToast(mode === 'repaint' ? '示例已载入，涂抹要改的位置后点「生成」' : '示例已填入，点右下角「生成」试试');
}

/** Samples into a tool page's `receiveDemo` (or just the tool when it has none). */
async function hmToolDemo({ kind, image, name, second, secondName, prompt, extraPrompt, role2, ratio }) {
  const tool = hmTool(kind);
  if (typeof tool?.receiveDemo !== 'function') {
    hmOpenTarget(kind);
    return;
  }
  const person = await hmFetchSample(image, name || '示例原图.webp');
  const extra = second ? await hmFetchSample(second, secondName || '示例参考图.webp') : null;
  const payload = { person, prompt, extra_prompt: extraPrompt, role2, ratio };
  if (extra) payload[kind === 'img2img' ? 'hair' : 'clothing'] = extra;
  // Cancelled or refused (the tool has said why): nothing was filled.
  if (!(await tool.receiveDemo(payload))) return;
  showToast('示例已填入，点右下角「生成」试试');
}

/** A sample into a tool that needs no engine (cut-out, colour). */
async function hmInstantDemo({ kind, image, name }) {
  const tool = hmTool(kind);
  if (typeof tool?.receive !== 'function') {
    hmOpenTarget(kind);
    return;
  }
  if (!(await tool.receive(await hmFetchSample(image, name)))) return;
  showToast(kind === 'background_removal' ? '示例已载入，点右下角「开始抠图」试试' : '示例已载入，拖动滑块或选滤镜即可调色');
}

async function hmReverseDemo({ image, name }) {
  const tool = hmTool('reverse');
  if (typeof tool?.receive !== 'function') {
    hmOpenTarget('reverse');
    return;
  }
  if (!(await tool.receive(await hmFetchSample(image, name)))) return;
  showToast('示例已载入，点「开始反推」即可提取描述');
}

/** Runs a card's demo (or its secondary action) through the guard. */
function hmRunDemo(demo) {
  if (!demo) return Promise.resolve(false);
  return hmSerial(async () => {
    switch (demo.type) {
      case 'character':
        if (hmOpenTarget('character')) showToast('已打开角色造型，输入角色描述或导入参考图即可开始制作');
        break;
      case 'create':
        await launchCreateWithSpec({ model: demo.model, photo: demo.photo, ratio: demo.ratio, prompt: demo.prompt, label: demo.label });
        break;
      case 'editor': await hmEditorDemo(demo); break;
      case 'tool': await hmToolDemo(demo); break;
      case 'instant': await hmInstantDemo(demo); break;
      case 'reverse': await hmReverseDemo(demo); break;
      default: break;
    }
  });
}
