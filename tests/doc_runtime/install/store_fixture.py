"""A loopback HTTPS release store for Python tests: a certificate for 127.0.0.1 (its own CA), a
minisign key pair, release_store.py serving <dir>/root, and the AMBREL_TEST_DOC_RUNTIME switch
file that points the program at it.

    with Store() as store:
        store.publish("stable/vm.json", body)          # a file under the store's root
        store.sign("stable/vm.json")                   # its .minisig (legacy=True: minisign -l)
        env["AMBREL_TEST_DOC_RUNTIME"] = store.switch  # baseUrl = store.base_url
        store.control([{"match": "rootfs", "times": 2, "status": 503}])
        store.requests()                               # [{"path","range","ifRange"}, ...]
"""

import json
import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


class Store:
    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="release-store-")
        self.dir = self._tmp.name
        self.root = os.path.join(self.dir, "root", "doc-runtime")
        os.makedirs(self.root)
        self.cert = os.path.join(self.dir, "cert.pem")
        key = os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                        self.cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        self.secret_key = os.path.join(self.dir, "minisign.key")
        self.public_key_file = os.path.join(self.dir, "minisign.pub")
        subprocess.run(["minisign", "-G", "-W", "-p", self.public_key_file, "-s", self.secret_key],
                       check=True, capture_output=True)
        with open(self.public_key_file) as f:
            self.public_key = f.read().splitlines()[1]
        self.log = os.path.join(self.dir, "requests.log")
        self.control_file = os.path.join(self.dir, "control.json")
        self.control([])
        self._server = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "release_store.py"), os.path.join(self.dir, "root"), self.cert,
             key, self.log, self.control_file], stdout=subprocess.PIPE, text=True)
        line = self._server.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError("the release store did not start")
        self.port = int(line.split()[1])
        self.base_url = "https://127.0.0.1:%d/doc-runtime/" % self.port
        self.switch = os.path.join(self.dir, "switch.json")
        with open(self.switch, "w") as f:
            json.dump({"baseUrl": self.base_url, "manifestKey": self.public_key, "caFile": self.cert}, f)
        os.chmod(self.switch, 0o600)

    def path(self, relative):
        return os.path.join(self.root, relative)

    def publish(self, relative, data):
        target = self.path(relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())

    def sign(self, relative, legacy=False):
        args = ["minisign", "-S", "-s", self.secret_key, "-m", self.path(relative)]
        if legacy:
            args.append("-l")
        subprocess.run(args, check=True, capture_output=True, input=b"")

    def control(self, rules):
        with open(self.control_file, "w") as f:
            json.dump({"rules": rules}, f)

    def requests(self):
        try:
            with open(self.log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def close(self):
        self._server.terminate()
        self._server.wait(timeout=30)
        self._tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
