// The window layer's page API object, injected at the start of every document of
// both windows: command calls with replies and event listening, over the web view's
// script message channel. The shell checks every call's window and page address
// itself; nothing here is trusted.
(function () {
  'use strict';
  if (window.__QUORVEL__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvel;
  if (!channel || typeof channel.postMessage !== 'function') return;
  const post = channel.postMessage.bind(channel);
  // The shell fills in a secret of this run; it answers only messages that carry it. This
  // script runs in the top frame only, so frames of other origins (a sandboxed frame
  // included) cannot read it, although they see the same message channel.
  const key = '__QUORVEL_CALL_KEY__';
  const listeners = new Map();

  // Resolves with the command's value or rejects with its failure value.
  function invoke(cmd, args) {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args, key });
    } catch (error) {
      return Promise.reject(error);
    }
    return Promise.resolve(post(message)).then((text) => {
      const reply = JSON.parse(String(text));
      if (reply && reply.ok) return reply.value === undefined ? null : reply.value;
      throw reply ? reply.value : 'no reply';
    });
  }

  // Subscribes once the shell allowed this page to listen; answers a function that unsubscribes.
  function listen(event, callback) {
    const name = String(event);
    return invoke('plugin:event|listen', { event: name }).then(() => {
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = { callback };
      listeners.get(name).add(entry);
      return () => listeners.get(name).delete(entry);
    });
  }

  // The shell delivers events here: { event, payload } to every listener of that name.
  function deliver(event, payload) {
    const set = listeners.get(String(event));
    if (!set) return;
    for (const entry of Array.from(set)) {
      try {
        entry.callback({ event: String(event), payload });
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  }

  const ipc = Object.freeze({ invoke });
  const api = Object.freeze({
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen, __deliver: deliver }),
  });
  Object.defineProperty(window, '__QUORVEL_IPC__', { value: ipc, enumerable: false });
  Object.defineProperty(window, '__QUORVEL__', { value: api, enumerable: false });
})();
