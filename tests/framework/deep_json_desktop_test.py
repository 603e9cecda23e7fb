"""Call bodies nested deep enough to end a recursive walk, sent by a page of the desktop
program (GTK under Xvfb): the call is refused with an argument error and the program goes on."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import desktop  # noqa: E402

# The body is written by hand: the page's own JSON.stringify would not go this deep.
POST = """
const body = '{"event":"e","payload":' + '['.repeat(100000) + ']'.repeat(100000) + '}';
fetch('ipc://localhost/' + encodeURIComponent('plugin:event|emit'),
      {method: 'POST', body: body, headers: {'Content-Type': 'text/plain;charset=UTF-8'}})
  .then(r => r.text().then(t => done([r.headers.get('X-Ambrel-Answer'), JSON.parse(t)])),
        e => done(['failed', String(e)]));
"""


class DeepBodyTest(desktop.SessionCase):
    BINARY = os.environ["AMBREL_BIN"]

    def test_deep_payload_is_an_argument_error(self):
        prefix = len('{"event":"e","payload":')
        self.assertEqual(self.wd.run_async(POST), [
            "err", "invalid args `payload` for command `plugin:event|emit`: "
                   "JSON nested deeper than 128 levels at byte %d" % (prefix + 127)])
        self.assertEqual(self.wd.invoke("plugin:app|version"), ["ok", "0.16.5"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
