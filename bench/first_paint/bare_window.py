"""A bare WebKitGTK window: shown at once, 1200 × 800, loading the built-in main page from the
front-end folder over a custom scheme. The floor the program's start is measured against.

Usage: bare_window.py <frontend folder>"""

import mimetypes
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gio, GLib, Gtk, WebKit2  # noqa: E402

FRONTEND = os.path.realpath(sys.argv[1])


def on_request(request):
    path = request.get_path().lstrip("/") or "index.html"
    file = os.path.realpath(os.path.join(FRONTEND, path))
    if not file.startswith(FRONTEND + os.sep) or not os.path.isfile(file):
        request.finish_error(GLib.Error.new_literal(Gio.io_error_quark(), "not found", Gio.IOErrorEnum.NOT_FOUND))
        return
    with open(file, "rb") as f:
        data = f.read()
    stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data))
    request.finish(stream, len(data), mimetypes.guess_type(file)[0] or "application/octet-stream")


def main():
    ctx = WebKit2.WebContext.new()
    ctx.get_security_manager().register_uri_scheme_as_secure("ambrel")
    ctx.register_uri_scheme("ambrel", on_request)
    view = WebKit2.WebView.new_with_context(ctx)
    win = Gtk.Window(title="Ambrel")
    win.set_default_size(1200, 800)
    win.add(view)
    win.connect("destroy", Gtk.main_quit)
    win.show_all()
    view.load_uri("ambrel://localhost/index.html")
    Gtk.main()


main()
