'use strict';
// The asset library's wording and arithmetic: day labels, batch sizes, count texts, empty
// states and the toasts of a batch delete.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./lib/load_script');

const w = loadScripts(['web/workspace/app/61-asset-text.js']);

test('day labels', () => {
  const now = new Date(2026, 11, 13, 9, 30);
  const cases = [
    ['2026-12-13', '今天'],
    ['2026-03-05', '2026 年 3 月 5 日'],
    ['2025-12-13', '2025 年 12 月 13 日'],
    ['2026-02-30', '日期未知'],
    ['', '日期未知'],
    ['unknown', '日期未知'],
    ['2026-3-5', '日期未知'],
  ];
  for (const [day, label] of cases) assert.equal(w.assetDayLabel(day, now), label, day);
  assert.equal(w.assetDayOf({ created: '2026-03-05T10:11:12' }), '2026-03-05');
  assert.equal(w.assetDayLabel(w.assetDayOf({}), now), '日期未知');
});

test('batch sizes follow the window width breakpoints', () => {
  const cases = [
    // [gallery width, height, window width] -> cards
    [[1240, 700, 1400], 56], // 8 columns x (5 + 2) rows
    [[1240, 700, 961], 56],
    [[940, 700, 960], 7 * (6 + 2)], // m = 120: 7 columns, ceil(700/120) = 6
    [[600, 500, 640], 5 * (5 + 2)], // m = 105: 5 columns, ceil(500/105) = 5
    [[600, 500, 641], 4 * (5 + 2)], // m = 120
    [[100, 100, 1400], 12], // at least 12
    [[120, 900, 500], 12], // one column
  ];
  for (const [args, want] of cases) assert.equal(w.assetBatchSize(...args), want, args.join(' × '));
  assert.deepEqual({ ...w.assetGalleryBox(0, 0, 1280, 800) }, { width: 1184, height: 660 });
  assert.deepEqual({ ...w.assetGalleryBox(0, 0, 300, 400) }, { width: 320, height: 480 });
  assert.deepEqual({ ...w.assetGalleryBox(1240, 700, 1400, 900) }, { width: 1240, height: 700 });
});

test('count texts, footers, sizes and times', () => {
  assert.equal(w.assetCountText(150, 150), '150 张');
  assert.equal(w.assetCountText(0, 150), '0 / 150 张');
  assert.equal(w.assetSelectedText(3, 1), '已选 3 张（1 张不在当前筛选中）');
  assert.equal(w.assetSelectedText(3, 0), '已选 3 张');
  assert.equal(w.assetFooterText(56, 150), '继续下滑加载更多 · 已显示 56 / 150 张');
  assert.equal(w.assetFooterText(150, 150), '已显示全部 150 张资产');
  const sizes = [[1048576 * 1.5, '1.50 MB'], [2048, '2.0 KB'], [1023, '1023 B'], [null, '暂无'], [-1, '暂无'], ['x', '暂无']];
  for (const [bytes, text] of sizes) assert.equal(w.assetFileSize(bytes), text, String(bytes));
  assert.equal(w.assetTimeText('2026-03-05T10:11:12.345'), '2026-03-05 10:11');
});

test('labels, search and the detail prompt', () => {
  const item = { filename: 'Quorvel_00001_.png', prompt: '海'.repeat(100) };
  assert.equal(w.assetCardLabel('文生图', item, false), `查看文生图：${'海'.repeat(80)}`);
  assert.equal(w.assetCardLabel('文生图', { filename: 'a.png' }, true), '选择文生图：a.png');
  assert.equal(w.assetMatchesSearch({ prompt: 'A Red Fox', filename: 'x.png' }, ' red '), true);
  assert.equal(w.assetMatchesSearch({ prompt: '', filename: 'Quorvel_edit_1.png' }, 'EDIT'), true);
  assert.equal(w.assetMatchesSearch({ prompt: '猫', filename: 'x.png' }, '狗'), false);
  assert.equal(w.assetDetailPrompt({ kind: 'outfit', prompt: 'System text. Additional user request: 换成红裙子' }), '换成红裙子');
  assert.equal(w.assetDetailPrompt({ kind: 'outfit', prompt: 'System text. Additional user request:  ' }), 'System text. Additional user request:');
  assert.equal(w.assetDetailPrompt({ kind: 'create', prompt: 'Additional user request: x' }), 'Additional user request: x');
});

test('empty states in their order', () => {
  const base = { search: '', total: 10, favoriteOnly: false, kindFilter: 'all', favoritesElsewhere: false, project: '' };
  const cases = [
    [{ search: '狐狸' }, '没有找到与搜索内容匹配的图片', '清空搜索'],
    [{ search: '狐狸', total: 0 }, '还没有图片可供搜索', '清空搜索'],
    [{ favoriteOnly: true, kindFilter: 'edit', favoritesElsewhere: true }, '当前分类没有收藏的图片', '查看全部收藏'],
    [{ favoriteOnly: true }, '还没有收藏的图片', undefined],
    [{ kindFilter: 'edit' }, '当前分类还没有图片', undefined],
    [{ project: 'p1' }, '项目中还没有符合条件的图片', undefined],
    [{ total: 0 }, '还没有生成的图片', '去创作'],
  ];
  for (const [facts, text, action] of cases) {
    const got = w.assetEmptyState({ ...base, ...facts });
    assert.deepEqual([got.text, got.action], [text, action], JSON.stringify(facts));
  }
});

test('batch delete toasts and list signatures', () => {
  assert.equal(w.assetBatchDeleteToast(0, 5, '请先重启羽澄再删除，以便支持回收站恢复'), '请先重启羽澄再删除，以便支持回收站恢复（已移入 0 张）');
  assert.equal(w.assetBatchDeleteToast(3, 2, ''), '已删除 3 张，2 张删除失败');
  assert.equal(w.assetBatchDeleteToast(3, 0, ''), '已删除 3 张图片');
  const a = [{ filename: 'a', favorite: false, created: '1' }];
  assert.equal(w.assetSignature(a), w.assetSignature([{ ...a[0], prompt: 'changed' }]));
  assert.notEqual(w.assetSignature(a), w.assetSignature([{ ...a[0], favorite: true }]));
  const cases = [
    [[{ ...a[0], prompt: 'changed' }], false],
    [[{ ...a[0], favorite: true }], true],
    [[{ ...a[0], created: '2' }], true],
    [[{ ...a[0], filename: 'b' }], true],
    [[], true],
    [[a[0], a[0]], true],
  ];
  for (const [after, changed] of cases) {
    assert.equal(w.assetListChanged(a, after), changed, JSON.stringify(after));
    assert.equal(w.assetSignature(a) !== w.assetSignature(after), changed, 'the same rule as the signature');
  }
});

test('the search key holds the prompt and the file name in lower case, not across them', () => {
  const key = w.assetSearchKey({ prompt: 'A Red FOX', filename: 'Quorvel_Edit_1.png' });
  for (const [needle, found] of [['red fox', true], ['edit_1', true], ['foxquorvel', false], ['狗', false]]) {
    assert.equal(key.includes(needle), found, needle);
  }
});
