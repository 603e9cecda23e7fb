#!/usr/bin/python3
"""Killed mid-stream: the real program gets a stream of file writes and is killed with SIGKILL
after a random number of answers, several times over on the same store; every write that was
answered has its history entry when the program comes back."""

import json
import os
import random
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402

ROUNDS = 6
WRITES = 300


class KilledMidStream(unittest.TestCase):
    def test_every_answered_write_is_in_the_history(self):
        seed = random.randrange(1 << 32)
        rng = random.Random(seed)
        home = headless.Home()
        self.addCleanup(home.cleanup)
        work = home.root / "work"
        answered = set()
        for r in range(ROUNDS):
            s = headless.granted_session(home, work)
            first = s.last_id + 1
            paths = {first + i: str(work / f"r{r}-{i:04}.txt") for i in range(WRITES)}
            s.send(*[{"id": i, "cmd": "zorivu_write_file", "args": {"scope": "code", "path": p, "content": f"{i}\n"}}
                     for i, p in paths.items()])
            kill_after = rng.randrange(1, WRITES)
            got = 0
            while got < kill_after:
                line = s.read_line(timeout=120)
                self.assertIsNotNone(line, f"the program ended early (seed {seed})")
                msg = json.loads(line)
                if msg.get("id") in paths:
                    self.assertIn("ok", msg, f"seed {seed}: {msg}")
                    answered.add(paths[msg["id"]])
                    got += 1
            s.proc.kill()
            s.proc.wait()
        with headless.granted_session(home, work) as s:
            listed = s.ok("file_history_list", {"scope": "code", "limit": 100000})
            s.close()
        missing = answered - {e["path"] for e in listed}
        self.assertEqual(len(missing), 0, f"seed {seed}: {len(missing)} answered writes without an entry, e.g. "
                                  f"{sorted(missing)[:3]}")


if __name__ == "__main__":
    headless.unittest_main()
