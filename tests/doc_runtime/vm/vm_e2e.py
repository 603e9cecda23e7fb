#!/usr/bin/python3
"""The document VM for real: the test image (tools/build-doc-vm-image --test) laid out as the
installed vm, booted by QEMU (TCG where KVM is missing), driven through the headless program.
Runs, conversations kept apart, the scratch disk, stop and status; a second start ended by the end
of input; an agent that speaks another protocol; a machine killed under a run, and the next run's
new machine."""

import glob
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ["AMBREL_SOURCE_DIR"]) / "tests" / "e2e"))
import headless  # noqa: E402

SOURCE = Path(os.environ["AMBREL_SOURCE_DIR"])
AGENT = os.environ.get("AMBREL_DOC_VM_AGENT", "")
# A boot under TCG takes seconds, more when the machine is busy.
BOOT = 240


def missing() -> str | None:
    if not shutil.which("qemu-system-x86_64"):
        return "no qemu-system-x86_64"
    if not glob.glob("/boot/vmlinuz-*"):
        return "no kernel in /boot"
    for need in ("/bin/busybox", "/bin/bash-static", "/sbin/mke2fs"):
        if not os.path.isfile(need):
            return f"no {need}"
    if not os.path.isfile(AGENT):
        return "no agent"
    return None


def lay_out_vm(root: Path, image: Path, cmdline: str, version: str = "t1") -> None:
    folder = root / "vm" / version
    folder.mkdir(parents=True, exist_ok=True)
    for name in ("kernel", "initrd", "rootfs.img"):
        target = folder / name
        if not target.exists():
            try:
                os.link(image / name, target)
            except OSError:
                shutil.copyfile(image / name, target)
    (folder / ".installed").write_text(json.dumps({"version": version, "files": [], "kernelCmdline": cmdline,
                                                   "protocolVersion": 1, "sizeBytes": 4096}))
    (root / "vm" / "current.json").write_text(json.dumps({"version": version}))


def parent_of(pid: int) -> int:
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return 0
    return int(text[text.rindex(")") + 2:].split()[1])


def qemu_children(pid: int) -> list[int]:
    """QEMU processes the program started (each below a supervisor that is the program's child),
    zombies included."""
    found = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            text = Path(stat).read_text()
        except OSError:
            continue
        comm = text[text.index("(") + 1:text.rindex(")")]
        ppid = int(text[text.rindex(")") + 2:].split()[1])
        if comm.startswith("qemu") and pid in (ppid, parent_of(ppid)):
            found.append(int(Path(stat).parent.name))
    return found


def qemus_with(marker: str) -> list[int]:
    found = []
    for cmdline in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            if marker.encode() in Path(cmdline).read_bytes():
                found.append(int(Path(cmdline).parent.name))
        except OSError:
            continue
    return found


def scratch_identity(image: Path) -> tuple[str, bytes]:
    """The hash of the first MiB and the file system's UUID (bytes 0x68..0x78 of the superblock)."""
    with open(image, "rb") as f:
        head = f.read(1 << 20)
    return hashlib.sha256(head).hexdigest(), head[1024 + 0x68:1024 + 0x78]


@unittest.skipIf(missing(), missing() or "")
class RealVm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="doc-vm-e2e-"))
        cls.image = cls.work / "image"
        subprocess.run([str(SOURCE / "tools" / "build-doc-vm-image"), "--test", str(cls.image), "--agent", AGENT],
                       check=True, stdout=subprocess.DEVNULL)
        cls.cmdline = (cls.image / "cmdline").read_text().strip()
        cls.home = headless.Home()
        cls.root = cls.home.data / "dev.ambrel.desktop" / "doc-runtime"
        lay_out_vm(cls.root, cls.image, cls.cmdline)

    @classmethod
    def tearDownClass(cls):
        cls.home.cleanup()
        shutil.rmtree(cls.work, ignore_errors=True)

    def bash(self, s, conv, call_id, script, **more):
        answer = s.call("doc_runtime_run", dict(conversationId=conv, runtime="vm", callId=call_id, program="bash",
                                                args=["-c", script], purpose="model", **more), timeout=BOOT)
        self.assertIn("ok", answer, f"{answer}\n{s.stderr[-3000:] if 'err' in answer else ''}")
        return answer["ok"]

    def wait_vm_state(self, s, state):
        """The states the status events showed, up to and with the first showing `state`."""
        seen = []

        def fits(e):
            if e.get("event") != "doc-runtime-status":
                return False
            seen.append(e["payload"]["vm"]["state"])
            return seen[-1] == state
        s.wait_event(fits, timeout=60)
        return seen

    def test_1_runs_apart_and_stop(self):
        with headless.Session(home=self.home) as s:
            other = Path(s.ok("doc_runtime_session_ensure", {"conversationId": "c-other", "runtime": "vm"})["root"])
            (other / "uploads" / "up.txt").write_text("the other conversation's upload")
            first = self.bash(s, "c-other", "o1", "echo hi > /mnt/user-data/outputs/x && echo done")
            self.assertEqual(self.wait_vm_state(s, "running")[-2:], ["starting", "running"])
            # Written by the run account itself, so only the conversations' separation keeps a
            # run of another conversation (the same account) from it.
            self.bash(s, "c-other", "o2", "echo \"the other conversation's words\" > /mnt/user-data/outputs/secret.txt")
            self.assertIn("words", (other / "outputs" / "secret.txt").read_text())

            first = self.bash(s, "c-one", "r1", "echo hi > /mnt/user-data/outputs/x && echo done")
            self.assertEqual(first["changedOutputs"], ["/mnt/user-data/outputs/x"], first)
            self.assertEqual(first["exitCode"], 0, first)
            self.assertEqual(first["stdout"], "done\n")
            one = self.root / "sessions" / "c-one"
            self.assertEqual((one / "outputs" / "x").read_text(), "hi\n")

            # Every way this run could reach the other conversation's files finds nothing.
            probe = self.bash(s, "c-one", "r2", "\n".join([
                "id -u",
                "cat /mnt/.host/sessions/c-other/outputs/secret.txt /mnt/user-data/../c-other/outputs/secret.txt",
                "ls /var/zorv/scratch",
                "find / -path /proc -prune -o -path /sys -prune -o \\( -name secret.txt -o -name up.txt \\) -print",
                "grep -rs 'other conversation' /mnt /var /run /tmp",
                "echo end",
            ]))
            self.assertEqual(probe["stdout"], "1000\nend\n", probe)
            self.assertNotIn("other conversation", probe["stdout"] + probe["stderr"])

            # The run's own limits: its cgroup, no capabilities, no user namespace of its own; a
            # time-out ends it with what it started.
            limits = self.bash(s, "c-one", "r4", "\n".join([
                "cg=$(cut -d: -f3 /proc/self/cgroup)",
                "cat /sys/fs/cgroup$cg/memory.max /sys/fs/cgroup$cg/pids.max",
                "grep CapEff /proc/self/status",
                "unshare -U true 2>/dev/null && echo own-namespace",
                "echo end",
            ]))
            self.assertEqual(limits["stdout"], "2147483648\n64\nCapEff:\t0000000000000000\nend\n", limits)
            slow = self.bash(s, "c-one", "r5", "sleep 60 & sleep 60", timeoutMs=3000)
            self.assertTrue(slow["timedOut"], slow)
            self.assertIsNone(slow["exitCode"])
            self.assertLess(slow["durationMs"], 30000)

            # A cancel reaches the guest while the program runs.
            n = s.post("doc_runtime_run", dict(conversationId="c-one", runtime="vm", callId="r6", program="bash",
                                               args=["-c", "touch /mnt/user-data/outputs/started; sleep 60"],
                                               purpose="model"))
            self.assertTrue(headless.wait_until(lambda: (one / "outputs" / "started").exists(), BOOT))
            cancelled_at = time.monotonic()
            self.assertIsNone(s.ok("doc_runtime_cancel", {"callId": "r6"}))
            self.assertEqual(s.answer(n, timeout=BOOT).get("err"),
                             {"code": "cancelled", "message": "Die Ausführung wurde abgebrochen."})
            self.assertLess(time.monotonic() - cancelled_at, 30)

            # Scratch leftovers go with the session.
            self.bash(s, "c-gone", "g1", "touch /tmp/left && ls -A /tmp")
            s.ok("doc_runtime_session_delete", {"conversationId": "c-gone"})
            again = self.bash(s, "c-gone", "g2", "ls -A /tmp; echo end")
            self.assertEqual(again["stdout"], "end\n", again)
            self.bash(s, "c-one", "r3", "touch /tmp/from-boot-one")

            program = s.proc.pid
            self.assertEqual(len(qemu_children(program)), 1)
            s.events.clear()
            self.assertIsNone(s.ok("doc_runtime_vm_stop", timeout=60))
            self.assertEqual(self.wait_vm_state(s, "stopped")[-1:], ["stopped"])
            self.assertEqual(qemu_children(program), [])
            type(self).scratch_after_first = scratch_identity(self.root / "vm" / "scratch.img")
            console = (self.root / "logs" / "vm-console.log").read_text(errors="replace")
            self.assertIn("Linux version", console)
            self.assertIn("EXT4-fs (vda)", console)
            s.close(timeout=60)

    def test_2_second_boot_reuses_scratch_and_ends_with_the_input(self):
        before = scratch_identity(self.root / "vm" / "scratch.img")
        self.assertEqual(before, self.scratch_after_first)
        with headless.Session(home=self.home) as s:
            run = self.bash(s, "c-one", "b2", "ls -A /tmp; cat /mnt/user-data/outputs/x")
            self.assertEqual(run["stdout"], "hi\n", run)  # boot one's /tmp is gone, the session stays
            self.assertNotIn("changedOutputs", run)
            self.assertEqual(len(qemu_children(s.proc.pid)), 1)
            started = time.monotonic()
            self.assertEqual(s.close(timeout=60), 0)
        self.assertTrue(headless.wait_until(lambda: not qemus_with(str(self.root)), 5),
                        f"QEMU still there {time.monotonic() - started:.1f}s after the end of input")
        # The same file system: not formatted again.
        self.assertEqual(scratch_identity(self.root / "vm" / "scratch.img")[1], before[1])

    def test_3_another_protocol_is_refused_and_qemu_reaped(self):
        lay_out_vm(self.root, self.image, self.cmdline + " ambrel.test_protocol_version=2", version="t2")
        with headless.Session(home=self.home) as s:
            answer = s.call("doc_runtime_run", dict(conversationId="c-one", runtime="vm", callId="p2", program="bash",
                                                    args=["-c", "true"], purpose="model"), timeout=BOOT)
            self.assertEqual(answer.get("err"), {
                "code": "protocol_mismatch",
                "message": "Der Agent in der VM spricht Protokoll 2, die App erwartet 1. "
                           "Bitte das VM-Abbild aktualisieren."}, answer)
            self.assertEqual(qemu_children(s.proc.pid), [])
            self.assertEqual(s.ok("doc_runtime_status")["vm"]["state"], "error")

    def test_4_a_machine_killed_under_a_run_is_taken_for_dead_and_replaced(self):
        lay_out_vm(self.root, self.image, self.cmdline)
        with headless.Session(home=self.home) as s:
            self.bash(s, "c-one", "k0", "true")
            program = s.proc.pid
            [qemu] = qemu_children(program)
            slept = self.root / "sessions" / "c-one" / "outputs" / "slept"
            n = s.post("doc_runtime_run", dict(conversationId="c-one", runtime="vm", callId="k1", program="bash",
                                               args=["-c", "touch /mnt/user-data/outputs/slept; sleep 30"],
                                               purpose="model"))
            self.assertTrue(headless.wait_until(slept.exists, BOOT))
            os.kill(qemu, signal.SIGTERM)
            self.assertEqual(s.answer(n, timeout=BOOT).get("err", {}).get("code"), "vm_unresponsive")
            self.assertEqual(s.ok("doc_runtime_status")["vm"]["state"], "error")
            self.assertEqual(s.ok("doc_runtime_status")["vm"]["error"],
                             {"code": "vm_unresponsive", "message": "Die Dokument-VM wurde unerwartet beendet."})
            self.assertNotIn(qemu, qemu_children(program))

            again = self.bash(s, "c-one", "k2", "echo back")
            self.assertEqual(again["stdout"], "back\n", again)
            self.assertEqual(s.ok("doc_runtime_status")["vm"]["state"], "running")
            self.assertEqual(len(qemu_children(program)), 1)
            s.close(timeout=60)

if __name__ == "__main__":
    headless.unittest_main()
