#!/usr/bin/python3
"""bench/update_stage: auto_update_stage of a 100 MB signed package (download over HTTPS from a
loopback server, signature check, staged 0600) through `ambrel-desktop --headless`, against
`curl -s -o FILE URL && minisign -Vm FILE` on the same package, sides alternating, medians;
target <= 1.3x.

    bench/update_stage/run.py --bin build/bin/ambrel-desktop [--mb 100] [--repeat 5]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--mb", type=int, default=100)
    ap.add_argument("--repeat", type=int, default=5)
    a = ap.parse_args()
    os.environ["AMBREL_SOURCE_DIR"] = str(SOURCE)
    os.environ["AMBREL_BIN"] = os.path.abspath(a.bin)
    sys.path.insert(0, str(SOURCE / "tests" / "update_and_reporting"))
    sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
    import headless  # noqa: E402
    import update_e2e as u  # noqa: E402

    work = Path(tempfile.mkdtemp(prefix="bench-update-"))
    try:
        keys = u.Keys(work)
        root = work / "srv"
        src = work / "pkgsrc"
        (src / "bin").mkdir(parents=True)
        (src / "version").write_text("0.17.0\n")
        (src / "bin" / "ambrel-desktop").write_text("#!/bin/sh\n")
        os.chmod(src / "bin" / "ambrel-desktop", 0o755)
        with open(src / "payload", "wb") as f:
            for _ in range(a.mb):
                f.write(os.urandom(1 << 20))
        root.mkdir()
        pkg = root / "pkg.tar"
        with tarfile.open(pkg, "w") as t:
            for p in ("version", "bin", "bin/ambrel-desktop", "payload"):
                t.add(src / p, arcname=p, recursive=False)
        shutil.rmtree(src)
        signature = keys.sign(pkg)
        shutil.copy(work / "out.minisig", work / "pkg.tar.minisig")
        log, control = work / "requests.log", work / "control.json"
        control.write_text("")
        server = subprocess.Popen([sys.executable, str(u.HTTPS_SERVER), str(root), str(work / "server.pem"),
                                   str(work / "server.key"), str(log), str(control)], stdout=subprocess.PIPE, text=True)
        port = int(server.stdout.readline().split()[1])
        url = f"https://127.0.0.1:{port}/pkg.tar"
        d = root / "update" / "linux" / "x86_64"
        d.mkdir(parents=True)
        (d / "0.16.5").write_text(json.dumps({"version": "0.17.0", "url": url, "signature": signature}))

        prefix = work / "prefix"
        tree = prefix / "lib" / "ambrel-desktop"
        (tree / "0.16.5" / "bin").mkdir(parents=True)
        (tree / "0.16.5" / "version").write_text("0.16.5\n")
        shutil.copy(a.bin, tree / "0.16.5" / "bin" / "ambrel-desktop")
        # The launcher runs headless calls in the core, which lies beside it in libexec.
        programs = Path(os.path.realpath(a.bin)).parent.parent / "libexec" / "ambrel-desktop"
        (tree / "0.16.5" / "libexec" / "ambrel-desktop").mkdir(parents=True)
        for name in ("ambrel-desktop-headless", "ambrel-desktop-crash-reporter"):
            shutil.copy(programs / name, tree / "0.16.5" / "libexec" / "ambrel-desktop" / name)
        (tree / "current").symlink_to("0.16.5")
        (prefix / "bin").mkdir()
        (prefix / "bin" / "ambrel-desktop").symlink_to("../lib/ambrel-desktop/current/bin/ambrel-desktop")
        home = headless.Home()
        switch = home.root / "test-updater.json"
        switch.write_text(json.dumps({"endpoint": f"https://127.0.0.1:{port}/update/{{{{target}}}}/{{{{arch}}}}/"
                                      "{{current_version}}", "pubkey": keys.pubkey(), "caFile": str(work / "ca.pem")}))
        os.chmod(switch, 0o600)
        for p in (prefix, home.root, work):
            os.chmod(p, 0o755)
            u.chown_tree(p, u.NOBODY)
        stage_dir = home.data / "dev.ambrel.desktop" / "staged-update"

        def ours():
            shutil.rmtree(stage_dir, ignore_errors=True)
            env = home.env({"AMBREL_TEST_UPDATER": str(switch)})
            proc = subprocess.Popen([*u.AS_USER, str(prefix / "bin" / "ambrel-desktop"), "--headless"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    env=env, cwd=home.home)
            # A first answer: the program is up before the clock starts.
            proc.stdin.write(b'{"id":1,"cmd":"install_context"}\n')
            proc.stdin.flush()
            proc.stdout.readline()
            start = time.monotonic()
            proc.stdin.write(b'{"id":2,"cmd":"auto_update_stage","args":{"checkTimeoutMs":60000}}\n')
            proc.stdin.flush()
            answer = json.loads(proc.stdout.readline())
            took = time.monotonic() - start
            # Disarmed, so the quit does not install what was staged.
            proc.stdin.write(b'{"id":3,"cmd":"auto_update_disarm"}\n')
            proc.stdin.close()
            proc.wait(timeout=60)
            return took, answer

        def theirs():
            out = work / "curl.out"
            start = time.monotonic()
            subprocess.run(["curl", "-s", "--cacert", str(work / "ca.pem"), "-o", str(out), url], check=True)
            subprocess.run(["minisign", "-Vm", str(out), "-p", str(work / "key.pub"), "-x",
                            str(work / "pkg.tar.minisig"), "-q"], check=True)
            took = time.monotonic() - start
            out.unlink()
            return took

        mine, other = [], []
        for _ in range(a.repeat):
            took, answer = ours()
            if answer.get("ok", {}).get("status") != "staged":
                raise SystemExit(f"not staged: {answer}")
            mine.append(took)
            other.append(theirs())
        print("first answer:", json.dumps(answer))
        server.terminate()
        server.wait()
        m, o = statistics.median(mine), statistics.median(other)
        print(f"stage  ours {m * 1000:9.1f} ms   curl+minisign {o * 1000:9.1f} ms   ratio {m / o:5.2f}  "
              f"({a.mb} MB, {a.repeat} runs, medians; target <= 1.3)")
        home.cleanup()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
