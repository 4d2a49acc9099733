// Test stand-in for the shell's bridge in the rail page: records every call
// instead of running a command, and notes script errors and image loads so the
// tests can wait for them.
(function () {
  window.__calls = [];
  window.__errors = [];
  window.__images = [];
  // 'ok' resolves, 'throw' throws from invoke, 'reject' returns a rejection.
  window.__bridgeMode = 'ok';
  window.addEventListener('error', function (e) {
    window.__errors.push(String(e.message));
  });
  window.__SHELL_BRIDGE__ = {
    invoke: function (cmd, args) {
      window.__calls.push({cmd: cmd, args: args});
      if (window.__bridgeMode === 'throw') throw new Error('bridge down');
      if (window.__bridgeMode === 'reject') return Promise.reject('refused');
      return Promise.resolve(null);
    }
  };

  // Listeners added here run before the page's own onload, so once an image
  // shows up in __images the page has had its say about it.
  var RealImage = window.Image;
  window.Image = function (w, h) {
    var im = new RealImage(w, h);
    var done = function () { window.__images.push(im.src); };
    im.addEventListener('load', done);
    im.addEventListener('error', done);
    return im;
  };

  // What a user sees of each element in the rail, in document order.
  window.__snap = function () {
    var all = document.querySelectorAll('#rail .rb, #rail .sep, #links');
    return Array.prototype.map.call(all, function (el) {
      var n = el.querySelector('.n');
      var fav = el.querySelector('img.fav');
      var bare = el.cloneNode(true);
      bare.querySelectorAll('.n, img, svg').forEach(function (x) { x.remove(); });
      return {
        cls: el.className,
        id: el.id,
        dataId: el.getAttribute('data-id'),
        title: el.title,
        bg: getComputedStyle(el).backgroundColor,
        text: bare.textContent,
        tags: Array.prototype.map.call(el.querySelectorAll('*'), function (e) { return e.localName; }),
        hasBadge: !!n,
        badge: n && getComputedStyle(n).display !== 'none' ? n.textContent : null,
        on: el.classList.contains('on'),
        bar: getComputedStyle(el, '::before').content,
        fav: fav ? {src: fav.src, alt: fav.getAttribute('alt')} : null
      };
    });
  };
})();
