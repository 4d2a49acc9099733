// The long-day benchmark's hand in the service page: the stand-in runs it in
// each of its pages when the page has loaded. Each step of the day is one
// "cycle" that the benchmark writes into the stand-in's settings ("soak");
// the page carries it out when it loads and whenever it is shown again,
// through the program's own bridge, as the service's scripts would (`on` says
// which: "load" for a page that has just loaded, "show" for one shown again):
//   - `extra` changed link lists (the stand-in's links under other names),
//     then the stand-in's links themselves;
//   - a notification when `notify` is set;
//   - a download of the stand-in's PDF when `download` is set;
// and reports "soak-done" with the cycle's number to the stand-in. A cycle is
// carried out once, whichever document of the service sees it first.
(function () {
  var bridge = window.__SHELL_BRIDGE__;
  if (!bridge) return;
  var doc = Math.random().toString(36).slice(2);

  function report(event, extra) {
    fetch('/report?event=' + event + '&doc=' + doc + (extra || ''), {method: 'POST', body: '{}'})
      .catch(function () {});
  }

  function claim(cycle) {
    try {
      var seen = localStorage.getItem('soak-cycle');
      if (seen !== null && cycle <= parseInt(seen, 10)) return false;
      localStorage.setItem('soak-cycle', String(cycle));
    } catch (e) {}
    return true;
  }

  async function step(on) {
    var settings = await (await fetch('/_control', {cache: 'no-store'})).json();
    var soak = settings.soak;
    if (!soak || soak.on !== on || !claim(soak.cycle)) return;
    var links = settings.links || [];
    for (var i = 0; i < (soak.extra || 0); i++) {
      var renamed = links.map(function (l) {
        return Object.assign({}, l, {name: l.name + ' (' + (i + 1) + ')'});
      });
      await bridge.invoke('set_links', {links: renamed});
    }
    await bridge.invoke('set_links', {links: links});
    if (soak.notify) {
      await bridge.invoke('notify', {title: 'Kitaran ' + soak.cycle, body: 'Pemberitahuan ujian ketahanan'});
    }
    if (soak.download) {
      var a = document.createElement('a');
      a.href = '/files/laporan.pdf';
      a.download = 'laporan.pdf';
      document.body.appendChild(a);
      a.click();
      a.remove();
    }
    report('soak-done', '&cycle=' + soak.cycle);
  }

  function run(on) {
    step(on).catch(function (e) {
      report('soak-error', '&why=' + encodeURIComponent(String(e)));
    });
  }

  run('load');
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'visible') run('show');
  });
})();
