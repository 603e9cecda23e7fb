#!/usr/bin/python3
"""bench/doc_vm_boot: the first VM run's start (stopped → running) through the program, against
plain qemu-system-x86_64 with the same image and the same arguments until the agent's hello.

Target: the program's start takes at most 1.15x the plain boot.

    bench/doc_vm_boot/run.py [--bin build/bin/ambrel-desktop] [--agent build/bin/ambrel-doc-vm-agent]
                             [--rounds 3]

The image is the test image of tools/build-doc-vm-image. Each round starts a fresh headless
program and asks for a bash run in the VM: our side is the time from the request to the status
event that shows the VM "running" (the guest's hello, its check and "configure" included). The
plain side then starts QEMU with the very arguments the program gave it (read from /proc, only
the agent socket's path changed to one of the bench's own) and is timed until the hello frame
arrives. Rounds alternate; the best of each side is compared. The accelerator is the program's
choice (TCG where /dev/kvm is missing or its kvm is PVM-only) and is printed.
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
import headless  # noqa: E402


def qemu_child(pid: int) -> int | None:
    """The QEMU process below `pid`: the program starts its children in a contained tree, so QEMU
    need not be a direct child."""
    parents = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            text = (entry / "stat").read_text()
        except OSError:
            continue
        parents[int(entry.name)] = (int(text[text.rindex(")") + 2:].split()[1]), "qemu" in text[:text.rindex(")")])
    for child, (parent, is_qemu) in parents.items():
        if not is_qemu:
            continue
        while parent in parents and parent != pid:
            parent = parents[parent][0]
        if parent == pid:
            return child
    return None


def ours(program: str, home: headless.Home) -> tuple[float, list[str], str]:
    """Seconds to "running", QEMU's arguments, the accelerator line."""
    with headless.Session(home=home, program=program) as s:
        started = time.monotonic()
        n = s.post("doc_runtime_run", dict(conversationId="bench", runtime="vm", callId="b1", program="bash",
                                           args=["-c", "true"], purpose="model"))
        argv: list[str] = []

        def running(e):
            nonlocal argv
            if not argv and (pid := qemu_child(s.proc.pid)):
                try:
                    argv = Path(f"/proc/{pid}/cmdline").read_bytes().decode().split("\0")[:-1]
                except OSError:
                    pass
            return e.get("event") == "doc-runtime-status" and e["payload"]["vm"]["state"] == "running"
        s.wait_event(running, timeout=300)
        took = time.monotonic() - started
        answer = s.answer(n, timeout=300)
        if "ok" not in answer:
            sys.exit(f"the run failed: {answer}")
        s.close(timeout=60)
        accel = next((line for line in s.stderr.splitlines() if "doc-vm: accel" in line), "doc-vm: accel ?")
    return took, argv, accel


def plain(argv: list[str], work: Path) -> float:
    """Seconds from QEMU's start to the agent's hello frame."""
    path = work / "agent.sock"
    if path.exists():
        path.unlink()
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(path))
    listener.listen(1)
    args = [a if not a.startswith("socket,id=agent,path=") else f"socket,id=agent,path={path}" for a in argv]
    started = time.monotonic()
    qemu = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    try:
        listener.settimeout(300)
        conn, _ = listener.accept()
        conn.settimeout(300)
        head = b""
        while len(head) < 4:
            head += conn.recv(4 - len(head))
        n = int.from_bytes(head, "big")
        body = b""
        while len(body) < n:
            body += conn.recv(n - len(body))
        took = time.monotonic() - started
        if json.loads(body).get("event") != "hello":
            sys.exit(f"no hello from the plain boot: {body[:200]!r}")
        conn.close()
        return took
    finally:
        qemu.kill()
        qemu.wait()
        listener.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.environ.get("AMBREL_BIN", str(SOURCE / "build/bin/ambrel-desktop")))
    parser.add_argument("--agent", default=str(SOURCE / "build/bin/ambrel-doc-vm-agent"))
    parser.add_argument("--rounds", type=int, default=3)
    opts = parser.parse_args()
    opts.bin, opts.agent = os.path.abspath(opts.bin), os.path.abspath(opts.agent)
    for need in (opts.bin, opts.agent):
        if not os.access(need, os.X_OK):
            sys.exit(f"no program at {need} (build it, or pass --bin/--agent)")
    if not shutil.which("qemu-system-x86_64"):
        print("qemu-system-x86_64 is missing (tools/install-deps)", file=sys.stderr)
        return 77

    work = Path(tempfile.mkdtemp(prefix="ambrel-bench-vm-"))
    try:
        image = work / "image"
        subprocess.run([str(SOURCE / "tools/build-doc-vm-image"), "--test", str(image), "--agent", opts.agent],
                       check=True, stdout=subprocess.DEVNULL)
        cmdline = (image / "cmdline").read_text().strip()
        home = headless.Home()
        root = home.data / "dev.ambrel.desktop" / "doc-runtime"
        version = root / "vm" / "bench"
        version.mkdir(parents=True)
        for name in ("kernel", "initrd", "rootfs.img"):
            shutil.copyfile(image / name, version / name)
        (version / ".installed").write_text(json.dumps({"version": "bench", "files": [], "kernelCmdline": cmdline,
                                                        "protocolVersion": 1}))
        (root / "vm" / "current.json").write_text(json.dumps({"version": "bench"}))
        # The scratch disk is formatted at the first boot only: that boot is not timed.
        _, argv, accel = ours(opts.bin, home)
        if not argv:
            sys.exit("could not read QEMU's arguments")
        mine, theirs = [], []
        for _ in range(opts.rounds):
            took, argv, _ = ours(opts.bin, home)
            mine.append(took)
            theirs.append(plain(argv, work))
        home.cleanup()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{accel.split('doc-vm: ')[-1]}")
    print(f"program, stopped to running: best {min(mine):.2f} s of {', '.join(f'{t:.2f}' for t in mine)}")
    print(f"plain qemu-system-x86_64 to hello: best {min(theirs):.2f} s of {', '.join(f'{t:.2f}' for t in theirs)}")
    print(f"ratio {min(mine) / min(theirs):.2f} (target <= 1.15)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
