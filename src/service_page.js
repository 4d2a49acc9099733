// Runs at the start of every top-level document of the service view.
(function () {
  "use strict";
  var SERVICE_HOST = "__VELMORA_SERVICE_HOST__";
  if (window.top !== window || location.host !== SERVICE_HOST) return;
})();
