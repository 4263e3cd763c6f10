// The update service's member of the page API: __SHELL__.updater.
(function () {
  "use strict";
  var shell = window.__SHELL__;
  if (!shell) return;
  shell.updater = Object.freeze({
    check: function (options) {
      return shell.invoke("plugin:updater|check", options || {});
    },
    downloadAndInstall: function (options) {
      return shell.invoke("plugin:updater|download_and_install", options || {});
    },
  });
})();
