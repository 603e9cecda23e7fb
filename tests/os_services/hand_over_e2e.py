#!/usr/bin/python3
"""Dropped files read back through the real program: a dropped pipe or device is refused at
once (the call answers and the program still ends at end of input), a regular file is read."""

import base64
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402

NOT_REGULAR = "Pfad ist keine reguläre Datei"


class DroppedFiles(unittest.TestCase):
    def test_pipe_and_device_refused_regular_file_read(self):
        home = headless.Home()
        self.addCleanup(home.cleanup)
        fifo = home.root / "pipe"
        os.mkfifo(fifo)
        zero = home.root / "zero"
        zero.symlink_to("/dev/zero")
        text = home.root / "a.txt"
        text.write_bytes(b"dropped")
        paths = [str(fifo), str(zero), str(text)]
        result = headless.run([{"drop": paths}] + [
            {"id": i, "cmd": "read_dropped_file", "args": {"path": p}} for i, p in enumerate(paths, 1)
        ], home=home, timeout=20)
        self.assertFalse(result.timed_out, result.describe())
        self.assertEqual(result.returncode, 0, result.describe())
        self.assertEqual(json.loads(result.answer(1)), {"id": 1, "err": NOT_REGULAR})
        self.assertEqual(json.loads(result.answer(2)), {"id": 2, "err": NOT_REGULAR})
        self.assertEqual(json.loads(result.answer(3)), {"id": 3, "bytes": base64.b64encode(b"dropped").decode()})


if __name__ == "__main__":
    unittest.main()
