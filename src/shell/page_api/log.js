// The logging service's member of the page API: __SHELL__.log.
(function () {
  "use strict";
  var shell = window.__SHELL__;
  if (!shell) return;
  var levels = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 };
  function logger(level) {
    return function (message, options) {
      var opts = options || {};
      return shell.invoke("plugin:log|log", {
        level: level,
        message: String(message),
        location: opts.location,
        file: opts.file,
        line: opts.line,
        keyValues: opts.keyValues,
      });
    };
  }
  shell.log = Object.freeze({
    trace: logger(levels.trace),
    debug: logger(levels.debug),
    info: logger(levels.info),
    warn: logger(levels.warn),
    error: logger(levels.error),
  });
})();
