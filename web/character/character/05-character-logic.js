// The character studio's page-free part: prompts and presets, the stored character (normalising
// and migrating it), steps and batches, shot order, crops and the board and collage arithmetic.
// Node loads it alone; it touches no element at load and publishes QuorvelCharacterLogic.

// Everything sits in one function scope: only QuorvelCharacterLogic is a page-wide name.
const QuorvelCharacterLogic = (() => {
  const CHARACTER_STATE_KEY = 'quorvel.character-board.v1';
  const CHARACTER_SNAPSHOTS_KEY = 'quorvel.character-board-snapshots.v1';
  const CHARACTER_UPLOAD_DB = 'quorvel.character.uploads';
  const CHARACTER_PART_PREFIX = 'quorvel.character-part:';
  const CHARACTER_STATE_VERSION = 3;
  const CHARACTER_MODELS = Object.freeze({ z_image_turbo: 'Z-Image Turbo', moss_image: 'MOSS Image' });
  const CHARACTER_DEFAULT_MODEL = 'z_image_turbo';
  const CHARACTER_MEGAPIXELS = Object.freeze([1, 2, 4]);
  const CHARACTER_LEGACY = Object.freeze({ full: '原全身立绘', expressions: '原九宫格表情', angles: '原头肩角度' });
  const CHARACTER_OUTPUT_NAME = /^Quorvel_[A-Za-z0-9_-]+\.png$/;
  const CHARACTER_SHEET = Object.freeze({ width: 1800, height: 800 });

  const CHARACTER_PANELS = Object.freeze([
    Object.freeze({ id: 'base', title: '半身照', ratio: '3:4', rect: Object.freeze({ x: 0, y: 0, w: 600, h: 800 }) }),
    Object.freeze({ id: 'turnaround', title: '全身三视图', ratio: '3:2', rect: Object.freeze({ x: 600, y: 0, w: 1200, h: 800 }) }),
  ]);
  const CHARACTER_VIEWS = Object.freeze(['正面', '侧面', '背面']);

  const CHARACTER_PANEL_PROMPTS = Object.freeze({
    base: '近景腰部以上正面半身人像特写（Medium close-up portrait, framed strictly from top of head to natural waist at elbow level），85mm定焦人像镜头近距离拍摄，人物主体大幅放大居中占满画面（双肩宽度占画面宽度约65%–70%，头部与上半身饱满突出，头顶上方仅留窄幅干净边距），画面最下边缘严格截止在肚脐上方的自然腰线与手肘高度，仅展现完整头部、颈肩、胸部与上腰部上装。人物身体与脸部完全端正面向正前方，平视镜头，双肩自然平展，神态自然平静',
    turnaround: '标准角色设计全身三视图，同一张横向画布上从左到右等距并排站立三个全身视角：左列为正视图（完全正对镜头），中列为90度正侧视图（严格纯侧面站立），右列为背视图（完全背对镜头展示后背服装与后脑发型）。三个人物身高比例一致、头顶与脚底水平对齐、各自居中独立站立互不重叠，双臂自然垂放身体两侧，头顶上方与脚底下方均留有干净边距，从头顶到鞋底完整入镜',
  });

  const CHARACTER_CATEGORIES = Object.freeze([
    Object.freeze({ id: 'expression', label: '表情', pack: '常用表情' }),
    Object.freeze({ id: 'angle', label: '角度', pack: '角度转面' }),
    Object.freeze({ id: 'detail', label: '细节', pack: '服饰细节' }),
  ]);
  const CHARACTER_CATEGORY_ORDER = Object.freeze(['expression', 'angle', 'detail', 'custom']);
  const CHARACTER_CATEGORY_LABELS = Object.freeze({ expression: '表情', angle: '角度', detail: '细节', custom: '自定义' });

  // One row per preset: id, category, ratio, title, pack, view column, crops, prompt.
  const CHARACTER_PRESETS = Object.freeze([
    ['expr-smile', 'expression', '1:1', '微笑', true, null, null, null, '自然温和的微笑，嘴角轻扬，眼角微弯，眼神柔和放松'],
    ['expr-laugh', 'expression', '1:1', '大笑', false, null, null, null, '开怀大笑，眼睛微眯，嘴角大幅上扬露齿笑，自然生动的喜悦神态'],
    ['expr-angry', 'expression', '1:1', '愤怒', true, null, null, null, '双眉下压，眼神锐利冷冽直视镜头，嘴角紧绷微抿，克制而凌厉的愤怒神情'],
    ['expr-cry', 'expression', '1:1', '委屈落泪', true, null, null, null, '含泪委屈特写，严格保持参考图原有的画风质感与瞳孔颜色不变，双眸泛起水雾，眼球表面与下眼睑水线盈满清亮湿润的泪光，下睫毛被眼眶中的泪水微微浸湿成细簇，眼角湿润泛起细微清透水迹，眉心轻蹙，双唇轻抿微垂，楚楚动人的强忍泪水委屈神情，忠实保留参考图原有的妆容与肤质'],
    ['expr-surprise', 'expression', '1:1', '惊讶', true, null, null, null, '双眼微睁，双眉轻挑，嘴唇微微张开，自然吃惊的神态'],
    ['expr-cold', 'expression', '1:1', '冷漠', false, null, null, null, '极具疏离感的冰冷厌世神情：下巴微抬约10度，上眼睑明显半垂遮住上缘约三分之一瞳孔（半阖冷眼居高临下审视镜头），目光冰冷锐利、毫无温度与笑意，双眉平直微压，双唇紧抿成一条平直冷硬的直线、嘴角略微下压，神情冷峻漠然'],
    ['expr-shy', 'expression', '1:1', '害羞', false, null, null, null, '腼腆害羞的神态，微微低头，双眼温柔微垂，嘴角轻抿带着含蓄娇羞的浅笑，神情柔软腼腆，保持原图干净自然的妆容与肤色'],
    ['expr-think', 'expression', '1:1', '沉思', false, null, null, null, '明显陷入深度思考的出神神态：头部向一侧轻微偏转约15度并微微低垂，视线明显移开镜头、专注凝视画面侧下方虚空（绝不直视镜头），眼睑微敛，双眉向眉心轻微聚拢微蹙呈现出认真思索的痕迹，双唇轻抿微收，神情深邃专注'],
    ['ang-left45', 'angle', '3:4', '左 45° 侧脸', true, 1, null, null, '人物向左侧转头约45度四分之三侧脸，五官立体轮廓清晰，眼神自然'],
    ['ang-right45', 'angle', '3:4', '右 45° 侧脸', true, 1, null, null, '人物向右侧转头约45度四分之三侧脸，五官立体轮廓清晰，眼神自然'],
    ['ang-profile', 'angle', '3:4', '纯侧脸', true, 1, null, null, '严格90度纯侧脸轮廓，鼻梁唇线以及侧脸原有的发型、帽饰或耳饰细节清晰准确（严格按参考图实际穿戴还原，不凭空增删配饰）'],
    ['ang-back', 'angle', '3:4', '后脑发饰', true, 2, null, null, '完全背对镜头（180度正背面头肩视角），严格延续参考图原有的发型结构、发质发流以及实际佩戴的帽子或头饰细节（原图戴帽则完整保留帽型材质，无头饰则只展示自然发丝与后脑发流，绝不凭空增删头饰）'],
    ['ang-up', 'angle', '3:4', '微仰视', false, null, null, null, '明显低机位仰拍视角（Low-angle upward shot，摄影机置于人物胸口下方约35度明显向上仰拍），人物头部微扬、下巴明显抬高，清晰露出下颌底面与修长颈部透视，鼻尖位置高于眼水平线，眉眼微垂从上往下俯视低处镜头，双肩呈低机位透视自然下沉'],
    ['ang-down', 'angle', '3:4', '微俯视', false, null, null, null, '明显高机位俯拍视角（High-angle overhead downward shot，摄影机架在人物头顶前上方约40度明显向下俯拍），镜头自高处往下拍摄：头顶发丝或帽顶大面积入镜占比放大，下巴内收变尖并紧贴锁骨上方（颈部被头部俯视透视遮挡缩短），人物从下往上抬起眼眸仰看高处镜头，双肩与上胸因高空俯视透视明显向画面下方收窄变小'],
    ['det-hair', 'detail', '1:1', '发饰头冠', true, null, null, [0.0, 0.44], '头部上方发型与帽饰配饰近景特写，镜头大幅推近并框取头顶至眉眼上方的发型、刘海与原有头部配饰区域（鼻子以下、颈部与肩膀裁在画外）。100%忠实还原参考图原有的发型结构、发质光泽以及实际佩戴的帽子、发夹、发箍或头饰细节（严格以参考图实际穿戴为准：参考图戴帽子则完整保留同款帽型与材质，无帽饰或无头饰则只展示自然真实的发丝层次，绝不凭空增删帽子或任何头饰）'],
    ['det-collar', 'detail', '1:1', '衣领纹样', true, null, null, [0.32, 0.84], '服装领口与上装材质微距特写，镜头大幅推近并紧贴参考图中人物原有的上衣领口、颈肩衔接与前胸织物表面。100%忠实还原参考图原有的领型剪裁、衣襟层次、纽扣项链配饰、缝线工艺与真实面料织纹肌理（严格以参考图实际服饰为准，绝不改变领型配色，也绝不凭空添加参考图中不存在的立领、肩饰、刺绣或金属花纹），服饰局部填满画面，画面中不要出现人物脸部、手部或下半身'],
    ['det-hand', 'detail', '1:1', '腰饰手部', true, null, [0, 0.34, 0.62], [0.60, 0.99], '服饰腰际与袖口手部局部近景特写，镜头推近并对准参考图中人物原有的腰部上下装衔接处、衣摆或裙裤腰头、口袋以及身侧袖口与手部区域。100%严格还原参考图局部原有的服装结构、颜色、纽扣口袋、面料织纹与自然褶皱（严格以参考图实际穿着为准：原图有什么就呈现什么，原图无腰带或无护腕时严禁凭空添加皮带、腰带金属扣、束带、护腕或任何多余腰饰），画面仅框取胸下至胯部区域，不要出现人物头部、脸部或小腿鞋子'],
    ['det-shoes', 'detail', '1:1', '鞋履下摆', true, null, [0, 0.58, 0.99], null, '低机位下装下摆与鞋履局部特写，镜头大幅推近并只对准膝盖以下至地面区域。100%忠实还原参考图原有的裙摆或裤脚下缘材质，以及鞋履的真实款式、颜色、鞋面材质与鞋底细节（严格以参考图实际穿着为准，绝不改变鞋款配色或凭空添加多余装饰），双脚自然端正站立，腰部以上、上半身与头部全部在画外，禁止拍出全身站姿'],
  ].map(([id, category, ratio, title, pack, viewColumn, turnaroundCrop, baseCrop, prompt]) => Object.freeze({
    id, category, ratio, title, pack, viewColumn, turnaroundCrop, baseCrop, prompt,
  })));
  const CHARACTER_PRESET_BY_ID = new Map(CHARACTER_PRESETS.map((p) => [p.id, p]));

  // ---------------------------------------------------------------- portrait prompt

  const CHARACTER_SHOES = '高跟鞋|运动鞋|皮鞋|单鞋|拖鞋|长靴|短靴|皮靴|凉靴|雪地靴|马丁靴|凉鞋|帆布鞋|乐福鞋|平底鞋|板鞋|球鞋|战靴|布鞋|绣花鞋|靴子';
  const CHARACTER_PORTRAIT_REPLACEMENTS = Object.freeze([
    [/身高约?\s*\d{2,3}\s*(?:cm|CM|厘米)/g, ''],
    [/身体微侧[^，。；;,\n]*/g, ''],
    [/脸部微侧[^，。；;,\n]*/g, ''],
    [/重心[^，。；;,\n]*腿[^，。；;,\n]*/g, ''],
    [/(?:双臂|双手|一手|单手|左手|右手)(?:自然)?(?:垂放|下垂|放松|置于身侧|无手持物|提|拎|拿|持|握|挽|挎)[^，。；;,\n]*/g, ''],
    [/(?:手提|手拎|手持|手拿|拎着|提着)[^，。；;,\n]*/g, ''],
    [new RegExp(`(?:[，、\\s]*(?:与|和|及|并))?\\s*(?:脚穿|足蹬)?[^\\s，。；;,\\n、与和及并配]*(?:${CHARACTER_SHOES})`, 'g'), ''],
    [/[，、\s]*(?:裙摆|下摆|衣摆)(?:垂至|长至|及|拖地|曳地)[^，。；;,\n]*/g, ''],
    [/(吊带|抹胸|背带|无袖|方领|V领|圆领|丝绒|绸缎)长裙/gi, '$1连衣裙'],
    [/(?:及膝|及踝|过膝|拖地|曳地)/g, ''],
    [/百褶(?:短裙|半身裙|长裙|裙)/g, '百褶裙腰'],
    [/(?<!连衣|背带|吊带|抹胸|礼服)(?:A\s*字|伞状?|包臀|鱼尾|直筒|高开叉|开叉)*(?:短裙|半身裙|A\s*字裙|包臀裙|伞裙|鱼尾裙|马面裙|长裙)/gi, '裙腰'],
    [/裙身/g, '裙腰边缘'],
    [/(?:阔腿|直筒|修身|紧身|锥形|喇叭|九分|七分|五分)*(西装裤|牛仔裤|工装裤|运动裤|休闲裤|皮裤)/g, '$1腰头'],
    [/(?:阔腿|直筒|修身|紧身|锥形|喇叭|九分|七分|五分|拖地)*(?:长裤|西裤|阔腿裤|短裤|中裤|热裤|打底裤)/g, '裤腰'],
    [/(?:及膝|及踝|过膝|拖地|曳地)/g, ''],
    [/柔和棚拍光/g, '均匀正面无影柔光'],
    [/\b(?:full[\s-]*body|head[\s-]*to[\s-]*toe)\b/gi, ''],
  ]);
  const CHARACTER_CLAUSE_SPLIT = /[，。；;,\n]+/;
  const CHARACTER_MARKER_CLAUSE = /^(?:半身照|全身照?|三视图|(?:纯净|干净|均匀)*(?:的)?(?:纯白|浅灰)(?:色)?(?:影棚|无影棚?|纯色)*背景|无文字|无水印)(?:[、\s]*(?:无文字|无框线|无拼图|无水印))*$/;
  const CHARACTER_HAND_CLAUSE = /(?:手提包|手袋|挎包|单肩包|公文包|购物袋|托特包|拎包|手拿包|手腕|手掌|手指|双手自然|双臂自然)/;
  const CHARACTER_UPPER_CLAUSE = /上衣|上身|衬衫|T恤|POLO衫|开衫|外套|西装(?!裤)|夹克|皮衣|风衣|大衣|羽绒服|冲锋衣|毛衣|针织|卫衣|背心|马甲|吊带|抹胸|披肩|斗篷|劲装|襦|胸|肩|领|裙腰|裤腰|腰头|连衣裙|长袍|汉服|旗袍|礼服|道袍|铠甲|战甲/i;
  const CHARACTER_LOWER_CLAUSE = new RegExp(`(?:${CHARACTER_SHOES}|脚穿|足蹬|赤足|脚踝|小腿|大腿|臀|裤腿|裤脚|裤管|长筒袜|丝袜|连裤袜|头顶至脚尖|从头到脚|脚下.*阴影|全身入镜|全身立绘|全身照|四周留白|无框线|无拼图)`);

  /** The first `max` characters (whole code points) of a text. */
  function characterCut(text, max) {
    const chars = Array.from(String(text ?? ''));
    return chars.length > max ? chars.slice(0, max).join('') : String(text ?? '');
  }

  function characterClauses(text) {
    return String(text).split(CHARACTER_CLAUSE_SPLIT).map((c) => c.trim()).filter(Boolean);
  }

  /** The description cleaned for a waist-up portrait: lower body, hands, poses and markers go. */
  function prepareBasePortraitPrompt(description) {
    const trimmed = String(description ?? '').trim();
    let text = trimmed;
    for (const [pattern, replacement] of CHARACTER_PORTRAIT_REPLACEMENTS) text = text.replace(pattern, replacement);
    const kept = characterClauses(text).filter((clause) => {
      if (CHARACTER_MARKER_CLAUSE.test(clause)) return false;
      const upper = CHARACTER_UPPER_CLAUSE.test(clause);
      if (CHARACTER_HAND_CLAUSE.test(clause) && !upper) return false;
      if (CHARACTER_LOWER_CLAUSE.test(clause) && !upper) return false;
      return true;
    });
    const joined = characterCut(kept.join('，'), 500);
    return joined || characterCut(trimmed, 500);
  }

  const CHARACTER_PORTRAIT_GREY = '。干净均匀的统一浅灰色无影纯色背景，全画面底色明度完全均匀一致，无暗角、无渐变、无墙地交界线，均匀明亮正面无影漫射平光。近景腰部以上正面半身特写，人物主体放大饱满，画面下边缘严格截止在自然腰线（手肘高度）位置，不要文字、标签、水印或装饰边框。';
  const CHARACTER_PORTRAIT_WHITE = '。纯净均匀的纯白色无影纯色背景（#FFFFFF纯白底），全画面底色明度完全均匀一致，无灰阶暗角、无渐变、无墙地交界线，均匀明亮正面无影漫射平光。近景腰部以上正面半身特写，人物主体放大饱满，画面下边缘严格截止在自然腰线（手肘高度）位置，不要文字、标签、水印或装饰边框。';

  function portraitBackgroundText(description) {
    return /浅灰(?:色)?(?:影棚|无影棚?|纯色)?背景|灰底/.test(String(description ?? '')) ? CHARACTER_PORTRAIT_GREY : CHARACTER_PORTRAIT_WHITE;
  }

  /** The text-to-image prompt of the portrait. */
  function buildPortraitPrompt(description) {
    return `${CHARACTER_PANEL_PROMPTS.base}。角色设定：${prepareBasePortraitPrompt(description)}${portraitBackgroundText(description)}`;
  }

  // ---------------------------------------------------------------- background tone

  /** The tone of four corner samples ([r, g, b, a] each) of the portrait drawn at 64 × 64. */
  function classifyBgTone(samples) {
    if (!Array.isArray(samples) || !samples.length) return 'white';
    const lum = [];
    let chroma = 0;
    for (const [r, g, b, a] of samples) {
      if (a < 240) return 'replace-white';
      lum.push((r + g + b) / 3);
      chroma = Math.max(chroma, Math.max(r, g, b) - Math.min(r, g, b));
    }
    const spread = Math.max(...lum) - Math.min(...lum);
    if (chroma > 18 || spread > 22) return 'replace-white';
    if (Math.min(...lum) >= 244) return 'white';
    if (lum.reduce((s, v) => s + v, 0) / lum.length >= 195) return 'light-gray';
    return 'replace-white';
  }
  const CHARACTER_TONE_SAMPLES = Object.freeze([[2, 2], [61, 2], [2, 10], [61, 10]]);

  const CHARACTER_SHOT_BG = Object.freeze({
    'light-gray': '。与参考图一致的统一浅灰色无影纯色背景，柔和均匀漫射光照，无暗角、无渐变、无文字、标签、水印或装饰边框。',
    other: '。纯净均匀的纯白色无影纯色背景，柔和均匀漫射光照，无暗角、无渐变、无文字、标签、水印或装饰边框。',
  });
  function shotBackgroundSuffix(tone) {
    return tone === 'light-gray' ? CHARACTER_SHOT_BG['light-gray'] : CHARACTER_SHOT_BG.other;
  }

  // ---------------------------------------------------------------- turnaround

  function prepareTurnaroundHint(description) {
    let text = String(description ?? '').trim();
    for (const [pattern, replacement] of [
      [/(?:标准)?(?:腰部以上)?(?:正面)?半身照/g, ''],
      [/身体微侧[^，。；;,\n]*/g, ''],
      [/脸部微侧[^，。；;,\n]*/g, ''],
      [/重心落在一腿/g, ''],
      [/(?:纯净|干净|均匀|统一)*(?:的)?(?:纯白|浅灰)[^，。；;,\n]*背景/g, ''],
      [/(?:四周留白|无文字|无框线|无拼图|无水印)/g, ''],
    ]) text = text.replace(pattern, replacement);
    return characterCut(characterClauses(text).join('，'), 260);
  }

  const CHARACTER_TURNAROUND_BG = Object.freeze({
    'light-gray': '背景必须采用与参考图1完全一致的全画幅统一浅灰色无影纯色背景（整张图从左到右三个视角共享完全相同的浅灰底色，严禁出现左灰右白、分栏底色深浅不一、竖向分割线、方框、暗角、文字或标签，脚下仅保留极淡的自然接触浅影）。',
    'replace-white': '背景必须完全忽略参考图原有环境背景，全画幅统一采用纯净均匀的纯白色无影纯色背景（整张图从左到右底色均匀一体，严禁出现分栏色差、竖向分割线、方框、暗角、文字或标签，脚下仅保留极淡的自然接触浅影）。',
    white: '背景必须采用全画幅完全统一的纯白色无影纯色背景（与参考图1纯白底色完全一致，整张图从左到右底色均匀一体，严禁出现灰白分栏、竖向分割线、方框、暗角、文字或标签，脚下仅保留极淡的自然接触浅影）。',
  });
  const CHARACTER_TURNAROUND_LEAD = '参考图1是该角色的腰部以上正面半身标准像。请严格保持与参考图1完全同一位人物、完全一致的画风质感（真人照片保持真实人类摄影肤质与织物纹理，动漫保持原有画风）以及完全同一套服装：100%还原参考图1的五官脸型、眉眼神态、年龄感、发型发色与耳颈配饰，以及上身服装的款式、领型、袖长、面料纹理与颜色，严禁凭空添加盔甲、护具、外套、披风、腿套或参考图中不存在的任何多余饰物。将镜头拉远至全身，正视图、侧视图、背视图三个视角的上装、下装与鞋履款式颜色必须前后左右完全统一';

  function turnaroundInstructions(description, tone) {
    const hint = prepareTurnaroundHint(description);
    const outfit = hint ? `（全身穿搭设定：${hint}）` : '，并根据上装风格自然延伸协调统一的下装与鞋履';
    const bg = CHARACTER_TURNAROUND_BG[tone] || CHARACTER_TURNAROUND_BG.white;
    return characterCut(`${CHARACTER_TURNAROUND_LEAD}${outfit}。${CHARACTER_PANEL_PROMPTS.turnaround}。${bg}`, 1000);
  }

  // ---------------------------------------------------------------- shots

  const CHARACTER_SHOT_LEADS = Object.freeze({
    expression: '极近景头部面部大特写，镜头大幅推近，画面只保留人物完整头部、颈部与少量上衣领口（脸部占画面约75%，上沿完整保留原有发顶或帽子头饰不裁切，下沿严格截在锁骨与衣领上方，肩膀以下、胸部、手臂与下半身全部裁在画外，禁止沿用参考图的半身或全身站姿构图）。严格保持参考图中同一人物的五官骨相、原有瞳色、原有画风质感、发型帽饰与衣领不变，重点突出鲜明生动的面部表情与眼神变化：',
    angle: '推近镜头至头肩近景特写，下沿截在上胸位置，腰部、手臂与下半身均在画外。参考图1仅用于锁定同一人物的五官长相、原有画风质感、发型帽饰与上衣领口款式，严禁照搬参考图1的正面平视机位构图，必须严格按照视角要求大幅改变摄影机的三维空间高度、人物头部朝向与透视缩进关系。视角要求：',
    detail: '严格按照参考图中的局部区域，重新拍摄高清晰度局部细节特写。100%忠实延续参考图原有的画风质感与真实材质种类（真人写实保持真实毛发肌肤与织物物理肌理，3D或二次元动漫忠实保持原有材质与画风一致），100%严格还原参考图局部实际存在的颜色、结构与工艺细节，原图没有的配饰严禁凭空添加，不要改变配色与款式，不要擅自拉远镜头拍出完整人物。',
    other: '按照指定视角、表情或构图重新拍摄参考图中的同一人物，严格延续参考图原有的画风质感、肤质表现与发型帽饰服饰细节，严格遵循镜头要求改变表情、朝向或景别，不要生搬原图正面平视构图。镜头要求：',
  });
  const CHARACTER_CUSTOM_LEAD = '按照指定视角和表情重新拍摄人物。严格延续参考图原有的画风质感、肤质表现与发丝帽饰细节，参考图仅用于锁定同一人物身份，请严格根据镜头要求改变头部朝向、表情与机位构图。镜头要求：';
  const CHARACTER_TEAR_HINT = '（保持参考图原有的瞳孔颜色与画风质感不变，眼眶与下眼睑水线盈满清亮湿润的泪光，下睫毛微湿成细簇，眼角泛起细微清透水迹）';
  const CHARACTER_HEAD_HINT = ' 第一张参考图用于保留人物身份，第二张参考图用于头部方向。遵循镜头要求：';

  function customShotPrompt(title) {
    const t = String(title ?? '').trim();
    return `${CHARACTER_CUSTOM_LEAD}${t}${/流泪|落泪|含泪|眼泪|哭/.test(t) ? CHARACTER_TEAR_HINT : ''}`;
  }

  function shotCategory(shot) {
    const preset = shot && CHARACTER_PRESET_BY_ID.get(shot.presetId);
    return (preset && preset.category) || (shot && shot.category) || 'custom';
  }

  /** The turnaround column sent with a non-detail shot as its head-direction reference, or null. */
  function shotViewColumn(shot) {
    const preset = shot && CHARACTER_PRESET_BY_ID.get(shot.presetId);
    if (preset && Number.isInteger(preset.viewColumn)) return preset.viewColumn;
    if (shot && Number.isInteger(shot.viewColumn) && shot.viewColumn >= 0 && shot.viewColumn <= 2) return shot.viewColumn;
    const title = String(shot?.title ?? '');
    if (/侧脸|侧面/.test(title)) return 1;
    if (/背影|背面|后脑/.test(title)) return 2;
    return null;
  }

  /** The `extra_prompt` of a shot; `headColumn` true when a turnaround column goes along. */
  function shotInstructions(shot, tone, headColumn) {
    const category = shotCategory(shot);
    const preset = CHARACTER_PRESET_BY_ID.get(shot?.presetId);
    const lead = CHARACTER_SHOT_LEADS[category] || CHARACTER_SHOT_LEADS.other;
    let text = `${lead}${preset ? preset.prompt : String(shot?.prompt ?? '')}${shotBackgroundSuffix(tone)}`;
    if (headColumn && category !== 'detail') text += `${CHARACTER_HEAD_HINT}${String(shot?.title ?? '')}`;
    return characterCut(text, 1000);
  }

  // ---------------------------------------------------------------- state

  const characterIsObject = (v) => Boolean(v) && typeof v === 'object' && !Array.isArray(v);

  function emptyCharacterState(keep = {}) {
    return {
      version: CHARACTER_STATE_VERSION, confirmed: false, images: {}, source: '',
      description: characterCut(keep.description ?? '', 750), baseDescription: '',
      model: CHARACTER_MODELS[keep.model] ? keep.model : CHARACTER_DEFAULT_MODEL,
      hd: keep.hd === true, megapixels: CHARACTER_MEGAPIXELS.includes(keep.megapixels) ? keep.megapixels : 1,
      shots: [], shotDraft: '', retry: null, uploadKey: '',
      restoredBoardFile: '', archivedBoard: '', archivedBoardFile: '',
    };
  }

  /** A shot record with preset fields taken from the table. */
  function refillShot(shot) {
    const preset = CHARACTER_PRESET_BY_ID.get(shot.presetId);
    if (!preset) return { ...shot };
    return { ...shot, category: preset.category, title: preset.title, ratio: preset.ratio, viewColumn: preset.viewColumn, prompt: preset.prompt };
  }

  const characterKnownId = (state, id) => CHARACTER_PANELS.some((p) => p.id === id) || state.shots.some((s) => s.id === id);

  /** Keeps the retry steps that still name a panel or shot; null when none is left. */
  function filterRetry(state, retry) {
    if (!Array.isArray(retry)) return null;
    const kept = retry.filter((step) => characterIsObject(step) && typeof step.id === 'string' && characterKnownId(state, step.id))
      .map((step) => (step.hd ? { id: step.id, hd: true } : { id: step.id }));
    return kept.length ? kept : null;
  }

  /** A stored character made whole: older versions migrated, unknown values back to defaults. */
  function normalizeCharacterState(raw) {
    if (!characterIsObject(raw)) return emptyCharacterState();
    const state = emptyCharacterState();
    state.images = {};
    if (characterIsObject(raw.images)) {
      for (const [id, record] of Object.entries(raw.images)) if (characterIsObject(record)) state.images[id] = { ...record };
    }
    let shots = Array.isArray(raw.shots) ? raw.shots.filter((s) => characterIsObject(s) && typeof s.id === 'string') : [];
    let retry = raw.retry;
    if (raw.version !== CHARACTER_STATE_VERSION) {
      shots = [];
      for (const [id, title] of Object.entries(CHARACTER_LEGACY)) {
        if (state.images[id]) shots.push({ id, category: 'custom', viewColumn: null, title, ratio: '3:4', prompt: title.slice(1) });
      }
      retry = null;
    }
    state.shots = shots.filter((s) => s.id.startsWith('shot-') || Object.hasOwn(CHARACTER_LEGACY, s.id)).map((s) => refillShot({
      id: s.id, presetId: typeof s.presetId === 'string' ? s.presetId : undefined,
      category: typeof s.category === 'string' ? s.category : 'custom',
      viewColumn: Number.isInteger(s.viewColumn) ? s.viewColumn : null,
      title: String(s.title ?? ''), ratio: typeof s.ratio === 'string' ? s.ratio : '3:4', prompt: String(s.prompt ?? ''),
    }));
    state.confirmed = raw.confirmed === true;
    state.source = String(raw.source ?? '');
    state.description = characterCut(String(raw.description ?? ''), 750);
    state.baseDescription = String(raw.baseDescription ?? '');
    state.model = CHARACTER_MODELS[raw.model] ? raw.model : CHARACTER_DEFAULT_MODEL;
    state.hd = raw.hd === true;
    state.megapixels = CHARACTER_MEGAPIXELS.includes(raw.megapixels) ? raw.megapixels : 1;
    state.shotDraft = characterCut(String(raw.shotDraft ?? ''), 180);
    for (const key of ['uploadKey', 'restoredBoardFile', 'archivedBoard', 'archivedBoardFile']) state[key] = typeof raw[key] === 'string' ? raw[key] : '';
    state.retry = filterRetry(state, retry);
    if (state.images.base && !state.baseDescription) state.baseDescription = state.description;
    return state;
  }

  /** The state as stored: blob addresses replaced by what restores them. */
  function storableCharacterState(state) {
    const images = {};
    for (const [id, record] of Object.entries(state.images)) {
      if (!record) continue;
      const copy = { ...record };
      if (String(copy.url ?? '').startsWith('blob:')) copy.url = String(copy.filename ?? '').includes('#') ? 'board-slice' : 'local-upload';
      if (copy.hd && String(copy.hd.url ?? '').startsWith('blob:')) delete copy.hd;
      images[id] = copy;
    }
    return { ...state, images };
  }

  /** One step per id, or a make and a 2× step each while the detail switch is on. */
  function expandSteps(ids, hd) {
    const steps = [];
    for (const id of ids) {
      steps.push({ id });
      if (hd) steps.push({ id, hd: true });
    }
    return steps;
  }

  /**
   * The run button's label while idle: what a click runs. That is the stopped or failed steps
   * when there are any (a portrait, a turnaround, or the extension assets of a stopped chain),
   * else the portrait before confirmation and the turnaround after it.
   */
  function runButtonLabel(state) {
    const images = state.images || {};
    const retry = Array.isArray(state.retry) && state.retry.length ? state.retry : null;
    const first = retry ? retry[0] : { id: state.confirmed ? 'turnaround' : 'base' };
    const panel = { base: '半身照', turnaround: '三视图' }[first.id];
    if (panel) {
      if (first.hd) return `继续放大${panel}`;
      return `${images[first.id] ? '重新生成' : '生成'}${panel}`;
    }
    const shots = retry.filter((step) => step.id !== 'base' && step.id !== 'turnaround');
    const count = new Set(shots.map((step) => step.id)).size;
    return `${shots.every((step) => step.hd) ? '继续放大' : '继续生成'} ${count} 项扩展资产`;
  }

  /** Shots in display order: category, preset order, creation order. */
  function sortShots(shots) {
    const presetIndex = new Map(CHARACTER_PRESETS.map((p, i) => [p.id, i]));
    const catIndex = (s) => { const i = CHARACTER_CATEGORY_ORDER.indexOf(shotCategory(s)); return i < 0 ? 3 : i; };
    return shots.map((shot, index) => ({ shot, index })).sort((a, b) => catIndex(a.shot) - catIndex(b.shot)
      || (presetIndex.get(a.shot.presetId) ?? 1e6) - (presetIndex.get(b.shot.presetId) ?? 1e6)
      || a.index - b.index).map((e) => e.shot);
  }

  /** What the batch button of a preset tab would do. */
  function resolvePresetBatch(category, selectedIds, shots) {
    const cat = CHARACTER_CATEGORIES.find((c) => c.id === category) || CHARACTER_CATEGORIES[0];
    const titles = (list) => (list.length > 1 ? `将依次生成：${list.map((p) => p.title).join('、')}` : '');
    const chosen = CHARACTER_PRESETS.filter((p) => p.category === cat.id && selectedIds.includes(p.id));
    if (chosen.length) {
      return { list: chosen, label: chosen.length === 1 ? `生成「${chosen[0].title}」` : `生成已选 ${chosen.length} 项`, tooltip: titles(chosen) };
    }
    const tab = CHARACTER_PRESETS.filter((p) => p.category === cat.id);
    const made = new Set(shots.map((s) => s.presetId).filter(Boolean));
    const remainingAll = tab.filter((p) => !made.has(p.id));
    if (!remainingAll.length) return { list: [], label: `全部${cat.label}已生成`, tooltip: '', done: true };
    if (remainingAll.length === tab.length) {
      const packed = tab.filter((p) => p.pack);
      const list = packed.length ? packed : remainingAll;
      const label = list.length === tab.length ? `一键生成全部 ${list.length} 项${cat.label}` : `一键生成 ${list.length} 项常用${cat.label}`;
      return { list, label, tooltip: titles(list) };
    }
    if (remainingAll.length === 1) return { list: remainingAll, label: `补全最后 1 项「${remainingAll[0].title}」`, tooltip: '' };
    return { list: remainingAll, label: `补全剩余 ${remainingAll.length} 项${cat.label}`, tooltip: titles(remainingAll) };
  }

  /** The progress percentage of a status reply, or the previous value. */
  function progressPercentOf(status, previous) {
    const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));
    if (status && Number.isFinite(Number(status.progress)) && status.progress !== null && status.progress !== '') return Math.round(clamp(Number(status.progress), 0, 99));
    const value = Number(status?.value);
    const maximum = Number(status?.maximum);
    if (Number.isFinite(value) && Number.isFinite(maximum) && maximum > 0) return Math.round(clamp((value / maximum) * 100, 1, 99));
    if (status?.stage === 'saving') return 99;
    return previous;
  }

  // ---------------------------------------------------------------- images and crops

  const isCharacterPlaceholder = (url) => url === 'local-upload' || url === 'board-slice';
  /** The 2× version when present, else the plain record; placeholders count as no image. */
  function bestRecord(record) {
    if (!record) return null;
    if (record.hd && record.hd.url && !isCharacterPlaceholder(record.hd.url)) return record.hd;
    return record.url && !isCharacterPlaceholder(record.url) ? record : null;
  }

  /** The output file name of an `/api/image?` address of a library image, or ''. */
  function outputNameOf(record) {
    const url = String(record?.url ?? '');
    if (!url.startsWith('/api/image?')) return '';
    const params = new URLSearchParams(url.slice('/api/image?'.length));
    const name = params.get('filename') || '';
    if (params.get('type') !== 'output' || params.get('subfolder')) return '';
    return CHARACTER_OUTPUT_NAME.test(name) ? name : '';
  }

  /** The local-storage key that hides a finished part from the asset gallery, or ''. */
  function partMarkerKey(record) {
    const url = String(record?.url ?? '');
    if (!url.startsWith('/api/image?') || typeof record.duration_seconds !== 'number') return '';
    const params = new URLSearchParams(url.slice('/api/image?'.length));
    if (params.get('type') !== 'output' || params.get('subfolder') || params.get('filename') !== record.filename) return '';
    return `${CHARACTER_PART_PREFIX}${record.filename}:${record.duration_seconds}`;
  }

  /** A crop rectangle rounded to pixels, inside the image and at least 32 px each way. */
  function clampCrop(width, height, x0, y0, x1, y1) {
    const min = Math.min(32, width, height);
    let left = Math.max(0, Math.min(width, Math.round(x0)));
    let top = Math.max(0, Math.min(height, Math.round(y0)));
    let right = Math.max(0, Math.min(width, Math.round(x1)));
    let bottom = Math.max(0, Math.min(height, Math.round(y1)));
    if (right - left < min) { right = Math.min(width, left + min); left = Math.max(0, right - min); }
    if (bottom - top < min) { bottom = Math.min(height, top + min); top = Math.max(0, bottom - min); }
    return { x: left, y: top, w: right - left, h: bottom - top };
  }

  /** One third of a turnaround, cut at round(width × column / 3). */
  function columnCrop(width, height, column) {
    return clampCrop(width, height, (width * column) / 3, 0, (width * (column + 1)) / 3, height);
  }

  function turnaroundDetailCrop(width, height, [column, top, bottom]) {
    return clampCrop(width, height, (width * column) / 3, height * top, (width * (column + 1)) / 3, height * bottom);
  }

  function portraitBandCrop(width, height, [top, bottom]) {
    return clampCrop(width, height, 0, height * top, width, height * bottom);
  }

  // ---------------------------------------------------------------- board

  /** The identity of the board's four images; '' unless portrait and turnaround exist. */
  function boardVersion(images, uploadKey) {
    const base = images?.base;
    const turn = images?.turnaround;
    if (!base || !turn || !base.url || !turn.url) return '';
    const baseName = String(base.url).startsWith('blob:') && uploadKey && !String(base.filename ?? '').includes('#') ? uploadKey : (base.filename || '');
    return JSON.stringify([baseName, base.hd?.filename || '', turn.filename || '', turn.hd?.filename || '']);
  }

  /** Where the two images go on the composed board (cover fit, scale 1 to 6). */
  function composeLayout(portrait, turnaround, scaleFactor = 1) {
    const panels = [[CHARACTER_PANELS[0], portrait, 0.15], [CHARACTER_PANELS[1], turnaround, 0.5]];
    const fits = panels.map(([panel, size]) => Math.max(panel.rect.w / size.width, panel.rect.h / size.height));
    const scale = Math.max(1, Math.min(6, Math.max(...fits.map((f) => 1 / f))) * scaleFactor);
    const draws = panels.map(([panel, size, bias], i) => {
      const cw = panel.rect.w / fits[i];
      const ch = panel.rect.h / fits[i];
      return { id: panel.id, sx: (size.width - cw) / 2, sy: (size.height - ch) * bias, sw: cw, sh: ch, ...panel.rect };
    });
    return { scale, width: Math.ceil(CHARACTER_SHEET.width * scale), height: Math.ceil(CHARACTER_SHEET.height * scale), draws };
  }

  /** The next compose scale after a board was too large to keep, or 0 when none is left. */
  function smallerBoardScale(scale) {
    return scale <= 1 ? 0 : Math.max(1, scale * 0.75);
  }

  const CHARACTER_BOARD_LIMITS = Object.freeze({ bytes: 100 * 1024 * 1024, pixels: 100000000 });

  /** Where a saved board is split into portrait and turnaround. */
  function sliceBoardLayout(width, height) {
    const split = Math.round(width / 3);
    return { base: { x: 0, y: 0, w: split, h: height }, turnaround: { x: split, y: 0, w: width - split, h: height } };
  }

  // ---------------------------------------------------------------- snapshots

  const characterIsOutputUrl = (url) => typeof url === 'string' && url.startsWith('/api/image?');
  const characterImageFields = (r) => {
    const out = { filename: characterCut(String(r.filename ?? ''), 200), url: r.url };
    if (r.hd && characterIsOutputUrl(r.hd.url)) out.hd = { filename: String(r.hd.filename ?? ''), url: r.hd.url };
    return out;
  };

  /** The snapshot of a saved board, sized to what the backend keeps. */
  function buildBoardSnapshot(state, now) {
    const shots = state.shots.slice(0, 120).map((s) => ({
      id: s.id, presetId: s.presetId, category: s.category, viewColumn: s.viewColumn ?? null,
      title: characterCut(s.title, 80), ratio: s.ratio, prompt: characterCut(s.prompt, 500),
    }));
    const shotImages = {};
    for (const shot of shots) {
      const record = state.images[shot.id];
      if (record && characterIsOutputUrl(record.url)) shotImages[shot.id] = characterImageFields(record);
    }
    return {
      updatedAt: now, description: state.description, baseDescription: state.baseDescription, model: state.model,
      megapixels: state.megapixels, hd: state.hd, shots, shotImages,
    };
  }

  const snapshotHasShots = (s) => Boolean(s && Array.isArray(s.shots) && s.shots.length);

  /** The local or the backend snapshot of a board. */
  function getBoardSnapshot(local, backend) {
    if (local && backend) {
      // Shots deleted here stay deleted while the backend still holds the older list.
      if (local.shotsCleared === true && !snapshotHasShots(local) && Number(local.updatedAt) >= Number(backend.updatedAt)) return local;
      if (snapshotHasShots(local) !== snapshotHasShots(backend)) return snapshotHasShots(local) ? local : backend;
      return Number(local.updatedAt) > Number(backend.updatedAt) ? local : backend;
    }
    return local || backend || null;
  }

  /** The local store with one snapshot put in, keeping the 40 newest. */
  function putLocalSnapshot(store, filename, snapshot) {
    const all = { ...(characterIsObject(store) ? store : {}), [filename]: snapshot };
    const names = Object.keys(all).filter((n) => characterIsObject(all[n]))
      .sort((a, b) => Number(all[b].updatedAt || 0) - Number(all[a].updatedAt || 0)).slice(0, 40);
    return Object.fromEntries(names.map((n) => [n, all[n]]));
  }

  /** A board's shots that still have an image and were not deleted in this page's life. */
  function boardShots(snapshot, deleted) {
    if (!snapshotHasShots(snapshot)) return [];
    const images = characterIsObject(snapshot.shotImages) ? snapshot.shotImages : {};
    return sortShots(snapshot.shots.filter((s) => characterIsObject(s) && images[s.id]?.url && !deleted.has(images[s.id].filename))
      .map(refillShot)).map((shot) => ({ shot, image: images[shot.id] }));
  }

  // ---------------------------------------------------------------- collage

  const CHARACTER_COLLAGE = Object.freeze({
    padX: 44, top: 40, bottom: 44, gap: 18, sectionGap: 40, header: 52, caption: 38, radius: 14, content: 2454, width: 2542,
  });
  const CHARACTER_COLLAGE_SECTIONS = Object.freeze([
    Object.freeze({ id: 'expression', label: '表情', aspect: 1, limit: 4 }),
    Object.freeze({ id: 'angle', label: '角度', aspect: 3 / 4, limit: 6 }),
    Object.freeze({ id: 'detail', label: '细节', aspect: 1, limit: 4 }),
    Object.freeze({ id: 'custom', label: '自定义镜头', aspect: 3 / 4, limit: 4 }),
  ]);

  function collageRows(n, limit) {
    if (n <= limit || (n === 5 && limit === 4)) return [n];
    const rows = Math.ceil(n / limit);
    const base = Math.floor(n / rows);
    return Array.from({ length: rows }, (_, i) => base + (i < n % rows ? 1 : 0));
  }

  /** Sections, rows and cell rectangles of the collage of `items` (each with a `category`). */
  function collageLayout(items) {
    const C = CHARACTER_COLLAGE;
    const grouped = CHARACTER_COLLAGE_SECTIONS.map((sec) => ({
      ...sec, items: items.filter((it) => {
        const cat = CHARACTER_CATEGORY_ORDER.includes(it.category) ? it.category : 'custom';
        return cat === sec.id;
      }),
    })).filter((sec) => sec.items.length);
    const many = grouped.length > 1;
    let y = C.top;
    const sections = grouped.map((sec, si) => {
      if (si) y += C.sectionGap;
      const rows = collageRows(sec.items.length, sec.limit);
      const columns = Math.max(...rows);
      let cellW = Math.floor((C.content - (columns - 1) * C.gap) / columns);
      if (many && columns <= 2) cellW = Math.min(cellW, sec.aspect >= 1 ? 600 : 480);
      let imageH = Math.round(cellW / sec.aspect);
      if (many && columns === 3 && sec.aspect < 1 && imageH > 760) { imageH = 760; cellW = Math.round(760 * sec.aspect); }
      const cardH = imageH + C.caption;
      const top = y;
      const cells = [];
      let index = 0;
      rows.forEach((count, r) => {
        const rowW = count * cellW + (count - 1) * C.gap;
        const x0 = C.content - rowW <= count ? C.padX : C.padX + (C.content - rowW) / 2;
        const rowY = top + C.header + r * (cardH + C.gap);
        for (let k = 0; k < count; k += 1) cells.push({ item: sec.items[index++], x: x0 + k * (cellW + C.gap), y: rowY, w: cellW, imageH, h: cardH });
      });
      const height = C.header + rows.length * cardH + (rows.length - 1) * C.gap;
      y += height;
      return { id: sec.id, label: sec.label, items: sec.items, rows, columns, cellW, imageH, cardH, top, height, cells };
    });
    return { width: C.width, height: y + C.bottom, sections };
  }

  // ---------------------------------------------------------------- publish

  return Object.freeze({
    CHARACTER_STATE_KEY, CHARACTER_SNAPSHOTS_KEY, CHARACTER_UPLOAD_DB, CHARACTER_MODELS, CHARACTER_PANELS, CHARACTER_VIEWS,
    CHARACTER_PANEL_PROMPTS, CHARACTER_CATEGORIES, CHARACTER_PRESETS, CHARACTER_LEGACY, CHARACTER_TONE_SAMPLES, CHARACTER_BOARD_LIMITS,
    characterCut, prepareBasePortraitPrompt, portraitBackgroundText, buildPortraitPrompt, classifyBgTone, shotBackgroundSuffix,
    prepareTurnaroundHint, turnaroundInstructions, customShotPrompt, shotCategory, shotViewColumn, shotInstructions,
    emptyCharacterState, normalizeCharacterState, storableCharacterState, filterRetry, refillShot, expandSteps, runButtonLabel, sortShots,
    resolvePresetBatch, progressPercentOf, bestRecord, outputNameOf, partMarkerKey, clampCrop, columnCrop, turnaroundDetailCrop,
    portraitBandCrop, boardVersion, composeLayout, smallerBoardScale, sliceBoardLayout, buildBoardSnapshot, getBoardSnapshot,
    putLocalSnapshot, boardShots, collageRows, collageLayout, CHARACTER_COLLAGE,
});
})();
if (typeof window !== 'undefined') window.QuorvelCharacterLogic = QuorvelCharacterLogic;
