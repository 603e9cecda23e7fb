#!/usr/bin/env python3
"""The unrestricted-access switches through the real program: answers, the state file, the
next start, and a read-only application-data folder."""

import json
import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import headless  # noqa: E402


def run(home, calls, user=None):
    """Runs the calls in one program in `home`: its exit status, the answers by id and its stderr."""
    lines = [{"id": i + 1, "cmd": c, "args": a} for i, (c, a) in enumerate(calls)]
    prefix = ("setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups") if user else ()
    result = headless.run(lines, home=home, prefix=prefix, timeout=60)
    answers = {}
    for line in result.lines:
        msg = json.loads(line)
        if "id" in msg:
            answers[msg["id"]] = msg
    return result.returncode, answers, result.stderr


def data_file(home):
    return str(home.data / "dev.ambrel.desktop/zorivu-unrestricted-access.json")


class UnrestrictedAccessTest(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)

    def test_set_get_persist_and_restart(self):
        rc, a, err = run(self.home, [
            ("zorivu_set_unrestricted_access", {"scope": "zorivu", "enabled": True}),
            ("zorivu_get_unrestricted_access", {"scope": "zorivu"}),
            ("zorivu_set_unrestricted_access", {"scope": "zorivu", "enabled": "true"}),
            ("zorivu_get_unrestricted_access", {"scope": "code"}),
        ])
        self.assertEqual(rc, 0, err)
        self.assertEqual(a[1], {"id": 1, "ok": None})
        self.assertEqual(a[2], {"id": 2, "ok": True})
        self.assertEqual(a[3]["err"], "invalid args `enabled` for command `zorivu_set_unrestricted_access`: "
                                      "invalid type: string \"true\", expected a boolean")
        self.assertEqual(a[4]["ok"], False)
        with open(data_file(self.home)) as f:
            self.assertEqual(f.read(), '{"zorivu":true}')
        rc, a, err = run(self.home, [
            ("zorivu_get_unrestricted_access", {"scope": "zorivu"}),
            ("zorivu_get_unrestricted_access", {"scope": "code"}),
        ])
        self.assertEqual((a[1]["ok"], a[2]["ok"]), (True, False), err)

    def test_a_file_with_a_non_boolean_is_ignored_whole(self):
        os.makedirs(os.path.dirname(data_file(self.home)))
        with open(data_file(self.home), "w") as f:
            f.write('{"zorivu":1,"code":true}')
        rc, a, err = run(self.home, [
            ("zorivu_get_unrestricted_access", {"scope": "zorivu"}),
            ("zorivu_get_unrestricted_access", {"scope": "code"}),
        ])
        self.assertEqual((a[1]["ok"], a[2]["ok"]), (False, False), err)

    def test_read_only_app_data_keeps_the_answer_and_says_so_once(self):
        os.chmod(self.home.root, 0o755)
        data = os.path.dirname(data_file(self.home))
        os.makedirs(data)
        for d in (self.home.home, self.home.home / ".local", self.home.data, data):
            os.chmod(d, 0o755)
        rc, a, err = run(self.home, [
            ("zorivu_set_unrestricted_access", {"scope": "zorivu", "enabled": True}),
            ("zorivu_get_unrestricted_access", {"scope": "zorivu"}),
        ], user="65534")
        self.assertEqual((a[1]["ok"], a[2]["ok"]), (None, True), err)
        zorivu_lines = [l for l in err.splitlines() if l.startswith("[zorivu] ")]
        self.assertEqual(len(zorivu_lines), 1, err)
        self.assertFalse(os.path.exists(data_file(self.home)))


if __name__ == "__main__":
    unittest.main()
