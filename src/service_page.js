// Runs at the start of every top-level document of the service view.
(function () {
  "use strict";
  var SERVICE_HOST = "__VELMORA_SERVICE_HOST__";
  var LAST_KEY = "velmora-desktop-last";
  // location.host carries the port, so the host with a port never matches.
  if (window.top !== window || location.host !== SERVICE_HOST) return;

  // Callers ignore the answer: a refused command changes nothing on the page.
  function inv(cmd, args) {
    try {
      return window.__SHELL_BRIDGE__.invoke(cmd, args || {});
    } catch (e) {
      return undefined;
    }
  }

  window.print = function () {
    inv("print_page");
  };

  // Links that would open a window load in this view instead; the navigation
  // guard decides where they really go.
  document.addEventListener("click", function (e) {
    var t = e.target;
    var a = t && typeof t.closest === "function" ? t.closest('a[target="_blank"]') : null;
    if (!a || !a.href || a.hasAttribute("download")) return;
    e.preventDefault();
    location.href = a.href;
  }, true);

  // No window is ever opened, so callers get none. A bad address throws.
  window.open = function (url) {
    if (url) location.href = new URL(url, location.href).href;
    return null;
  };

  fetch("/links/feed", { credentials: "same-origin" })
    .then(function (r) {
      if (r.status === 401) return { ok: true, links: [] };
      return r.ok ? r.json() : null;
    })
    .then(function (res) {
      if (res && res.ok) inv("set_links", { links: res.links || [] });
    })
    .catch(function () {});

  var last = 0;
  try {
    last = parseInt(localStorage.getItem(LAST_KEY) || "0", 10) || 0;
  } catch (e) {
    last = 0;
  }

  function tick() {
    fetch("/notifications/feed?after=" + last, { credentials: "same-origin" })
      .then(function (r) {
        return r.ok ? r.json() : null;
      })
      .then(function (res) {
        if (!res || !res.ok) return;
        // With nothing seen yet, the first answer only sets the mark.
        if (last > 0) {
          res.items.forEach(function (item) {
            inv("notify", { title: item.title, body: item.body || "" });
          });
        }
        last = Math.max(last, res.last);
        try {
          localStorage.setItem(LAST_KEY, String(last));
        } catch (e) {}
        inv("set_unread", { n: res.unread });
      })
      .catch(function () {});
  }

  setTimeout(tick, 2500);
  setInterval(tick, 60000);
})();
