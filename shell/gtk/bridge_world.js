// The bridge's own side, run at document start in the top frame, in a script
// world of its own whose name is new at each launch. Page scripts and frames
// cannot enter this world, so only this script sees the message handler and
// the launch's key. It posts the calls that the page side hands over, with the
// serial that the shell gives this document once it has committed; calls made
// before that wait for it.
(function () {
  'use strict';
  var KEY = __VELMORA_INVOKE_KEY__;
  var REQUEST = __VELMORA_REQUEST_EVENT__;
  var ANSWER = __VELMORA_ANSWER_EVENT__;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.velmoraBridge;
  if (!handler || window.__velmoraBridge) return;
  var post = handler.postMessage.bind(handler);
  // The shell may have handed this document its serial before this ran.
  var serial = typeof window.__velmoraSerial === 'number' ? window.__velmoraSerial : null;
  var waiting = [];

  function answer(id, ok, value) {
    var text = JSON.stringify(ok ? {id: id, ok: true, value: value} : {id: id, ok: false, error: value});
    document.dispatchEvent(new CustomEvent(ANSWER, {detail: text}));
  }

  function send(call) {
    post({cmd: call.cmd, args: call.args, key: KEY, doc: serial}).then(
      function (reply) {
        if (reply && reply.ok === true) answer(call.id, true, reply.value);
        else answer(call.id, false, reply ? reply.error : null);
      },
      function (e) {
        answer(call.id, false, String(e && e.message ? e.message : e));
      });
  }

  document.addEventListener(REQUEST, function (e) {
    var call;
    try {
      call = JSON.parse(String(e.detail));
    } catch (x) {
      return;
    }
    if (!call || typeof call.cmd !== 'string' || typeof call.args !== 'string') return;
    if (serial === null) waiting.push(call);
    else send(call);
  }, true);

  // Called by the shell in this world when the document has committed.
  window.__velmoraBridge = {
    commit: function (n) {
      serial = n;
      var calls = waiting;
      waiting = [];
      calls.forEach(send);
    }
  };
})();
