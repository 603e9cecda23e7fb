"""The crash child's frames of a crashed thread agree with eu-stack's reading of the same stack:
a helper waits in known functions, eu-stack reads its stack, then a SIGSEGV makes the crash
child report it; eu-stack's frames reappear in order below the signal frame."""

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


class CrashFrames(unittest.TestCase):
    def test_frames_agree_with_eu_stack(self):
        if not shutil.which("eu-stack"):
            print("eu-stack is missing")
            sys.exit(SKIPPED)
        d = Path(tempfile.mkdtemp(prefix="crash-frames-"))
        try:
            p = subprocess.Popen([HELPER, str(d)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertEqual(p.stdout.readline().strip(), b"READY")
            theirs = eu_stack(p.pid)[p.pid]
            names = [n for _, n in theirs]
            self.assertIn("wait_in_c", names)
            self.assertIn("wait_in_a", names)
            os.kill(p.pid, signal.SIGSEGV)
            self.assertEqual(p.wait(timeout=30), -signal.SIGSEGV, p.stderr.read().decode()[-2000:])
            files = list((d / "reports").glob("*.envelope"))
            self.assertEqual(len(files), 1)
            event = json.loads(files[0].read_bytes().split(b"\n")[2])
            exc = event["exception"]["values"][0]
            self.assertEqual(exc["thread_id"], p.pid, "the signal landed on the main thread")
            ours = [int(f["instruction_addr"], 16) for f in reversed(exc["stacktrace"]["frames"])]
            # eu-stack's innermost frame is where the thread waited (in the C library); ours has the
            # handler's frames above it. From there on the return addresses agree one by one
            # (either side may name a return address or the byte before it).
            wanted = [a for a, _ in theirs[: names.index("main") + 1]]
            start = next((i for i, a in enumerate(ours) if abs(a - wanted[0]) <= 1), None)
            self.assertIsNotNone(start, f"eu-stack {[hex(a) for a in wanted]}, ours {[hex(a) for a in ours]}")
            got = ours[start:start + len(wanted)]
            self.assertEqual(len(got), len(wanted))
            for a, b in zip(got, wanted):
                self.assertLessEqual(abs(a - b), 1, f"eu-stack {[hex(x) for x in wanted]}, ours {[hex(x) for x in got]}")
        finally:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
