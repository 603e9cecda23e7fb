#!/usr/bin/env python3
"""An npm server over streamable HTTP in a network namespace of the test's own (unshare -rnm),
whose loopback carries private addresses (10.77.0.1 "intranet.test", 10.77.0.2) and a public one
(203.0.113.7, "public.test") named in a bind-mounted /etc/hosts: admitted by name under
private-only and called; the public name refused with and without private-only. A name with two
addresses is connected only at the first, the one admission looked at. A TLS server on the public
address (its CA bind-mounted over the system's CA bundle) runs while private-only is off and is
stopped for good when it comes back on."""

import json
import os
import shutil
from pathlib import Path
import subprocess
import sys
import tempfile
import unittest

from local_mcp_program import PYTHON, Program, events_of, headless, npm_servers, server_script, text_of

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
10.77.0.1 mixed.test
203.0.113.7 mixed.test
"""
PORT = 3001
SYSTEM_CAS = "/etc/ssl/certs/ca-certificates.crt"
PRIVATE_ONLY = ("Deine Organisation unterliegt der beruflichen Schweigepflicht (§ 203 StGB). Server über eine Adresse "
                "sind deshalb nur auf diesem Gerät und in privaten Netzen erlaubt, und diese Adresse liegt nicht dort.")
UNREACHABLE = "Der MCP-Server unter {} ist nicht erreichbar."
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

    def test_admission_looks_at_every_address_of_a_name(self):
        with Program(self.home) as p:
            p.ok("local_mcp_set_allowed", {"allowed": True})
            p.ok("local_mcp_set_org_policy", {"privateOnly": True})
            mixed = p.upsert("mixed", "", url=f"http://mixed.test:{PORT}/mcp")["id"]
            self.assertEqual(p.err("local_mcp_start", {"serverId": mixed}), PRIVATE_ONLY)
            nowhere = p.upsert("nowhere", "", url=f"http://nowhere.invalid:{PORT}/mcp")["id"]
            self.assertEqual(p.err("local_mcp_start", {"serverId": nowhere}),
                             "Die Adresse nowhere.invalid lässt sich nicht auflösen.")

            p.ok("local_mcp_set_org_policy", {"privateOnly": False})
            # https is admitted unresolved; nothing listens there.
            public = p.upsert("public", "", url="https://public.test/mcp")["id"]
            self.assertEqual(p.err("local_mcp_start", {"serverId": public}), UNREACHABLE.format("public.test"))
            direct = p.upsert("direct", "", url=f"http://10.77.0.1:{PORT}/mcp")["id"]
            p.ok("local_mcp_start", {"serverId": direct})
            p.wait_status(direct, "running")
            self.assertEqual(text_of(p.call("mcp__direct__echo", {"message": "hallo"})), "Echo: hallo")
            self.assertEqual(p.close(), 0)


class StricterPolicy(unittest.TestCase):
    """privateOnly false, then absent: every running HTTP server is stopped and the remembered
    ones are started again, each judged by the private-only rule."""

    def setUp(self):
        self.home = headless.Home()
        self.addCleanup(self.home.cleanup)
        self.servers = []
        self.private_port = self.serve("--host", "10.77.0.1")
        self.serve("--host", "203.0.113.7", "--port", "443", "--tls", os.environ["AMBREL_TLS_CERT"],
                   os.environ["AMBREL_TLS_KEY"])

    def serve(self, *options) -> int:
        record = self.home.root / f"record-{len(self.servers)}"
        server = subprocess.Popen([PYTHON, HTTP_SERVER, "--record", str(record), *options], stdout=subprocess.PIPE,
                                  text=True)
        self.addCleanup(server.stdout.close)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        self.servers.append(record)
        line = server.stdout.readline()
        self.assertTrue(line.startswith("PORT "), line)
        return int(line.split()[1])

    def initializes(self, index: int) -> int:
        try:
            lines = self.servers[index].read_text().splitlines()
        except FileNotFoundError:
            return 0
        return sum('"initialize"' in json.loads(line)["body"] for line in lines)

    def test_absent_after_false_stops_every_http_server_and_starts_the_admitted_again(self):
        with Program(self.home) as p:
            p.ok("local_mcp_set_allowed", {"allowed": True})
            p.ok("local_mcp_set_org_policy", {"privateOnly": False})
            intranet = p.upsert("intranet", "", url=f"http://intranet.test:{self.private_port}/mcp")["id"]
            public = p.upsert("public", "", url="https://public.test/mcp")["id"]
            for sid in (intranet, public):
                p.ok("local_mcp_start", {"serverId": sid})
                p.wait_status(sid, "running")
            self.assertEqual((self.initializes(0), self.initializes(1)), (1, 1))

            p.ok("local_mcp_set_org_policy", {})
            self.assertTrue(headless.wait_until(lambda: self.initializes(0) == 2, 60))
            p.wait_status(intranet, "running")
            status = p.wait_status(public, "error")
            self.assertEqual(status.get("message"), PRIVATE_ONLY, status)
            self.assertEqual(self.initializes(1), 1)
            self.assertIn("exit None intended=true", events_of(self.home, "public"))
            self.assertIn("exit None intended=true", events_of(self.home, "intranet"))
            self.assertEqual(text_of(p.call("mcp__intranet__echo", {"message": "hallo"})), "Echo: hallo")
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
            # Each branch with a name of its own.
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
    if not shutil.which("openssl") or not os.path.isfile(SYSTEM_CAS):
        print("openssl and the system's CA bundle are needed", file=sys.stderr)
        return headless.SKIPPED
    with tempfile.TemporaryDirectory() as folder:
        hosts = os.path.join(folder, "hosts")
        with open(hosts, "w") as f:
            f.write(HOSTS)
        cert, key, cas = (os.path.join(folder, n) for n in ("server.pem", "server.key", "cas.pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=public.test", "-addext", "subjectAltName=DNS:public.test"],
                       check=True, capture_output=True)
        with open(cas, "w") as f:
            f.write(open(SYSTEM_CAS).read() + open(cert).read())
        setup = ('ip link set lo up && ip addr add 10.77.0.1/32 dev lo && ip addr add 10.77.0.2/32 dev lo && '
                 'ip addr add 203.0.113.7/32 dev lo && '
                 'mount --bind "$0" /etc/hosts && mount --bind "$1" "$2" && exec "$3" "$4"')
        env = {**os.environ, INSIDE: "1", "AMBREL_TLS_CERT": cert, "AMBREL_TLS_KEY": key}
        return subprocess.run(["unshare", "-rnm", "sh", "-c", setup, hosts, cas, SYSTEM_CAS, sys.executable,
                               __file__], env=env).returncode


if __name__ == "__main__":
    if os.environ.get(INSIDE) != "1":
        sys.exit(enter_namespace())
    headless.unittest_main()
