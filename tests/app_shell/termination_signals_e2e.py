#!/usr/bin/python3
"""Termination signals end the real program through its exit path, whichever thread they
land on: for each back end (headless, and GTK under Xvfb) and each of SIGTERM, SIGINT and
SIGHUP, 20 fresh processes get the signal at a random moment after their first answer; every
one must exit with status 0 after the exit path's "[exit]" lines. And the program's children
start with no signal blocked or ignored."""

import concurrent.futures
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
import desktop  # noqa: E402
import headless  # noqa: E402
from lifecycle_headless import EXIT_ORDER, steps  # noqa: E402

SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
RUNS = int(os.environ.get("AMBREL_SIGNAL_RUNS", "20"))
SEED = int(os.environ.get("AMBREL_SIGNAL_SEED", str(int(time.time()))))


def exit_steps(stderr):
    return steps(stderr, "exit")


def verdict(sig, status, stderr):
    """None when the run ended as it must, else what went wrong."""
    if status != 0:
        return f"{sig.name}: exit status {status}; stderr tail:\n{stderr[-1500:]}"
    if exit_steps(stderr) != EXIT_ORDER:
        return f"{sig.name}: status 0 but not after the whole exit path; stderr tail:\n{stderr[-1500:]}"
    return None


def headless_run(sig, delay):
    with headless.Session(extra_env={"AMBREL_LOG": "debug"}) as s:
        s.send({"id": 1, "cmd": "linux_session_type"})
        first = s.read_line()
        if first != '{"id":1,"ok":"unknown"}':
            return f"{sig.name}: first answer {first!r}"
        time.sleep(delay)  # where in the program's life the signal lands
        # Input stays open: only the signal ends the program.
        s.proc.send_signal(sig)
        try:
            status = s.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            return f"{sig.name}: still running 15 s after the signal"
        return verdict(sig, status, s.stderr)


# Started by WebKitWebDriver in place of the program: runs it, and tells the test its process
# id, and later its exit status, through files. Python puts the signals back to their
# defaults for the child.
WRAPPER = """#!/usr/bin/python3
import os, subprocess, sys
out = os.environ["AMBREL_SIGNAL_OUT"]
with open(os.path.join(out, "stderr"), "wb") as err:
    p = subprocess.Popen([os.environ["AMBREL_SIGNAL_BIN"], *sys.argv[1:]], stderr=err)
    with open(os.path.join(out, "pid.tmp"), "w") as f:
        f.write(str(p.pid))
    os.rename(os.path.join(out, "pid.tmp"), os.path.join(out, "pid"))
    status = p.wait()
with open(os.path.join(out, "status.tmp"), "w") as f:
    f.write(str(status))
os.rename(os.path.join(out, "status.tmp"), os.path.join(out, "status"))
"""


def wait_for_file(path, timeout):
    # The files are written by a wrapper of the desktop program, which holds no pipe of the test.
    return path.read_text() if headless.wait_until(path.exists, timeout) else None


def gtk_run(display, wrapper, sig, delay):
    home = tempfile.mkdtemp(prefix="ambrel-e2e-")
    try:
        out = Path(home) / "out"
        out.mkdir()
        env = desktop.app_env(display, home)
        env.update({"AMBREL_LOG": "debug", "AMBREL_SIGNAL_OUT": str(out),
                    "AMBREL_SIGNAL_BIN": os.environ["AMBREL_BIN"],
                    # The status is the question; sanitizer builds would add the toolkit's own
                    # unreleased font caches to it.
                    "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))})
        try:
            wd = desktop.WebDriver(str(wrapper), ["--automation"], env)
        except RuntimeError as e:
            if (out / "pid").exists():
                os.kill(int((out / "pid").read_text()), signal.SIGKILL)  # the driver left it running
            stderr = (out / "stderr").read_text(errors="replace") if (out / "stderr").exists() else "(none)"
            return f"{sig.name}: {e}\nthe program's stderr ends:\n{stderr[-3000:]}"
        try:
            first = wd.invoke("linux_session_type")
            if first != ["ok", "unknown"]:
                return f"{sig.name}: first answer {first!r}"
            pid = int(wait_for_file(out / "pid", 10))
            time.sleep(delay)  # where in the program's life the signal lands
            os.kill(pid, sig)
            status = wait_for_file(out / "status", 15)
        finally:
            wd.close()
        stderr = (out / "stderr").read_text(errors="replace")
        if status is None:
            return f"{sig.name}: still running 15 s after the signal; stderr tail:\n{stderr[-1500:]}"
        return verdict(sig, int(status), stderr)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def signal_lines(status):
    """The blocked and the ignored signals of a /proc/<pid>/status text, as numbers. glibc's
    spawn leaves its two internal signals (32 and 33) ignored in every child it starts; each
    glibc program sets them up anew, so they are left out."""
    masks = dict(line.split(":\t") for line in status.splitlines() if line.startswith(("SigBlk:", "SigIgn:")))
    ignored = int(masks["SigIgn"], 16) & ~(0b11 << 31)
    return [("blocked", [n for n in range(1, 65) if int(masks["SigBlk"], 16) >> (n - 1) & 1]),
            ("ignored", [n for n in range(1, 65) if ignored >> (n - 1) & 1])]


CLEAN = [("blocked", []), ("ignored", [])]


class ChildrenStartClean(unittest.TestCase):
    """Whatever the program's threads block or ignore, its children start with no signal
    blocked and none ignored: those of the spawning helper and those GIO starts. cp and cat
    keep the mask and dispositions they were started with."""

    def test_spawned_and_gio_launched_children(self):
        if "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
            print("no session bus", file=sys.stderr)
            sys.exit(77)
        home = headless.Home()
        self.addCleanup(home.cleanup)
        granted = home.root / "G"
        granted.mkdir()
        (granted / "p.html").write_text("<p>hi</p>")
        out = home.root / "gio-child"
        apps = home.data / "applications"
        apps.mkdir(parents=True)
        (apps / "firefox-esr.desktop").write_text(
            f"[Desktop Entry]\nType=Application\nName=Firefox\nExec=/bin/cp /proc/self/status {out}\n")
        env = {"DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
               "XDG_DATA_DIRS": str(home.root / "no-system-data"),
               "AMBREL_HEADLESS_DIALOGS": json.dumps([str(granted)])}
        with headless.Session(home=home, extra_env=env) as s:
            self.assertIn("ok", s.call("zorivu_pick_folder", {"scope": "code"}))
            ran = s.call("code_run_command",
                         {"scope": "code", "cwd": str(granted), "command": "cat", "args": ["/proc/self/status"]})
            self.assertEqual(signal_lines(ran["ok"]["stdout"]), CLEAN, ran)
            self.assertEqual(s.call("code_open_path", {"path": str(granted / "p.html"), "scope": "code",
                                                       "with": "Firefox"}), {"id": 3, "ok": None})
            # cp writes as it reads; the last line of the status file ends the copy.
            self.assertTrue(headless.wait_until(
                lambda: "nonvoluntary_ctxt_switches" in (out.read_text() if out.exists() else ""), 15),
                "the launched program did not run")
            self.assertEqual(signal_lines(out.read_text()), CLEAN)
            self.assertEqual(s.close(), 0)


class TerminationSignals(unittest.TestCase):
    def plan(self):
        rng = random.Random(SEED)
        runs = [(sig, rng.uniform(0.0, 1.5)) for sig in SIGNALS for _ in range(RUNS)]
        rng.shuffle(runs)
        return runs

    def check(self, results):
        failures = [r for r in results if r is not None]
        if failures:
            self.fail(f"{len(failures)} of {len(results)} runs failed (seed {SEED}):\n" + "\n".join(failures[:5]))

    def test_headless(self):
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            self.check(list(pool.map(lambda run: headless_run(*run), self.plan())))

    def test_gtk_under_xvfb(self):
        if not shutil.which("Xvfb") or not shutil.which("WebKitWebDriver"):
            print("Xvfb or WebKitWebDriver missing", file=sys.stderr)
            sys.exit(77)
        scratch = Path(tempfile.mkdtemp(prefix="ambrel-e2e-"))
        self.addCleanup(shutil.rmtree, scratch, True)
        wrapper = scratch / "program"
        wrapper.write_text(WRAPPER)
        wrapper.chmod(0o755)
        workers = 3
        displays = [desktop.Display() for _ in range(workers)]
        for d in displays:
            self.addCleanup(d.close)
        runs = self.plan()
        shares = [runs[i::workers] for i in range(workers)]

        def one_display(index):
            return [gtk_run(displays[index], wrapper, *run) for run in shares[index]]

        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            self.check([r for share in pool.map(one_display, range(workers)) for r in share])


if __name__ == "__main__":
    unittest.main()
