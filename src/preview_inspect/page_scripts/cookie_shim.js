// Keeps the cookies that a network page's scripts set in memory, per document, out of the web
// view's store: nothing of them is stored on this machine or sent to the server.
(function () {
  'use strict';
  var jars = new WeakMap();

  function isObject(value) {
    return value !== null && (typeof value === 'object' || typeof value === 'function');
  }

  function read() {
    if (!isObject(this)) return '';
    var jar = jars.get(this);
    if (!jar) return '';
    var pairs = [];
    jar.forEach(function (value, name) { pairs.push(name === '' ? value : name + '=' + value); });
    return pairs.join('; ');
  }

  function write(text) {
    if (!isObject(this)) return;
    var parts = String(text).split(';');
    var first = parts[0];
    var eq = first.indexOf('=');
    var name = eq === -1 ? '' : first.slice(0, eq).trim();
    var value = eq === -1 ? first.trim() : first.slice(eq + 1).trim();
    var maxAge = null;
    var expires = null;
    for (var i = 1; i < parts.length; i++) {
      var at = parts[i].indexOf('=');
      var key = (at === -1 ? parts[i] : parts[i].slice(0, at)).trim().toLowerCase();
      var given = at === -1 ? '' : parts[i].slice(at + 1).trim();
      if (key === 'max-age' && /^-?\d+$/.test(given)) {
        maxAge = parseInt(given, 10);
      } else if (key === 'expires') {
        var when = Date.parse(given);
        if (!isNaN(when)) expires = when;
      }
    }
    var gone = maxAge !== null ? maxAge <= 0 : expires !== null && expires <= Date.now();
    var jar = jars.get(this);
    if (!jar) {
      jar = new Map();
      jars.set(this, jar);
    }
    if (gone) jar.delete(name);
    else jar.set(name, value);
  }

  var accessor = { get: read, set: write, enumerable: true, configurable: false };
  try {
    Object.defineProperty(Document.prototype, 'cookie', accessor);
  } catch (e) { /* skipped */ }
  try {
    Object.defineProperty(document, 'cookie', accessor);
  } catch (e) { /* skipped */ }
  try {
    Object.defineProperty(window, 'cookieStore', { value: undefined, writable: false, configurable: false });
  } catch (e) { /* skipped */ }
})();
