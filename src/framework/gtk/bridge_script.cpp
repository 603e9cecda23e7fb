/*
 * Holds the JavaScript that gives a page its side of the bridge, and fills in the labels of the
 * window and web view it runs in. The main script turns invoke calls into POST requests to the ipc
 * scheme, and takes events and channel messages through window.__ambrelInternal. Two smaller
 * scripts listen for mouse and key presses and go through window.ambrel.invoke, so they do nothing
 * while the main script has not run. They look for window.ambrel when the event arrives, not when
 * they load.
 */
#include "framework/gtk/internal/bridge_script.h"

#include <nlohmann/json.hpp>

namespace framework::gtk {
namespace {

// Running it twice in a page is harmless, as it returns once window.ambrel exists. Each channel
// chains its deliveries on one promise, so a binary message still being fetched holds back later
// ones and order is kept. A wanted mark is reported even for an unknown channel, or its producer
// could wait forever. An answer not marked ok rejects invoke with the decoded value. Pieces of a
// raw answer are ceil(length / parts) long: 10 bytes in 4 parts are 0-3, 3-6, 6-9 and 9-10, and
// the native side must cut them the same way.
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.ambrel) return;
  const meta = __AMBREL_META__;
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;

  // The native side holds a producer back until the page reports that it has taken enough of a
  // channel's messages: it asks for a report now and then, and the page also reports whenever it
  // has taken everything that came.
  function report(id, mark) {
    fetch('ipc://localhost/__channel_taken/' + id + '/' + mark, { method: 'POST' }).catch(() => {});
  }

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : null;
      this.chain = Promise.resolve();
      this.waiting = 0;
      this.taken = 0;
      this.reported = 0;
      channels.set(this.id, this);
    }
    toJSON() { return { '$channel': this.id }; }
    // `value` is the message or a promise of it. A handler that throws loses its own message only.
    deliver(value, mark, wanted) {
      this.waiting++;
      this.chain = this.chain.then(() => value).then(v => { if (this.onmessage) this.onmessage(v); })
        .catch(e => console.error(e)).then(() => {
          this.waiting--;
          this.taken = Math.max(this.taken, mark);
          if (this.taken > this.reported && (wanted || this.waiting === 0)) {
            this.reported = this.taken;
            report(this.id, this.taken);
          }
        });
    }
  }

  // A large raw answer waits once at a loopback URL, whole or in pieces fetched side by side. Each
  // is read as a stream into its place in one buffer of the announced length: gathered by
  // arrayBuffer() it would cost several times as much.
  async function rawPiece(url, out, start, end) {
    const response = await fetch(url, { cache: 'no-store' });
    if (!response.ok) throw 'the answer could not be fetched (' + response.status + ')';
    const reader = response.body.getReader();
    for (let at = start; ;) {
      const { done, value } = await reader.read();
      if (done) {
        if (at !== end) throw 'the answer was cut short';
        return;
      }
      if (at + value.byteLength > end) throw 'the answer was longer than announced';
      out.set(value, at);
      at += value.byteLength;
    }
  }

  async function rawAnswer(url, length, parts) {
    const out = new Uint8Array(length);
    if (parts <= 1) {
      await rawPiece(url, out, 0, length);
      return out.buffer;
    }
    const step = Math.ceil(length / parts);
    const pieces = [];
    for (let i = 0; i < parts; i++) {
      const start = Math.min(length, i * step);
      pieces.push(rawPiece(url + '/' + i, out, start, Math.min(length, start + step)));
    }
    await Promise.all(pieces);
    return out.buffer;
  }

  async function answerOf(response) {
    const type = response.headers.get('Content-Type') || '';
    const raw = response.headers.get('X-Ambrel-Raw');
    let value;
    if (raw) {
      value = await rawAnswer(raw, Number(response.headers.get('X-Ambrel-Raw-Length')),
                              Number(response.headers.get('X-Ambrel-Raw-Parts')));
    } else if (type.startsWith('application/octet-stream')) {
      value = await response.arrayBuffer();
    } else {
      const text = await response.text();
      value = text.length ? JSON.parse(text) : null;
    }
    if (response.headers.get('X-Ambrel-Answer') === 'ok') return value;
    throw value;
  }

  function invoke(cmd, args) {
    let body, type;
    if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
      body = args;
      type = 'application/octet-stream';
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      type = 'text/plain;charset=UTF-8';
    }
    return fetch('ipc://localhost/' + encodeURIComponent(cmd), {
      method: 'POST', body: body, headers: { 'Content-Type': type },
    }).then(answerOf);
  }

  function listen(event, handler) {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
  }

  const internal = {
    event(name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      for (const handler of Array.from(set)) {
        try { handler({ event: name, payload: payload }); } catch (e) { console.error(e); }
      }
    },
    channel(id, data, mark, wanted) {
      const ch = channels.get(id);
      if (ch) ch.deliver(data, mark, wanted);
      else if (wanted) report(id, mark);
    },
    channelBytes(id, seq, mark, wanted) {
      const ch = channels.get(id);
      const fetched = fetch('ipc://localhost/__channel/' + seq, { method: 'POST' }).then(r => r.arrayBuffer());
      if (ch) ch.deliver(fetched, mark, wanted);
      else if (wanted) fetched.then(() => report(id, mark), () => report(id, mark));
    },
  };
  Object.defineProperty(window, '__ambrelInternal', { value: Object.freeze(internal) });
  Object.defineProperty(window, 'ambrel', {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      Channel: Channel,
      windowLabel: meta.windowLabel,
      webviewLabel: meta.webviewLabel,
      metadata: Object.freeze({ currentWindow: { label: meta.windowLabel },
                                currentWebview: { label: meta.webviewLabel } }),
    }),
  });
})();
)JS";

// Only the element actually pressed is checked, so a child of a marked element does not drag
// unless it is marked too, and the value "false" opts an element out. e.detail counts the clicks:
// the first press starts a drag, the second of a double click toggles maximize, and a third starts
// a drag again. preventDefault keeps the press from also selecting text.
constexpr std::string_view kDragRegion = R"JS((function () {
  'use strict';
  const attr = 'data-ambrel-drag-region';
  const marked = el => el instanceof Element && el.hasAttribute(attr) && el.getAttribute(attr) !== 'false';
  document.addEventListener('mousedown', e => {
    if (e.button !== 0 || !marked(e.target) || !window.ambrel) return;
    e.preventDefault();
    const cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    window.ambrel.invoke(cmd).catch(err => console.error(cmd, err));
  });
})();
)JS";

// Listens in the capture phase, so a handler on an element further down cannot stop the key before
// it gets here. Both cases of the letter are accepted because Caps Lock can reverse what Shift
// gives. F12 counts with any modifiers held, and a refused command is ignored silently.
constexpr std::string_view kInspectorKeys = R"JS((function () {
  'use strict';
  document.addEventListener('keydown', e => {
    const ctrlShiftI = e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && (e.key === 'I' || e.key === 'i');
    if (!(ctrlShiftI || e.key === 'F12') || !window.ambrel) return;
    e.preventDefault();
    window.ambrel.invoke('plugin:webview|internal_toggle_devtools').catch(() => {});
  }, true);
})();
)JS";

}  // namespace

// Both views point at constants with static storage, so they stay valid for the whole run.
std::string_view drag_region_script() { return kDragRegion; }
std::string_view inspector_keys_script() { return kInspectorKeys; }

// The labels go in as JSON, which is also a valid JavaScript expression, so a quote or backslash
// in a label is escaped and cannot end the literal early. They must be valid UTF-8, since dump
// throws on anything else.
std::string bridge_script(std::string_view window_label, std::string_view webview_label) {
  nlohmann::ordered_json meta;
  meta["windowLabel"] = std::string(window_label);
  meta["webviewLabel"] = std::string(webview_label);
  std::string script(kScript);
  const std::string token = "__AMBREL_META__";
  // Only the first occurrence is replaced, so kScript must hold the token exactly once, where the
  // value belongs. If the token were renamed in just one place, find would return npos and replace
  // would throw std::out_of_range.
  script.replace(script.find(token), token.size(), meta.dump());
  return script;
}

}  // namespace framework::gtk
