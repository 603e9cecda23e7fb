"""The window, webview and window-state plugins of the desktop program under Xvfb and openbox:
panels, drag regions, the inspector keys, and window geometry across a restart."""

import json
import os
import re
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import desktop  # noqa: E402
from desktop import wait_for  # noqa: E402

BIN = os.environ["AMBREL_BIN"]


def windows_titled(display, title):
    """Window ids of the program's top-level windows with `title`, mapped or not."""
    tree = display.run("xwininfo", "-root", "-tree")
    return [m.group(1) for m in re.finditer(r'^\s+(0x[0-9a-f]+) "([^"]*)": \("ambrel-desktop"', tree, re.M)
            if m.group(2) == title]


def geometry(display, wid):
    """(mapped, x, y, width, height) of a window's content, from xwininfo."""
    info = display.run("xwininfo", "-id", wid)
    field = lambda name: int(re.search(name + r":\s+(-?\d+)", info).group(1))  # noqa: E731
    return ("IsViewable" in info, field("Absolute upper-left X"), field("Absolute upper-left Y"),
            field("Width"), field("Height"))


def mapped_titled(display, title):
    for wid in windows_titled(display, title):
        if geometry(display, wid)[0]:
            return wid
    return None


class PanelTest(desktop.SessionCase):
    BINARY = BIN

    def xdo(self, *args):
        return self.display.run("xdotool", *args)

    def call_from_panel(self, command, args, first=False):
        """Types a call into the panel page's call box (input, button, arguments) and runs it;
        the focus stays in the arguments."""
        self.xdo("key", "--clearmodifiers", *(["Tab"] if first else ["shift+Tab", "shift+Tab"]), "ctrl+a")
        self.xdo("type", "--delay", "5", command)
        self.xdo("key", "Tab", "Tab", "ctrl+a")
        self.xdo("type", "--delay", "5", json.dumps(args))
        self.xdo("key", "ctrl+Return")

    def test_a_panel_is_in_the_main_window_set_but_not_main(self):
        self.assertEqual(self.wd.invoke("plugin:os|platform"), ["ok", "linux"])
        rid = self.wd.invoke("plugin:store|load", {"path": "panel.json"})[1]
        self.assertEqual(self.wd.invoke("plugin:webview|create_webview_window", {"options": {
            "label": "panel-1", "url": "panel.html", "title": "Panel Eins", "width": 700, "height": 500}}),
            ["ok", None])
        wid = wait_for(lambda: mapped_titled(self.display, "Panel Eins"))
        self.assertIsNotNone(wid)
        self.assertEqual(geometry(self.display, wid)[3:], (700, 500))
        # The panel carries its label into its page.
        self.assertIn(["ok", ["main", "quick-input", "dictation", "panel-1"]],
                      [self.wd.invoke("plugin:window|get_all_windows")])
        store = os.path.join(self.session.home.path, ".local/share/dev.ambrel.desktop/panel.json")
        self.xdo("windowactivate", "--sync", wid)
        # Typed calls reach the page only once it has loaded, which nothing outside it shows: a click on
        # its header puts the focus back before the call box, and the calls are typed again until saved.
        for _ in range(10):
            self.xdo("mousemove", "--window", wid, "40", "25", "click", "1")
            self.call_from_panel("plugin:store|set", {"rid": rid, "key": "from", "value": "panel-1"}, first=True)
            time.sleep(0.3)  # the set is typed into the page, which tells nothing when it has run it
            self.call_from_panel("plugin:store|save", {"rid": rid})
            saved = wait_for(lambda: os.path.exists(store) and json.loads(Path(store).read_text()), timeout=3)
            if saved == {"from": "panel-1"}:
                break
        self.assertEqual(saved, {"from": "panel-1"})

        # The same way, show is refused: quick-input stays hidden.
        self.call_from_panel("plugin:window|show", {"label": "quick-input"})
        time.sleep(1.5)  # a wrong map announces itself nowhere: a while for one to show
        self.assertIsNone(mapped_titled(self.display, "Schnelleingabe"))
        self.assertEqual(self.wd.invoke("plugin:window|is_visible", {"label": "quick-input"}), ["ok", False])

        # Closing itself, a panel is gone.
        self.call_from_panel("plugin:window|close", {})
        # A web view's teardown can take a while on a loaded machine.
        self.assertTrue(wait_for(lambda: not windows_titled(self.display, "Panel Eins"), 30))
        self.assertEqual(self.wd.invoke("plugin:window|get_all_windows"), ["ok", ["main", "quick-input", "dictation"]])


class PageScriptsTest(desktop.SessionCase):
    BINARY = BIN

    def xdo(self, *args):
        return self.display.run("xdotool", *args)

    def main_id(self):
        return wait_for(lambda: mapped_titled(self.display, "Ambrel"))

    def test_a_drag_region_moves_the_window_and_a_double_press_maximises(self):
        wid = self.main_id()
        self.wd.run("const d = document.createElement('div'); d.setAttribute('data-ambrel-drag-region', '');"
                    "d.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:60px;z-index:99999;"
                    "background:#ccc'; document.body.appendChild(d);")
        before = self.wd.invoke("plugin:window|outer_position")[1]
        _, x, y, _, _ = geometry(self.display, wid)
        self.xdo("mousemove", "--sync", str(x + 150), str(y + 30))
        self.xdo("mousedown", "1")
        # A press held and moved in steps, as a hand drags: the timing is the input under test.
        time.sleep(0.5)
        for step in range(1, 11):
            self.xdo("mousemove", "--sync", str(x + 150 + 12 * step), str(y + 30 + 8 * step))
            time.sleep(0.05)
        self.xdo("mouseup", "1")
        moved = wait_for(lambda: (lambda p: p if p != before else None)(self.wd.invoke("plugin:window|outer_position")[1]))
        self.assertIsNotNone(moved)
        self.assertAlmostEqual(moved["x"] - before["x"], 120, delta=12)
        self.assertAlmostEqual(moved["y"] - before["y"], 80, delta=12)

        self.assertEqual(self.wd.invoke("plugin:window|is_maximized"), ["ok", False])
        _, x, y, _, _ = geometry(self.display, wid)
        self.xdo("mousemove", "--sync", str(x + 150), str(y + 30))
        self.xdo("click", "--repeat", "2", "--delay", "60", "1")
        self.assertTrue(wait_for(lambda: self.wd.invoke("plugin:window|is_maximized") == ["ok", True]))
        self.assertEqual(self.wd.invoke("plugin:window|toggle_maximize"), ["ok", None])
        self.assertTrue(wait_for(lambda: self.wd.invoke("plugin:window|is_maximized") == ["ok", False]))

    def test_the_inspector_keys_ask_and_are_refused(self):
        wid = self.main_id()
        self.wd.run("""
window.inspectorCalls = [];
const original = window.fetch;
window.fetch = function (url, init) {
  const p = original.apply(this, arguments);
  if (String(url).includes('internal_toggle_devtools'))
    p.then(r => r.clone().json()).then(v => window.inspectorCalls.push(v));
  return p;
};""")
        self.xdo("windowactivate", "--sync", wid)
        self.xdo("key", "--clearmodifiers", "F12")
        self.xdo("key", "--clearmodifiers", "ctrl+shift+i")
        calls = wait_for(lambda: (lambda c: c if len(c) >= 2 else None)(self.wd.run("return window.inspectorCalls;")))
        self.assertEqual(calls, ["Command plugin:webview|internal_toggle_devtools not allowed by ACL"] * 2)


class RestartTest(unittest.TestCase):
    def setUp(self):
        self.display = desktop.Display()
        self.home = desktop.TempHome()
        self.env = desktop.app_env(self.display, self.home.path)
        # The program ends through its exit path here; GTK, fontconfig and the accessibility
        # bridge keep allocations until the process ends, which the leak checker would count.
        self.env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        self.addCleanup(self.display.close)
        self.addCleanup(self.home.close)
        self.state = os.path.join(self.home.path, ".local/share/dev.ambrel.desktop/.window-state.json")

    def first_run(self):
        """Moves and resizes main, exits through the program; returns main's content geometry."""
        wd = desktop.WebDriver(BIN, ["--automation"], self.env)
        try:
            wid = wait_for(lambda: mapped_titled(self.display, "Ambrel"))
            self.display.run("xdotool", "windowsize", "--sync", wid, "1000", "700")
            self.display.run("xdotool", "windowmove", "--sync", wid, "150", "120")
            # The program learns the new geometry from the X server after xdotool has returned.
            wait_for(lambda: wd.invoke("plugin:window|inner_size") == ["ok", {"width": 1000, "height": 700}]
                     and wd.invoke("plugin:window|inner_position")[1] == dict(zip("xy", geometry(self.display, wid)[1:3])))
            got = geometry(self.display, wid)
            self.assertEqual(got[3:], (1000, 700))
            self.assertEqual(wd.invoke("plugin:window|inner_size"), ["ok", {"width": 1000, "height": 700}])
            self.assertEqual(wd.invoke("plugin:window|inner_position"), ["ok", {"x": got[1], "y": got[2]}])
            try:
                wd.run_async("window.ambrel.invoke('plugin:process|exit', {code: 0}); setTimeout(() => done(null), 10);")
            except RuntimeError:
                pass  # the session may end with the program
            self.assertTrue(wait_for(lambda: os.path.exists(self.state)))
            return got
        finally:
            wd.close()

    def start(self, extra=None, args=()):
        proc = subprocess.Popen([BIN, *args], env=dict(self.env, **(extra or {})),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (proc.poll() is None and proc.kill(), proc.wait()))
        return proc

    def close_main(self, proc, wid):
        """Closing main only hides it; a termination signal then ends the program through its exit path."""
        if not self.display.close_window(wid, lambda: not mapped_titled(self.display, "Ambrel")):
            # What the window manager and the program saw, for the failure's message.
            state = self.display.run("xprop", "-id", wid, "WM_STATE", "_NET_WM_STATE")
            focus = self.display.run("xdotool", "getwindowfocus")
            proc.kill()
            _, err = proc.communicate(timeout=20)
            tree = [line for line in self.display.run("xwininfo", "-root", "-tree").splitlines() if "Ambrel" in line]
            self.fail(f"main did not close: {state!r}, focus {focus!r}, windows {tree!r}, "
                      f"{self.display.wm_report()}\n{err[-3000:]}")
        self.assertFalse(wait_for(lambda: proc.poll() is not None, timeout=2), "closing main ended the program")
        proc.terminate()
        _, err = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 0, err[-3000:])

    def test_main_comes_back_where_it_was_hidden_until_revealed(self):
        first = self.first_run()
        with open(self.state) as f:
            saved = json.load(f)
        self.assertEqual((saved["main"]["width"], saved["main"]["height"]), (1000, 700))
        self.assertNotIn("visible", saved["main"])

        # Launched hidden, it stays hidden with its geometry until a second launch reveals it.
        proc = self.start(args=["--autostart"])
        time.sleep(3)  # a wrong map announces itself nowhere: a while for one to show
        self.assertIsNone(mapped_titled(self.display, "Ambrel"), "main is shown before the reveal")
        second = subprocess.run([BIN], env=self.env, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr[-2000:])
        wid = wait_for(lambda: mapped_titled(self.display, "Ambrel"), timeout=12)
        self.assertIsNotNone(wid)
        wait_for(lambda: geometry(self.display, wid) == first, 5)
        self.assertEqual(geometry(self.display, wid), first)
        self.close_main(proc, wid)

        # Benchmark mode: the recorded geometry is neither used nor replaced.
        with open(self.state, "rb") as f:
            before = f.read()
        proc = self.start({"ZORV_BENCHMARK": "1",
                           "ZORV_BENCHMARK_OUT": os.path.join(self.env["HOME"], "benchmark.json")})
        wid = wait_for(lambda: mapped_titled(self.display, "Ambrel"), timeout=15)
        self.assertIsNotNone(wid)
        # The benchmark page sets the benchmark's size, not the recorded one.
        self.assertTrue(wait_for(lambda: geometry(self.display, wid)[3:] == (1280, 800), timeout=15),
                        geometry(self.display, wid))
        self.display.run("xdotool", "windowmove", "--sync", wid, "10", "10")
        self.close_main(proc, wid)
        with open(self.state, "rb") as f:
            self.assertEqual(f.read(), before)


if __name__ == "__main__":
    unittest.main()
