// Tells the stand-in what the page sees: its viewport, where its tiles are,
// whether it is shown and the last notification id the service's origin has
// stored, so that a test can check the layout and click a tile like a user.
(function () {
  var doc = Math.random().toString(36).slice(2);
  function rects() {
    var out = {};
    document.querySelectorAll('.tiles [id]').forEach(function (el) {
      var r = el.getBoundingClientRect();
      out[el.id] = { x: r.left, y: r.top, w: r.width, h: r.height };
    });
    return out;
  }
  function stored() {
    try {
      return localStorage.getItem('velmora-desktop-last');
    } catch (e) {
      return null;
    }
  }
  function report(event) {
    var q = 'event=' + event + '&doc=' + doc + '&w=' + window.innerWidth + '&h=' + window.innerHeight +
            '&dpr=' + window.devicePixelRatio + '&vis=' + document.visibilityState;
    var body = JSON.stringify({ href: location.href, rects: rects(), stored: stored() });
    if (event === 'pagehide') {
      navigator.sendBeacon('/report?' + q, body);
      return;
    }
    fetch('/report?' + q, { method: 'POST', body: body, headers: { 'Content-Type': 'application/json' } })
      .catch(function () {});
  }
  window.addEventListener('load', function () { report('load'); });
  window.addEventListener('resize', function () { report('resize'); });
  window.addEventListener('pagehide', function () { report('pagehide'); });
  document.addEventListener('visibilitychange', function () { report(document.visibilityState); });
  var action = document.getElementById('action');
  if (action) action.addEventListener('click', function () { report('button'); });
})();
