// Console recorder: mirrors this page's console output, uncaught errors, failed resource loads
// and unhandled rejections to the preview's console buffer, posting batches to
// __ZORV_CONSOLE_ENDPOINT__ on the page's own origin. Nothing here may disturb the page.
(function () {
  'use strict';
  try {
    if (window.__zorvPreviewConsole) return; // a second copy would report every line twice
    if (window.__ZORV_INSPECT_WINDOW__ === true) return; // the inspector window is not the pane
  } catch (e) {
    return;
  }

  var ENDPOINT = '__ZORV_CONSOLE_ENDPOINT__';
  var MAX_TEXT = 2000;
  var MAX_ARG = 800;
  var MAX_SOURCE = 300;
  var MAX_QUEUE = 300;
  var FLUSH_MS = 250;
  var LEVELS = ['debug', 'log', 'info', 'warn', 'error'];

  // Taken now, before the page's own scripts run, so a page that wraps them later neither sees
  // nor breaks the delivery.
  var stringify = JSON.stringify;
  var setTimer = window.setTimeout;
  var clearTimer = window.clearTimeout;
  var beacon = navigator && typeof navigator.sendBeacon === 'function' ? navigator.sendBeacon : null;
  var nativeFetch = typeof window.fetch === 'function' ? window.fetch : null;
  var perf = window.performance;
  var ErrorType = Error;
  var NodeType = typeof Node === 'function' ? Node : null;
  var ElementType = typeof Element === 'function' ? Element : null;

  var session = String(Date.now()) + '-' + Math.random().toString(36).slice(2, 10);
  var top = (function () {
    try {
      if (window.parent === window) return true;
      return !window.parent.__zorvPreviewConsole;
    } catch (e) {
      return true; // the parent is on another origin: the app shell
    }
  })();
  var queue = [];
  var timer = 0;

  function cut(text, max) {
    return text.length > max ? text.slice(0, max) + '\u2026' : text;
  }

  // A cut or a page may leave a lone surrogate; the buffer's JSON reader would refuse the batch.
  function wellFormed(text) {
    return typeof text.toWellFormed === 'function' ? text.toWellFormed() : text;
  }

  function render(value) {
    try {
      if (typeof value === 'string') return cut(value, MAX_ARG);
      if (value === null) return 'null';
      if (value === undefined) return 'undefined';
      if (typeof value === 'number' || typeof value === 'boolean') return String(value);
      if (typeof value === 'function') return '[function ' + (value.name || 'anonymous') + ']';
      if (value instanceof ErrorType) {
        var head = String(value.name) + ': ' + String(value.message);
        var stack = value.stack;
        if (typeof stack !== 'string' || !stack) return cut(head, MAX_ARG);
        // This engine's stacks hold only the frames; the message is what the agent needs most.
        return cut(stack.indexOf(String(value.message)) === -1 ? head + '\n' + stack : stack, MAX_ARG);
      }
      if (NodeType && value instanceof NodeType) {
        return '<' + (value.nodeName ? String(value.nodeName).toLowerCase() : 'node') + '>';
      }
    } catch (e) {
      // fall through to the generic forms
    }
    try {
      var json = stringify(value);
      if (typeof json === 'string') return cut(json, MAX_ARG);
    } catch (e) {
      // circular, a throwing getter, or no JSON form
    }
    try {
      return cut(String(value), MAX_ARG);
    } catch (e) {
      return '[unserializable]';
    }
  }

  function renderAll(args) {
    var parts = [];
    for (var i = 0; i < args.length; i++) parts.push(render(args[i]));
    return parts.join(' ');
  }

  function pageTime() {
    try {
      return perf && typeof perf.now === 'function' ? Math.round(perf.now()) : 0;
    } catch (e) {
      return 0;
    }
  }

  function send(entries) {
    var body;
    try {
      var url = '';
      try {
        url = String(window.location.href);
      } catch (e) {
        // no address to report
      }
      body = stringify({ session: session, top: top, url: url, entries: entries });
    } catch (e) {
      return;
    }
    if (typeof body !== 'string') return;
    try {
      if (beacon && beacon.call(navigator, ENDPOINT, body)) return;
    } catch (e) {
      // refused: try fetch
    }
    if (!nativeFetch) return;
    var post = function (keepalive) {
      return nativeFetch.call(window, ENDPOINT, {
        method: 'POST',
        headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
        body: body,
        keepalive: keepalive,
      });
    };
    try {
      // A keepalive body has a small quota; a larger batch goes out as a plain request.
      post(true).catch(function () {
        try {
          post(false).catch(function () {});
        } catch (e) {
          // lost
        }
      });
    } catch (e) {
      // lost: the app may be closing
    }
  }

  function flush() {
    try {
      if (timer) clearTimer.call(window, timer);
    } catch (e) {
      // already fired
    }
    timer = 0;
    if (!queue.length) return;
    var entries = queue;
    queue = [];
    send(entries);
  }

  function record(level, text, source, line, column) {
    if (!text) return;
    if (queue.length >= MAX_QUEUE) return;
    if (text.indexOf(ENDPOINT) !== -1) return; // our own delivery, echoed by a page that logs requests
    var entry = { level: level, text: wellFormed(cut(text, MAX_TEXT)), at: pageTime() };
    if (typeof source === 'string' && source) entry.source = wellFormed(cut(source, MAX_SOURCE));
    if (typeof line === 'number' && line >= 0) entry.line = Math.floor(line);
    if (typeof column === 'number' && column >= 0) entry.column = Math.floor(column);
    queue.push(entry);
    if (!timer) timer = setTimer.call(window, flush, FLUSH_MS);
  }

  function wrap(level) {
    var original = console[level];
    if (typeof original !== 'function') return;
    console[level] = function () {
      var args = Array.prototype.slice.call(arguments);
      try {
        if (queue.length < MAX_QUEUE) record(level, renderAll(args)); // a flood renders nothing it drops
      } catch (e) {
        // never the page's problem
      }
      original.apply(console, args);
    };
  }

  function onError(event) {
    try {
      var target = event.target;
      if (target && target !== window && ElementType && target instanceof ElementType && !event.message) {
        var name =
          (typeof target.src === 'string' && target.src) ||
          (typeof target.href === 'string' && target.href) ||
          String(target.nodeName);
        record('error', 'Failed to load resource: ' + name);
        return;
      }
      var error = event.error;
      var text = error instanceof ErrorType ? render(error) : event.message || 'Error';
      record('error', 'Uncaught ' + text, event.filename, event.lineno, event.colno);
    } catch (e) {
      // never the page's problem
    }
  }

  function onRejection(event) {
    try {
      record('error', 'Unhandled promise rejection: ' + render(event.reason));
    } catch (e) {
      // never the page's problem
    }
  }

  try {
    for (var i = 0; i < LEVELS.length; i++) {
      try {
        wrap(LEVELS[i]);
      } catch (e) {
        // a console that cannot be changed stays as it is
      }
    }
    window.addEventListener('error', onError, true);
    window.addEventListener('unhandledrejection', onRejection);
    window.addEventListener('pagehide', flush);
    window.__zorvPreviewConsole = { version: 1, session: session };
    send([]); // announces the session: a new top-level document resets the buffer
  } catch (e) {
    // never the page's problem
  }
})();
