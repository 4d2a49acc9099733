// Page side of the command bridge, run at document start in the top frame of a
// view that pages may call from. It holds no key and cannot reach the program:
// window.__SHELL_BRIDGE__.invoke(cmd, args) hands the call, as text, to the
// bridge's own script world through an event on the document, and settles the
// returned Promise with the answer that comes back the same way.
//
// Either script may run first. Calls wait here until the bridge's world has
// said that it listens: it says so when it starts, and again whenever this
// side says hello, which it does when it starts.
//
// Page scripts run later and may replace any built-in. Everything used after
// start-up is taken now and called without looking anything up on objects a
// page can reach, so no page function is ever handed the events' names.
(function () {
  'use strict';
  var REQUEST = __VELMORA_REQUEST_EVENT__;
  var ANSWER = __VELMORA_ANSWER_EVENT__;
  var HELLO = __VELMORA_HELLO_EVENT__;
  var READY = __VELMORA_READY_EVENT__;
  var TOO_LONG = __VELMORA_CALL_TOO_LONG__;
  // uncurry(f)(self, a) is f.call(self, a) with the call of now.
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  var listen = uncurry(EventTarget.prototype.addEventListener);
  var detailOf = uncurry(Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get);
  var doc = document;
  var Custom = CustomEvent;
  var Promise_ = Promise;
  var String_ = String;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var create = Object.create;
  var waiting = create(null);
  var next = 0;
  var ready = false;

  // Dispatches a cancelable event; false when a listener cancelled it. The
  // init object has no prototype, so reading it reaches no page getter.
  function fire(type, detail) {
    var init = create(null);
    init.cancelable = true;
    if (detail !== undefined) init.detail = detail;
    return dispatch(doc, new Custom(type, init));
  }

  // The bridge's world cancels a call that is too long, before reading it; one
  // beyond what the document may have in flight it answers at once.
  function send(id) {
    var call = waiting[id];
    if (!call || call.text === null) return;
    var text = call.text;
    call.text = null;
    if (!fire(REQUEST, text)) {
      delete waiting[id];
      call.reject(TOO_LONG);
    }
  }

  listen(doc, ANSWER, function (e) {
    var text = detailOf(e);
    if (typeof text !== 'string') return;
    var answer;
    try {
      answer = parse(text);
    } catch (x) {
      return;
    }
    if (typeof answer !== 'object' || answer === null) return;
    var call = waiting[answer.id];
    if (!call) return;
    delete waiting[answer.id];
    if (answer.ok === true) call.resolve(answer.value);
    else call.reject(answer.error);
  }, true);

  listen(doc, READY, function () {
    if (ready) return;
    ready = true;
    for (var id = 1; id <= next; id++) send(id);
  }, true);

  function invoke(cmd, args) {
    return new Promise_(function (resolve, reject) {
      var name = String_(cmd);
      var text = stringify(args === undefined ? {} : args);
      if (text === undefined) text = 'null';
      var id = ++next;
      // "<id> <length of the name>\n<name><arguments>": the bridge's world
      // learns the call's length without reading any of it.
      waiting[id] = {resolve: resolve, reject: reject, text: id + ' ' + name.length + '\n' + name + text};
      if (ready) send(id);
    });
  }

  Object.defineProperty(window, '__SHELL_BRIDGE__', {
    value: Object.freeze({invoke: invoke}),
    writable: false,
    configurable: false
  });

  // The bridge's world may be listening already.
  fire(HELLO);
})();
