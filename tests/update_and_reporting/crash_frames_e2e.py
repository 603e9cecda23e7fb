"""The crash child's frames of a crashed thread agree with eu-stack's reading of the same stack:
a helper waits in known functions, eu-stack reads its stack, then a SIGSEGV, sent or made by a
store through a bad pointer, makes the crash child report it; eu-stack's frames reappear in order
below the signal frame, and a fault's frame is the store in wait_in_c."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HELPER = os.environ["AMBREL_FAULT_HELPER"]
SKIPPED = 77


def eu_stack(pid):
    out = subprocess.run(["eu-stack", "-p", str(pid)], capture_output=True, text=True, timeout=60).stdout
    threads, current = {}, None
    for line in out.splitlines():
        m = re.match(r"TID (\d+):", line)
        if m:
            current = threads.setdefault(int(m.group(1)), [])
            continue
        m = re.match(r"#\d+\s+0x([0-9a-f]+)\s*(.*)", line)
        if m and current is not None:
            current.append((int(m.group(1), 16), m.group(2).strip()))
    return threads


def build_id(path):
    out = subprocess.run(["readelf", "-n", path], check=True, capture_output=True, text=True).stdout
    return re.search(r"Build ID: ([0-9a-f]+)", out).group(1)


def symbol(path, name):
    """The start and the end of function `name` in the ELF file, as offsets from its load address."""
    pie = "DYN" in subprocess.run(["readelf", "-h", path], capture_output=True, text=True, check=True).stdout
    out = subprocess.run(["nm", "-S", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[3] == name:
            start = int(parts[0], 16)
            return start, start + int(parts[1], 16), pie
    raise AssertionError(f"{name} not in {path}")


class CrashFrames(unittest.TestCase):
    def test_frames_agree_with_eu_stack(self):
        if not shutil.which("eu-stack"):
            print("eu-stack is missing")
            sys.exit(SKIPPED)
        # Sent: the thread waited in the C library when the signal came. A fault: a store in
        # wait_in_c itself faults, and the handler's return runs it again under the default action.
        for how in ("sent", "fault"):
            with self.subTest(how=how):
                self.crash_and_compare(how)

    def crash_and_compare(self, how):
        d = Path(tempfile.mkdtemp(prefix="crash-frames-"))
        try:
            p = subprocess.Popen([HELPER, str(d)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
            for end in (p.stderr.close, p.stdout.close, p.kill):
                self.addCleanup(end)
            self.assertEqual(p.stdout.readline().strip(), b"READY")
            theirs = eu_stack(p.pid)[p.pid]
            names = [n for _, n in theirs]
            self.assertIn("wait_in_c", names)
            self.assertIn("wait_in_a", names)
            if how == "sent":
                os.kill(p.pid, signal.SIGSEGV)
            else:
                p.stdin.write(b"x")
                p.stdin.flush()
            self.assertEqual(p.wait(timeout=30), -signal.SIGSEGV, p.stderr.read().decode()[-2000:])
            p.stdin.close()
            files = list((d / "reports").glob("*.envelope"))
            self.assertEqual(len(files), 1)
            event = json.loads(files[0].read_bytes().split(b"\n")[2])
            exc = event["exception"]["values"][0]
            self.assertEqual(exc["thread_id"], p.pid, "the signal landed on the main thread")
            # SI_USER for a sent signal, SEGV_MAPERR for a fault.
            self.assertEqual(exc["mechanism"]["meta"]["signal"]["code"], 0 if how == "sent" else 1)
            ours = [int(f["instruction_addr"], 16) for f in reversed(exc["stacktrace"]["frames"])]
            # eu-stack's innermost frame is where the thread waited (in the C library); ours has the
            # handler's frames above it. From there on the return addresses agree one by one
            # (either side may name a return address or the byte before it). A fault happened in
            # wait_in_c after the wait, so only its callers' frames are the same.
            first = 0 if how == "sent" else names.index("wait_in_c") + 1
            wanted = [a for a, _ in theirs[first: names.index("main") + 1]]
            start = next((i for i, a in enumerate(ours) if abs(a - wanted[0]) <= 1), None)
            self.assertIsNotNone(start, f"eu-stack {[hex(a) for a in wanted]}, ours {[hex(a) for a in ours]}")
            got = ours[start:start + len(wanted)]
            self.assertEqual(len(got), len(wanted))
            for a, b in zip(got, wanted):
                self.assertLessEqual(abs(a - b), 1, f"eu-stack {[hex(x) for x in wanted]}, ours {[hex(x) for x in got]}")
            if how == "fault":
                helper = os.path.realpath(HELPER)
                # By build id: the report's file names are scrubbed (a temporary folder is a path too).
                image = next(i for i in event["debug_meta"]["images"] if i["code_id"] == build_id(helper))
                begin, end, pie = symbol(helper, "wait_in_c")
                base = int(image["image_addr"], 16) if pie else 0
                fault = ours[start - 1]
                self.assertTrue(base + begin <= fault < base + end,
                                f"the frame above wait_in_b's, {hex(fault)}, is not in wait_in_c "
                                f"[{hex(base + begin)}, {hex(base + end)})")
                waited = theirs[names.index("wait_in_c")][0]
                self.assertNotEqual(fault, waited, "the faulting store, not the call eu-stack saw")
        finally:
            shutil.rmtree(d, ignore_errors=True)


class WorkerOverflow(unittest.TestCase):
    def test_a_workers_stack_overflow_is_reported(self):
        for how in ("group", "beside", "thread"):
            with self.subTest(how=how):
                d = Path(tempfile.mkdtemp(prefix="crash-overflow-"))
                self.addCleanup(shutil.rmtree, d, True)
                # The address sanitizer gives every thread a signal stack of its own; without
                # that only the program's own stacks can let the handler run.
                env = dict(os.environ)
                env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "use_sigaltstack=0"]))
                p = subprocess.Popen([HELPER, str(d), how], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
                self.addCleanup(p.kill)
                _, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, -signal.SIGSEGV, err.decode()[-2000:])
                files = list((d / "reports").glob("*.envelope"))
                self.assertEqual(len(files), 1, "a report is spooled")
                event = json.loads(files[0].read_bytes().split(b"\n")[2])
                exc = event["exception"]["values"][0]
                self.assertEqual(exc["type"], "SIGSEGV")
                self.assertNotEqual(exc["thread_id"], p.pid, "the worker, not the main thread")
                crashed = [t for t in event["threads"]["values"] if t["crashed"]]
                self.assertEqual([t["id"] for t in crashed], [exc["thread_id"]])
                self.assertGreater(len(exc["stacktrace"]["frames"]), 100, "the deep stack is unwound")


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
