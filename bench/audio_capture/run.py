#!/usr/bin/python3
"""Microphone capture's CPU cost against parec, side by side on one sound server of our own.

Four things run at the same time for --seconds (30): the program capturing the 48 kHz mono pipe
source to a channel, the program idle, `parec --format=float32le --rate=48000 --channels=1`
into /dev/null, and `parec | opusenc --raw` (what encoding would cost; the native side encodes
nothing). CPU time is read from /proc (user + system, children included for the pipeline).
Prints the ratio (capture − idle) / parec; the target is ≤ 1.5.
"""

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "voice"))
import headless  # noqa: E402
from sound_server import SoundServer, available  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User + system time of a process and its reaped children."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(fields[i]) for i in (11, 12, 13, 14))
    return (utime + stime + cutime + cstime) / TICKS


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--seconds", type=float, default=30.0)
    args = ap.parse_args()
    os.environ["AMBREL_BIN"] = os.path.abspath(args.bin)
    if not available() or not all(map(lambda p: subprocess.run(["which", p], capture_output=True).returncode == 0,
                                      ("parec", "opusenc"))):
        print("needs pulseaudio, pactl, paplay, parec and opusenc", file=sys.stderr)
        return 77
    server = SoundServer()
    env = {"PATH": "/usr/bin:/bin", "PULSE_SERVER": server.address}
    try:
        capturing = headless.Session(extra_env={"PULSE_SERVER": server.address})
        idle = headless.Session(extra_env={"PULSE_SERVER": server.address})
        # Both programs have started and answered once before the clock starts.
        capturing.ok("microphone_permission_status")
        idle.ok("microphone_permission_status")
        capturing.channels = {}
        received = 0
        c0, i0 = cpu_seconds(capturing.proc.pid), cpu_seconds(idle.proc.pid)
        parec = subprocess.Popen(["parec", "--device=tone", "--format=float32le", "--rate=48000", "--channels=1"],
                                 env=env, stdout=subprocess.DEVNULL)
        opus = subprocess.Popen(["sh", "-c", "parec --device=tone --format=s16le --rate=48000 --channels=1 | "
                                 "opusenc --quiet --raw --raw-rate 48000 --raw-chan 1 - /dev/null"],
                                env=env, stdout=subprocess.DEVNULL)
        info = capturing.ok("start_mic_capture", {"onPcm": {"$channel": 1}})
        assert info == {"sampleRate": 48000, "channels": 1}, info
        end = time.monotonic() + args.seconds
        while time.monotonic() < end:
            # The channel's blocks are counted, not kept.
            capturing.pump(0.5)
            received += sum(len(msgs) for msgs in capturing.channels.values())
            capturing.channels.clear()
        capturing.ok("stop_mic_capture")
        c1, i1 = cpu_seconds(capturing.proc.pid), cpu_seconds(idle.proc.pid)
        p_cpu = cpu_seconds(parec.pid)
        pipeline = Path(f"/proc/{opus.pid}/task/{opus.pid}/children").read_text().split()
        o_cpu = sum(cpu_seconds(int(pid)) for pid in pipeline)
        for proc in (parec, opus):
            proc.terminate()
            proc.wait()
        for pid in pipeline:
            try:
                os.kill(int(pid), 15)
            except ProcessLookupError:
                pass
        capturing.close()
        idle.close()
    finally:
        server.close()
    ours = (c1 - c0) - (i1 - i0)
    print(f"capture   {ours:7.3f} s CPU over {args.seconds:.0f} s ({received} blocks), idle run {i1 - i0:.3f} s")
    print(f"parec     {p_cpu:7.3f} s CPU")
    print(f"parec | opusenc {o_cpu:7.3f} s CPU (not compared: the front end encodes)")
    print(f"ratio capture / parec: {ours / p_cpu:.2f} (target <= 1.5)" if p_cpu > 0 else "parec used no measurable CPU")
    return 0


if __name__ == "__main__":
    sys.exit(main())
