// Lets the assistant read and operate the previewed page: records the page's requests from its
// first moment and answers the app shell's window messages (outline, inspect, click, fill,
// network listing, eval). Only the outermost previewed document answers, and only its parent.
(function () {
  'use strict';
  try {
    if (window.__zorvPreviewAgent) return;
    // The human inspector window: nothing there may drive the page.
    if (window.__ZORV_INSPECT_WINDOW__ === true) return;
    window.__zorvPreviewAgent = { version: 1 };
  } catch (e) {
    return;
  }

  var HOST_SOURCE = 'zorv-preview-agent-host';
  var PAGE_SOURCE = 'zorv-preview-agent';
  var HOST_ORIGINS = /*zorv-host-origins*/ [];
  var CONSOLE_SEGMENT = '__zorv-preview-console';
  var MAX_REQUESTS = 300;
  var MAX_BODY_CHARS = 20000;
  var MAX_EVAL_CHARS = 8000;

  var MAX_SNAPSHOT_LINES = 400;
  var MAX_SNAPSHOT_VISIT = 6000;
  var MAX_NAME = 120;
  var MAX_TEXT = 200;
  var MAX_INSPECT_TEXT = 400;
  var MAX_STYLE_PROPS = 40;
  var MAX_ROLE_SCAN = 6000;
  var DEFAULT_STYLES = ['display', 'position', 'color', 'background-color', 'font-family', 'font-size',
    'font-weight', 'line-height', 'text-align', 'margin', 'padding', 'border', 'border-radius', 'width',
    'height', 'opacity', 'visibility', 'z-index'];

  function setOf(list) {
    var s = new Set();
    for (var i = 0; i < list.length; i++) s.add(list[i]);
    return s;
  }
  var NAME_FROM_CONTENT = setOf(['button', 'link', 'heading', 'tab', 'menuitem', 'option', 'treeitem', 'switch']);
  var LEAF_ROLES = setOf(['button', 'link', 'heading', 'textbox', 'searchbox', 'combobox', 'checkbox', 'radio',
    'slider', 'spinbutton', 'switch', 'img', 'option', 'tab', 'menuitem', 'progressbar', 'separator', 'iframe']);
  var VALUE_ROLES = setOf(['textbox', 'searchbox', 'combobox', 'slider', 'spinbutton']);
  var SKIP_TAGS = setOf(['script', 'style', 'noscript', 'template', 'head', 'meta', 'link', 'title']);
  var INPUT_ROLES = { checkbox: 'checkbox', radio: 'radio', range: 'slider', number: 'spinbutton',
    search: 'searchbox', button: 'button', submit: 'button', reset: 'button', image: 'button', file: 'button' };
  var TAG_ROLES = { button: 'button', summary: 'button', option: 'option', h1: 'heading', h2: 'heading',
    h3: 'heading', h4: 'heading', h5: 'heading', h6: 'heading', nav: 'navigation', main: 'main',
    header: 'banner', footer: 'contentinfo', aside: 'complementary', form: 'form', article: 'article',
    ul: 'list', ol: 'list', menu: 'list', li: 'listitem', table: 'table', tr: 'row', td: 'cell',
    th: 'columnheader', dialog: 'dialog', p: 'paragraph', progress: 'progressbar', hr: 'separator',
    iframe: 'iframe', textarea: 'textbox' };
  var MASK = '\u2022\u2022\u2022\u2022';

  var hostOrigins = null;
  if (Array.isArray(HOST_ORIGINS)) hostOrigins = setOf(HOST_ORIGINS);

  // ---- text helpers ----
  function cap(text, limit) {
    return text.length > limit ? text.slice(0, limit) + '\u2026' : text;
  }
  // Most text is already collapsed or only white space: one test says so without making a copy.
  var NEEDS_COLLAPSE = /^\s|\s$|\s\s|[^\S ]/;
  var NOT_SPACE = /\S/;
  function collapse(text) {
    if (text == null || text === '') return '';
    var s = String(text);
    if (!NEEDS_COLLAPSE.test(s)) return s;
    if (!NOT_SPACE.test(s)) return '';
    return s.replace(/\s+/g, ' ').trim();
  }
  function quote(text) {
    var s = String(text);
    return '"' + (s.indexOf('"') === -1 ? s : s.replace(/"/g, '\\"')) + '"';
  }
  function messageOf(e) {
    try {
      if (e && typeof e.message === 'string') return e.message;
      return String(e);
    } catch (_) {
      return 'Error';
    }
  }
  function hasOwn(o, k) {
    return Object.prototype.hasOwnProperty.call(o, k);
  }

  // ---- network recorder ----
  var records = [];
  var recordCounter = 0;
  var droppedRecords = 0;

  function absoluteUrl(u) {
    try {
      return new URL(String(u), location.href).href;
    } catch (e) {
      return String(u);
    }
  }
  function isOwnTraffic(u) {
    return String(u).indexOf(CONSOLE_SEGMENT) !== -1;
  }
  function pageTime() {
    return performance.now();
  }
  function addRecord(type, method, url) {
    recordCounter += 1;
    var rec = { id: 'r' + recordCounter, type: type, method: method, url: url, status: null };
    rec.startedAt = Math.round(pageTime());
    records.push(rec);
    if (records.length > MAX_REQUESTS) {
      records.shift();
      droppedRecords += 1;
    }
    return rec;
  }
  function isTextual(contentType) {
    if (!contentType) return false;
    var t = String(contentType).toLowerCase();
    if (t.indexOf('event-stream') !== -1) return false;
    return /json|text|xml|javascript|graphql|x-www-form-urlencoded/.test(t);
  }

  // Reads a clone piece by piece and stops past the limit, so a large or endless body is never
  // held whole.
  function captureBody(response, rec) {
    var clone;
    try {
      clone = response.clone();
    } catch (e) {
      return;
    }
    try {
      if (clone.body && typeof clone.body.getReader === 'function') {
        var reader = clone.body.getReader();
        var decoder = new TextDecoder('utf-8');
        var text = '';
        var pump = function () {
          return reader.read().then(function (chunk) {
            if (chunk.done) {
              text += decoder.decode();
              rec.body = cap(text, MAX_BODY_CHARS);
              return undefined;
            }
            text += decoder.decode(chunk.value, { stream: true });
            if (text.length > MAX_BODY_CHARS) {
              rec.body = text.slice(0, MAX_BODY_CHARS) + '\u2026';
              try {
                reader.cancel().catch(function () {});
              } catch (e) { /* ignored */ }
              return undefined;
            }
            return pump();
          });
        };
        pump().catch(function () {
          if (text) rec.body = text;
        });
      } else {
        clone.text().then(function (t) {
          rec.body = cap(t, MAX_BODY_CHARS);
        }, function () {});
      }
    } catch (e) { /* ignored */ }
  }

  function hookFetch() {
    var original = window.fetch;
    if (typeof original !== 'function') return;
    window.fetch = function (input, init) {
      var rec = null;
      var started = 0;
      try {
        var url = typeof input === 'string' ? input : (input && input.url) ? input.url : String(input);
        var method = (init && init.method) || (input && typeof input === 'object' && input.method) || 'GET';
        url = absoluteUrl(url);
        if (!isOwnTraffic(url)) {
          started = pageTime();
          rec = addRecord('fetch', String(method).toUpperCase(), url);
        }
      } catch (e) {
        rec = null;
      }
      var pending;
      try {
        pending = original.apply(this == null ? window : this, arguments);
      } catch (e) {
        if (rec) rec.error = messageOf(e);
        throw e;
      }
      if (!rec || !pending || typeof pending.then !== 'function') return pending;
      return pending.then(function (response) {
        try {
          rec.status = response.status;
          rec.statusText = response.statusText;
          rec.durationMs = Math.round(pageTime() - started);
          var type = '';
          try {
            type = response.headers.get('content-type') || '';
          } catch (e) { /* unreadable */ }
          if (type) rec.contentType = type;
          if (isTextual(type)) captureBody(response, rec);
        } catch (e) { /* recording only */ }
        return response;
      }, function (error) {
        try {
          rec.error = messageOf(error);
          rec.durationMs = Math.round(pageTime() - started);
        } catch (e) { /* recording only */ }
        throw error;
      });
    };
  }

  function hookXhr() {
    var Xhr = window.XMLHttpRequest;
    if (!Xhr || !Xhr.prototype) return;
    var open = Xhr.prototype.open;
    var send = Xhr.prototype.send;
    if (typeof open !== 'function' || typeof send !== 'function') return;
    Xhr.prototype.open = function (method, url) {
      try {
        this.__zorvRequest = { method: String(method).toUpperCase(), url: absoluteUrl(url) };
      } catch (e) { /* recording only */ }
      return open.apply(this, arguments);
    };
    Xhr.prototype.send = function () {
      try {
        var xhr = this;
        var info = xhr.__zorvRequest;
        if (info && !isOwnTraffic(info.url)) {
          var started = pageTime();
          var rec = addRecord('xhr', info.method, info.url);
          xhr.addEventListener('loadend', function () {
            try {
              rec.durationMs = Math.round(pageTime() - started);
              if (xhr.status) {
                rec.status = xhr.status;
                rec.statusText = xhr.statusText;
              } else {
                rec.error = 'No response (network error, blocked or aborted).';
              }
              var type = xhr.getResponseHeader('content-type') || '';
              if (type) rec.contentType = type;
              if ((xhr.responseType === '' || xhr.responseType === 'text') && isTextual(type)) {
                rec.body = cap(String(xhr.responseText), MAX_BODY_CHARS);
              }
            } catch (e) { /* recording only */ }
          });
        }
      } catch (e) { /* recording only */ }
      return send.apply(this, arguments);
    };
  }

  function hookFailedElements() {
    window.addEventListener('error', function (event) {
      try {
        var el = event.target;
        if (!el || el === window || typeof el.tagName !== 'string') return;
        var url = [el.currentSrc, el.src, el.href].find(function (u) {
          return typeof u === 'string' && u !== '';
        });
        if (!url) return;
        url = absoluteUrl(url);
        if (isOwnTraffic(url)) return;
        var rec = addRecord(el.tagName.toLowerCase(), 'GET', url);
        rec.error = 'Failed to load.';
      } catch (e) { /* recording only */ }
    }, true);
  }

  function summaryOf(rec) {
    var item = { id: rec.id, type: rec.type, method: rec.method, url: rec.url, status: rec.status };
    if (rec.statusText !== undefined) item.statusText = rec.statusText;
    if (rec.error !== undefined) item.error = rec.error;
    if (rec.durationMs !== undefined) item.durationMs = rec.durationMs;
    item.startedAt = rec.startedAt;
    item.hasBody = typeof rec.body === 'string';
    return item;
  }

  function performanceItems() {
    var items = [];
    var entries = [];
    try {
      entries = performance.getEntriesByType('navigation').concat(performance.getEntriesByType('resource'));
    } catch (e) {
      return items;
    }
    for (var i = 0; i < entries.length; i++) {
      var entry = entries[i];
      var type = entry.entryType === 'navigation' ? 'document' : (entry.initiatorType || 'other');
      if (type === 'fetch' || type === 'xmlhttprequest' || type === 'beacon') continue;
      if (isOwnTraffic(entry.name)) continue;
      var status = typeof entry.responseStatus === 'number' && entry.responseStatus > 0 ? entry.responseStatus : null;
      items.push({ id: 'p' + i, type: type, method: 'GET', url: entry.name, status: status,
        durationMs: Math.round(entry.duration), startedAt: Math.round(entry.startTime) });
    }
    return items;
  }

  function isFailed(item) {
    return !!item.error || (typeof item.status === 'number' && item.status >= 400);
  }

  function opNetwork(args) {
    if (args.requestId != null) {
      var id = String(args.requestId);
      for (var i = 0; i < records.length; i++) {
        if (records[i].id === id) return { request: Object.assign({}, records[i]) };
      }
      return { error: 'No recorded request with id ' + id + ' (only fetch and XHR calls keep their response body, ' +
        'and only the last ' + MAX_REQUESTS + ').' };
    }
    var all = records.map(summaryOf).concat(performanceItems());
    all.sort(function (a, b) { return a.startedAt - b.startedAt; });
    var failed = all.filter(isFailed);
    var shown = all;
    if (args.filter === 'failed') {
      shown = failed;
    } else if (typeof args.grep === 'string' && args.grep !== '') {
      var needle = args.grep.toLowerCase();
      shown = all.filter(function (item) { return String(item.url).toLowerCase().indexOf(needle) !== -1; });
    }
    var limit = typeof args.limit === 'number' && args.limit && !isNaN(args.limit) ? args.limit : 50;
    limit = Math.min(200, Math.max(1, limit));
    return { url: location.href, total: all.length, failed: failed.length, dropped: droppedRecords,
      requests: shown.slice(Math.max(0, shown.length - Math.floor(limit))) };
  }

  // ---- eval ----
  function serialize(value) {
    if (value === undefined) return { type: 'undefined' };
    var type = value === null ? 'null' : Array.isArray(value) ? 'array' : typeof value;
    var text;
    try {
      var seen = new WeakSet();
      text = JSON.stringify(value, function (key, v) {
        if (typeof v === 'function') return '[function ' + (v.name || 'anonymous') + ']';
        if (typeof v === 'bigint') return v.toString() + 'n';
        if (v !== null && typeof v === 'object') {
          if (v === window) return '[window]';
          if (typeof Element === 'function' && v instanceof Element) return '[element ' + describe(v) + ']';
          if (typeof Node === 'function' && v instanceof Node) return '[node ' + v.nodeName + ']';
          if (seen.has(v)) return '[circular]';
          seen.add(v);
        }
        return v;
      });
    } catch (e) {
      text = undefined;
    }
    if (typeof text !== 'string') {
      try {
        text = String(value);
      } catch (e) {
        text = '';
      }
    }
    return { type: type, value: cap(text, MAX_EVAL_CHARS), truncated: text.length > MAX_EVAL_CHARS };
  }

  function opEval(args) {
    var value;
    try {
      value = (0, eval)(String(args.expression));
    } catch (e) {
      return { error: 'The expression threw: ' + messageOf(e) };
    }
    return Promise.resolve(value).then(serialize, function (e) {
      return { error: 'The promise rejected: ' + messageOf(e) };
    });
  }

  // ---- roles, names, states ----
  // Lower-cased names by local name: the outline asks for every element's name several times.
  var lowerNames = new Map();
  function tagOf(el) {
    var local = el.localName;
    if (typeof local !== 'string') return String(el.tagName).toLowerCase();
    var lower = lowerNames.get(local);
    if (lower === undefined) {
      lower = local.toLowerCase();
      lowerNames.set(local, lower);
    }
    return lower;
  }
  function attr(el, name) {
    return el.getAttribute ? el.getAttribute(name) : null;
  }

  // `bare`: the element has no attributes, so none is read.
  function roleOf(el, knownTag, bare) {
    var explicit = bare ? null : attr(el, 'role');
    if (explicit !== null) {
      var word = explicit.trim().split(/\s+/)[0];
      if (word) return word === 'presentation' || word === 'none' ? '' : word;
    }
    var tag = knownTag || tagOf(el);
    if (tag === 'a') return !bare && el.hasAttribute('href') ? 'link' : '';
    if (tag === 'input') {
      var type = String(el.type || 'text').toLowerCase();
      if (type === 'hidden') return '';
      return hasOwn(INPUT_ROLES, type) ? INPUT_ROLES[type] : 'textbox';
    }
    if (tag === 'select') return el.multiple || el.size > 1 ? 'listbox' : 'combobox';
    if (tag === 'img') return !bare && attr(el, 'alt') === '' ? '' : 'img';
    if (tag === 'section') return !bare && (el.hasAttribute('aria-label') || el.hasAttribute('aria-labelledby')) ? 'region' : '';
    if (hasOwn(TAG_ROLES, tag)) return TAG_ROLES[tag];
    if (!bare && el.hasAttribute && el.hasAttribute('contenteditable') && el.isContentEditable) return 'textbox';
    return '';
  }

  function isFormField(tag) {
    return tag === 'input' || tag === 'textarea' || tag === 'select';
  }

  function rawNameOf(el, role) {
    var name = collapse(attr(el, 'aria-label'));
    if (name) return name;
    var labelledBy = attr(el, 'aria-labelledby');
    if (labelledBy) {
      name = collapse(labelledBy.trim().split(/\s+/).map(function (id) {
        var target = document.getElementById(id);
        return target ? target.textContent : '';
      }).join(' '));
      if (name) return name;
    }
    var tag = tagOf(el);
    if (isFormField(tag)) {
      var type = tag === 'input' ? String(el.type || 'text').toLowerCase() : '';
      if (type === 'submit' || type === 'button' || type === 'reset') {
        name = collapse(el.value) || type;
      } else if (type === 'image') {
        name = collapse(attr(el, 'alt')) || 'image';
      } else {
        if (el.labels && el.labels.length) {
          name = collapse(Array.prototype.map.call(el.labels, function (l) { return l.textContent; }).join(' '));
        }
        if (!name && el.closest) {
          var enclosing = el.closest('label');
          if (enclosing) name = collapse(enclosing.textContent);
        }
        if (!name) name = collapse(attr(el, 'placeholder'));
      }
      if (name) return name;
    }
    if (tag === 'img') {
      name = collapse(attr(el, 'alt'));
      if (name) return name;
    }
    if (NAME_FROM_CONTENT.has(role)) {
      name = collapse(el.textContent);
      if (!name) {
        var title = el.querySelector('svg title');
        if (title) name = collapse(title.textContent);
      }
      if (name) return name;
    }
    return collapse(attr(el, 'title'));
  }

  function nameOf(el, role) {
    return cap(rawNameOf(el, role), MAX_NAME);
  }

  function isPassword(el) {
    return tagOf(el) === 'input' && String(el.type).toLowerCase() === 'password';
  }

  function valueOf(el) {
    if (typeof el.value === 'string') return el.value;
    if (el.isContentEditable) return collapse(el.textContent);
    return attr(el, 'aria-valuenow') || '';
  }

  // The page's origin, read once per operation: a location read costs more than the walk's step.
  var pageOrigin = null;
  var pageBase = null;  // the base address without its fragment, read once per operation
  var pageShortBase = null;  // pageBase as a link shows it
  var SAFE_FRAGMENT = /^#[\w.~-]*$/;
  var HTML_NS = 'http://www.w3.org/1999/xhtml';
  function baseWithoutFragment() {
    var base = document.baseURI;
    if (typeof base !== 'string') return null;
    var hash = base.indexOf('#');
    return hash === -1 ? base : base.slice(0, hash);
  }

  // Our own addresses lose their origin.
  function shortened(address, origin) {
    return origin !== 'null' && address.startsWith(origin + '/') ? address.slice(origin.length) : address;
  }

  function shortHref(el) {
    var raw = attr(el, 'href');
    if (raw === null) return null;
    // An in-page link whose fragment needs no escaping is the base address and the fragment: long
    // pages hold many, and the engine's resolution of each costs more than the rest of its line.
    if (pageBase !== null && el.namespaceURI === HTML_NS && SAFE_FRAGMENT.test(raw)) return pageShortBase + raw;
    // The engine's own resolution of an HTML link; it gives the attribute back when unparsable.
    var resolved = typeof el.href === 'string' ? el.href : null;
    if (resolved === null) {
      try {
        resolved = new URL(raw, location.href).href;
      } catch (e) {
        return raw;
      }
    }
    return shortened(resolved, pageOrigin || location.origin);
  }

  function isDisabled(el) {
    return el.disabled === true || attr(el, 'aria-disabled') === 'true';
  }

  function statesOf(el, role) {
    var s = '';
    if (role === 'heading') {
      var level = attr(el, 'aria-level');
      if (!level) {
        var m = /^h([1-6])$/.exec(tagOf(el));
        level = m ? m[1] : '';
      }
      if (level) s += ' [level=' + level + ']';
    }
    if (role === 'checkbox' || role === 'radio' || role === 'switch') {
      var checked = typeof el.checked === 'boolean' ? el.checked : attr(el, 'aria-checked') === 'true';
      s += checked ? ' [checked]' : ' [unchecked]';
    }
    if (VALUE_ROLES.has(role)) {
      var value = valueOf(el);
      if (value) s += ' [value=' + quote(isPassword(el) ? MASK : cap(value, MAX_TEXT)) + ']';
    }
    if (role === 'link') {
      var href = shortHref(el);
      if (href !== null) s += ' [href=' + quote(cap(href, MAX_TEXT)) + ']';
    }
    if (isDisabled(el)) s += ' [disabled]';
    var expanded = attr(el, 'aria-expanded');
    if (expanded !== null) s += expanded === 'true' ? ' [expanded]' : ' [collapsed]';
    if ((tagOf(el) === 'option' && el.selected) || attr(el, 'aria-selected') === 'true' ||
        (el.hasAttribute && el.hasAttribute('aria-current'))) {
      s += ' [selected]';
    }
    if (el.required === true || attr(el, 'aria-required') === 'true') s += ' [required]';
    if (attr(el, 'aria-invalid') === 'true') s += ' [invalid]';
    return s;
  }

  function describe(el) {
    var text = '<' + tagOf(el) + (el.id ? '#' + el.id : '') + '>';
    var role = roleOf(el);
    if (role) text += ' ' + role;
    var name = role ? nameOf(el, role) : collapse(el.textContent);
    if (name) text += ' ' + quote(cap(name, 80));
    return text;
  }

  // ---- snapshot ----
  var uids = new Map();
  var uidCounter = 0;
  var VISIBILITY = { visibilityProperty: true };

  function isHidden(el, bare) {
    if (!bare && (el.hidden === true || attr(el, 'aria-hidden') === 'true')) return true;
    // The engine's own check makes no style object; what it calls invisible is looked at closely,
    // since it also says so of an element without a box of its own (display: contents).
    if (typeof el.checkVisibility === 'function' && el.checkVisibility(VISIBILITY)) return false;
    var style;
    try {
      style = getComputedStyle(el);
    } catch (e) {
      return false;
    }
    return !!style && (style.display === 'none' || style.visibility === 'hidden');
  }

  var indents = [''];
  function indent(depth) {
    while (indents.length <= depth) indents.push(indents[indents.length - 1] + '  ');
    return indents[depth];
  }

  function walkChildren(parent, depth, walk) {
    for (var child = parent.firstChild; child; child = child.nextSibling) {
      if (walk.lines.length >= walk.maxLines || walk.visited >= MAX_SNAPSHOT_VISIT) {
        walk.truncated = true;
        return;
      }
      walk.visited += 1;
      visit(child, depth, walk);
    }
  }

  function walkInside(el, depth, walk) {
    if (el.shadowRoot) walkChildren(el.shadowRoot, depth, walk);
    walkChildren(el, depth, walk);
  }

  function visit(node, depth, walk) {
    if (node.nodeType === 3) {
      var text = collapse(node.data);
      if (text) walk.lines.push(indent(depth) + '- text: ' + quote(cap(text, MAX_TEXT)));
      return;
    }
    if (node.nodeType !== 1) return;
    var el = node;
    var tag = tagOf(el);
    if (SKIP_TAGS.has(tag)) return;
    // Most elements carry no attribute at all: one question spares the reads of each.
    var bare = !el.hasAttributes();
    if (!bare && el.hasAttribute('data-zorv-overlay')) return;
    var role = roleOf(el, tag, bare);
    // An empty element without a role writes nothing, hidden or not: no style to compute.
    if (!role && !el.firstChild && !el.shadowRoot && tag !== 'svg') return;
    if (isHidden(el, bare)) return;
    if (!role) {
      if (tag === 'svg') {
        var label = attr(el, 'aria-label');
        if (label) walk.lines.push(indent(depth) + '- img ' + quote(cap(label, MAX_NAME)));
        return;
      }
      walkInside(el, depth, walk);
      return;
    }
    var name = nameOf(el, role);
    uidCounter += 1;
    var uid = 'e' + uidCounter;
    uids.set(uid, el);
    var line = indent(depth) + '- ' + role + (name ? ' ' + quote(name) : '') + statesOf(el, role) + ' [uid=' + uid + ']';
    var leaf = LEAF_ROLES.has(role);
    var fromContent = NAME_FROM_CONTENT.has(role);
    if (leaf || (fromContent && name) || !el.firstElementChild) {
      if (!leaf && !fromContent) {
        var own = collapse(el.textContent);
        if (own && own !== name) line += ': ' + quote(cap(own, MAX_TEXT));
      }
      walk.lines.push(line);
      return;
    }
    walk.lines.push(line + ':');
    walkInside(el, depth + 1, walk);
  }

  function lineLimit(value) {
    var n = typeof value === 'number' && value && !isNaN(value) ? value : MAX_SNAPSHOT_LINES;
    return Math.min(1000, Math.max(20, n));
  }

  function opSnapshot(args) {
    var root;
    if (args.selector != null) {
      try {
        root = document.querySelector(String(args.selector));
      } catch (e) {
        return { error: 'Invalid selector: ' + messageOf(e) };
      }
      if (!root) return { error: 'No element matches the selector ' + args.selector + '.' };
    } else {
      root = document.body || document.documentElement;
    }
    uids = new Map();
    uidCounter = 0;
    var walk = { lines: [], visited: 0, truncated: false, maxLines: lineLimit(args.maxLines) };
    pageOrigin = location.origin;
    pageBase = baseWithoutFragment();
    pageShortBase = pageBase === null ? null : shortened(pageBase, pageOrigin);
    try {
      if (root) walkChildren(root, 0, walk);
    } finally {
      pageOrigin = null;
      pageBase = null;
      pageShortBase = null;
    }
    var docEl = document.documentElement;
    return {
      url: location.href,
      title: document.title || '',
      lines: walk.lines,
      truncated: walk.truncated,
      viewport: { width: window.innerWidth, height: window.innerHeight, scrollY: Math.round(window.scrollY),
        scrollHeight: docEl ? docEl.scrollHeight : 0 },
    };
  }

  // ---- targets ----
  function findTarget(args) {
    if (args.uid != null) {
      var uid = String(args.uid);
      var known = uids.get(uid);
      if (!known) return { error: 'Unknown uid ' + uid + '. Take a new previewSnapshot and use its uids.' };
      if (!known.isConnected) return { error: 'The element ' + uid + ' is no longer on the page. Take a new previewSnapshot.' };
      return { el: known, matches: 1 };
    }
    if (args.selector != null) {
      var found;
      try {
        found = document.querySelectorAll(String(args.selector));
      } catch (e) {
        return { error: 'Invalid selector: ' + messageOf(e) };
      }
      if (!found.length) return { error: 'No element matches the selector ' + args.selector + '.' };
      return { el: found[0], matches: found.length };
    }
    if (args.role != null) {
      var role = String(args.role);
      var named = args.name != null && String(args.name) !== '';
      var wanted = named ? collapse(args.name).toLowerCase() : '';
      var all = document.getElementsByTagName('*');
      var scan = Math.min(all.length, MAX_ROLE_SCAN);
      var first = null;
      var partial = null;
      var exact = 0;
      for (var i = 0; i < scan; i++) {
        var candidate = all[i];
        if (roleOf(candidate) !== role) continue;
        var name = named ? nameOf(candidate, role).toLowerCase() : '';
        if (!named || name === wanted) {
          exact += 1;
          if (!first) first = candidate;
        } else if (!partial && name.indexOf(wanted) !== -1) {
          partial = candidate;
        }
      }
      var el = first || partial;
      if (!el) {
        return { error: 'No element with role ' + role + (named ? ' and name "' + String(args.name) + '"' : '') +
          '. Take a previewSnapshot to see what is there.' };
      }
      return { el: el, matches: Math.max(exact, 1) };
    }
    return { error: 'Name the element by uid (from previewSnapshot), selector, or role and name.' };
  }

  // ---- inspect ----
  function roundedRect(el) {
    var r = el.getBoundingClientRect();
    return { x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height) };
  }

  function opInspect(args) {
    var target = findTarget(args);
    if (target.error) return target;
    var el = target.el;
    var names = Array.isArray(args.styles) && args.styles.length
      ? args.styles.slice(0, MAX_STYLE_PROPS).map(String) : DEFAULT_STYLES;
    var style = null;
    try {
      style = getComputedStyle(el);
    } catch (e) { /* no style */ }
    var styles = {};
    names.forEach(function (n) { styles[n] = style ? style.getPropertyValue(n) : ''; });
    var rect = roundedRect(el);
    var result = { element: describe(el), tag: tagOf(el) };
    if (el.id) result.id = el.id;
    var className = typeof el.className === 'string' ? el.className : attr(el, 'class');
    if (className !== null && className !== undefined) result.className = className;
    result.text = cap(collapse(el.textContent), MAX_INSPECT_TEXT);
    result.matches = target.matches;
    result.rect = rect;
    result.visible = rect.width > 0 && rect.height > 0 &&
      !(style && (style.visibility === 'hidden' || style.display === 'none'));
    result.styles = styles;
    return result;
  }

  // ---- click ----
  function fire(el, type, x, y, asPointer) {
    var init = { bubbles: true, cancelable: true, composed: true, view: window, clientX: x, clientY: y, button: 0,
      buttons: type === 'pointerdown' || type === 'mousedown' ? 1 : 0 };
    var event;
    try {
      if (asPointer && typeof PointerEvent === 'function') {
        init.pointerType = 'mouse';
        init.isPrimary = true;
        event = new PointerEvent(type, init);
      } else {
        event = new MouseEvent(type, init);
      }
    } catch (e) {
      return;
    }
    el.dispatchEvent(event);
  }

  function clickOnce(el, x, y) {
    fire(el, 'pointerdown', x, y, true);
    fire(el, 'mousedown', x, y, false);
    try {
      el.focus({ preventScroll: true });
    } catch (e) { /* not focusable */ }
    fire(el, 'pointerup', x, y, true);
    fire(el, 'mouseup', x, y, false);
    if (typeof el.click === 'function') el.click();
    else fire(el, 'click', x, y, false);
  }

  function opClick(args) {
    var target = findTarget(args);
    if (target.error) return target;
    var el = target.el;
    var description = describe(el);
    if (isDisabled(el)) return { error: 'The element ' + description + ' is disabled.' };
    var urlBefore = location.href;
    try {
      el.scrollIntoView({ block: 'center', inline: 'center' });
    } catch (e) { /* ignored */ }
    var r = el.getBoundingClientRect();
    var x = r.left + r.width / 2;
    var y = r.top + r.height / 2;
    var onTop = null;
    try {
      onTop = document.elementFromPoint(x, y);
    } catch (e) { /* ignored */ }
    var coveredBy = onTop && onTop !== el && !el.contains(onTop) && !onTop.contains(el) ? describe(onTop) : null;
    clickOnce(el, x, y);
    if (args.doubleClick) {
      clickOnce(el, x, y);
      fire(el, 'dblclick', x, y, false);
    }
    var result = { clicked: description, matches: target.matches, urlBefore: urlBefore };
    if (coveredBy) result.coveredBy = coveredBy;
    return result;
  }

  // ---- fill ----
  // The prototype's setter, so that frameworks that watch the element's own value see the change.
  function setValue(el, value) {
    for (var proto = Object.getPrototypeOf(el); proto; proto = Object.getPrototypeOf(proto)) {
      var d = Object.getOwnPropertyDescriptor(proto, 'value');
      if (d && typeof d.set === 'function') {
        d.set.call(el, value);
        return;
      }
    }
    el.value = value;
  }

  function announce(el) {
    el.dispatchEvent(new Event('input', { bubbles: true, composed: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }

  function opFill(args) {
    var target = findTarget(args);
    if (target.error) return target;
    var el = target.el;
    var description = describe(el);
    var value = args.value == null ? '' : args.value;
    if (isDisabled(el) || el.readOnly === true) return { error: 'The element ' + description + ' cannot be edited.' };
    var tag = tagOf(el);
    var type = tag === 'input' ? String(el.type).toLowerCase() : '';
    if (type === 'checkbox' || type === 'radio') {
      var wanted = /^(true|on|yes|1|checked)$/i.test(String(value).trim());
      if (el.checked !== wanted) el.click();
      return { filled: description, matches: target.matches, checked: el.checked };
    }
    if (tag === 'select') {
      var text = String(value);
      var trimmed = text.trim().toLowerCase();
      var options = el.options;
      var option = null;
      for (var i = 0; i < options.length; i++) {
        if (options[i].value === text || collapse(options[i].text).toLowerCase() === trimmed) {
          option = options[i];
          break;
        }
      }
      if (!option) {
        var listed = Array.prototype.slice.call(options, 0, 15).map(function (o) {
          return quote(collapse(o.text) || o.value);
        });
        return { error: 'No option matches ' + quote(text) + '. Options: ' + listed.join(', ') + '.' };
      }
      setValue(el, option.value);
      option.selected = true;
      announce(el);
      return { filled: description, matches: target.matches, value: option.value };
    }
    if (tag === 'input' || tag === 'textarea') {
      try {
        el.focus();
      } catch (e) { /* ignored */ }
      setValue(el, String(value));
      announce(el);
      return { filled: description, matches: target.matches,
        value: isPassword(el) ? MASK : cap(String(el.value), MAX_TEXT) };
    }
    if (el.isContentEditable) {
      try {
        el.focus();
      } catch (e) { /* ignored */ }
      el.textContent = String(value);
      el.dispatchEvent(new Event('input', { bubbles: true }));
      return { filled: description, matches: target.matches, value: cap(String(value), MAX_TEXT) };
    }
    return { error: 'The element ' + description + ' is not an input, textarea, select or editable field.' };
  }

  var OPS = Object.create(null);
  OPS.snapshot = opSnapshot;
  OPS.inspect = opInspect;
  OPS.click = opClick;
  OPS.fill = opFill;
  OPS.network = opNetwork;
  OPS.eval = opEval;

  // ---- messages ----
  // A document whose parent also carries the bridge is a frame inside the previewed page.
  function isPreviewTop() {
    if (window.parent === window) return false;
    try {
      return !window.parent.__zorvPreviewAgent;
    } catch (e) {
      return true;
    }
  }

  function post(reply, targetOrigin) {
    try {
      window.parent.postMessage(reply, targetOrigin);
    } catch (e) {
      try {
        window.parent.postMessage({ source: PAGE_SOURCE, id: reply.id, ok: false,
          error: 'The result could not be sent back.' }, targetOrigin);
      } catch (_) { /* nothing more to do */ }
    }
  }

  function answer(id, targetOrigin, ok, payload) {
    var reply = { source: PAGE_SOURCE, id: id, ok: ok };
    if (ok) reply.result = payload;
    else reply.error = payload;
    post(reply, targetOrigin);
  }

  function handle(data, targetOrigin) {
    var op = data.op;
    if (typeof op !== 'string' || !(op in OPS)) {
      answer(data.id, targetOrigin, false, 'Unknown operation ' + op + '.');
      return;
    }
    var args = data.args && typeof data.args === 'object' ? data.args : {};
    var outcome;
    try {
      outcome = OPS[op](args);
    } catch (e) {
      answer(data.id, targetOrigin, false, messageOf(e));
      return;
    }
    Promise.resolve(outcome).then(function (result) {
      if (result && typeof result.error === 'string') answer(data.id, targetOrigin, false, result.error);
      else answer(data.id, targetOrigin, true, result);
    }, function (e) {
      answer(data.id, targetOrigin, false, messageOf(e));
    });
  }

  function onMessage(event) {
    try {
      var data = event.data;
      if (!data || data.source !== HOST_SOURCE || typeof data.id !== 'string') return;
      if (event.source !== window.parent || !isPreviewTop()) return;
      if (hostOrigins && !hostOrigins.has(event.origin)) return;
      handle(data, hostOrigins ? event.origin : '*');
    } catch (e) { /* never into the page */ }
  }

  try {
    hookFetch();
  } catch (e) { /* page keeps its own fetch */ }
  try {
    hookXhr();
  } catch (e) { /* page keeps its own XHR */ }
  try {
    hookFailedElements();
    window.addEventListener('message', onMessage);
  } catch (e) { /* nothing to answer with */ }
})();
