// Page side of the command bridge, run at document start in the top frame.
// window.__SHELL_BRIDGE__.invoke(cmd, args) posts the call with this launch's
// key and returns a Promise settled with the shell's answer.
(function () {
  'use strict';
  var key = __VELMORA_INVOKE_KEY__;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.velmoraBridge;
  if (!handler) return;
  // Bound now, before any page script can replace it.
  var post = handler.postMessage.bind(handler);

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var text = JSON.stringify(args === undefined ? {} : args);
      post({cmd: String(cmd), args: text === undefined ? 'null' : text, key: key}).then(
        function (reply) {
          if (reply && reply.ok === true) resolve(reply.value);
          else reject(reply ? reply.error : null);
        },
        reject);
    });
  }

  Object.defineProperty(window, '__SHELL_BRIDGE__', {
    value: Object.freeze({invoke: invoke}),
    writable: false,
    configurable: false
  });
})();
