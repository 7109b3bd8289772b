// The page bridge of the shell's packaged pages: window.launcher, window.splashProgress
// and window.quorvelDesktop, through which pages call shell commands and hear events.
(function (root) {
  'use strict';

  const NOT_READY = '桌面通信未就绪';
  const EVENT_POLL_MS = 15;
  const DEFAULT_LAN_PORT = 8796;

  // The call function of the shell's IPC object, or of the global page API.
  function callFunction(win) {
    const ipc = win.__QUORVEL_IPC__;
    if (ipc && typeof ipc.invoke === 'function') return ipc.invoke.bind(ipc);
    const api = win.__QUORVEL__;
    if (api && api.core && typeof api.core.invoke === 'function') return api.core.invoke.bind(api.core);
    return null;
  }

  function makeInvoke(win) {
    return function invoke(cmd, args) {
      const call = callFunction(win);
      if (!call) return Promise.reject(new Error(NOT_READY));
      try {
        return Promise.resolve(call(cmd, args === undefined ? {} : args));
      } catch (error) {
        return Promise.reject(error);
      }
    };
  }

  // Subscribes at once when the event facility is there, else checks every 15 ms until it is.
  function makeSubscribe(win) {
    return function subscribe(event, callback) {
      const tryNow = () => {
        const api = win.__QUORVEL__;
        if (!api || !api.event || typeof api.event.listen !== 'function') return false;
        Promise.resolve(api.event.listen(event, (envelope) => callback(envelope ? envelope.payload : undefined)))
          .catch(() => {});
        return true;
      };
      if (tryNow()) return;
      const timer = win.setInterval(() => {
        if (tryNow()) win.clearInterval(timer);
      }, EVENT_POLL_MS);
    };
  }

  function lanPort(port) {
    const n = Number(port);
    return Number.isFinite(n) && n !== 0 ? n : DEFAULT_LAN_PORT;
  }

  function desktopMembers(invoke) {
    return {
      chooseFolder: (defaultPath) =>
        invoke('settings_choose_folder', { defaultPath: typeof defaultPath === 'string' ? defaultPath : '' }),
      openModelsFolder: () => invoke('settings_open_models_folder'),
      openExternal: (url) => invoke('settings_open_external_url', { url: url === undefined || url === null ? '' : String(url) }),
      allowLanFirewall: (port) => invoke('settings_allow_lan_firewall', { port: lanPort(port) }),
      applyUpdate: () => invoke('app_apply_update'),
    };
  }

  function install(win) {
    const invoke = makeInvoke(win);
    const subscribe = makeSubscribe(win);
    win.launcher = {
      start: () => invoke('launcher_start'),
      prepare: () => invoke('launcher_prepare'),
      resolveConflict: () => invoke('launcher_resolve_conflict'),
      bootStage: (stage) => {
        invoke('launcher_boot_stage', { stage: stage === undefined || stage === null ? '' : String(stage) })
          .catch(() => {});
      },
      choose: () => invoke('launcher_choose'),
      getConfig: () => invoke('launcher_config'),
      hardware: () => invoke('launcher_hardware'),
      driver: () => invoke('launcher_driver'),
      logs: () => invoke('launcher_logs'),
      onStatus: (callback) => subscribe('launcher:status', callback),
    };
    win.splashProgress = { onChange: (callback) => subscribe('splash:progress', callback) };
    const existing = win.quorvelDesktop && typeof win.quorvelDesktop === 'object' ? win.quorvelDesktop : {};
    win.quorvelDesktop = Object.assign(existing, desktopMembers(invoke));
  }

  root.QuorvelBridge = { install, desktopMembers, makeInvoke, lanPort, NOT_READY };
  install(root);
})(typeof window !== 'undefined' ? window : globalThis);
