// Run at document start in every frame of every view. WebKit answers
// Notification.requestPermission() with "denied" unless the user has just
// clicked, even where the permission is granted already (the service page has
// it from the start); the standard answers "granted" at once then, without
// asking anyone. Where it is not granted, WebKit's own answer stands.
(function () {
  'use strict';
  var Note = window.Notification;
  if (typeof Note !== 'function' || typeof Note.requestPermission !== 'function') return;
  var ask = Note.requestPermission;
  var resolve = Promise.resolve.bind(Promise);
  Object.defineProperty(Note, 'requestPermission', {
    configurable: true,
    enumerable: false,
    writable: true,
    value: function requestPermission(callback) {
      if (Note.permission !== 'granted') return ask.apply(Note, arguments);
      var answer = resolve('granted');
      if (typeof callback === 'function') {
        answer.then(function (permission) {
          callback(permission);
        });
      }
      return answer;
    },
  });
})();
