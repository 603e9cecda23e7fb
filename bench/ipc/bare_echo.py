"""A bare WebKitGTK window with a custom-scheme echo: the floor the IPC bridge is measured
against. Loads bare://localhost/, whose page runs the same loops as the bridge benchmark and
puts the result in its title; prints it and exits."""

import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gio, GLib, Gtk, WebKit2  # noqa: E402

CALLS = int(sys.argv[1])
BIG = int(sys.argv[2])

PAGE = """<!doctype html><html><body><script>
(async () => {
  const times = [];
  for (let i = 0; i < %d / 10; i++) {
    const t0 = performance.now();
    for (let k = 0; k < 10; k++) {
      const r = await fetch('bare://localhost/echo', {method: 'POST', body: '{}'});
      await r.text();
    }
    times.push((performance.now() - t0) / 10);
  }
  times.sort((a, b) => a - b);
  const t0 = performance.now();
  const r = await fetch('bare://localhost/big', {method: 'POST', body: '{}'});
  const buf = await r.arrayBuffer();
  const big = performance.now() - t0;
  document.title = JSON.stringify({median: times[times.length >> 1], big: big, bytes: buf.byteLength});
})();
</script></body></html>""" % CALLS

BIG_BYTES = GLib.Bytes.new(bytes(BIG))


def on_request(request):
    path = request.get_path()
    if path == "/echo":
        body = b'"unknown"'
        stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(body))
        request.finish(stream, len(body), "application/json")
    elif path == "/big":
        stream = Gio.MemoryInputStream.new_from_bytes(BIG_BYTES)
        request.finish(stream, BIG, "application/octet-stream")
    else:
        data = PAGE.encode()
        stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data))
        request.finish(stream, len(data), "text/html")


def main():
    ctx = WebKit2.WebContext.new()
    ctx.get_security_manager().register_uri_scheme_as_secure("bare")
    ctx.get_security_manager().register_uri_scheme_as_cors_enabled("bare")
    ctx.register_uri_scheme("bare", on_request)
    view = WebKit2.WebView.new_with_context(ctx)
    win = Gtk.Window()
    win.add(view)
    win.show_all()

    def on_title(v, _):
        title = v.get_title()
        if title and title.startswith("{"):
            print(title)
            Gtk.main_quit()

    view.connect("notify::title", on_title)
    view.load_uri("bare://localhost/")
    Gtk.main()


main()
