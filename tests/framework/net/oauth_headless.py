"""The oauth plugin's loopback listener through the headless program."""

import http.client
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["AMBREL_SOURCE_DIR"], "tests", "e2e"))
import headless  # noqa: E402


def refused(port, within=30.0):
    def closed():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return False
        except ConnectionRefusedError:
            return True
        except ConnectionResetError:
            # Taken into the backlog while the listener was closing: look again.
            return False
    return headless.wait_until(closed, within)


class OAuthTest(unittest.TestCase):
    def test_one_request_is_emitted_and_answered(self):
        with headless.Session() as s:
            port = s.call("plugin:oauth|start", {})["ok"]
            self.assertIsInstance(port, int)
            # A request naming another host (a rebound DNS name) is dropped and does not count.
            stranger = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            stranger.putrequest("GET", "/callback?code=evil", skip_host=True)
            stranger.putheader("Host", "evil.example")
            stranger.endheaders()
            with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
                stranger.getresponse()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conn.request("GET", "/callback?code=abc&state=x%20y")
            response = conn.getresponse()
            page = response.read().decode("utf-8")
            self.assertEqual(response.status, 200)
            self.assertIn('lang="de"', page)
            self.assertIn("Die Anmeldung ist abgeschlossen", page)
            event = s.wait_event("oauth-redirect")
            self.assertEqual(event, {"event": "oauth-redirect",
                                     "payload": f"http://127.0.0.1:{port}/callback?code=abc&state=x%20y"})
            # The listener is closed: a second request is refused.
            self.assertTrue(refused(port))
            self.assertEqual(s.close(), 0)
            self.assertFalse(any("oauth-redirect" in line for line in s.rest()))

    def test_cancel_stops_the_listener(self):
        with headless.Session() as s:
            port = s.call("plugin:oauth|start", {})["ok"]
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
            self.assertEqual(s.call("plugin:oauth|cancel", {"port": port}), {"id": 2, "ok": None})
            self.assertTrue(refused(port))
            self.assertEqual(s.call("plugin:oauth|cancel", {"port": port}), {"id": 3, "ok": None})
            self.assertEqual(s.close(), 0)
            self.assertFalse(any("oauth-redirect" in line for line in s.rest()))


if __name__ == "__main__":
    unittest.main()
