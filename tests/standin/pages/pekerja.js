// A hostile service worker for the notification tests: told a number, it
// shows that many notifications of its own at once, each with a long body.
self.addEventListener('install', function () {
  self.skipWaiting();
});
self.addEventListener('activate', function (event) {
  event.waitUntil(self.clients.claim());
});
self.addEventListener('message', function (event) {
  var body = 'x'.repeat(8 * 1048576);
  var shown = [];
  for (var i = 0; i < event.data.n; i++) {
    shown.push(self.registration.showNotification('pekerja ' + i, { body: body }));
  }
  event.waitUntil(Promise.allSettled(shown));
});
