// Evaluates classic page scripts in a fresh vm context, the way the page loads
// them: one shared global scope, `window` being that scope.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const ROOT = path.resolve(__dirname, '../../..');

// loadScripts(['web/app.js', ...], { extra globals }) -> the context (its `window`)
function loadScripts(files, globals = {}) {
  const context = {
    console,
    setTimeout,
    clearTimeout,
    setInterval,
    clearInterval,
    queueMicrotask,
    URL,
    URLSearchParams,
    TextEncoder,
    TextDecoder,
    AbortController,
    AbortSignal,
    Blob,
    File,
    Response,
    Headers,
    Event,
    CustomEvent,
    atob,
    btoa,
    ...globals,
  };
  context.window = context;
  context.globalThis = context;
  vm.createContext(context);
  for (const file of files) {
    const full = path.resolve(ROOT, file);
    vm.runInContext(fs.readFileSync(full, 'utf8'), context, { filename: full });
  }
  return context;
}

module.exports = { loadScripts, ROOT };
