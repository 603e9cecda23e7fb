#!/usr/bin/env python3
"""Deep links through the desktop program under Xvfb, watched from the main page over
WebDriver: the launch's own link is taken once, later launches hand theirs over as one
"deep-link" event each, and a request with an unparsable URL changes nothing."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import desktop  # noqa: E402

BIN = os.environ["AMBREL_BIN"]
FIRST = "dev.ambrel.desktop://Auth/x y?q=ä"


def href(url: str) -> str:
    """The WHATWG serialisation, from node's URL class."""
    return subprocess.run(["node", "-e", "console.log(new URL(process.argv[1]).href)", url],
                          capture_output=True, text=True, check=True).stdout.strip()


class DeepLinkTest(unittest.TestCase):
    def setUp(self):
        self.display = desktop.Display()
        self.home = desktop.TempHome()
        self.env = desktop.app_env(self.display, self.home.path)
        self.wd = desktop.WebDriver(BIN, ["--automation", FIRST], self.env)

    def tearDown(self):
        self.wd.close()
        self.display.close()
        self.home.close()

    def launch_again(self, *urls):
        done = subprocess.run([BIN, *urls], env=self.env, capture_output=True, timeout=20)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])

    def seen_after(self, count):
        for _ in range(200):
            seen = self.wd.run("return window.seen;")
            if len(seen) >= count:
                return seen
            self.wd.run_async("setTimeout(done, 25);")
        return self.wd.run("return window.seen;")

    def test_each_link_arrives_once(self):
        self.assertEqual(self.wd.invoke("take_pending_deep_links"), ["ok", [href(FIRST)]])
        self.assertEqual(self.wd.invoke("take_pending_deep_links"), ["ok", []])
        self.wd.run("window.seen = []; window.ambrel.listen('deep-link', e => window.seen.push(e.payload));")
        self.launch_again("dev.ambrel.desktop:b?1", "dev.ambrel.desktop:c#2")
        self.assertEqual(self.seen_after(1), [["dev.ambrel.desktop:b?1", "dev.ambrel.desktop:c#2"]])
        self.launch_again("dev.ambrel.desktop://bad host/x")
        self.launch_again("dev.ambrel.desktop:after")
        self.assertEqual(self.seen_after(2), [["dev.ambrel.desktop:b?1", "dev.ambrel.desktop:c#2"],
                                              ["dev.ambrel.desktop:after"]])
        self.assertEqual(self.wd.invoke("take_pending_deep_links"), ["ok", []])


if __name__ == "__main__":
    unittest.main()
