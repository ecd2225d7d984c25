#include "platform/bridge_script.h"

namespace myrelbrook::platform {

// Every rejection is a plain string; the native reply is a JSON envelope
// {"ok":true,"value":...} or {"ok":false,"error":"..."}.
const char* const kBridgeScript = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'MyrelbrookShell')) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.myrelbrook;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var PromiseCtor = Promise;

  function text(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    try { return String(error); } catch (e) { return 'unknown error'; }
  }

  function invoke(command, args) {
    var message;
    try {
      message = stringify({ cmd: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return PromiseCtor.reject(text(e));
    }
    var sent;
    try {
      sent = post(message);
    } catch (e) {
      return PromiseCtor.reject(text(e));
    }
    return PromiseCtor.resolve(sent).then(function (raw) {
      var envelope;
      try { envelope = parse(raw); } catch (e) { throw 'invalid reply from the native side'; }
      if (envelope && envelope.ok === true) return envelope.value === undefined ? null : envelope.value;
      throw (envelope && typeof envelope.error === 'string') ? envelope.error : 'command failed';
    }, function (error) {
      throw text(error);
    });
  }

  var listeners = new Map();
  var nextId = 1;

  function listen(event, handler) {
    if (typeof handler !== 'function') return PromiseCtor.reject('handler must be a function');
    var name = String(event);
    var id = nextId++;
    // Registered before the native side knows, so no early event is lost.
    listeners.set(id, { event: name, handler: handler });
    return invoke('plugin:event|listen', { event: name, handler: id }).then(function () {
      var done = false;
      return function unlisten() {
        if (done) return PromiseCtor.resolve();
        done = true;
        listeners.delete(id);
        return invoke('plugin:event|unlisten', { event: name, eventId: id })
          .then(function () {}, function () {});
      };
    }, function (error) {
      listeners.delete(id);
      throw error;
    });
  }

  function dispatch(event, payload) {
    listeners.forEach(function (entry) {
      if (entry.event !== event) return;
      try {
        entry.handler({ event: event, payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; }, 0);
      }
    });
  }

  var shell = Object.freeze({
    invoke: invoke,
    currentWindow: Object.freeze({
      minimize: function () { return invoke('plugin:window|minimize', {}); },
      close: function () { return invoke('plugin:window|close', {}); },
      startDragging: function () { return invoke('plugin:window|start_dragging', {}); }
    }),
    event: Object.freeze({ listen: listen })
  });
  Object.defineProperty(window, 'MyrelbrookShell', { value: shell, enumerable: true });
  Object.defineProperty(window, '__myrelbrookEmit', { value: dispatch });
})();
)JS";

}  // namespace myrelbrook::platform
