// The start page's page-free part: its data tables, the aurora's option limits and colour
// arithmetic, the frame-time clamp, the typewriter schedule, the comparison and stage clamps,
// and when filling create must ask first. It touches no element at load, so node loads it alone.

const CREATE_MODEL_DEMOS = Object.freeze([
  { model: 'z_image_turbo', ratio: '3:4', label: 'Z-Image Turbo', chip: 'Z-Image', sub: '写实出图快', photo: false,
    prompt: '雨后傍晚的东京街角咖啡馆窗边，年轻亚洲女性捧着热拿铁微侧头望向窗外霓虹倒影，85mm 定焦镜头浅景深，自然环境光与温暖钨丝灯交织，真实胶片颗粒' },
  { model: 'moss_image', ratio: '1:1', label: 'MOSS Image', chip: 'MOSS', sub: '构图表现好', photo: false,
    prompt: '超现实微缩奇幻景观，装在复古黄铜怀表里的云海浮空书店，暖黄色灯火从书架间透出，星轨环绕，精致模型质感与梦幻体积光' },
  { model: 'flux2_klein', ratio: '16:9', label: 'FLUX.2 Klein 9B', chip: 'FLUX.2', sub: '画面细节好', photo: false,
    prompt: '微距商业摄影，深色湿润玄武岩上的银色机械腕表，齿轮镂空细节清晰锐利，金色夕阳侧逆光勾勒水珠高光，电影级景深与金属拉丝质感' },
  { model: 'qwen_image_2_1', ratio: '3:4', label: 'Qwen Image 2.1 Turbo', chip: 'Qwen 2.1', sub: '中文理解好', photo: false,
    prompt: '极简东方美学护肤品海报，磨砂白玻璃精华瓶置于清澈水波纹石台上，一枝白色玉兰斜映柔光，左上角留白排版中文标题“纯粹之境”，高级商业静物摄影' },
]);

const COMPOSER_RATIOS = Object.freeze([
  { ratio: '3:4', hint: '竖版海报 / 人像' },
  { ratio: '1:1', hint: '电商主图 / 方构图' },
  { ratio: '4:3', hint: '经典摄影画幅' },
  { ratio: '16:9', hint: '宽银幕横版大片' },
  { ratio: '9:16', hint: '手机全屏壁纸' },
]);

const DOCK_ITEMS = Object.freeze([
  { id: 'create', label: '新建画布', icon: 'sparkles-2-fill', hint: '输入文字直接生图', divider: true },
  { id: 'img2img', label: '图生图', icon: 'pic-2', hint: '最多传 3 张参考图出图' },
  { id: 'character', label: '角色造型', icon: 'user-2', hint: 'AI 短剧角色 IP 设计' },
  { id: 'edit', label: '智能编辑', icon: 'image-edit', hint: '用文字换背景、改光影' },
  { id: 'repaint', label: '局部重绘', icon: 'paint-brush', hint: '涂哪改哪，换物或去杂物' },
  { id: 'retouch', label: '万物精修', icon: 'brush-2-ai', hint: '提升光影与细节质感' },
  { id: 'outfit', label: '人物换装', icon: 't-shirt', hint: '上传人像与服装一键换装' },
  { id: 'background_removal', label: '智能抠图', icon: 'pen', hint: '不用启动服务，一键去背景' },
]);

// The sample images: served name → [width, height]. Their files live in demo-assets/.
const DEMO_ASSET_SIZES = Object.freeze({
  'char-base': [1120, 736], 'char-turnaround': [1120, 736],
  'moss-layout-before': [1120, 736], 'moss-poster': [1120, 736],
  'edit-before': [960, 640], 'edit-after': [960, 640],
  'repaint-before': [960, 640], 'repaint-after': [960, 640],
  'expand-before': [960, 640], 'expand-after': [960, 640],
  'outfit-before': [960, 640], 'outfit-after': [960, 640],
  'cutout-before': [960, 640], 'cutout-after': [960, 640], 'cutout-subject': [960, 640],
  'retouch-before': [1024, 672], 'retouch-after': [1024, 672],
  'restore-before': [1120, 736], 'restore-after': [1120, 736],
  'sample-blurry': [1120, 736], 'sample-cafe': [960, 640], 'sample-product': [960, 640],
  'sample-clothing': [720, 720], 'sample-expand': [480, 520], 'sample-person': [768, 960],
});

// Restore and retouch images carry a version of their own, so a replaced picture is fetched anew.
const DEMO_ASSET_VERSIONS = Object.freeze({ restore: '2026-11-24-v2', retouch: 'bolt1' });

/** The served address of a sample image by its name (without ".webp"). */
function homeDemoAssetUrl(name) {
  const base = `demo-assets/${name}.webp`;
  const family = String(name).split('-')[0];
  if (name === 'sample-blurry' || family === 'restore') return `${base}?v=${DEMO_ASSET_VERSIONS.restore}`;
  if (family === 'retouch') return `${base}?v=${DEMO_ASSET_VERSIONS.retouch}`;
  return base;
}

const REFERENCE_DEFAULT_PROMPT = '保持参考图主体结构与特征不变，打造高级自然光商业摄影氛围与细腻质感';

// The demonstration cards. `stage` names the small animated scene the card shows.
const TUTORIAL_CARDS = Object.freeze([
  {
    id: 'character', cats: ['character'], stage: 'character', title: '角色造型', subtitle: '一键生成三视图与多表情扩展资产', tag: '角色 IP',
    badge: '角色造型 · 需启动服务', drawerTitle: '角色造型：从单张形象到三视图与表情资产库',
    before: 'char-base', after: 'char-turnaround', beforeLabel: '正面基准形象', afterLabel: '三视图设定表', portrait: true,
    description: '先定下一张正面基准形象，再由它展开正侧背三视图和多种表情，角色在每张图里保持同一张脸和同一套服装。',
    steps: ['输入角色描述，或导入一张参考形象', '生成正面基准图，挑出最满意的一张', '一键扩展三视图与表情，存进角色资产'],
    tip: '基准图越清晰，三视图和表情的一致性越好。',
    tryLabel: '打开角色造型试试 ↗', openLabel: '进入角色造型', target: 'character',
    demo: { type: 'character' },
  },
  {
    id: 'moss_layout', cats: ['create'], stage: 'moss', title: 'MOSS 画面布局', subtitle: '框选主体与留白区，精准控制电商版式', tag: '精准构图',
    badge: 'MOSS 画面布局 · 需启动服务', drawerTitle: 'MOSS 画面布局：像排版一样精确控制每个元素位置',
    before: 'moss-layout-before', after: 'moss-poster', beforeLabel: 'MOSS 布局框', afterLabel: '概念电商成片',
    description: '在画布上框出主体、标题和留白的位置，MOSS Image 会按框生成画面，适合需要固定版式的电商海报。',
    steps: ['文生图选择 MOSS Image', '打开画面布局，拖出主体与文字区域', '写好描述后点「生成」'],
    tip: '留白区不写内容，画面会自然空出来放文字。',
    tryLabel: '用概念海报词试试 ↗', openLabel: '打开 MOSS 文生图', target: 'create',
    demo: { type: 'create', model: 'moss_image', ratio: '3:2', label: 'MOSS Image', photo: false,
      prompt: '高端香水电商海报，琥珀色玻璃香水瓶立于中央浅色大理石台面，背后柔和的暖金色光晕与细碎花瓣，右侧留出干净的文字区域，商业静物摄影质感' },
  },
  {
    id: 'edit', cats: ['edit'], stage: 'split', title: '智能编辑', subtitle: '用文字换背景、调光影', tag: '文字改图',
    badge: '智能编辑 · 需启动服务', drawerTitle: '智能编辑：一句话换背景、改光影',
    before: 'edit-before', after: 'edit-after', beforeLabel: '白底原图', afterLabel: '日落海礁效果',
    description: '不用抠图也不用选区，写一句想要的变化，主体保持原样，背景、光线和氛围随文字改变。',
    steps: ['导入一张产品或人像图', '写下想要的变化，例如换成海边日落', '点「生成」，拖动对比滑块看前后差别'],
    tip: '描述里写清“保持主体不变”，主体会更稳。',
    tryLabel: '用耳机样图试试 ↗', openLabel: '打开智能编辑', target: 'edit',
    demo: { type: 'editor', mode: 'edit', image: 'sample-product', name: '耳机原图.webp',
      prompt: '保持耳机主体和材质不变，把白色背景换成日落时分的海边礁石，暖橙色逆光洒在耳机边缘，地面有柔和倒影' },
  },
  {
    id: 'repaint', cats: ['repaint', 'remove'], stage: 'repaint', title: '局部重绘 & 元素移除', subtitle: '涂哪改哪，精准换物或去杂物', tag: '涂抹改图',
    badge: '局部修图 · 需启动服务', drawerTitle: '局部重绘 & 元素移除：涂抹哪里改哪里',
    before: 'repaint-before', after: 'repaint-after', beforeLabel: '涂抹区域', afterLabel: '修改后效果',
    description: '用画笔涂出要改的位置，只有涂过的地方会变化，其余画面一个像素都不动；不写描述时直接移除涂抹内容。',
    steps: ['导入图片，用画笔涂抹要改的区域', '写下要换成什么，例如一束郁金香', '点「生成」，不满意可继续涂抹再改'],
    tip: '涂抹范围比物体略大一圈，边缘过渡会更自然。',
    tryLabel: '载入样图试试 ↗', openLabel: '打开局部重绘', target: 'repaint',
    related: [{ label: '直接打开元素移除 ›', target: 'remove' }],
    demo: { type: 'editor', mode: 'repaint', image: 'sample-cafe', name: '咖啡馆桌面样图.webp',
      prompt: '把涂抹区域换成一小束插在玻璃瓶里的白色郁金香，光线与桌面阴影保持一致' },
  },
  {
    id: 'retouch', cats: ['retouch'], stage: 'retouch', title: '万物精修', subtitle: '去划痕杂光，直出影棚级商业精修', tag: '商业精修',
    badge: '万物精修 · 需启动服务', drawerTitle: '万物精修：保留精密结构，一键焕新影棚质感',
    before: 'retouch-before', after: 'retouch-after', beforeLabel: '实拍原图', afterLabel: '商业精修效果',
    description: '去掉划痕、指纹和杂乱反光，保留原有的结构与比例，把随手拍的产品图整理成干净的影棚效果。',
    steps: ['导入产品实拍图', '按需补充材质与光线要求', '点「生成」，对比精修前后的细节'],
    tip: '金属和玻璃类产品写明材质，反光会更准确。',
    tryLabel: '用螺栓原图试试 ↗', openLabel: '打开万物精修', target: 'retouch',
    demo: { type: 'tool', kind: 'retouch', image: 'retouch-before', name: '不锈钢螺栓原图.webp',
      prompt: '商业产品精修：保持螺栓的螺纹、六角头和比例完全不变，去除表面划痕、污渍和杂乱反光，呈现均匀细腻的不锈钢拉丝质感，干净的浅灰影棚背景，柔和的顶光与清晰的轮廓高光' },
  },
  {
    id: 'restore', cats: ['restore', 'upscale'], stage: 'lens', title: '模糊重绘 & 细节放大', subtitle: '真实修复微糊低清图，细节更锐利', tag: '清晰修复',
    badge: '画质提升 · 需启动服务', drawerTitle: '模糊重绘 & 细节放大：真实还原清晰轮廓与材质',
    before: 'restore-before', after: 'restore-after', beforeLabel: '低清模糊原图', afterLabel: '本机实测修复',
    description: '对轻微失焦、压缩过度的图片重新描绘细节，轮廓和材质变得清晰；需要更大尺寸时再用细节放大。',
    steps: ['导入模糊或低清的图片', '选择修复强度', '点「生成」，用放大镜查看细节'],
    tip: '严重模糊的图先修复再放大，效果更好。',
    tryLabel: '用精华液模糊图试试 ↗', openLabel: '打开模糊重绘', target: 'restore',
    related: [{ label: '打开细节放大 ›', target: 'upscale' }],
    demo: { type: 'tool', kind: 'restore', image: 'sample-blurry', name: '精华液低清样图.webp' },
  },
  {
    id: 'outfit', cats: ['outfit', 'head_swap'], stage: 'outfit', title: '人物换装 & 头部替换', subtitle: '传人像和服装图，自动贴合上身', tag: '双图换装',
    badge: '人像工具 · 需启动服务', drawerTitle: '人物换装 & 头部替换：自然贴合姿态和光影',
    before: 'outfit-before', after: 'outfit-after', beforeLabel: '人物 + 服装图', afterLabel: '换装效果', portrait: true,
    description: '一张人像加一张服装图，衣服会按人物的姿态和光线穿上身；头部替换则保留身体与场景，只换脸和发型。',
    steps: ['上传人像图', '上传服装图（平铺或模特图都可以）', '点「生成」，查看上身效果'],
    tip: '人像尽量是正面或微侧，服装图背景越干净越好。',
    tryLabel: '用示例图试试 ↗', openLabel: '打开人物换装', target: 'outfit',
    related: [{ label: '切换到头部替换 ›', target: 'head_swap' }],
    demo: { type: 'tool', kind: 'outfit', image: 'sample-person', name: '示例模特.webp',
      second: 'sample-clothing', secondName: '示例米色西装外套.webp',
      extraPrompt: '外套自然贴合肩线与手臂，保留人物姿态、发型和背景光线' },
  },
  {
    id: 'expand', cats: ['expand'], stage: 'expand', title: '画面扩展', subtitle: '向外拖动边框，补全四周画面', tag: '智能扩图',
    badge: '画面扩展 · 需启动服务', drawerTitle: '画面扩展：向外延展画幅，补全周围场景',
    before: 'expand-before', after: 'expand-after', beforeLabel: '竖版原图', afterLabel: '16:9 宽幅效果',
    description: '把竖图扩成横图、给主体留出更多空间：向外拖动边框，新出现的部分会按原图的场景和光线补全。',
    steps: ['导入图片', '向外拖动边框或输入扩展比例', '可写下想补充的内容，点「生成」'],
    tip: '一次扩展不宜过大，分两次扩会更自然。',
    tryLabel: '用雪屋样图试试 ↗', openLabel: '打开画面扩展', target: 'expand',
    demo: { type: 'editor', mode: 'expand', image: 'sample-expand', name: '雪山木屋竖图.webp',
      ranges: { left: 45, right: 45, top: 8, bottom: 8 },
      prompt: '向两侧延伸连绵的雪山和松林，天空保持清晨的淡蓝色，光线与原图一致' },
  },
  {
    id: 'img2img', cats: ['img2img'], stage: 'wires', title: '风格图生图', subtitle: '参考多张图，组合主体与场景', tag: '最多 3 图',
    badge: '图生图 · 需启动服务', drawerTitle: '图生图：把多张参考图组合成新画面',
    before: 'edit-before', after: 'edit-after', beforeLabel: '产品原图', afterLabel: '换场景效果',
    description: '一张图给主体，一张图给场景或风格，最多三张参考图组合成一张新画面。',
    steps: ['上传主体参考图', '再上传场景或风格参考图', '写下组合方式，点「生成」'],
    tip: '给每张参考图标明用途（主体、场景、风格），结果更可控。',
    tryLabel: '载入双图试试 ↗', openLabel: '打开图生图', target: 'img2img',
    demo: { type: 'tool', kind: 'img2img', image: 'sample-product', name: '示例产品主图.webp',
      second: 'edit-after', secondName: '示例海边夕阳场景.webp', role2: 'scene',
      extraPrompt: '把第一张图的耳机放进第二张图的海边夕阳场景里，保持耳机外形和材质不变，光影与场景统一' },
  },
  {
    id: 'reverse', cats: ['reverse'], stage: 'scan', instant: true, title: '图片反推', subtitle: '看图提取风格与画面描述词', tag: '免启动服务',
    badge: '⚡ 图片反推 · 不用启动本地服务', drawerTitle: '图片反推：把喜欢的图拆成画面描述词',
    before: 'sample-cafe', after: 'repaint-after', beforeLabel: '参考原图', afterLabel: '同风格再创作',
    description: '导入一张喜欢的图片，提取它的主体、构图、光线和风格描述，拿去文生图就能做出同风格的新画面。',
    steps: ['导入参考图片', '点「开始反推」提取描述', '复制描述到文生图再创作'],
    tip: '在设置的 AI 助手里配置服务后，描述会更细致。',
    tryLabel: '载入样图试试 ↗', openLabel: '打开图片反推', target: 'reverse',
    related: [{ label: '前往 AI 助手 ›', settingsTab: 'promptApi' }],
    demo: { type: 'reverse', image: 'sample-cafe', name: '咖啡馆参考图.webp' },
  },
  {
    id: 'cutout', cats: ['background_removal', 'color'], stage: 'cutout', instant: true, title: '智能抠图 & 画面调色', subtitle: '不用启动服务，本地去背景和调色', tag: '⚡ 秒开可用',
    badge: '⚡ 轻量工具 · 不用启动本地服务', drawerTitle: '智能抠图 & 画面调色',
    before: 'cutout-before', after: 'cutout-after', beforeLabel: '实拍原图', afterLabel: '透明底抠图',
    description: '抠图和调色都在本机直接完成，不需要启动生图服务：一键去掉背景得到透明底，或用滑块和滤镜调整色彩。',
    steps: ['导入图片', '抠图点「开始抠图」，调色拖动滑块或选滤镜', '保存为透明底 PNG 或调色后的图片'],
    tip: '主体与背景对比越明显，抠图边缘越干净。',
    tryLabel: '去智能抠图试试 ↗', openLabel: '去画面调色试试', target: 'color',
    demo: { type: 'instant', kind: 'background_removal', image: 'sample-product', name: '耳机静物原图.webp' },
    secondary: { type: 'instant', kind: 'color', image: 'sample-cafe', name: '咖啡馆暖光样图.webp' },
  },
]);

const HOME_DEMO_PROMPTS = Object.freeze(CREATE_MODEL_DEMOS.map((d) => d.prompt));

// ---------------------------------------------------------------- start-up

const HOME_START_KEY = 'zentiro.start-on-home.v1';

/** Whether the start page opens at load: the saved session page, else the preference. */
function homeOpensAtLaunch(savedPage, preference) {
  if (savedPage) return savedPage === 'home';
  return preference !== '0';
}

// ---------------------------------------------------------------- aurora

const AURORA_MAX_STOPS = 5;
const AURORA_MAX_LAYERS = 3;
const AURORA_INTRO_SECONDS = 2.4;
const AURORA_DPR_CAP = 1.75;
const AURORA_DEFAULT_STOPS = Object.freeze(['#5227FF', '#7cff67', '#5227FF']);

const homeClampNumber = (value, lo, hi, fallback) => {
  const n = Number(value);
  if (!Number.isFinite(n)) return fallback;
  return Math.min(hi, Math.max(lo, n));
};

/** The aurora's options with defaults filled in and every value within its limits. */
function auroraOptions(options = {}) {
  const o = options || {};
  const stops = Array.isArray(o.colorStops) && o.colorStops.length
    ? o.colorStops.slice(0, AURORA_MAX_STOPS).map(String)
    : AURORA_DEFAULT_STOPS.slice();
  return {
    colorStops: stops,
    amplitude: homeClampNumber(o.amplitude, -Infinity, Infinity, 1.0),
    blend: homeClampNumber(o.blend, 0, 1, 0.52),
    speed: homeClampNumber(o.speed, -Infinity, Infinity, 0.85),
    height: homeClampNumber(o.height, 0, 1, 0.48),
    scale: homeClampNumber(o.scale, 0.1, Infinity, 1.0),
    glow: homeClampNumber(o.glow, 0, Infinity, 0.6),
    brightness: homeClampNumber(o.brightness, 0, Infinity, 0.92),
    layers: Math.round(homeClampNumber(o.layers, 1, AURORA_MAX_LAYERS, 1)),
    direction: o.direction === 'bottom' ? 'bottom' : 'top',
    mouseInteraction: o.mouseInteraction !== false,
    intro: o.intro !== false,
    opacity: homeClampNumber(o.opacity, 0, 1, 0.88),
  };
}

const srgbToLinear = (c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);

/** sRGB (each 0..1) → OKLCH [L, chroma, hue in radians]. */
function srgbToOklch(r, g, b) {
  const lr = srgbToLinear(r);
  const lg = srgbToLinear(g);
  const lb = srgbToLinear(b);
  const l = Math.cbrt(0.4122214708 * lr + 0.5363325363 * lg + 0.0514459929 * lb);
  const m = Math.cbrt(0.2119034982 * lr + 0.6806995451 * lg + 0.1073969566 * lb);
  const s = Math.cbrt(0.0883024619 * lr + 0.2817188376 * lg + 0.6299787005 * lb);
  const L = 0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s;
  const A = 1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s;
  const B = 0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s;
  return [L, Math.hypot(A, B), Math.atan2(B, A)];
}

const GREY_CHROMA = 0.02;

/**
 * Unwraps the hues of consecutive stops so that neighbours differ by at most π; a grey stop
 * (chroma ≤ 0.02) takes the previous hue, and before the first coloured stop the anchor hue
 * (that stop's, else 0).
 */
function unwrapHues(stops) {
  const anchorStop = stops.find((s) => s[1] > GREY_CHROMA);
  let previous = anchorStop ? anchorStop[2] : 0;
  return stops.map(([L, C, h]) => {
    if (C <= GREY_CHROMA) return [L, C, previous];
    let hue = h;
    while (hue - previous > Math.PI) hue -= 2 * Math.PI;
    while (hue - previous < -Math.PI) hue += 2 * Math.PI;
    previous = hue;
    return [L, C, hue];
  });
}

/** Parsed stops (each [r, g, b] in 0..1) → unwrapped OKLCH stops. */
function auroraStopsToOklch(rgbStops) {
  return unwrapHues(rgbStops.map(([r, g, b]) => srgbToOklch(r, g, b)));
}

/** Seconds since the last frame, within 0.5 ms..50 ms; 1/60 for the first frame after a pause. */
function auroraFrameDelta(now, last) {
  if (last === null || last === undefined || !Number.isFinite(last)) return 1 / 60;
  return Math.min(0.05, Math.max(0.0005, (now - last) / 1000));
}

/** Eased reveal of the intro. */
const auroraEasedReveal = (reveal) => 1 - (1 - reveal) ** 3;

/** One frame's pointer and reach easing: { px, py, reach }. */
function auroraPointerStep(state, dt, pointer) {
  let { px, py, reach } = state;
  if (pointer) {
    const k = 1 - Math.exp(-dt / 0.6);
    px += (pointer.x - px) * k;
    py += (pointer.y - py) * k;
  }
  const tau = pointer ? 0.9 : 1.4;
  const goal = pointer ? 1 : 0;
  reach += (goal - reach) * (1 - Math.exp(-dt / tau));
  return { px, py, reach };
}

/** The canvas's pixel size for a container's client size. */
function auroraCanvasSize(width, height, devicePixelRatio) {
  const ratio = Math.min(Number(devicePixelRatio) || 1, AURORA_DPR_CAP);
  return { width: Math.max(1, Math.round(width * ratio)), height: Math.max(1, Math.round(height * ratio)) };
}

// ---------------------------------------------------------------- typewriter

const TYPE_CHARS = 2;
const TYPE_MS = 34;
const TYPE_HOLD_MS = 2600;
const DELETE_CHARS = 4;
const DELETE_MS = 16;
const TYPE_GAP_MS = 260;
const TYPE_REDUCED_MS = 4500;

/** The typewriter's first state: the first prompt shown whole. */
function typewriterStart() {
  return { index: 0, shown: Infinity, phase: 'hold' };
}

/**
 * One step of the ghost text: from a state { index, shown, phase } to { state, delay } where
 * delay is how long the new state stays before the next step. `shown` is a count of
 * characters (Infinity: the whole prompt).
 */
function typewriterStep(state, prompts, reduced = false) {
  const count = prompts.length;
  if (!count) return { state: { index: 0, shown: 0, phase: 'hold' }, delay: TYPE_HOLD_MS };
  const length = (i) => Array.from(prompts[i % count]).length;
  if (reduced) {
    const index = state.phase === 'start' ? state.index : (state.index + 1) % count;
    return { state: { index, shown: Infinity, phase: 'hold' }, delay: TYPE_REDUCED_MS };
  }
  const shown = Math.min(state.shown, length(state.index));
  switch (state.phase) {
    case 'start':
      return { state: { index: state.index, shown: Infinity, phase: 'hold' }, delay: TYPE_HOLD_MS };
    case 'hold': {
      const next = Math.max(0, shown - DELETE_CHARS);
      return next === 0
        ? { state: { index: state.index, shown: 0, phase: 'gap' }, delay: TYPE_GAP_MS }
        : { state: { index: state.index, shown: next, phase: 'deleting' }, delay: DELETE_MS };
    }
    case 'deleting': {
      const next = Math.max(0, shown - DELETE_CHARS);
      return next === 0
        ? { state: { index: state.index, shown: 0, phase: 'gap' }, delay: TYPE_GAP_MS }
        : { state: { index: state.index, shown: next, phase: 'deleting' }, delay: DELETE_MS };
    }
    case 'gap':
      return { state: { index: (state.index + 1) % count, shown: 0, phase: 'typing' }, delay: 0 };
    case 'typing':
    default: {
      const next = Math.min(length(state.index), shown + TYPE_CHARS);
      return next >= length(state.index)
        ? { state: { index: state.index, shown: Infinity, phase: 'hold' }, delay: TYPE_HOLD_MS }
        : { state: { index: state.index, shown: next, phase: 'typing' }, delay: TYPE_MS };
    }
  }
}

/** The ghost text of a typewriter state. */
function typewriterText(state, prompts) {
  if (!prompts.length) return '';
  const chars = Array.from(prompts[state.index % prompts.length]);
  return chars.slice(0, Math.min(chars.length, state.shown)).join('');
}

// ---------------------------------------------------------------- comparison and stages

const SPLIT_MIN = 5;
const SPLIT_MAX = 95;

const clampSplit = (value) => Math.min(SPLIT_MAX, Math.max(SPLIT_MIN, Number(value) || 0));

/** The split after a key on the comparison handle, or null when the key is not one of them. */
function comparisonKey(split, key, shift = false) {
  const step = shift ? 10 : 4;
  if (key === 'ArrowLeft') return clampSplit(split - step);
  if (key === 'ArrowRight') return clampSplit(split + step);
  if (key === 'Home') return SPLIT_MIN;
  if (key === 'End') return SPLIT_MAX;
  return null;
}

/** Which comparison labels hide at a split. */
const comparisonLabels = (split) => ({ beforeHidden: split < 14, afterHidden: split > 86 });

const clampRange = (value, lo, hi) => Math.min(hi, Math.max(lo, value));

/** One frame of the edit card's split: follows the pointer (fraction 0..1) or swings alone. */
function editStageStep(current, pointerX, t) {
  if (pointerX !== null && pointerX !== undefined) {
    const target = clampRange(pointerX * 100, 8, 92);
    return current + (target - current) * 0.24;
  }
  const target = 50 + 24 * Math.sin(0.00125 * t);
  return current + (target - current) * 0.08;
}

/** One frame of the restore card's lens centre { x, y } in per cent. */
function lensStageStep(current, pointer, t) {
  if (pointer) {
    const tx = clampRange(pointer.x * 100, 18, 82);
    const ty = clampRange(pointer.y * 100, 20, 80);
    return { x: current.x + (tx - current.x) * 0.28, y: current.y + (ty - current.y) * 0.28 };
  }
  const tx = 50 + 14 * Math.sin(0.0011 * t);
  const ty = 34 + 10 * Math.sin(0.0022 * t);
  return { x: current.x + (tx - current.x) * 0.08, y: current.y + (ty - current.y) * 0.08 };
}

// ---------------------------------------------------------------- composer and create

/**
 * Why filling create must ask first, or '' when it need not: a saved layout, or a prompt of
 * the user's own (not empty, not the new prompt, not one of the demo prompts).
 */
function createReplaceReason({ layoutSaved = false, currentPrompt = '', newPrompt = '', demoPrompts = HOME_DEMO_PROMPTS } = {}) {
  if (layoutSaved) return '文生图已有画面布局或描述，继续后会清空并替换。';
  const current = String(currentPrompt || '').trim();
  if (!current || current === String(newPrompt || '').trim()) return '';
  if (demoPrompts.some((p) => p.trim() === current)) return '';
  return '文生图已有描述内容，继续后会替换。';
}

/** The composer's submit label for its state. */
function composerSubmitLabel(hasReference, text) {
  if (hasReference) return '带入图生图';
  if (String(text || '').trim()) return '开始生成';
  return '使用示例打开文生图';
}

/** What a submit does: { target: 'img2img' | 'create', prompt, generateNow }. */
function composerPlan({ text = '', hasReference = false, ghostPrompt = '' } = {}) {
  const typed = String(text || '').trim();
  if (hasReference) return { target: 'img2img', prompt: typed || REFERENCE_DEFAULT_PROMPT, generateNow: false };
  return { target: 'create', prompt: typed || ghostPrompt, generateNow: Boolean(typed) };
}

window.QuorvelHomeLogic = Object.freeze({
  CREATE_MODEL_DEMOS, COMPOSER_RATIOS, DOCK_ITEMS, TUTORIAL_CARDS, DEMO_ASSET_SIZES,
  homeDemoAssetUrl, homeOpensAtLaunch, auroraOptions, srgbToOklch, unwrapHues, auroraStopsToOklch,
  auroraFrameDelta, auroraEasedReveal, auroraPointerStep, auroraCanvasSize, typewriterStart,
  typewriterStep, typewriterText, comparisonKey, comparisonLabels, clampSplit, editStageStep,
  lensStageStep, createReplaceReason, composerSubmitLabel, composerPlan,
});
