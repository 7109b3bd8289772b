'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./lib/load_script');

// The page scripts log what they translate; keep the test output quiet.
const quiet = { ...console, warn() {}, info() {} };
const controls = (globals = {}) => loadScripts(['web/ui-controls.js'], { console: quiet, ...globals }).UiControls;

test('English and technical error texts become short Chinese sentences', () => {
  const { readableError } = controls();
  const fallback = '操作失败，请稍后重试';
  for (const [input, want] of [
    ['TypeError: Failed to fetch', '无法连接本地服务，请确认羽澄正在运行'],
    ['Error invoking remote method \'app_save\': Error: connect ECONNREFUSED 127.0.0.1:8795', '无法连接本地服务，请确认羽澄正在运行'],
    ['AbortError: signal is aborted without reason', '请求超时，请稍后重试'],
    ['The operation timed out.', '请求超时，请稍后重试'],
    ['SyntaxError: Unexpected token < in JSON at position 0', '服务返回异常，请稍后重试'],
    ['QuotaExceededError: the quota has been exceeded', '本地存储空间不足，请清理后重试'],
    ['EPERM: operation not permitted', '权限不足，请检查系统权限后重试'],
    ['EBUSY: resource busy or locked', '文件正被占用，请稍后重试'],
    ['ENOENT: no such file or directory', '找不到对应文件或文件夹'],
    ['ENOSPC: no space left on device', '磁盘空间不足，请清理后重试'],
    ['HTTP 502', '本地服务暂时无响应，请稍后重试'],
    ['HTTP 503 Service Unavailable', '服务返回异常，请稍后重试'],
    ['HTTP 500', '本地服务暂时无响应，请稍后重试'],
    ['HTTP 404', '服务接口未就绪，请重启羽澄后再试'],
    ['HTTP 413', '请求异常，请稍后重试'],
    ['TypeError: Cannot read properties of undefined (reading \'x\')', fallback],
    ['Traceback (most recent call last): File "x.py"', fallback],
    ['Something odd happened', fallback],
    ['', fallback],
    [null, fallback],
    [new Error('  '), fallback],
  ]) assert.equal(readableError(input), want, String(input));
});

test('a Chinese prefix keeps its place and only a technical detail is translated', () => {
  const { readableError } = controls();
  for (const [input, options, want] of [
    ['保存失败：failed to fetch', {}, '保存失败：无法连接本地服务，请确认羽澄正在运行'],
    ['保存失败: HTTP 500', {}, '保存失败:本地服务暂时无响应，请稍后重试'],
    ['已保存：quorvel-2026-01-02-030405.png', {}, '已保存：quorvel-2026-01-02-030405.png'],
    ['已完成：Failed to fetch', {}, '无法连接本地服务，请确认羽澄正在运行'],
    ['下载失败：model.safetensors', {}, '下载失败：model.safetensors'],
    ['读取失败：unknown reason here', {}, '读取失败：操作失败，请稍后重试'],
    ['模型：Z-Image Turbo', { allowPlainLabel: true }, '模型：Z-Image Turbo'],
    ['读取失败：bad header found', { allowPlainLabel: true }, '读取失败：操作失败，请稍后重试'],
    ['图片已打开', {}, '图片已打开'],
    ['Error invoking remote method "x": Error: 磁盘已满', {}, '磁盘已满'],
  ]) assert.equal(readableError(input, undefined, options), want, input);
});

test('plain English labels pass only when allowed and not a sentence', () => {
  const { readableError } = controls();
  assert.equal(readableError('FLUX.2', '失败', { allowPlainLabel: true }), 'FLUX.2');
  assert.equal(readableError('FLUX.2', '失败'), '失败');
  assert.equal(readableError('Model not found', '失败', { allowPlainLabel: true }), '失败');
});

const reply = (status, body, type = 'application/json') => new Response(body, { status, headers: { 'Content-Type': type } });

test('JSON replies are read with one policy', async () => {
  const { readJsonResponse } = controls();
  assert.deepEqual({ ...(await readJsonResponse(reply(200, '{"ok":true}'))) }, { ok: true });
  for (const [response, want] of [
    [reply(502, '<!doctype html><title>Bad Gateway</title>', 'text/html'), '本地生图引擎暂时无响应，请稍后重试或检查运行状态'],
    [reply(404, ''), '服务接口未就绪，请重启羽澄后再试'],
    [reply(400, '{"error":"提示词不能为空"}'), '提示词不能为空'],
    [reply(409, '{"detail":"已有任务在运行"}'), '已有任务在运行'],
    [reply(400, 'plain words', 'text/plain'), 'plain words'],
    [reply(418, '{}'), '服务请求失败，请稍后重试'],
    [reply(200, '<html><body>oops</body></html>', 'text/html'), '本地生图引擎返回了异常页面，请检查「设置 → 运行状态」'],
    [reply(200, '[1,2]'), '服务请求失败，请稍后重试'],
    [reply(200, 'not json', 'text/plain'), '服务请求失败，请稍后重试'],
  ]) {
    await assert.rejects(readJsonResponse(response), (error) => error.message === want, want);
  }
});

test('a failed reply goes through the canvas error wording when it exists', async () => {
  const { readJsonResponse } = controls({ readableGenerationError: (text) => `译：${text}` });
  await assert.rejects(readJsonResponse(reply(500, '{"error":"CUDA out of memory"}')), { message: '译：CUDA out of memory' });
  const html = controls({ readableGenerationError: () => '<!DOCTYPE html>' }).readJsonResponse;
  await assert.rejects(html(reply(500, '{"error":"x"}')), { message: '本地生图引擎暂时无响应，请稍后重试或检查运行状态' });
});
