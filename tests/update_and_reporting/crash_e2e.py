"""Crash reports through the real program: a fatal signal is reported by the crash child as one
private, scrubbed envelope, and the program still dies by that signal, also the desktop program;
both programs' crash child is its own small program; the secrecy and user commands check their
arguments."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest
from pathlib import Path

SOURCE = Path(os.environ["AMBREL_SOURCE_DIR"])
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
import desktop  # noqa: E402
import headless  # noqa: E402

SECRET = "hunter2-" + "x" * 8


def build_id(path):
    out = subprocess.run(["readelf", "-n", path], check=True, capture_output=True, text=True).stdout
    m = re.search(r"Build ID: ([0-9a-f]+)", out)
    return m.group(1) if m else None


def beside_the_desktop_program(name):
    """A program of the install beside the desktop program (the launcher is bin/ambrel-desktop)."""
    launcher = Path(os.path.realpath(headless.binary()))
    return str(launcher.parent.parent / "libexec" / "ambrel-desktop" / name)


def crash_reporter_program():
    return beside_the_desktop_program("ambrel-desktop-crash-reporter")


def core_program():
    """The headless core, which the launcher execs for --headless."""
    return beside_the_desktop_program("ambrel-desktop-headless")


def crash_children(parent):
    """The crash children the program `parent` started (other tests' programs run beside)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            cmdline = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
            ppid = int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if b"--crash-reporter" in cmdline and ppid == parent:
            found.append(int(pid))
    return found


def alive(pids):
    """Those of `pids` still running (a zombie has ended)."""
    out = []
    for pid in pids:
        try:
            state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        if state != "Z":
            out.append(pid)
    return out


def parse_envelope(data):
    header, rest = data.split(b"\n", 1)
    items = []
    while rest.strip():
        item_header, rest = rest.split(b"\n", 1)
        h = json.loads(item_header)
        n = h["length"]
        items.append((h, rest[:n]))
        rest = rest[n + 1:]
    return json.loads(header), items


class CrashReports(unittest.TestCase):
    def test_a_segfault_is_spooled_once_scrubbed_and_the_program_dies_by_it(self):
        with headless.Session(extra_env={"AMBREL_SECRET_FOR_TEST": SECRET}) as s:
            home = str(s.home.home)
            crumb = {"category": "console", "message": f"opened {home}/Documents/{SECRET}.pdf", "level": "info",
                     "data": {"token": SECRET}}
            self.assertIn("ok", s.call("plugin:sentry|breadcrumb", {"breadcrumb": crumb}))
            self.assertIn("ok", s.call("sentry_set_user", {"userId": "user-7"}))
            self.assertIn("err", s.call("sentry_set_user", {"userId": 7}))
            self.assertIn("err", s.call("set_sentry_professional_secrecy", {"subject": "no"}))
            self.assertIn("ok", s.call("set_sentry_professional_secrecy", {"subject": True}))
            children = crash_children(s.proc.pid)
            self.assertEqual(len(children), 1, "one crash child")
            self.assertEqual(os.path.realpath(f"/proc/{children[0]}/exe"), crash_reporter_program())
            os.kill(s.proc.pid, signal.SIGSEGV)
            status = s.proc.wait(timeout=30)
            stderr = s.stderr
            self.assertEqual(status, -signal.SIGSEGV, stderr[-3000:])
            reports = Path(s.home.state) / "dev.ambrel.desktop" / "reports"
            files = sorted(reports.glob("*.envelope"))
            self.assertEqual(len(files), 1, stderr[-3000:])
            self.assertEqual(os.stat(files[0]).st_mode & 0o7777, 0o600)
            self.assertEqual(os.stat(reports).st_mode & 0o7777, 0o700)
            data = files[0].read_bytes()
            for leak in (home.encode(), SECRET.encode(), b"AMBREL_SECRET_FOR_TEST"):
                self.assertNotIn(leak, data)
            header, items = parse_envelope(data)
            self.assertEqual([h["type"] for h, _ in items], ["event"])
            event = json.loads(items[0][1])
            self.assertEqual(header["event_id"], event["event_id"])
            self.assertEqual(files[0].name, event["event_id"] + ".envelope")
            exc = event["exception"]["values"][0]
            self.assertEqual(exc["type"], "SIGSEGV")
            self.assertNotIn("value", exc)
            self.assertNotIn("message", event)
            self.assertEqual(exc["mechanism"]["type"], "signalhandler")
            self.assertIs(exc["mechanism"]["handled"], False)
            self.assertEqual(exc["mechanism"]["meta"]["signal"]["number"], 11)
            frames = exc["stacktrace"]["frames"]
            self.assertGreater(len(frames), 3)
            self.assertTrue(all(re.fullmatch(r"0x[0-9a-f]+", f["instruction_addr"]) for f in frames))
            threads = event["threads"]["values"]
            self.assertEqual([t["id"] for t in threads if t["crashed"]], [exc["thread_id"]])
            images = event["debug_meta"]["images"]
            self.assertIn(build_id(core_program()), [i["code_id"] for i in images])
            self.assertEqual(event["user"], {"id": "user-7"})
            self.assertEqual(event["tags"]["platform"], "desktop")
            console = [b for b in event["breadcrumbs"]["values"] if b.get("category") == "console"]
            self.assertEqual(console, [{"type": "default", "category": "console", "level": "info", "data": {}}])
        # The children are the crashed program's, not the test's: their end reaches no descriptor here.
        desktop.wait_for(lambda: not alive(children), 10)
        self.assertEqual(alive(children), [])

    def test_a_home_outside_home_and_root_leaves_no_byte_of_it_in_the_report(self):
        # A per-user install lies in the home, so the program's own image is a path in it; the
        # generic rules know no /var/tmp, only the home rule catches it.
        home = headless.Home(parent="/var/tmp")
        self.addCleanup(home.cleanup)
        tree = home.home / ".local/lib/ambrel-desktop/0.16.5"
        program = tree / "bin/ambrel-desktop"
        built = core_program()
        for source, target in ((os.path.realpath(headless.binary()), program),
                               (built, tree / "libexec/ambrel-desktop/ambrel-desktop-headless"),
                               (crash_reporter_program(), tree / "libexec/ambrel-desktop/ambrel-desktop-crash-reporter")):
            target.parent.mkdir(parents=True, exist_ok=True)
            try:
                os.link(source, target)
            except OSError:
                shutil.copy2(source, target)
        with headless.Session(home=home, program=str(program)) as s:
            self.assertEqual(s.call("linux_session_type")["ok"], "unknown")
            children = crash_children(s.proc.pid)
            self.assertEqual(len(children), 1, "one crash child")
            self.assertEqual(os.path.realpath(f"/proc/{children[0]}/exe"),
                             str(tree / "libexec/ambrel-desktop/ambrel-desktop-crash-reporter"))
            os.kill(s.proc.pid, signal.SIGSEGV)
            status = s.proc.wait(timeout=30)
            self.assertEqual(status, -signal.SIGSEGV, s.stderr[-3000:])
        files = sorted((home.state / "dev.ambrel.desktop" / "reports").glob("*.envelope"))
        self.assertEqual(len(files), 1)
        data = files[0].read_bytes()
        for leak in (str(home.home), str(home.root)):
            self.assertFalse(leak.encode() in data, f"{leak} in the report")
        event = json.loads(parse_envelope(data)[1][0][1])
        own = [i for i in event["debug_meta"]["images"] if i["code_id"] == build_id(built)]
        self.assertEqual(len(own), 1, "the program's image is listed, with its file name scrubbed")
        self.assertTrue(own[0]["code_file"].startswith("[path]"), own[0]["code_file"])

    def test_the_desktop_programs_crash_child_is_the_small_program_and_reports_its_segfault(self):
        display = desktop.Display()
        self.addCleanup(display.close)
        home = desktop.TempHome()
        self.addCleanup(home.close)
        env = desktop.app_env(display, home.path)
        app = subprocess.Popen([headless.binary()], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True)
        self.addCleanup(lambda: app.poll() is None and app.kill())
        children = desktop.wait_for(lambda: crash_children(app.pid), 30)
        self.assertEqual(len(children), 1, "one crash child")
        self.assertEqual(os.path.realpath(f"/proc/{children[0]}/exe"), crash_reporter_program())
        program = os.path.realpath(f"/proc/{app.pid}/exe")
        self.assertNotEqual(program, os.path.realpath(headless.binary()), "the launcher went on in the desktop program")
        os.kill(app.pid, signal.SIGSEGV)
        _, stderr = app.communicate(timeout=60)
        self.assertEqual(app.returncode, -signal.SIGSEGV, stderr[-3000:])
        files = sorted((Path(env["XDG_STATE_HOME"]) / "dev.ambrel.desktop" / "reports").glob("*.envelope"))
        self.assertEqual(len(files), 1, stderr[-3000:])
        _, items = parse_envelope(files[0].read_bytes())
        event = json.loads(items[0][1])
        self.assertEqual(event["exception"]["values"][0]["type"], "SIGSEGV")
        self.assertIn(build_id(program), [i["code_id"] for i in event["debug_meta"]["images"]])

    def test_a_clean_exit_ends_the_child_and_spools_nothing(self):
        with headless.Session() as s:
            self.assertIn("ok", s.call("set_sentry_professional_secrecy", {}))
            children = crash_children(s.proc.pid)
            self.assertEqual(len(children), 1, "one crash child")
            self.assertEqual(s.close(), 0)
            reports = Path(s.home.state) / "dev.ambrel.desktop" / "reports"
            self.assertEqual(sorted(reports.glob("*")) if reports.exists() else [], [])
        self.assertEqual(alive(children), [])


if __name__ == "__main__":
    headless.unittest_main()
