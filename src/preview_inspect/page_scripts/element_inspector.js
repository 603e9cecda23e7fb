// The select-to-edit picker: inert until the app shell arms it; then it outlines what the pointer
// is over and hands the clicked element's selector and cleaned markup back to the app shell.
(function () {
  'use strict';
  try {
    // A second copy would register its listeners twice and fight over the overlay.
    if (window.__zorvInspector) return;
    if (window.__ZORV_INSPECT_WINDOW__ === true) return;
  } catch (e) {
    return;
  }

  var HOST_SOURCE = 'zorv-inspector-host';
  var PAGE_SOURCE = 'zorv-inspector';
  var HOST_ORIGINS = /*zorv-host-origins*/ [];
  var OVERLAY_Z = 2147483647;
  var MAX_TEXT = 120;
  var MAX_OUTER_HTML = 1200;
  var MAX_SELECTOR_DEPTH = 5;
  var MARKUP_MAX_DEPTH = 4;
  var MARKUP_MAX_CHILDREN = 15;
  var MARKUP_MAX_ATTR_VALUE = 100;
  var VISIBILITY_MAX_DEPTH = 10;
  // Only durations and delays: opacity and visibility stay as the page has them.
  var SETTLE_CSS = '*,*::before,*::after{animation-duration:0.001s !important;animation-delay:0s !important;' +
    'transition-duration:0.001s !important;transition-delay:0s !important;}';
  var MARKUP_DROP_TAGS = new Set(['script', 'style', 'link', 'meta', 'noscript', 'template']);
  var MARKUP_VOID_TAGS = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta',
    'param', 'source', 'track', 'wbr']);

  var hostOrigins = null;
  if (Array.isArray(HOST_ORIGINS)) hostOrigins = HOST_ORIGINS.slice();

  var armed = false;
  var box = null;
  var label = null;
  var settleStyle = null;
  var pausedAnimations = [];
  var lastTarget = null;
  var lastSelector = '';
  var hostWindow = null;
  var hostOrigin = null;

  function tagOf(el) {
    return String(el.tagName).toLowerCase();
  }

  function postToHost(message) {
    try {
      if (hostOrigins === null) {
        window.parent.postMessage(message, '*');
      } else if (hostWindow) {
        hostWindow.postMessage(message, hostOrigin);
      } else {
        // Before any host spoke: the browser delivers only where the parent's origin matches.
        hostOrigins.forEach(function (origin) {
          try {
            window.parent.postMessage(message, origin);
          } catch (e) { /* ignored */ }
        });
      }
    } catch (e) { /* ignored */ }
  }

  // ---- overlay ----
  function styleBox(el, css) {
    Object.keys(css).forEach(function (k) { el.style.setProperty(k, css[k]); });
  }

  function makeOverlay() {
    if (box) return;
    var common = { position: 'fixed', 'pointer-events': 'none', 'z-index': String(OVERLAY_Z), display: 'none' };
    box = document.createElement('div');
    box.setAttribute('data-zorv-overlay', '');
    styleBox(box, common);
    styleBox(box, { background: 'rgba(37,99,235,0.18)', outline: '2px solid rgba(37,99,235,0.9)',
      'outline-offset': '-1px', 'border-radius': '2px', transition: 'none' });
    label = document.createElement('div');
    label.setAttribute('data-zorv-overlay', '');
    styleBox(label, common);
    styleBox(label, { background: 'rgba(37,99,235,0.95)', color: '#fff', font: '11px/1.4 ui-monospace, ' +
      'SFMono-Regular, Menlo, Consolas, monospace', padding: '2px 6px', 'border-radius': '3px',
      'max-width': '70vw', overflow: 'hidden', 'text-overflow': 'ellipsis', 'white-space': 'nowrap' });
    document.documentElement.appendChild(box);
    document.documentElement.appendChild(label);
  }

  function removeOverlay() {
    [box, label].forEach(function (el) {
      if (el && el.parentNode) el.parentNode.removeChild(el);
    });
    box = null;
    label = null;
  }

  function clearOutline() {
    lastTarget = null;
    lastSelector = '';
    if (box) box.style.display = 'none';
    if (label) label.style.display = 'none';
  }

  function placeOverlay() {
    if (!box || !lastTarget) return;
    var r = lastTarget.getBoundingClientRect();
    styleBox(box, { left: r.left + 'px', top: r.top + 'px', width: r.width + 'px', height: r.height + 'px',
      display: 'block' });
    label.textContent = lastSelector;
    var top = r.top - 20 < 0 ? r.top + 2 : r.top - 20;
    styleBox(label, { left: Math.max(0, r.left) + 'px', top: top + 'px', display: 'block' });
  }

  function isOverlay(node) {
    return node === box || node === label;
  }

  // ---- visible target ----
  function isInvisible(el) {
    var s;
    try {
      s = getComputedStyle(el);
    } catch (e) {
      return false;
    }
    return !!s && (s.opacity === '0' || s.visibility === 'hidden' || s.display === 'none');
  }

  function visibleTarget(el) {
    var chain = [];
    for (var node = el; node && node.nodeType === 1 && chain.length < VISIBILITY_MAX_DEPTH; node = node.parentElement) {
      chain.push(node);
    }
    for (var i = chain.length - 1; i >= 0; i--) {
      if (!isInvisible(chain[i])) continue;
      return i === chain.length - 1 ? null : chain[i + 1];
    }
    return el;
  }

  // ---- selector ----
  function escapeCss(text) {
    try {
      if (window.CSS && typeof window.CSS.escape === 'function') return window.CSS.escape(text);
    } catch (e) { /* fall back */ }
    return String(text).replace(/[^a-zA-Z0-9_-]/g, function (c) { return '\\' + c; });
  }

  function isUnique(selector) {
    try {
      return document.querySelectorAll(selector).length === 1;
    } catch (e) {
      return false;
    }
  }

  function selectorOf(el) {
    if (el.id && isUnique('#' + escapeCss(el.id))) return '#' + escapeCss(el.id);
    var segments = [];
    var node = el;
    for (var depth = 0; depth < MAX_SELECTOR_DEPTH && node && node.nodeType === 1; depth++) {
      if (node !== el && node.id && isUnique('#' + escapeCss(node.id))) {
        segments.unshift('#' + escapeCss(node.id));
        break;
      }
      var segment = tagOf(node);
      var classes = Array.prototype.filter.call(node.classList || [], function (c) { return c !== ''; });
      if (classes.length) segment += '.' + classes.map(escapeCss).join('.');
      var parent = node.parentElement;
      if (parent) {
        var same = Array.prototype.filter.call(parent.children, function (c) { return c.tagName === node.tagName; });
        if (same.length > 1) segment += ':nth-of-type(' + (same.indexOf(node) + 1) + ')';
      }
      segments.unshift(segment);
      var joined = segments.join(' > ');
      if (isUnique(joined)) return joined;
      node = parent;
    }
    return segments.join(' > ');
  }

  // ---- cleaned markup ----
  function isBlank(text) {
    return !/\S/.test(text);
  }

  function isDropped(el) {
    if (MARKUP_DROP_TAGS.has(tagOf(el))) return true;
    return el.hasAttribute('hidden') && !el.firstElementChild && isBlank(el.textContent || '');
  }

  function isRenderable(node) {
    if (node.nodeType === 3) return !isBlank(node.data);
    return node.nodeType === 1 && !isDropped(node);
  }

  function attributeValue(value) {
    if (/^data:/i.test(value) || /;base64,/i.test(value)) return 'data:\u2026';
    return value.length > MARKUP_MAX_ATTR_VALUE ? value.slice(0, MARKUP_MAX_ATTR_VALUE) + '\u2026' : value;
  }

  function markupOf(node, depth) {
    // Blank texts are only the page's indentation; the final pass would remove them anyway.
    if (node.nodeType === 3) return isBlank(node.data) ? '' : node.data.replace(/\s+/g, ' ');
    if (node.nodeType !== 1 || isDropped(node)) return '';
    var tag = tagOf(node);
    var out = '<' + tag;
    for (var i = 0; i < node.attributes.length; i++) {
      var a = node.attributes[i];
      out += a.value === '' ? ' ' + a.name : ' ' + a.name + '="' + attributeValue(a.value) + '"';
    }
    out += '>';
    if (MARKUP_VOID_TAGS.has(tag)) return out;
    if (depth >= MARKUP_MAX_DEPTH && node.firstElementChild) return out + '<!-- \u2026 --></' + tag + '>';
    var rendered = 0;
    var child = node.firstChild;
    for (; child && rendered < MARKUP_MAX_CHILDREN; child = child.nextSibling) {
      var piece = markupOf(child, depth + 1);
      if (piece === '') continue;
      rendered += 1;
      out += piece;
    }
    var remaining = 0;
    for (; child; child = child.nextSibling) {
      if (isRenderable(child)) remaining += 1;
    }
    if (remaining > 0) out += '<!-- ' + remaining + ' weitere Elemente -->';
    return out + '</' + tag + '>';
  }

  function cleanedMarkup(el) {
    var text = markupOf(el, 0).replace(/\s+/g, ' ').replace(/>\s+</g, '><').trim();
    return text.length > MAX_OUTER_HTML ? text.slice(0, MAX_OUTER_HTML) + '\u2026' : text;
  }

  function payloadOf(el) {
    var r = el.getBoundingClientRect();
    return {
      selector: selectorOf(el),
      tag: tagOf(el),
      id: el.id || null,
      classes: Array.prototype.filter.call(el.classList || [], function (c) { return c !== ''; }),
      text: (el.textContent || '').trim().slice(0, MAX_TEXT),
      outerHtml: cleanedMarkup(el),
      pagePath: location.pathname + location.search + location.hash,
      pageTitle: document.title || null,
      rect: { x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height) },
    };
  }

  // ---- armed listeners ----
  function onMove(event) {
    try {
      var el = event.target;
      if (!el || el.nodeType !== 1 || isOverlay(el)) {
        clearOutline();
        return;
      }
      var target = visibleTarget(el);
      if (!target) {
        clearOutline();
        return;
      }
      lastTarget = target;
      lastSelector = selectorOf(target);
      placeOverlay();
    } catch (e) { /* ignored */ }
  }

  // Swallowed whole, so the page never navigates or submits under the picker.
  function onClick(event) {
    var el = event.target;
    if (!el || el.nodeType !== 1 || isOverlay(el)) return;
    try {
      event.preventDefault();
      event.stopPropagation();
      event.stopImmediatePropagation();
    } catch (e) { /* ignored */ }
    try {
      var target = visibleTarget(el);
      if (target) postToHost({ source: PAGE_SOURCE, type: 'selected', payload: payloadOf(target) });
    } catch (e) { /* ignored */ }
  }

  function onKey(event) {
    if (event.key !== 'Escape' && event.keyCode !== 27) return;
    try {
      event.preventDefault();
      event.stopPropagation();
    } catch (e) { /* ignored */ }
    postToHost({ source: PAGE_SOURCE, type: 'cancelled' });
    disarm();
  }

  function onScrollOrResize() {
    try {
      if (!lastTarget) return;
      if (!lastTarget.isConnected) clearOutline();
      else placeOverlay();
    } catch (e) { /* ignored */ }
  }

  function arm() {
    if (armed) return;
    armed = true;
    try {
      makeOverlay();
      settleStyle = document.createElement('style');
      settleStyle.setAttribute('data-zorv-overlay', '');
      settleStyle.textContent = SETTLE_CSS;
      document.documentElement.appendChild(settleStyle);
    } catch (e) { /* ignored */ }
    try {
      document.getAnimations().forEach(function (animation) {
        if (animation.playState !== 'running') return;
        try {
          animation.finish();
        } catch (e) {
          // An infinite animation cannot finish: hold it until disarm.
          try {
            animation.pause();
            pausedAnimations.push(animation);
          } catch (_) { /* ignored */ }
        }
      });
    } catch (e) { /* ignored */ }
    document.addEventListener('mousemove', onMove, true);
    document.addEventListener('click', onClick, true);
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('scroll', onScrollOrResize, true);
    window.addEventListener('resize', onScrollOrResize);
  }

  function disarm() {
    if (!armed) return;
    armed = false;
    document.removeEventListener('mousemove', onMove, true);
    document.removeEventListener('click', onClick, true);
    document.removeEventListener('keydown', onKey, true);
    document.removeEventListener('scroll', onScrollOrResize, true);
    window.removeEventListener('resize', onScrollOrResize);
    try {
      if (settleStyle && settleStyle.parentNode) settleStyle.parentNode.removeChild(settleStyle);
    } catch (e) { /* ignored */ }
    settleStyle = null;
    pausedAnimations.forEach(function (animation) {
      try {
        animation.play();
      } catch (e) { /* ignored */ }
    });
    pausedAnimations = [];
    clearOutline();
    try {
      removeOverlay();
    } catch (e) { /* ignored */ }
  }

  function onHostMessage(event) {
    try {
      var data = event.data;
      if (!data || data.source !== HOST_SOURCE) return;
      if (window.parent === window || event.source !== window.parent) return;
      if (hostOrigins !== null && hostOrigins.indexOf(event.origin) === -1) return;
      hostWindow = event.source;
      hostOrigin = event.origin;
      if (data.type === 'inspect:set') {
        if (data.enabled) arm();
        else disarm();
      }
    } catch (e) { /* never into the page */ }
  }

  try {
    window.__zorvInspector = { version: 1 };
    window.addEventListener('message', onHostMessage);
  } catch (e) {
    return;
  }
  postToHost({ source: PAGE_SOURCE, type: 'ready' });
})();
