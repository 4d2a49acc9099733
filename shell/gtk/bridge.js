// Page side of the command bridge, run at document start in the top frame of a
// view that pages may call from. It holds no key and cannot reach the program:
// window.__SHELL_BRIDGE__.invoke(cmd, args) hands the call, as text, to the
// bridge's own script world through an event on the document, and settles the
// returned Promise with the answer that comes back the same way.
(function () {
  'use strict';
  var REQUEST = __VELMORA_REQUEST_EVENT__;
  var ANSWER = __VELMORA_ANSWER_EVENT__;
  // Bound now, before any page script can replace them.
  var doc = document;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var Custom = CustomEvent;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var waiting = Object.create(null);
  var next = 0;

  doc.addEventListener(ANSWER, function (e) {
    var answer;
    try {
      answer = parse(String(e.detail));
    } catch (x) {
      return;
    }
    var w = answer && waiting[answer.id];
    if (!w) return;
    delete waiting[answer.id];
    if (answer.ok === true) w.resolve(answer.value);
    else w.reject(answer.error);
  }, true);

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var text = stringify(args === undefined ? {} : args);
      var id = ++next;
      waiting[id] = {resolve: resolve, reject: reject};
      var call = stringify({id: id, cmd: String(cmd), args: text === undefined ? 'null' : text});
      dispatch.call(doc, new Custom(REQUEST, {detail: call}));
    });
  }

  Object.defineProperty(window, '__SHELL_BRIDGE__', {
    value: Object.freeze({invoke: invoke}),
    writable: false,
    configurable: false
  });
})();
