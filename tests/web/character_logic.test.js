'use strict';
// The character studio's page-free part (web/character/character/05-character-logic.js), loaded alone.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { loadScripts, ROOT } = require('./lib/load_script');

const L = loadScripts(['web/character/character/05-character-logic.js']).QuorvelCharacterLogic;
const plain = (v) => JSON.parse(JSON.stringify(v));

test('the studio script is one classic script: its parts join and parse, the logic part first, no strict mode', () => {
  const dir = path.join(ROOT, 'web/character/character');
  const parts = fs.readdirSync(dir).filter((n) => /^\d+-.+\.js$/.test(n)).sort();
  assert.equal(parts[0], '05-character-logic.js');
  const joined = parts.map((n) => fs.readFileSync(path.join(dir, n), 'utf8')).join('\n');
  assert.doesNotThrow(() => new vm.Script(joined, { filename: 'character.js' }));
  assert.doesNotMatch(joined.slice(0, 400), /['"]use strict['"]/);
});

test('portrait cleaning: the two worked examples', () => {
  assert.equal(L.prepareBasePortraitPrompt('银色短发的旅行者，深绿色外套，黑色长裤，白色运动鞋，身高175cm'), '银色短发的旅行者，深绿色外套，黑色裤腰');
  assert.equal(L.prepareBasePortraitPrompt('  纯白背景，无文字  '), '纯白背景，无文字');
});

test('portrait cleaning: one row per replacement and clause filter', () => {
  const rows = [
    ['少女，身高约 168 厘米', '少女'],
    ['少女，身体微侧向左', '少女'],
    ['少女，脸部微侧看镜头', '少女'],
    ['少女，重心落在左腿上', '少女'],
    ['少女，双手自然下垂在两侧', '少女'],
    ['少女，手持长剑', '少女'],
    ['红色外套与黑色皮靴', '红色外套'],
    ['白色连衣裙，裙摆垂至脚踝', '白色连衣裙'],
    ['吊带长裙', '吊带连衣裙'],
    ['过膝风衣', '风衣'],
    ['格纹百褶短裙', '格纹百褶裙腰'],
    ['红色A字短裙', '红色裙腰'],
    ['白色连衣裙，裙身有花纹', '白色连衣裙，裙腰边缘有花纹'],
    ['蓝色阔腿牛仔裤', '蓝色牛仔裤腰头'],
    ['黑色九分西裤', '黑色裤腰'],
    ['拖地汉服', '汉服'],
    ['外套，柔和棚拍光', '外套，均匀正面无影柔光'],
    ['Full-Body shot of a knight，银甲', 'shot of a knight，银甲'],
    ['少女，半身照，干净的纯白色影棚背景，无文字、无水印', '少女'],
    ['少女，手提包是棕色的', '少女'],
    ['少女，手提包与上衣同色', '少女'],
    ['少女，肩挎手袋', '少女，肩挎手袋'],
    ['少女，赤足', '少女'],
    ['少女，胸前别着胸针，赤足', '少女，胸前别着胸针'],
  ];
  for (const [input, expected] of rows) assert.equal(L.prepareBasePortraitPrompt(input), expected, input);
});

test('portrait prompt: 500 cut, background by the description, fallback', () => {
  assert.equal(Array.from(L.prepareBasePortraitPrompt('长'.repeat(700))).length, 500);
  const grey = L.buildPortraitPrompt('少女，浅灰色背景');
  assert.ok(grey.startsWith(`${L.CHARACTER_PANEL_PROMPTS.base}。角色设定：少女`));
  assert.match(grey, /统一浅灰色无影纯色背景/);
  assert.match(L.buildPortraitPrompt('少女'), /#FFFFFF纯白底/);
  assert.match(L.buildPortraitPrompt('少女，灰底'), /统一浅灰色/);
});

test('background tone at every threshold', () => {
  const px = (v, a = 255) => [v, v, v, a];
  const all = (p) => [p, p, p, p];
  const rows = [
    [all(px(250, 239)), 'replace-white'],
    [all(px(250, 240)), 'white'],
    [all([250, 250, 232, 255]), 'white'],            // chroma 18
    [all([250, 250, 231, 255]), 'replace-white'],    // chroma 19
    [[px(250), px(250), px(250), px(228)], 'light-gray'], // spread 22, average 244.5, minimum 228
    [[px(250), px(250), px(250), px(227)], 'replace-white'], // spread 23
    [all(px(244)), 'white'],
    [all(px(243)), 'light-gray'],
    [all(px(195)), 'light-gray'],
    [all(px(194)), 'replace-white'],
    [[], 'white'],
  ];
  for (const [samples, tone] of rows) assert.equal(L.classifyBgTone(samples), tone, JSON.stringify(samples[0]));
});

test('turnaround hint and text per tone', () => {
  assert.equal(L.prepareTurnaroundHint('标准腰部以上正面半身照，银发少女，身体微侧，纯白色影棚背景，黑色长裙，无水印'), '银发少女，黑色长裙');
  assert.equal(Array.from(L.prepareTurnaroundHint('长'.repeat(400))).length, 260);
  const withHint = L.turnaroundInstructions('银发少女', 'white');
  assert.match(withHint, /（全身穿搭设定：银发少女）。标准角色设计全身三视图/);
  assert.match(withHint, /与参考图1纯白底色完全一致/);
  assert.match(L.turnaroundInstructions('', 'light-gray'), /，并根据上装风格自然延伸协调统一的下装与鞋履。.*参考图1完全一致的全画幅统一浅灰色/);
  assert.match(L.turnaroundInstructions('', 'replace-white'), /完全忽略参考图原有环境背景/);
});

test('shot texts: category leads, background suffix, head hint, 1000 cut, tear hint, side column', () => {
  const smile = L.shotInstructions({ presetId: 'expr-smile' }, 'white', false);
  assert.ok(smile.startsWith('极近景头部面部大特写'));
  assert.ok(smile.endsWith('无暗角、无渐变、无文字、标签、水印或装饰边框。'));
  assert.match(smile, /眼神变化：自然温和的微笑/);
  assert.match(L.shotInstructions({ presetId: 'expr-smile' }, 'light-gray', false), /与参考图一致的统一浅灰色/);
  const title = '雨中回眸'.repeat(100);
  const custom = { category: 'custom', title, prompt: L.customShotPrompt(title) };
  const long = L.shotInstructions(custom, 'white', true);
  assert.equal(Array.from(long).length, 1000);
  assert.ok(long.startsWith('按照指定视角、表情或构图重新拍摄'));
  assert.match(L.customShotPrompt('默默地哭'), /（保持参考图原有的瞳孔颜色/);
  assert.doesNotMatch(L.customShotPrompt('回眸'), /瞳孔颜色/);
  const side = { category: 'custom', title: '侧面站立', prompt: L.customShotPrompt('侧面站立') };
  assert.equal(L.shotViewColumn(side), 1);
  assert.ok(L.shotInstructions(side, 'white', true).endsWith(' 第一张参考图用于保留人物身份，第二张参考图用于头部方向。遵循镜头要求：侧面站立'));
  assert.equal(L.shotViewColumn({ title: '背影' }), 2);
  assert.equal(L.shotViewColumn({ title: '回眸' }), null);
  assert.equal(L.shotViewColumn({ presetId: 'ang-back', title: '侧脸' }), 2);
  assert.doesNotMatch(L.shotInstructions({ presetId: 'det-hair' }, 'white', true), /第二张参考图/);
});

test('a version-2 character migrates its old images into shots', () => {
  const img = { url: '/api/image?filename=Quorvel_a.png&type=output', filename: 'Quorvel_a.png' };
  const s = L.normalizeCharacterState({ version: 2, images: { base: img, expressions: img }, description: '少女', retry: [{ id: 'base' }] });
  assert.equal(s.version, 3);
  assert.deepEqual(plain(s.shots), [{ id: 'expressions', category: 'custom', viewColumn: null, title: '原九宫格表情', ratio: '3:4', prompt: '九宫格表情' }]);
  assert.equal(s.retry, null);
  assert.equal(s.baseDescription, '少女');
  assert.deepEqual(plain(L.normalizeCharacterState('garbage')), plain(L.emptyCharacterState()));
  assert.equal(L.normalizeCharacterState({ version: 3, model: 'other', megapixels: 3 }).model, 'z_image_turbo');
  assert.equal(L.normalizeCharacterState({ version: 3, megapixels: 3 }).megapixels, 1);
});

test('retry keeps only steps of panels and shots that exist; unknown shot ids are dropped; presets refilled', () => {
  const s = L.normalizeCharacterState({
    version: 3,
    shots: [{ id: 'shot-1', presetId: 'expr-smile', title: 'old', prompt: 'old' }, { id: 'odd', title: 'x' }],
    retry: [{ id: 'turnaround' }, { id: 'shot-1', hd: true }, { id: 'shot-9' }, { id: 'odd' }, 'junk'],
  });
  assert.deepEqual(s.shots.map((x) => x.id), ['shot-1']);
  assert.equal(s.shots[0].title, '微笑');
  assert.deepEqual(plain(s.retry), [{ id: 'turnaround' }, { id: 'shot-1', hd: true }]);
  assert.equal(L.normalizeCharacterState({ version: 3, retry: [{ id: 'gone' }] }).retry, null);
});

test('2× expansion and stored blob addresses', () => {
  assert.deepEqual(plain(L.expandSteps(['shot-1', 'shot-2'], true)), [{ id: 'shot-1' }, { id: 'shot-1', hd: true }, { id: 'shot-2' }, { id: 'shot-2', hd: true }]);
  assert.deepEqual(plain(L.expandSteps(['base'], false)), [{ id: 'base' }]);
  const stored = L.storableCharacterState({ ...L.emptyCharacterState(), images: {
    base: { url: 'blob:x/1', filename: 'me.png' }, turnaround: { url: 'blob:x/2', filename: 'Quorvel_character_board_1.png#turnaround' },
  } });
  assert.equal(stored.images.base.url, 'local-upload');
  assert.equal(stored.images.turnaround.url, 'board-slice');
});

test('the idle run button names what a click runs: the stopped steps when there are any', () => {
  const img = { url: '/api/image?filename=Quorvel_1.png&type=output', filename: 'Quorvel_1.png' };
  const rows = [
    [{ confirmed: false, images: {}, retry: null }, '生成半身照'],
    [{ confirmed: false, images: { base: img }, retry: null }, '重新生成半身照'],
    [{ confirmed: true, images: { base: img }, retry: null }, '生成三视图'],
    [{ confirmed: true, images: { base: img, turnaround: img }, retry: null }, '重新生成三视图'],
    [{ confirmed: false, images: {}, retry: [{ id: 'base' }, { id: 'base', hd: true }] }, '生成半身照'],
    [{ confirmed: true, images: { base: img }, retry: [{ id: 'turnaround' }] }, '生成三视图'],
    [{ confirmed: true, images: { base: img, turnaround: img }, retry: [{ id: 'turnaround', hd: true }] }, '继续放大三视图'],
    [{ confirmed: false, images: { base: img }, retry: [{ id: 'base', hd: true }] }, '继续放大半身照'],
    // A stopped chain of expressions after a turnaround: the click runs the expressions.
    [{ confirmed: true, images: { base: img, turnaround: img, 'shot-1': img }, retry: [{ id: 'shot-1', hd: true }, { id: 'shot-2' }, { id: 'shot-2', hd: true }] },
      '继续生成 2 项扩展资产'],
    [{ confirmed: true, images: { base: img, turnaround: img }, retry: [{ id: 'shot-3' }] }, '继续生成 1 项扩展资产'],
    [{ confirmed: true, images: { base: img, turnaround: img, 'shot-1': img }, retry: [{ id: 'shot-1', hd: true }] }, '继续放大 1 项扩展资产'],
    [{ confirmed: true, images: { base: img, turnaround: img }, retry: [] }, '重新生成三视图'],
  ];
  for (const [state, label] of rows) assert.equal(L.runButtonLabel(state), label, JSON.stringify(state.retry));
});

test('resolvePresetBatch: every branch', () => {
  const shot = (presetId) => ({ id: `shot-${presetId}`, presetId });
  const rows = [
    [['expr-laugh'], [], '生成「大笑」', 1, ''],
    [['expr-laugh', 'expr-cold'], [], '生成已选 2 项', 2, '将依次生成：大笑、冷漠'],
    [[], [], '一键生成 4 项常用表情', 4, '将依次生成：微笑、愤怒、委屈落泪、惊讶'],
    [['ang-profile'], [], '一键生成 4 项常用表情', 4, '将依次生成：微笑、愤怒、委屈落泪、惊讶'],
    [[], ['expr-smile', 'expr-laugh', 'expr-angry', 'expr-cry', 'expr-surprise', 'expr-cold', 'expr-shy'], '补全最后 1 项「沉思」', 1, ''],
    [[], ['expr-smile'], '补全剩余 7 项表情', 7, '将依次生成：大笑、愤怒、委屈落泪、惊讶、冷漠、害羞、沉思'],
  ];
  for (const [selected, made, label, count, tooltip] of rows) {
    const plan = L.resolvePresetBatch('expression', selected, made.map(shot));
    assert.equal(plan.label, label);
    assert.equal(plan.list.length, count);
    assert.equal(plan.tooltip, tooltip);
  }
  const all = L.CHARACTER_PRESETS.filter((p) => p.category === 'detail').map((p) => shot(p.id));
  const done = L.resolvePresetBatch('detail', [], all);
  assert.equal(done.label, '全部细节已生成');
  assert.equal(done.list.length, 0);
  assert.equal(L.resolvePresetBatch('detail', [], []).label, '一键生成全部 4 项细节');
});

test('shot order: category, preset order, creation order', () => {
  const shots = [
    { id: 'shot-1', category: 'custom', title: 'a' },
    { id: 'shot-2', presetId: 'ang-back' },
    { id: 'shot-3', presetId: 'expr-cry' },
    { id: 'shot-4', category: 'weird' },
    { id: 'shot-5', presetId: 'expr-smile' },
    { id: 'shot-6', category: 'expression', title: 'own' },
    { id: 'shot-7', presetId: 'det-hair' },
  ];
  assert.deepEqual(L.sortShots(shots).map((s) => s.id), ['shot-5', 'shot-3', 'shot-6', 'shot-2', 'shot-7', 'shot-1', 'shot-4']);
});

test('crops: columns of a 1200-wide turnaround, bands inside the image and at least 32 px', () => {
  assert.deepEqual([0, 1, 2].map((c) => { const r = L.columnCrop(1200, 800, c); return [r.x, r.x + r.w]; }), [[0, 400], [400, 800], [800, 1200]]);
  assert.deepEqual(plain(L.columnCrop(1000, 600, 1)), { x: 333, y: 0, w: 334, h: 600 });
  assert.deepEqual(plain(L.turnaroundDetailCrop(1200, 800, [0, 0.58, 0.99])), { x: 0, y: 464, w: 400, h: 328 });
  assert.deepEqual(plain(L.portraitBandCrop(600, 800, [0.32, 0.84])), { x: 0, y: 256, w: 600, h: 416 });
  assert.deepEqual(plain(L.clampCrop(100, 100, 90, 95, 120, 99)), { x: 68, y: 68, w: 32, h: 32 });
  assert.deepEqual(plain(L.clampCrop(20, 20, -5, -5, 50, 50)), { x: 0, y: 0, w: 20, h: 20 });
});

test('board composition arithmetic and version', () => {
  const layout = L.composeLayout({ width: 1200, height: 1600 }, { width: 2400, height: 1600 });
  assert.deepEqual([layout.scale, layout.width, layout.height], [2, 3600, 1600]);
  assert.deepEqual(plain(layout.draws[0]), { id: 'base', sx: 0, sy: 0, sw: 1200, sh: 1600, x: 0, y: 0, w: 600, h: 800 });
  const big = L.composeLayout({ width: 3456, height: 4608 }, { width: 4992, height: 3328 });
  assert.deepEqual([big.scale, big.width, big.height], [5.76, 10368, 4608]);
  const tall = L.composeLayout({ width: 600, height: 1200 }, { width: 1200, height: 800 });
  assert.equal(tall.draws[0].sy, (1200 - 800) * 0.15);
  assert.equal(L.composeLayout({ width: 100000, height: 100000 }, { width: 60000, height: 40000 }).scale, 6);
  assert.equal(L.composeLayout({ width: 300, height: 400 }, { width: 600, height: 400 }).scale, 1);
  assert.equal(L.smallerBoardScale(5.76), 4.32);
  assert.equal(L.smallerBoardScale(1.2), 1);
  assert.equal(L.smallerBoardScale(1), 0);
  const rec = (n) => ({ url: `/api/image?filename=${n}&type=output`, filename: n });
  assert.equal(L.boardVersion({ base: rec('a.png') }), '');
  assert.equal(L.boardVersion({ base: { ...rec('a.png'), hd: rec('b.png') }, turnaround: rec('c.png') }), '["a.png","b.png","c.png",""]');
  assert.equal(L.boardVersion({ base: { url: 'blob:x', filename: 'me.png' }, turnaround: rec('c.png') }, 'k-1'), '["k-1","","c.png",""]');
  assert.deepEqual(plain(L.sliceBoardLayout(3600, 1600)), { base: { x: 0, y: 0, w: 1200, h: 1600 }, turnaround: { x: 1200, y: 0, w: 2400, h: 1600 } });
});

test('collage: 5 expressions and 3 angles make 2542 × 1540; 7 angles make rows of 4 and 3', () => {
  const items = (cat, n) => Array.from({ length: n }, () => ({ category: cat }));
  const mixed = L.collageLayout([...items('expression', 5), ...items('angle', 3)]);
  assert.deepEqual([mixed.width, mixed.height], [2542, 1540]);
  assert.deepEqual(plain(mixed.sections.map((s) => s.rows)), [[5], [3]]);
  assert.deepEqual(plain(mixed.sections.map((s) => [s.cellW, s.imageH])), [[476, 476], [570, 760]]);
  assert.equal(mixed.sections[0].cells[0].x, 44); // 2452 of 2454 px: a full row
  assert.equal(mixed.sections[1].cells[0].x, 44 + (2454 - (3 * 570 + 36)) / 2);
  const angles = L.collageLayout(items('angle', 7));
  assert.deepEqual(plain(angles.sections[0].rows), [4, 3]);
  assert.deepEqual(plain(L.collageRows(9, 4)), [3, 3, 3]);
  assert.deepEqual(plain(L.collageRows(4, 4)), [4]);
  const fill = L.collageLayout(items('expression', 4)).sections[0];
  assert.equal(fill.cells[0].x, 44);
  assert.equal(L.collageLayout([{ category: undefined }, { category: 'x' }]).sections[0].label, '自定义镜头');
});

test('snapshots: choice between local and backend, the 40 newest, sized to the route', () => {
  const snap = (updatedAt, n) => ({ updatedAt, shots: Array.from({ length: n }, (_, i) => ({ id: `shot-${i}` })) });
  const rows = [
    [snap(5, 2), snap(9, 0), 'local'],
    [snap(9, 0), snap(5, 2), 'backend'],
    [snap(9, 1), snap(5, 1), 'local'],
    [snap(5, 1), snap(5, 1), 'backend'],
    [null, snap(1, 0), 'backend'],
    [snap(1, 0), null, 'local'],
    [{ ...snap(9, 0), shotsCleared: true }, snap(5, 2), 'local'],
    [{ ...snap(4, 0), shotsCleared: true }, snap(5, 2), 'backend'],
  ];
  for (const [local, backend, which] of rows) assert.equal(L.getBoardSnapshot(local, backend), which === 'local' ? local : backend);
  assert.equal(L.getBoardSnapshot(null, null), null);
  let store = {};
  for (let i = 0; i < 45; i += 1) store = L.putLocalSnapshot(store, `b${i}`, { updatedAt: i });
  assert.equal(Object.keys(store).length, 40);
  assert.ok(!('b4' in store) && 'b5' in store && 'b44' in store);
  const state = { ...L.emptyCharacterState(), shots: Array.from({ length: 130 }, (_, i) => ({ id: `shot-${i}`, title: 'T'.repeat(90), prompt: 'P'.repeat(600), category: 'custom' })), images: {
    'shot-0': { url: '/api/image?filename=Quorvel_a.png&type=output', filename: 'Quorvel_a.png', duration_seconds: 3, extra: 'x'.repeat(1000) },
    'shot-1': { url: 'blob:x', filename: 'y.png' },
  } };
  const out = L.buildBoardSnapshot(state, 7);
  assert.equal(out.shots.length, 120);
  assert.equal(out.shots[0].title.length, 80);
  assert.equal(out.shots[0].prompt.length, 500);
  assert.deepEqual(plain(out.shotImages), { 'shot-0': { filename: 'Quorvel_a.png', url: '/api/image?filename=Quorvel_a.png&type=output' } });
  const shots = L.boardShots({ shots: [{ id: 'shot-1' }, { id: 'shot-2' }, { id: 'shot-3' }], shotImages: {
    'shot-1': { url: '/u1', filename: 'a.png' }, 'shot-2': { url: '/u2', filename: 'gone.png' },
  } }, new Set(['gone.png']));
  assert.deepEqual(shots.map((e) => e.shot.id), ['shot-1']);
});

test('part markers and output names', () => {
  const r = { url: '/api/image?filename=Quorvel_x_1.png&type=output', filename: 'Quorvel_x_1.png', duration_seconds: 4.5 };
  assert.equal(L.partMarkerKey(r), 'quorvel.character-part:Quorvel_x_1.png:4.5');
  assert.equal(L.partMarkerKey({ ...r, duration_seconds: '4' }), '');
  assert.equal(L.partMarkerKey({ ...r, url: '/api/image?filename=Quorvel_x_1.png&type=output&subfolder=a' }), '');
  assert.equal(L.outputNameOf(r), 'Quorvel_x_1.png');
  assert.equal(L.outputNameOf({ url: '/api/image?filename=..%2Fx.png&type=output' }), '');
  assert.equal(L.progressPercentOf({ progress: 120 }, 5), 99);
  assert.equal(L.progressPercentOf({ value: 0, maximum: 10 }, 5), 1);
  assert.equal(L.progressPercentOf({ stage: 'saving' }, 5), 99);
  assert.equal(L.progressPercentOf({}, 5), 5);
});
