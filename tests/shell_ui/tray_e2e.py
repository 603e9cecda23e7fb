"""The tray in the real program under Xvfb and openbox, against a StatusNotifierWatcher stand-in
on a private session bus: the host's left click (Activate) opens the quick input, the exported
menu reads and acts as the tray menu, a notification's click brings main up, and the main window
shows at start-up unless the program was started for the login (--autostart), where the tray
brings it up and quits cleanly."""

import os
import subprocess
import sys
import time
import unittest

import dbus

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import desktop  # noqa: E402
from desktop import wait_for  # noqa: E402
from notification_daemon import Daemon, emit  # noqa: E402

WATCHER = os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "framework", "menu", "sni_watcher.py")
ITEM = "org.kde.StatusNotifierItem"
PANELS = ("quick-input", "dictation")  # the windows made at start besides main
DBUSMENU = "com.canonical.dbusmenu"
LABELS = {key: key + "!" for key in (
    "dialog edit view settings window help newChat searchChat productSwitcher zorivuProduct messagesProduct "
    "galleryView agentMode toggleSidebar hideWindow profileView profileSkillsView profileTasksView "
    "integrationsView appSettings logout helpFeedback helpContact helpStatus trayOpen trayQuickInput "
    "trayQuit").split()}


def start_watcher():
    watcher = subprocess.Popen(["/usr/bin/python3", WATCHER], stdout=subprocess.PIPE, text=True)
    if watcher.stdout.readline().strip() != "ready":
        raise RuntimeError("the StatusNotifierWatcher stand-in did not start")
    return watcher


def stop(process):
    process.terminate()
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        process.kill()


class Tray:
    """The program's tray item as the watcher knows it."""

    def __init__(self, item_id="dev.ambrel.desktop-main-tray"):
        self.bus = dbus.SessionBus()
        watcher = self.bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")

        def find():
            for entry in watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                                     dbus_interface=dbus.PROPERTIES_IFACE):
                name, _, path = str(entry).partition("/")
                try:
                    item = self.bus.get_object(name, "/" + path, introspect=False)
                    if item.Get(ITEM, "Id", dbus_interface=dbus.PROPERTIES_IFACE) == item_id:
                        return name, item
                except dbus.DBusException:
                    continue  # an item that went away
            return None

        found = wait_for(find, 20)
        if not found:
            raise AssertionError(f"the tray {item_id} never registered with the watcher")
        self.name, self.item = found

    def prop(self, name):
        return self.item.Get(ITEM, name, dbus_interface=dbus.PROPERTIES_IFACE)

    def menu(self):
        return self.bus.get_object(self.name, str(self.prop("Menu")))

    def entries(self):
        """(id, caption or "-") of the menu's top entries."""
        _, layout = self.menu().GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=DBUSMENU)
        out = []
        for child in layout[2]:
            props = child[1]
            out.append((int(child[0]), "-" if props.get("type") == "separator" else str(props.get("label"))))
        return out

    def choose(self, caption):
        ids = [i for i, c in self.entries() if c == caption]
        if not ids:
            raise AssertionError(f"no tray entry {caption!r} in {self.entries()}")
        self.menu().Event(ids[0], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                          dbus_interface=DBUSMENU)

    def activate(self):
        self.item.Activate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)


def mapped(display, title):
    return display.run("xdotool", "search", "--onlyvisible", "--name", f"^{title}$").split()


class TrayInTheSessionTest(desktop.SessionCase):
    BINARY = os.environ["AMBREL_BIN"]

    @classmethod
    def setUpClass(cls):
        cls.watcher = start_watcher()
        super().setUpClass()
        cls.set_up = time.monotonic()  # the setup step, and with it the reveal watchdog, has run

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        stop(cls.watcher)

    def setUp(self):
        wait_for(lambda: self.wd.invoke("plugin:window|is_visible", {"label": "main"}) == ["ok", True], 15)
        self.wd.run("if (!window.nav) { window.nav = [];"
                    " window.ambrel.listen('menu-navigate', e => window.nav.push(e.payload)); }")
        self.tray = Tray()

    def navigated(self, count, settle=1.0):
        # Waited for until `count` navigations came, then a while more: a wrong further one announces
        # itself nowhere.
        wait_for(lambda: self.wd.run("return window.nav.length;") >= count, 15)
        time.sleep(settle)
        return self.wd.run("return window.nav.splice(0);")

    def test_a_left_click_opens_the_quick_input_at_the_bottom_of_the_screen(self):
        self.assertEqual(self.tray.prop("Id"), "dev.ambrel.desktop-main-tray")
        self.assertFalse(self.tray.prop("ItemIsMenu"))
        self.assertEqual(mapped(self.display, "Schnelleingabe"), [])
        self.tray.activate()
        windows = wait_for(lambda: mapped(self.display, "Schnelleingabe"), 10)
        self.assertEqual(len(windows), 1)
        geometry = self.display.run("xdotool", "getwindowgeometry", windows[0])
        # 1920×1200 at scale 1, the window 600×132: ((1920 − 600) / 2, 1200 − (132 + 100)).
        self.assertIn("Position: 660,968", geometry)
        self.assertEqual(self.navigated(0, 0.3), [])
        self.assertEqual(self.wd.invoke("hide_quick_input"), ["ok", None])
        wait_for(lambda: not mapped(self.display, "Schnelleingabe"), 10)

    def test_a_notification_click_brings_main_up_with_the_focus(self):
        daemon = Daemon()
        try:
            self.wd.run("window.clicks = [];"
                        " window.ambrel.listen('desktop-notification-clicked', e => window.clicks.push(e.payload));")
            self.assertEqual(self.wd.invoke("notify_clickable", {"title": "T", "body": "B", "target": "conv-9"}),
                             ["ok", {"delivered": True, "clickable": True}])
            # The reveal watchdog shows a hidden main 5 s after the setup step: hide it after that.
            time.sleep(max(0.0, 6.0 - (time.monotonic() - self.set_up)))
            self.assertEqual(self.wd.invoke("plugin:window|hide", {"label": "main"}), ["ok", None])
            self.assertTrue(wait_for(lambda: not mapped(self.display, "Ambrel"), 10))
            # From here until main is back, nothing goes through WebDriver, which may show main itself.
            emit("ActionInvoked", "us", "uint32 1", "'default'")
            windows = wait_for(lambda: mapped(self.display, "Ambrel"), 10)
            self.assertTrue(windows)
            self.assertTrue(wait_for(lambda: self.display.run("xdotool", "getactivewindow").strip() in windows, 10))
            self.assertEqual(self.wd.run("return window.clicks;"), ["conv-9"])
            self.assertEqual(len(daemon.wait_calls("CloseNotification", 1)), 1)
        finally:
            daemon.close()
            # Not through WebDriver, which cannot run a script in a hidden main.
            if not mapped(self.display, "Ambrel"):
                self.tray.choose("Ambrel öffnen")

    def test_a_page_tray_opens_its_menu_on_a_left_click_unless_told_otherwise(self):
        made = self.wd.invoke("plugin:tray|new", {"id": "page-tray"})
        self.assertEqual(made[0], "ok", made)
        try:
            tray = Tray("dev.ambrel.desktop-page-tray")
            self.assertEqual(tray.prop("Id"), "dev.ambrel.desktop-page-tray")
            self.assertTrue(tray.prop("ItemIsMenu"))
            self.assertEqual(self.wd.invoke("plugin:tray|set_show_menu_on_left_click",
                                            {"rid": made[1][0], "onLeft": False}), ["ok", None])
            self.assertFalse(tray.prop("ItemIsMenu"))
        finally:
            self.wd.invoke("plugin:tray|remove_by_id", {"id": "page-tray"})

    def test_the_quick_input_shortcut_shows_its_window(self):
        self.wd.run("window.keys = []; window.ambrel.listen('global-shortcut', e => window.keys.push(e.payload));")
        self.assertEqual(self.wd.invoke("register_global_shortcut",
                                        {"action": "quick-input", "accelerator": "CmdOrControl+Alt+K"}), ["ok", None])
        try:
            self.display.run("xdotool", "key", "--clearmodifiers", "ctrl+alt+k")
            self.assertTrue(wait_for(lambda: mapped(self.display, "Schnelleingabe"), 10))
            self.assertEqual(wait_for(lambda: self.wd.run("return window.keys;") if len(
                self.wd.run("return window.keys;")) >= 2 else None, 5),
                [{"action": "quick-input", "state": "pressed"}, {"action": "quick-input", "state": "released"}])
        finally:
            self.wd.invoke("unregister_global_shortcut", {"action": "quick-input"})
            self.wd.invoke("hide_quick_input")
        wait_for(lambda: not mapped(self.display, "Schnelleingabe"), 10)

    def test_the_menu_reads_the_captions_and_new_chat_navigates_once(self):
        self.assertEqual([c for _, c in self.tray.entries()],
                         ["Ambrel öffnen", "Neuer Dialog", "Schnelleingabe", "-", "Beenden"])
        self.tray.choose("Neuer Dialog")
        self.assertEqual(self.navigated(1), ["new-chat"])

        self.assertEqual(self.wd.invoke("update_native_menu", {"config": {"labels": LABELS}}), ["ok", None])
        self.assertEqual(wait_for(lambda: [c for _, c in self.tray.entries()][0] == "trayOpen!", 5), True)
        self.assertEqual([c for _, c in self.tray.entries()],
                         ["trayOpen!", "newChat!", "trayQuickInput!", "-", "trayQuit!"])
        self.tray.choose("newChat!")
        self.assertEqual(self.navigated(1), ["new-chat"])
        self.assertEqual(self.wd.invoke("update_native_menu", {"config": {"labels": {
            **LABELS, "trayOpen": "Ambrel öffnen", "newChat": "Neuer Dialog", "trayQuickInput": "Schnelleingabe",
            "trayQuit": "Beenden"}}}), ["ok", None])


class StartAndQuitTest(unittest.TestCase):
    """The program started by itself (no WebDriver), as a login start would."""

    def setUp(self):
        self.display = desktop.Display()
        self.home = desktop.TempHome()
        self.watcher = start_watcher()
        self.env = desktop.app_env(self.display, self.home.path)
        self.env["AMBREL_LOG"] = "debug"
        # GTK and fontconfig keep their caches to the end; the exit status is what is tested here.
        self.env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        self.err = open(os.path.join(self.home.path, "stderr.txt"), "w+")
        self.app = None

    def tearDown(self):
        if self.app and self.app.poll() is None:
            stop(self.app)
        self.err.close()
        stop(self.watcher)
        self.display.close()
        self.home.close()

    def start(self, *args):
        self.app = subprocess.Popen([os.environ["AMBREL_BIN"], *args], env=self.env, stdout=subprocess.DEVNULL,
                                    stderr=self.err)

    def stderr(self):
        self.err.flush()
        with open(self.err.name) as f:
            return f.read()

    def test_main_shows_when_its_page_has_built_the_first_screen(self):
        self.start()
        self.assertTrue(wait_for(lambda: mapped(self.display, "Ambrel"), 15), self.stderr())
        # The panels' pages load once main is shown, not beside main's own.
        err = wait_for(lambda: all(f"Asset `{p}`" in e for p in PANELS) and e if (e := self.stderr()) else None, 10)
        self.assertTrue(err, self.stderr())
        built = err.index("[main-window] the front end's first screen is built")
        for panel in PANELS:
            self.assertGreater(err.index(f"Asset `{panel}`"), built, err)
        # The page revealed it, not the 5 s watchdog.
        time.sleep(5.5)
        self.assertNotIn("[reveal-watchdog]", self.stderr())

    def test_a_watcher_that_comes_later_gets_the_item(self):
        stop(self.watcher)
        self.start()
        self.assertTrue(wait_for(lambda: mapped(self.display, "Ambrel"), 15), self.stderr())
        # Meanwhile a status icon stands in; once a watcher runs, the item registers with it.
        self.watcher = start_watcher()
        tray = Tray()
        self.assertEqual([c for _, c in tray.entries()][0], "Ambrel öffnen")
        tray.activate()
        self.assertTrue(wait_for(lambda: mapped(self.display, "Schnelleingabe"), 10), self.stderr())
        self.assertIsNone(self.app.poll())

    def test_a_login_start_stays_hidden_until_the_tray_opens_it_and_quits_cleanly(self):
        self.start("--autostart")
        tray = Tray()
        time.sleep(6.5)  # past the 5 s reveal watchdog: a wrong map announces itself nowhere
        self.assertEqual(mapped(self.display, "Ambrel"), [], self.stderr())
        # A main that stays hidden holds the panels' pages back only briefly.
        for panel in PANELS:
            self.assertIn(f"Asset `{panel}`", self.stderr())
        tray.choose("Ambrel öffnen")
        self.assertTrue(wait_for(lambda: mapped(self.display, "Ambrel"), 10), self.stderr())
        marker = os.path.join(self.env["XDG_DATA_HOME"], "dev.ambrel.desktop", "telemetry-clean-exit-default")
        self.assertFalse(os.path.exists(marker))
        tray.choose("Beenden")
        self.assertEqual(self.app.wait(30), 0, self.stderr())
        self.assertTrue(os.path.exists(marker), self.stderr())


if __name__ == "__main__":
    desktop.unittest_main()
