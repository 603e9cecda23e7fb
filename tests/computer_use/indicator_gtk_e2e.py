#!/usr/bin/python3
"""The indicator of computer use in the desktop program: the pill at the top centre and the glow
over the screen, both above other windows; clicks go through the glow; a click where the pill
covers the target is refused and presses nothing; the diagnostic log is private."""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import desktop  # noqa: E402
import headless  # noqa: E402

CU_APP = Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "platform" / "desktop" / "cu_app.py"
COVERED = ("Die App ist an dieser Stelle verdeckt oder nicht im Vordergrund; nichts wurde bedient. Nimm zuerst ein "
           "neues computerScreenshot.")


class App:
    """A cu_app.py program on the test display, read line by line."""

    def __init__(self, display, env, *args):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(CU_APP), *args], env=dict(env, DISPLAY=display.name),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready = self.proc.stdout.readline().decode().split()
        self.pid, self.xid = int(ready[1]), int(ready[2])
        os.set_blocking(self.proc.stdout.fileno(), False)

    def lines(self):
        out = b""
        while True:
            try:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            out += chunk
        return out.decode().splitlines()

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)


def window_geometry(display, name_pattern):
    """(x, y, width, height) of the top-level windows whose xwininfo line matches."""
    tree = display.run("xwininfo", "-root", "-tree")
    found = []
    for line in tree.splitlines():
        if re.search(name_pattern, line):
            m = re.search(r"(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", line)
            if m:
                w, h, x, y = (int(v) for v in m.groups())
                found.append((x, y, w, h, line.split()[0]))
    return found


class Indicator(desktop.SessionCase):
    BINARY = os.environ["AMBREL_BIN"]

    def setUp(self):
        env = desktop.app_env(self.display, self.session.home.path)
        apps = Path(env["XDG_DATA_HOME"]) / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        # The desktop file that starts the fixture's program, which names it.
        (apps / "dev.test.CuFixture.desktop").write_text(
            f"[Desktop Entry]\nType=Application\nName=CU Fixture\nExec=/usr/bin/python3 {CU_APP} fixture\n")
        self.fixture = App(self.display, env, "fixture", "--title", "CU Fixture")
        self.addCleanup(self.fixture.close)
        for cmd, args in (("cu_set_allowed", {"allowed": True}), ("cu_set_user_enabled", {"enabled": True})):
            self.assertEqual(self.wd.invoke(cmd, args), ["ok", None])
        self.assertTrue(headless.wait_until(
            lambda: any(r["name"] == "CU Fixture" for r in self.wd.invoke("cu_running_apps")[1]), 10))
        self.assertEqual(self.wd.invoke("cu_grant", {"conversationId": "c1", "apps": ["CU Fixture"]})[0], "ok")
        # The session bus starts the accessibility bus on first use, which takes a moment.
        self.assertTrue(headless.wait_until(
            lambda: self.wd.invoke("cu_status")[1]["permissions"] == {"accessibility": True, "screenRecording": True},
            20))

    def run_tool(self, tool, input_value, confirmed=None):
        args = {"conversationId": "c1", "product": "chat", "tool": tool, "input": input_value}
        if confirmed is not None:
            args["confirmed"] = confirmed
        return self.wd.invoke("cu_run", args)

    def test_pill_and_glow_come_up_above_and_clicks_pass_through_the_glow(self):
        shot = self.run_tool("computerScreenshot", {"app": "CU Fixture"})
        self.assertEqual(shot[0], "ok", shot)
        pills = [g for g in window_geometry(self.display, r"440x52\+") if g[2] == 440]
        glows = [g for g in window_geometry(self.display, r"1920x1200\+") if g[2] == 1920]
        self.assertEqual({p[:4] for p in pills}, {(740, 36, 440, 52)})
        self.assertEqual({g[:4] for g in glows}, {(0, 0, 1920, 1200)})
        for found in (pills, glows):
            states = [self.display.run("xprop", "-id", g[4], "_NET_WM_STATE") for g in found]
            self.assertTrue(any("_NET_WM_STATE_ABOVE" in s for s in states), states)
        # The agent's click glides the pointer over the glow first, then reaches the blue area.
        frame = [g for g in window_geometry(self.display, r"800x600\+") if g[2] == 800][0]
        clicked = self.run_tool("computerClick", {"app": "CU Fixture", "coordinate": [1000, 700]})
        self.assertEqual(clicked[0], "ok", clicked)
        self.assertTrue(headless.wait_until(lambda: "button 1" in self.fixture.lines(), 10))
        acted = time.monotonic()
        # The user's own click goes through the glow to the fixture; so soon after ours it does not pause.
        self.display.run("xdotool", "mousemove", str(frame[0] + 600), str(frame[1] + 440), "click", "1")
        self.assertTrue(headless.wait_until(lambda: "button 1" in self.fixture.lines(), 10))
        if time.monotonic() - acted < 1.2:
            self.assertFalse(self.wd.invoke("cu_status")[1]["session"]["paused"])
        # Later than 1.5 s after the agent's input it does.
        time.sleep(max(0.0, acted + 1.7 - time.monotonic()))
        self.display.run("xdotool", "click", "1")
        self.assertTrue(headless.wait_until(lambda: self.wd.invoke("cu_status")[1]["session"]["paused"], 10))
        log = Path(self.session.home.path) / ".local/state/dev.ambrel.desktop/logs/computer-use.log"
        text = log.read_text()
        self.assertIn("indicator: shown: screen 0", text)
        self.assertIn("pointer: click at", text)
        self.assertIn("paused: user input LeftMouseDown on the target app, ", text)
        self.assertEqual(stat.S_IMODE(os.stat(log).st_mode), 0o600)
        def pill_viewable():
            return any("IsViewable" in self.display.run("xwininfo", "-id", g[4])
                       for g in window_geometry(self.display, r"440x52\+") if g[2] == 440)

        self.assertTrue(pill_viewable())
        # The stop shortcut ends the session with the reason "hotkey", hides the pill and keeps the grants.
        self.wd.run("window.stops = []; window.ambrel.listen('computer-use-stopped', e => window.stops.push(e.payload));")
        self.assertEqual(self.wd.invoke("register_global_shortcut",
                                        {"action": "computer-use-stop", "accelerator": "CmdOrControl+Alt+J"}),
                         ["ok", None])
        try:
            self.display.run("xdotool", "key", "--clearmodifiers", "ctrl+alt+j")
            self.assertTrue(headless.wait_until(lambda: self.wd.run("return window.stops;"), 10))
            self.assertEqual(self.wd.run("return window.stops;"), [{"conversationId": "c1", "reason": "hotkey"}])
        finally:
            self.wd.invoke("unregister_global_shortcut", {"action": "computer-use-stop"})
        self.assertIsNone(self.wd.invoke("cu_status")[1]["session"])
        self.assertTrue(headless.wait_until(lambda: not pill_viewable(), 10))
        listed = self.run_tool("computerListApps", None)[1]["apps"]
        self.assertTrue(any(a["name"] == "CU Fixture" and a["access"] for a in listed), listed)

    def test_a_click_where_the_pill_covers_the_fixture_is_refused(self):
        self.display.run("xdotool", "windowmove", "--sync", str(self.fixture.xid), "700", "0")
        shot = self.run_tool("computerScreenshot", {"app": "CU Fixture"})
        self.assertEqual(shot[0], "ok", shot)
        self.fixture.lines()
        frame_y = [g for g in window_geometry(self.display, r"800x600\+") if g[2] == 800][0][1]
        # The pill lies at (740 … 1180, 36 … 88); the fixture's OK button sits under it.
        x_img = (900 - 700) * 1280 / 800
        y_img = (60 - frame_y) * 960 / 600
        self.assertGreaterEqual(y_img, 0)
        self.assertEqual(self.run_tool("computerClick", {"app": "CU Fixture", "coordinate": [x_img, y_img]}),
                         ["err", COVERED])
        self.assertEqual(self.fixture.lines(), [])


def in_private_session():
    """Re-runs this script under a session bus of its own whose runtime folder is ours alone: the
    accessibility bus keeps its socket there, and one shared with another desktop comes and goes."""
    if os.environ.get("CU_PRIVATE_SESSION"):
        return
    runtime = tempfile.mkdtemp(prefix="cu-runtime-")
    os.chmod(runtime, 0o700)
    env = dict(os.environ, CU_PRIVATE_SESSION="1", XDG_RUNTIME_DIR=runtime)
    code = subprocess.call(["dbus-run-session", "--", sys.executable, __file__, *sys.argv[1:]], env=env)
    shutil.rmtree(runtime, ignore_errors=True)
    sys.exit(code)


if __name__ == "__main__":
    in_private_session()
    unittest.main(verbosity=2)
