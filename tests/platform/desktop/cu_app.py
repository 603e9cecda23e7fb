#!/usr/bin/python3
"""A small GTK application the desktop tests operate, printing what happens to it.

cu_app.py fixture --app-id ID --title T    an 800x600 window: buttons "OK" and "Senden", the
                                           fields "Betreff" (focused) and "Passwort", on green
cu_app.py plain --wmclass NAME --title T   a 400x300 window in one colour that prints its keys
cu_app.py cover --title T [--color C]      a window in one colour (--above: kept on top)
cu_app.py buttons --title T --count N      N labelled buttons in a grid
cu_app.py controls --title T               two combo boxes, a check box and a text area

Prints "ready <pid> <xid>" once the window is shown, then one line per event: "clicked OK",
"double-click", "key <name>", "char <text>", "button <n>", "scroll <direction>",
"text <field> <value>".
"""

import argparse
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402,F401

FIXTURE_GREEN = "#20c040"


def say(*words):
    print(" ".join(str(w) for w in words), flush=True)


def styled(widget, css):
    provider = Gtk.CssProvider()
    provider.load_from_data(css.encode())
    widget.get_style_context().add_provider(provider, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)


def watch_input(window):
    window.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.KEY_PRESS_MASK | Gdk.EventMask.SCROLL_MASK)
    directions = {Gdk.ScrollDirection.UP: "up", Gdk.ScrollDirection.DOWN: "down",
                  Gdk.ScrollDirection.LEFT: "left", Gdk.ScrollDirection.RIGHT: "right"}

    def on_scroll(_w, event):
        if event.direction in directions:
            say("scroll", directions[event.direction])
        return False

    window.connect("scroll-event", on_scroll)

    def on_button(_w, event):
        if event.type == Gdk.EventType._2BUTTON_PRESS:
            say("double-click")
        elif event.type == Gdk.EventType.BUTTON_PRESS:
            say("button", event.button)
        return False

    def on_key(_w, event):
        say("key", Gdk.keyval_name(event.keyval))
        ch = Gdk.keyval_to_unicode(event.keyval)
        if ch >= 0x20:
            say("char", chr(ch))
        return False

    window.connect("button-press-event", on_button)
    window.connect("key-press-event", on_key)


def announce(window):
    def shown(*_):
        say("ready", GLib.getpid() if hasattr(GLib, "getpid") else __import__("os").getpid(),
            window.get_window().get_xid())
        return False

    window.connect("map-event", lambda *_: GLib.timeout_add(50, shown) and False)


def fixture(args):
    app = Gtk.Application(application_id=args.app_id)

    def activate(_app):
        window = Gtk.ApplicationWindow(application=app, title=args.title)
        window.set_default_size(800, 600)
        window.set_resizable(False)
        styled(window, "window { background: %s; }" % FIXTURE_GREEN)
        box = Gtk.Fixed()
        ok = Gtk.Button(label="OK")
        ok.connect("clicked", lambda *_: say("clicked", "OK"))
        subject = Gtk.Entry(text="Senden", placeholder_text="Betreff")
        subject.connect("changed", lambda e: say("text", "Betreff", e.get_text()))
        send = Gtk.Button(label="Senden")
        send.connect("clicked", lambda *_: say("clicked", "Senden"))
        password = Gtk.Entry(visibility=False, placeholder_text="Passwort")
        password.connect("changed", lambda e: say("text", "Passwort", e.get_text()))
        area = Gtk.EventBox()
        area.set_size_request(300, 200)
        styled(area, "* { background: #2040e0; }")
        area.set_visible_window(True)
        area.add_events(Gdk.EventMask.BUTTON_PRESS_MASK)
        area.connect("button-press-event", lambda _w, e: say("double-click") if e.type == Gdk.EventType._2BUTTON_PRESS
                     else say("button", e.button))
        box.put(ok, 40, 40)
        box.put(subject, 40, 100)
        box.put(send, 40, 160)
        box.put(password, 40, 220)
        box.put(area, 440, 340)
        window.add(box)
        window.connect("key-press-event", lambda _w, e: say("key", Gdk.keyval_name(e.keyval)) and False)
        announce(window)
        window.show_all()
        subject.grab_focus()
        subject.set_position(-1)

    app.connect("activate", activate)
    app.run([])


def controls(args):
    window = Gtk.Window(title=args.title)
    window.set_default_size(600, 400)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
    choose = Gtk.ComboBoxText()
    for item in ("Rot", "Blau"):
        choose.append_text(item)
    choose.set_active(0)
    typed = Gtk.ComboBoxText.new_with_entry()
    typed.append_text("Eins")
    typed.get_child().set_text("Eins")
    check = Gtk.CheckButton(label="Merken")
    notes = Gtk.TextView()
    notes.get_buffer().set_text("Zeile 1\nZeile 2")
    notes.set_size_request(200, 60)
    for widget in (choose, typed, check, notes):
        box.pack_start(widget, False, False, 0)
    window.add(box)
    window.connect("destroy", Gtk.main_quit)
    announce(window)
    window.show_all()
    Gtk.main()


def buttons(args):
    window = Gtk.Window(title=args.title)
    window.set_default_size(1000, 800)
    grid = Gtk.Grid()
    for i in range(args.count):
        grid.attach(Gtk.Button(label="B%d" % i), i % 20, i // 20, 1, 1)
    window.add(grid)
    window.connect("destroy", Gtk.main_quit)
    announce(window)
    window.show_all()
    Gtk.main()


def single(args, size, color, watch):
    window = Gtk.Window(title=args.title)
    if args.wmclass:
        window.set_wmclass(args.wmclass.lower(), args.wmclass)
    window.set_default_size(*size)
    window.set_keep_above(args.above)
    styled(window, "window { background: %s; }" % color)
    if watch:
        watch_input(window)
    window.connect("destroy", Gtk.main_quit)
    announce(window)
    window.show_all()
    Gtk.main()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["fixture", "plain", "cover", "buttons", "controls"])
    parser.add_argument("--count", type=int, default=400)
    parser.add_argument("--app-id", default="dev.test.CuFixture")
    parser.add_argument("--wmclass", default="")
    parser.add_argument("--title", default="CU")
    parser.add_argument("--color", default="#e03020")
    parser.add_argument("--size", default="")
    parser.add_argument("--above", action="store_true")
    args = parser.parse_args()
    if args.mode == "fixture":
        fixture(args)
    elif args.mode == "buttons":
        buttons(args)
    elif args.mode == "controls":
        controls(args)
    else:
        size = tuple(int(v) for v in args.size.split("x")) if args.size else (400, 300)
        single(args, size, args.color, True)


if __name__ == "__main__":
    sys.exit(main())
