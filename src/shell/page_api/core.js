// The page API: window.__SHELL__ with invoke(command, args) and listen(event, handler).
//
// Calls leave the page as a "quenmark:call" document event whose detail is JSON text
// {id, cmd, args}; the shell's bridge, which lives in a script world of its own in the top frame,
// answers with "quenmark:reply" ({id, ok, value | error}) and delivers events with
// "quenmark:event" ({event, payload, ids}). Frames below the top one get no bridge, so a page
// embedded in another one cannot reach the shell.
(function () {
  "use strict";
  if (window.__SHELL__ !== undefined) return;

  // Taken now, before any page script can replace them.
  var doc = document;
  var CustomEventCtor = window.CustomEvent;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var addListener = EventTarget.prototype.addEventListener;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var PromiseCtor = Promise;
  var MapCtor = Map;
  var setTimer = window.setTimeout;

  var calls = new MapCtor();      // call id -> { resolve, reject }
  var listeners = new MapCtor();  // listener id -> { event, handler }
  var early = new MapCtor();      // listener id -> events that came before its id was known
  var EARLY_LIMIT = 64;
  var nextCall = 1;

  function send(text) {
    dispatch.call(doc, new CustomEventCtor("quenmark:call", { detail: text }));
  }

  function read(event) {
    if (typeof event.detail !== "string") return null;
    try {
      return parse(event.detail);
    } catch (_) {
      return null;
    }
  }

  function invoke(command, args) {
    return new PromiseCtor(function (resolve, reject) {
      var id = nextCall++;
      var text;
      try {
        text = stringify({ id: id, cmd: String(command), args: args === undefined ? {} : args });
      } catch (error) {
        reject(String(error));
        return;
      }
      calls.set(id, { resolve: resolve, reject: reject });
      send(text);
    });
  }

  function run(listener, message, id) {
    try {
      listener.handler({ event: message.event, id: id, payload: message.payload });
    } catch (error) {
      // A failing handler must not keep the others from their event.
      setTimer(function () { throw error; }, 0);
    }
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return PromiseCtor.reject("listen: the handler is not a function");
    var name = String(event);
    return invoke("plugin:event|listen", { event: name }).then(function (id) {
      var listener = { event: name, handler: handler };
      listeners.set(id, listener);
      var waiting = early.get(id);
      if (waiting) {
        early.delete(id);
        for (var i = 0; i < waiting.length; i++) run(listener, waiting[i], id);
      }
      return function unlisten() {
        listeners.delete(id);
        return invoke("plugin:event|unlisten", { event: name, id: id });
      };
    });
  }

  addListener.call(doc, "quenmark:reply", function (event) {
    var message = read(event);
    if (!message) return;
    var call = calls.get(message.id);
    if (!call) return;
    calls.delete(message.id);
    if (message.ok) call.resolve(message.value);
    else call.reject(message.error);
  });

  addListener.call(doc, "quenmark:event", function (event) {
    var message = read(event);
    if (!message || !Array.isArray(message.ids)) return;
    for (var i = 0; i < message.ids.length; i++) {
      var id = message.ids[i];
      var listener = listeners.get(id);
      if (listener) {
        if (listener.event === message.event) run(listener, message, id);
      } else if (early.size < EARLY_LIMIT) {
        // The listen reply may still be on its way: keep the event for the id it names.
        var list = early.get(id) || [];
        list.push(message);
        early.set(id, list);
      }
    }
  });

  // A press on an element marked data-shell-drag-region moves the window; a double press on it
  // maximises or restores the window. Elements inside the region keep their own clicks.
  addListener.call(doc, "mousedown", function (event) {
    var target = event.target;
    if (event.button !== 0 || !target || typeof target.hasAttribute !== "function") return;
    if (!target.hasAttribute("data-shell-drag-region")) return;
    event.preventDefault();
    var command = event.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    invoke(command, {}).catch(function () {});
  }, true);

  Object.defineProperty(window, "__SHELL__", {
    value: { invoke: invoke, listen: listen },
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
