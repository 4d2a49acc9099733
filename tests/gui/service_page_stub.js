// Test stand-in for the shell's bridge in the service view. It records every
// command call (as the JSON the real bridge would carry), holds the page's
// timers so the test fires them on demand, and counts fetches still running
// so the test can wait until the page has acted on every answer.
(function () {
  var realSetTimeout = window.setTimeout;
  var pending = 0;

  window.__calls = [];
  window.__errors = [];
  window.__timers = [];
  // 'ok' resolves, 'throw' throws from invoke.
  window.__bridgeMode = 'ok';

  window.addEventListener('error', function (e) {
    window.__errors.push(String(e.message));
  });
  window.addEventListener('unhandledrejection', function (e) {
    window.__errors.push('unhandled: ' + String(e.reason));
  });

  window.__SHELL_BRIDGE__ = {
    invoke: function (cmd, args) {
      window.__calls.push({cmd: cmd, args: args === undefined ? '(none)' : JSON.parse(JSON.stringify(args))});
      if (window.__bridgeMode === 'throw') throw new Error('bridge down');
      return Promise.resolve(null);
    }
  };

  window.setTimeout = function (fn, delay) {
    window.__timers.push({kind: 'timeout', delay: delay, fn: fn});
    return window.__timers.length;
  };
  window.setInterval = function (fn, delay) {
    window.__timers.push({kind: 'interval', delay: delay, fn: fn});
    return window.__timers.length;
  };

  function track(p) {
    pending++;
    var done = function () { pending--; };
    p.then(done, done);
    return p;
  }
  var realFetch = window.fetch;
  window.fetch = function () { return track(realFetch.apply(this, arguments)); };
  var realJson = Response.prototype.json;
  Response.prototype.json = function () { return track(realJson.apply(this, arguments)); };

  // Resolves once no fetch or body read is running and the reactions to the
  // last one (microtasks) have run.
  window.__idle = function () {
    return new Promise(function (resolve) {
      (function check() {
        realSetTimeout(function () {
          if (pending === 0) resolve(true);
          else check();
        }, pending === 0 ? 0 : 5);
      })();
    });
  };

  // Runs the held timer of this kind once and waits for the poll to finish.
  window.__fire = function (kind) {
    var t = window.__timers.filter(function (x) { return x.kind === kind; })[0];
    if (!t) return Promise.resolve('no ' + kind + ' timer');
    t.fn();
    return window.__idle();
  };

  // '?no-storage' in the address: local storage refuses every read and write.
  window.__storageRefusals = 0;
  if (/[?&]no-storage(&|$)/.test(location.search)) {
    var refuse = function () {
      window.__storageRefusals++;
      throw new DOMException('storage refused', 'SecurityError');
    };
    Storage.prototype.getItem = refuse;
    Storage.prototype.setItem = refuse;
  }

  // Whether the page's own window functions are still the browser's.
  window.__native = function (f) { return /\[native code\]/.test(Function.prototype.toString.call(f)); };
})();
