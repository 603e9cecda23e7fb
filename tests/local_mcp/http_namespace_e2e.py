#!/usr/bin/env python3
"""An npm server over streamable HTTP in a network namespace of the test's own (unshare -rnm),
whose loopback carries private addresses (10.77.0.1 "intranet.test", 10.77.0.2) and a public one
(203.0.113.7, "public.test") named in a bind-mounted /etc/hosts: admitted by name under
private-only and called; the public name refused with and without private-only. A name with two
addresses is connected only at the first, the one admission looked at."""

import os
import shutil
from pathlib import Path
import subprocess
import sys
import tempfile
import unittest

from local_mcp_program import PYTHON, Program, headless, npm_servers, server_script, text_of

INSIDE = "AMBREL_HTTP_NAMESPACE"
HTTP_SERVER = str(Path(__file__).resolve().parent / "mcp_http_server.py")
HOSTS = """127.0.0.1 localhost
::1 localhost
10.77.0.1 intranet.test
203.0.113.7 public.test
10.77.0.2 twin.test
10.77.0.1 twin.test
10.77.0.2 twin2.test
10.77.0.1 twin2.test
"""
PORT = 3001
PRIVATE_ONLY = ("Deine Organisation unterliegt der beruflichen Schweigepflicht (§ 203 StGB). Server über eine Adresse "
                "sind deshalb nur auf diesem Gerät und in privaten Netzen erlaubt, und diese Adresse liegt nicht dort.")
PLAIN_HTTP = ("Über http:// ohne Verschlüsselung verbindet die App nur Server auf diesem Gerät und im lokalen Netz. "
              "Verwende https:// für diese Adresse.")


class EverythingOverHttp(unittest.TestCase):
    def setUp(self):
        everything = server_script(npm_servers(self), "server-everything")
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)
        self.server = subprocess.Popen(["node", everything, "streamableHttp"], env={**os.environ, "PORT": str(PORT)},
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.server.wait)
        self.addCleanup(self.server.kill)
        self.assertTrue(headless.wait_until(lambda: headless.accepts(PORT, "10.77.0.1"), 60))

    def test_a_private_name_is_admitted_and_a_public_one_refused(self):
        with Program(self.home) as p:
            p.ok("local_mcp_set_allowed", {"allowed": True})
            p.ok("local_mcp_set_org_policy", {"privateOnly": True})
            sid = p.upsert("intranet", "", url=f"http://intranet.test:{PORT}/mcp")["id"]
            p.ok("local_mcp_start", {"serverId": sid})
            p.wait_status(sid, "running")
            self.assertEqual(len(p.servers()[sid]["tools"]), 13)
            self.assertEqual(text_of(p.call("mcp__intranet__echo", {"message": "hallo"})), "Echo: hallo")

            public = p.upsert("public", "", url=f"http://public.test:{PORT}/mcp")["id"]
            self.assertEqual(p.err("local_mcp_start", {"serverId": public}), PRIVATE_ONLY)
            p.ok("local_mcp_set_org_policy", {"privateOnly": False})
            self.assertEqual(p.err("local_mcp_start", {"serverId": public}), PLAIN_HTTP)
            p.ok("local_mcp_stop", {"serverId": sid})
            self.assertEqual(p.close(), 0)


class Pinning(unittest.TestCase):
    def setUp(self):
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)
        # Listening on 10.77.0.1 alone: a connection to 10.77.0.2 is refused.
        self.server = subprocess.Popen([PYTHON, HTTP_SERVER, "--record", str(self.home.root / "record"), "--host",
                                        "10.77.0.1"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.server.stdout.close)
        self.addCleanup(self.server.wait)
        self.addCleanup(self.server.kill)
        self.port = int(self.server.stdout.readline().split()[1])

    def test_a_name_is_connected_at_the_address_admission_looked_at(self):
        with Program(self.home) as p:
            p.ok("local_mcp_set_allowed", {"allowed": True})
            single = p.upsert("single", "", url=f"http://intranet.test:{self.port}/mcp")["id"]
            # A name for each branch: a pin, once made, stays in the client's address cache.
            for private_only, name in ((True, "twin.test"), (False, "twin2.test")):
                twin = p.upsert(name.split(".")[0], "", url=f"http://{name}:{self.port}/mcp")["id"]
                p.ok("local_mcp_set_org_policy", {"privateOnly": private_only})
                self.assertEqual(p.err("local_mcp_start", {"serverId": twin}),
                                 f"Der MCP-Server unter {name} ist nicht erreichbar.")
                p.ok("local_mcp_start", {"serverId": single})
                p.wait_status(single, "running")
                p.ok("local_mcp_stop", {"serverId": single})
            self.assertEqual(p.close(), 0)


def enter_namespace() -> int:
    """Runs this script again inside the namespace; 77 where none can be made."""
    if not shutil.which("unshare") or not shutil.which("ip"):
        print("unshare and ip (iproute2) are needed", file=sys.stderr)
        return headless.SKIPPED
    if subprocess.run(["unshare", "-rnm", "true"], capture_output=True).returncode != 0:
        print("no user and network namespaces here", file=sys.stderr)
        return headless.SKIPPED
    with tempfile.TemporaryDirectory() as folder:
        hosts = os.path.join(folder, "hosts")
        with open(hosts, "w") as f:
            f.write(HOSTS)
        setup = ('ip link set lo up && ip addr add 10.77.0.1/32 dev lo && ip addr add 10.77.0.2/32 dev lo && '
                 'ip addr add 203.0.113.7/32 dev lo && '
                 'mount --bind "$0" /etc/hosts && exec "$1" "$2"')
        return subprocess.run(["unshare", "-rnm", "sh", "-c", setup, hosts, sys.executable, __file__],
                              env={**os.environ, INSIDE: "1"}).returncode


if __name__ == "__main__":
    if os.environ.get(INSIDE) != "1":
        sys.exit(enter_namespace())
    headless.unittest_main()
