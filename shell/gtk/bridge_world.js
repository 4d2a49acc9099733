// The bridge's own side, run at document start in the top frame, in a script
// world of its own whose name is new at each launch. Page scripts and frames
// cannot enter this world, so only this script sees the message handler and
// the launch's key. It posts the calls that the page side hands over, with the
// serial that the shell gives this document once it has committed; calls made
// before that wait for it. It tells the page side that it listens when it
// starts and whenever the page side says hello, since either may start first.
//
// It bounds what this document has in flight (posted, or waiting for the
// serial, and not yet answered): a call beyond the number or total length
// allowed is refused at once, and none of it leaves the page's process.
(function () {
  'use strict';
  var KEY = __VELMORA_INVOKE_KEY__;
  var REQUEST = __VELMORA_REQUEST_EVENT__;
  var ANSWER = __VELMORA_ANSWER_EVENT__;
  var HELLO = __VELMORA_HELLO_EVENT__;
  var READY = __VELMORA_READY_EVENT__;
  var LIMIT = __VELMORA_CALL_LIMIT__;
  var MAX_CALLS = __VELMORA_CALLS_IN_FLIGHT__;
  var MAX_TEXT = __VELMORA_TEXT_IN_FLIGHT__;
  var TOO_MANY = __VELMORA_TOO_MANY_CALLS__;
  // Longer than any "<id> <length>\n" in front of a call within LIMIT.
  var HEAD = 32;
  if (window.__velmoraBridge) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.velmoraBridge;
  var post = handler ? handler.postMessage.bind(handler) : null;
  // The shell may have handed this document its serial before this ran.
  var serial = typeof window.__velmoraSerial === 'number' ? window.__velmoraSerial : null;
  var waiting = [];
  var calls = 0;
  var text = 0;

  function answer(id, ok, value) {
    var text = JSON.stringify(ok ? {id: id, ok: true, value: value} : {id: id, ok: false, error: value});
    document.dispatchEvent(new CustomEvent(ANSWER, {detail: text}));
  }

  function settle(call, ok, value) {
    calls--;
    text -= call.length;
    answer(call.id, ok, value);
  }

  function send(call) {
    if (!post) {
      settle(call, false, 'the command bridge is not available');
      return;
    }
    post({cmd: call.cmd, args: call.args, key: KEY, doc: serial}).then(
      function (reply) {
        if (reply && reply.ok === true) settle(call, true, reply.value);
        else settle(call, false, reply ? reply.error : null);
      },
      function (e) {
        settle(call, false, String(e && e.message ? e.message : e));
      });
  }

  // A call is "<id> <length of the name>\n<name><arguments>". Its length is
  // known without reading it: one too long is refused by cancelling its event
  // (the page side answers that), before any of it is read or copied.
  document.addEventListener(REQUEST, function (e) {
    var detail = e.detail;
    if (typeof detail !== 'string') return;
    if (detail.length > LIMIT + HEAD) {
      e.preventDefault();
      return;
    }
    var cut = detail.indexOf('\n');
    var head = cut < 0 ? null : /^([0-9]{1,15}) ([0-9]{1,7})$/.exec(detail.slice(0, cut));
    if (!head) return;
    var length = detail.length - cut - 1;
    var name = Number(head[2]);
    if (name > length) return;
    if (length > LIMIT) {
      e.preventDefault();
      return;
    }
    var id = Number(head[1]);
    // Beyond the bounds the call is answered here, and nothing is sent on.
    if (calls >= MAX_CALLS || text + length > MAX_TEXT) {
      answer(id, false, TOO_MANY);
      return;
    }
    calls++;
    text += length;
    var call = {id: id, length: length, cmd: detail.substr(cut + 1, name), args: detail.slice(cut + 1 + name)};
    if (serial === null) waiting.push(call);
    else send(call);
  }, true);

  function listening() {
    document.dispatchEvent(new CustomEvent(READY));
  }
  document.addEventListener(HELLO, listening, true);

  // Called by the shell in this world when the document has committed.
  window.__velmoraBridge = {
    commit: function (n) {
      serial = n;
      var held = waiting;
      waiting = [];
      held.forEach(send);
    }
  };

  listening();
})();
