// The notification service's member of the page API: __SHELL__.notification.
(function () {
  "use strict";
  var shell = window.__SHELL__;
  if (!shell) return;
  shell.notification = Object.freeze({
    isPermissionGranted: function () {
      return shell.invoke("plugin:notification|is_permission_granted", {});
    },
    requestPermission: function () {
      return shell.invoke("plugin:notification|request_permission", {});
    },
    // options: a title text, or { title, body, icon }.
    sendNotification: function (options) {
      var opts = typeof options === "string" ? { title: options } : options || {};
      return shell.invoke("plugin:notification|notify", { options: opts });
    },
  });
})();
