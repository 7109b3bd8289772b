// The main canvas's modes and the page-wide state that other page scripts read and write by
// name. Every shared variable of the canvas is declared here once, whichever part uses it.
//
// Parts that come later may provide these functions; the core calls each only when it is
// defined (a missing part is a no-op): releaseHand, stopMaskPainting, finishExpansionDrag,
// storeMaskDraft(modeId), restoreMaskDraft(modeId), updateExpandUI, updateRemoveUI,
// updateBrush, updateMaskHistoryButtons, layoutExpansionGuide, hideComparison,
// setupComparison(item), resetView, fitImage, revealCanvasImage(keepView), hasUnsavedWork,
// generateExpansion, generateRemoval, generateEditOrRepaint(modeId), openAssets.

const modes = [
  { id: 'edit', icon: 'edit', name: '智能编辑', sub: '用文字修改图片', label: '编辑内容', example: '将背景换成海边', short: '编辑' },
  { id: 'expand', icon: 'expand', name: '画面扩展', sub: '向画面外扩展', label: '扩展内容', example: '延伸蓝天和草地', short: '扩图' },
  { id: 'remove', icon: 'erase', name: '元素移除', sub: '移除图片中的内容', label: '移除内容', example: '移除画面左侧的人', short: '移除' },
  { id: 'repaint', icon: 'brush', name: '局部重绘', sub: '修改图片的局部区域', label: '重绘内容', example: '将花瓶换成白色郁金香', short: '重绘' },
  { id: 'create', icon: 'spark', name: '文生图', sub: '根据文字生成图片', label: '画面描述', example: '阳光下的咖啡馆，窗边有鲜花', short: '文生图' },
];
modes.unshift(...modes.splice(modes.findIndex((m) => m.id === 'create'), 1));

const WORKSPACE_PAGE_KEY = 'quorvel.workspace.page.v1';
const SESSION_VIEWED_PREFIX = 'quorvel.session.viewed.';
const EDITING_MODES = Object.freeze(['edit', 'expand', 'remove', 'repaint']);
const PAGE_CLASSES = Object.freeze(['home-active', 'outfit-active', 'assets-active', 'settings-active']);

// Mode, run and progress state.
let active = modes[0];
let running = false;
let generationMode = null;
let mainGenerationBusy = false;
let currentCreateJob = null;
let cancelCreateRequested = false;
let progressOwner = null;
let progressStage = null;
let drafts = {};
let strengthByMode = { edit: '0.7', repaint: '0.7' };
let url = null;
let sourceFile = null;
let results = [];
let selectedResult = null;
const lastRuns = new Map();
let editorSources = {};
let preGenMainStates = {};
let statusByMode = {};
let pendingCreateResult = null;
const pendingMainViewReset = new Set();

// Expansion state (the editing-mode parts).
let expansionResult = null;
let showExpansionResult = false;
let expansionEditing = true;
let expansionSnapshot = null;
let expandInitUrl = null;
let expansionCanAdjust = false;

// Masked-mode state (remove, edit, repaint).
let removeResult = null;
let removeEditing = true;
let removeCanEdit = false;
let maskSourceUrl = null;
let maskDirty = false;
let maskDrafts = {};
let maskActions = [];
let maskIndex = 0;
let currentStroke = null;
let brushMode = 'paint';
let painting = false;
let pendingRemovalEdit = null;

// Comparison state.
let compareEnabled = false;
let compareView = 'single';
let compareFilename = null;
let compareSplit = 0.5;
let originalHeld = false;
let mainQuickCompare = null;

// Canvas view.
let canvasZoom = 1;
let panX = 0;
let panY = 0;
let spaceHeld = false;
let dragging = false;
let lastPointer = null;

// Start-up phases.
let workspaceReady = false;
let navigationReady = false;

// Counters that drop late results of superseded work; "quorvel:mode-change" moves them.
let uploadVersion = 0;

const $ = (id) => document.getElementById(id);

/** Calls a function another part may provide, by name; undefined when it is absent. */
function optionalCall(name, ...args) {
  const fn = window[name];
  if (typeof fn !== 'function') return undefined;
  return fn(...args);
}

const modeById = (id) => modes.find((m) => m.id === id) || null;
const isEditingMode = (id) => EDITING_MODES.includes(id);
const nextFrame = (fn) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(fn) : setTimeout(fn, 16));
// Decorative layout reads (the strip's edge fades) wait for the frame after the page's first
// one, so that first frame, with the restored picture, reaches the screen sooner.
let firstFrameDrawn = false;
nextFrame(() => { firstFrameDrawn = true; });
const afterFirstFrame = (fn) => nextFrame(firstFrameDrawn ? fn : () => nextFrame(fn));
