"""The desktop program end to end: its windows under a window manager and its pages'
calls into the native side."""

import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import desktop  # noqa: E402
from desktop import wait_for  # noqa: E402

BIN = os.environ["AMBREL_BIN"]


def mapped_windows(display):
    """Title → (width, height, window id) of every viewable top-level window of the program."""
    out = {}
    tree = display.run("xwininfo", "-root", "-tree")
    for m in re.finditer(r'^\s+(0x[0-9a-f]+) "([^"]*)": \("ambrel-desktop"', tree, re.M):
        wid, title = m.group(1), m.group(2)
        info = display.run("xwininfo", "-id", wid)
        if "Map State: IsViewable" not in info:
            continue
        w = int(re.search(r"Width: (\d+)", info).group(1))
        h = int(re.search(r"Height: (\d+)", info).group(1))
        out[title] = (w, h, wid)
    return out


class PageCallsTest(desktop.SessionCase):
    BINARY = BIN

    def test_commands_answer_through_the_bridge(self):
        self.assertEqual(self.wd.invoke("linux_session_type"), ["ok", "unknown"])
        self.assertEqual(self.wd.invoke("nope_cmd"), ["err", "Command nope_cmd not found"])
        self.assertEqual(self.wd.invoke("hooks_cancel", {"runId": 5}),
                         ["err", "invalid args `runId` for command `hooks_cancel`: invalid type: integer `5`, "
                                 "expected a string"])
        got = self.wd.run_async("window.ambrel.invoke('cu_stop', new Uint8Array([1,2]))"
                                ".then(v => done(['ok', v]), e => done(['err', e]));")
        self.assertEqual(got, ["ok", None])

    def test_the_page_policy_is_enforced(self):
        # The page's own hashed inline script ran.
        self.assertTrue(self.wd.run("return typeof window.AmbrelApp === 'object';"))
        with desktop.serve_page("127.0.0.2", desktop.FOREIGN_PAGE) as port:
            got = self.wd.run_async("""
const seen = [];
document.addEventListener('securitypolicyviolation', e => seen.push(e.effectiveDirective));
const s = document.createElement('script');
s.textContent = 'window.unhashedRan = true;';
document.body.appendChild(s);
const f = document.createElement('iframe');
f.src = 'http://127.0.0.2:' + arguments[0] + '/';
document.body.appendChild(f);
fetch('https://api.ambrel.example/x').then(() => 'fetched', () => 'refused').then(r => {
  setTimeout(() => done([r, !!window.unhashedRan, seen.sort()]), 300);
});""", port)
        result, unhashed, directives = got
        self.assertEqual(result, "refused")
        self.assertFalse(unhashed)
        self.assertIn("connect-src", directives)
        self.assertIn("frame-src", directives)
        self.assertTrue(any(d.startswith("script-src") for d in directives), directives)

    def test_framed_local_dev_server_reaches_no_command(self):
        with desktop.serve_page("127.0.0.1", desktop.FOREIGN_PAGE) as port:
            bridge, answers = desktop.answers_of_framed_page(self.wd, f"http://127.0.0.1:{port}/")
        self.assertIs(bridge, False)
        self.assertEqual(answers, ['"Command linux_session_type not allowed by ACL"',
                                   '"Command plugin:app|version not allowed by ACL"'])

    def test_main_shows_and_focuses_quick_input(self):
        display = self.session.display
        # Main takes the focus when it is revealed; on a loaded machine that can come late and
        # would take it from the panel again.
        def main_active():
            main = mapped_windows(display).get("Ambrel", (0, 0, None))[2]
            return main and int(main, 16) == int(display.run("xprop", "-root", "_NET_ACTIVE_WINDOW").split()[-1], 16)
        self.assertTrue(wait_for(main_active, timeout=30), "main was never revealed")
        self.assertEqual(self.wd.invoke("plugin:window|show", {"label": "quick-input"}), ["ok", None])
        self.assertEqual(self.wd.invoke("plugin:window|set_focus", {"label": "quick-input"}), ["ok", None])
        self.assertEqual(self.wd.invoke("plugin:window|show", {"label": "nope"}), ["err", "window not found: nope"])
        def quick_input_active():
            wid = mapped_windows(display).get("Schnelleingabe", (0, 0, None))[2]
            return wid and int(wid, 16) == int(display.run("xprop", "-root", "_NET_ACTIVE_WINDOW").split()[-1], 16)
        self.assertTrue(wait_for(quick_input_active, timeout=30), "quick input is not the active window")
        self.assertEqual(self.wd.invoke("plugin:window|is_visible", {"label": "quick-input"}), ["ok", True])
        self.assertEqual(self.wd.invoke("plugin:window|hide", {"label": "quick-input"}), ["ok", None])

    def test_the_bridge_knows_its_window(self):
        self.assertEqual(self.wd.run("return [window.ambrel.windowLabel, window.ambrel.webviewLabel];"),
                         ["main", "main"])

    def test_web_data_lives_in_the_program_folders(self):
        self.assertEqual(self.wd.run("localStorage.setItem('k', 'Wert'); return localStorage.getItem('k');"), "Wert")
        home = self.session.home.path
        data = os.path.join(home, ".local/share/dev.ambrel.desktop/webview")
        cache = os.path.join(home, ".cache/dev.ambrel.desktop/webview")
        stored = os.path.join(data, "localstorage", "ambrel_localhost_0.localstorage")
        wait_for(lambda: os.path.exists(stored))
        self.assertTrue(os.path.exists(stored), sorted(os.listdir(home)))
        self.assertTrue(os.path.isdir(os.path.join(cache, "WebKitCache")))
        for folder in (data, cache):
            self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700, folder)
        # Nothing under the executable's name.
        for base in (".local/share", ".cache"):
            self.assertFalse(os.path.exists(os.path.join(home, base, "ambrel-desktop")), base)


class SecondLaunchTest(desktop.SessionCase):
    BINARY = BIN

    def test_second_launch_hands_its_deep_link_over_once(self):
        self.wd.run("window.links = []; window.ambrel.listen('deep-link://new-url', e => window.links.push(e.payload));")
        env = desktop.app_env(self.session.display, self.session.home.path)
        started = time.time()
        second = subprocess.run([BIN, "dev.ambrel.desktop:open?x=1"], env=env, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr[-2000:])
        self.assertLess(time.time() - started, 10)
        links = None
        for _ in range(100):
            links = self.wd.run("return window.links.length ? window.links : null;")
            if links:
                break
            self.wd.run_async("setTimeout(done, 50);")
        self.wd.run_async("setTimeout(done, 300);")
        self.assertEqual(self.wd.run("return window.links;"), [["dev.ambrel.desktop:open?x=1"]])
        self.assertEqual(self.wd.invoke("plugin:deep-link|get_current"), ["ok", ["dev.ambrel.desktop:open?x=1"]])


class NoDisplayTest(unittest.TestCase):
    def test_without_a_display_it_says_so_and_fails(self):
        home = desktop.TempHome()
        try:
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            env.update({"HOME": home.path, "XDG_RUNTIME_DIR": home.path})
            run = subprocess.run([BIN], env=env, capture_output=True, text=True, timeout=30)
        finally:
            home.close()
        self.assertNotEqual(run.returncode, 0)
        self.assertEqual(run.stdout, "")
        self.assertEqual(len(run.stderr.strip().splitlines()), 1, run.stderr)


# Another program's window with a text field, for the user to type into.
OTHER_PROGRAM = """
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
w = Gtk.Window(title="Anderes Programm")
w.add(Gtk.Entry())
w.connect("destroy", Gtk.main_quit)
w.show_all()
Gtk.main()
"""


class WindowsTest(unittest.TestCase):
    def setUp(self):
        self.display = desktop.Display()
        self.home = desktop.TempHome()
        self.proc = None

    def start(self, *args, env=None):
        self.stderr_path = os.path.join(self.home.path, "stderr.txt")
        with open(self.stderr_path, "w") as err:
            self.proc = subprocess.Popen([BIN, *args], env=dict(self.env(), **(env or {})),
                                         stdout=subprocess.DEVNULL, stderr=err)

    def env(self):
        return desktop.app_env(self.display, self.home.path)

    def tearDown(self):
        if self.proc:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.display.close()
        self.home.close()

    def main_window(self, timeout=15):
        return wait_for(lambda: mapped_windows(self.display).get("Ambrel", (0, 0, None))[2], timeout)

    def active_window(self):
        return int(self.display.run("xprop", "-root", "_NET_ACTIVE_WINDOW").split()[-1], 16)


    def second_launch(self):
        second = subprocess.run([BIN], env=self.env(), capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr[-2000:])

    def other_program(self):
        """Starts another program's window and types into it; returns its window id."""
        # Its accessibility is not under test: with the bridge, a slow accessibility bus can hold
        # its main loop, so that it takes the focus late.
        other = subprocess.Popen(["/usr/bin/python3", "-c", OTHER_PROGRAM], env=dict(self.env(), NO_AT_BRIDGE="1"),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (other.kill(), other.wait()))
        wid = wait_for(lambda: self.display.run("xdotool", "search", "--onlyvisible", "--name",
                                                "^Anderes Programm$").split())
        self.assertTrue(wid)
        return wid[0]

    def type_into(self, wid):
        self.display.run("xdotool", "windowactivate", "--sync", wid)
        self.display.run("xdotool", "type", "--delay", "20", "hallo")
        # The window manager may finish an earlier focus change first; the other program must
        # end up active and stay so.
        if not wait_for(lambda: self.active_window() == int(wid), timeout=5):
            active = self.active_window()
            name = self.display.run("xprop", "-id", str(active), "WM_NAME", "WM_CLASS") if active else ""
            self.fail(f"the other program ({int(wid):#x}) is not active: {active:#x} is, {name!r}")

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def test_main_is_revealed_by_its_page_before_the_watchdog(self):
        self.start(env={"AMBREL_LOG": "debug"})
        wid = self.main_window()
        self.assertIsNotNone(wid)
        # When main first shows, its page has said so and the watchdog has not acted.
        err = self.stderr()
        self.assertIn("[main-window] the front end's first screen is built", err)
        self.assertNotIn("[reveal-watchdog]", err)
        w, h, _ = mapped_windows(self.display)["Ambrel"]
        self.assertEqual((w, h), (1200, 800))
        hints = self.display.run("xprop", "-id", wid, "WM_NORMAL_HINTS")
        self.assertIn("program specified minimum size: 900 by 600", hints)

    def test_closing_main_hides_it_and_a_second_launch_brings_it_to_the_front(self):
        self.start()
        main = self.main_window()
        self.assertIsNotNone(main)
        other = self.other_program()
        self.assertTrue(self.display.close_window(main, lambda: "Ambrel" not in mapped_windows(self.display)))
        self.assertFalse(wait_for(lambda: self.proc.poll() is not None, timeout=2), "closing main ended the program")
        # The user works in the other program; then asks for ours again.
        self.type_into(other)
        self.second_launch()
        self.assertTrue(wait_for(lambda: self.main_window(0) and self.active_window() == int(main, 16)),
                        "main is not the active window")
        # Minimised, it comes back the same way.
        self.display.run("xdotool", "windowminimize", "--sync", main)
        self.type_into(other)
        self.second_launch()
        self.assertTrue(wait_for(lambda: self.main_window(0) and self.active_window() == int(main, 16)),
                        "main is not the active window")
        self.assertIsNone(self.proc.poll())

    def test_closing_main_in_full_screen_leaves_full_screen_then_hides(self):
        state = os.path.join(self.home.path, ".local/share/dev.ambrel.desktop/.window-state.json")
        os.makedirs(os.path.dirname(state))
        with open(state, "w") as f:
            json.dump({"main": {"width": 1200, "height": 800, "fullscreen": True}}, f)
        self.start(env={"AMBREL_LOG": "debug", "ASAN_OPTIONS": "detect_leaks=0"})
        main = self.main_window()
        self.assertIsNotNone(main)
        self.assertTrue(wait_for(lambda: "_NET_WM_STATE_FULLSCREEN" in self.display.run("xprop", "-id", main,
                                                                                          "_NET_WM_STATE")))
        # Leaving full screen first takes a while: the chord counts as taken once the program says so.
        self.assertTrue(self.display.close_window(main, lambda: "[main-window] close requested" in self.stderr()))
        self.assertIn("[main-window] close requested in full screen: leaving it first", self.stderr())
        # Leaving full screen waits for the window manager's answer first: slow on a loaded machine.
        self.assertTrue(wait_for(lambda: "Ambrel" not in mapped_windows(self.display), timeout=30))
        self.assertFalse(wait_for(lambda: self.proc.poll() is not None, timeout=2), "closing main ended the program")
        self.second_launch()
        self.assertIsNotNone(self.main_window())
        self.assertNotIn("_NET_WM_STATE_FULLSCREEN", self.display.run("xprop", "-id", main, "_NET_WM_STATE"))
        self.proc.terminate()
        self.proc.wait(20)
        err = self.stderr()
        # Hidden on the window manager's word, not by the fallback.
        self.assertIn("[main-window] hidden after leaving full screen", err)
        self.assertNotIn("[main-window] hidden by the full-screen fallback", err)

    def test_autostart_stays_hidden_until_a_second_launch(self):
        self.start("--autostart")
        # A hidden start shows nothing that could be waited for: long enough for a wrong map.
        time.sleep(10)
        self.assertEqual(mapped_windows(self.display), {})
        second = subprocess.run([BIN], env=desktop.app_env(self.display, self.home.path), capture_output=True,
                                timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr[-2000:])
        wait_for(lambda: "Ambrel" in mapped_windows(self.display), 5)
        self.assertIn("Ambrel", mapped_windows(self.display))

    def test_a_termination_signal_ends_the_program_with_zero(self):
        # The status is the question here; sanitizer builds would add the toolkit's own
        # unreleased font caches to it.
        self.start(env={"ASAN_OPTIONS": "detect_leaks=0"})
        self.assertTrue(wait_for(lambda: "Ambrel" in mapped_windows(self.display)), "the main window did not map")
        self.proc.terminate()
        self.assertEqual(self.proc.wait(10), 0)


class BenchmarkRunTest(unittest.TestCase):
    def test_main_runs_the_benchmark_writes_its_report_and_exits(self):
        display = desktop.Display()
        home = desktop.TempHome()
        self.addCleanup(home.close)
        self.addCleanup(display.close)
        report = os.path.join(home.path, "r", "report.json")
        state = os.path.join(home.path, ".local/share/dev.ambrel.desktop/.window-state.json")
        os.makedirs(os.path.dirname(state))
        planted = '{"main":{"width":700,"height":500,"x":5,"y":5}}'
        with open(state, "w") as f:
            f.write(planted)
        os.utime(state, (1000000000, 1000000000))
        env = dict(desktop.app_env(display, home.path), ZORV_BENCHMARK="1", ZORV_BENCHMARK_EXIT="1",
                   ZORV_BENCHMARK_OUT=report, ASAN_OPTIONS="detect_leaks=0")
        run = subprocess.run([BIN], env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr[-3000:])
        self.assertIn(f"ZORV_BENCHMARK_REPORT {report}", run.stdout.splitlines())
        with open(report) as f:
            written = json.load(f)
        self.assertEqual(written["prepared"]["requestedWidth"], 1280)
        self.assertEqual(written["prepared"]["requestedHeight"], 800)
        self.assertEqual((written["inner"]["width"], written["inner"]["height"]), (1280, 800))
        self.assertGreater(written["frames"]["count"], 0)
        # The window-state file was neither read (the size above is not 700×500) nor written.
        with open(state) as f:
            self.assertEqual(f.read(), planted)
        self.assertEqual(os.stat(state).st_mtime, 1000000000)


if __name__ == "__main__":
    unittest.main()
