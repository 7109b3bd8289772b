// Page entry; the workbench's scripts are loaded after this one as they are built.
(function () {
  'use strict';
  function describe(info) {
    return info && info.version ? '羽澄 ' + info.version : '工作台正在准备中';
  }
  window.QuorvelApp = { describe: describe };
})();
