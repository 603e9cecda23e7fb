"""A sound server of a test's own (or a benchmark's): pulseaudio with its own runtime folder, a
null output and a pipe input fed a 440 Hz tone at amplitude 0.5, and the tone helpers."""

import base64
import math
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
import wave
from pathlib import Path

RATE = 48000
PIPE_NAME = "Tone pipe"


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError("the sound server did not come up")
        time.sleep(0.05)


def available():
    return all(shutil.which(p) for p in ("pulseaudio", "pactl", "paplay"))


def tone_bytes(freq, seconds, amplitude=0.5, start=0):
    n = int(RATE * seconds)
    return b"".join(struct.pack("<f", amplitude * math.sin(2 * math.pi * freq * (start + i) / RATE)) for i in range(n))


def write_wav(path, freq, seconds):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        frames = bytearray()
        for i in range(int(RATE * seconds)):
            v = int(16000 * math.sin(2 * math.pi * freq * i / RATE))
            frames += struct.pack("<hh", v, v)
        w.writeframes(bytes(frames))


def samples(messages):
    data = b"".join(base64.b64decode(m["bytes"]) for m in messages)
    return struct.unpack("<%df" % (len(data) // 4), data)


def rms(xs):
    return math.sqrt(sum(v * v for v in xs) / len(xs)) if xs else 0.0


def power_at(xs, freq):
    """Goertzel power of one frequency, per sample."""
    k = 2 * math.cos(2 * math.pi * freq / RATE)
    s1 = s2 = 0.0
    for v in xs:
        s1, s2 = v + k * s1 - s2, s1
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / max(1, len(xs)) ** 2


class SoundServer:
    """pulseaudio of the test's own: own runtime folder, a null sink and a fed pipe source."""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="ambrel-pulse-"))
        self.socket = self.dir / "native"
        self.fifo = self.dir / "tone.fifo"
        env = {"PATH": "/usr/bin:/bin", "HOME": str(self.dir), "XDG_RUNTIME_DIR": str(self.dir)}
        self._log = open(self.dir / "log", "wb")
        self.proc = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
             "--log-target=stderr",
             "-L", f"module-native-protocol-unix socket={self.socket} auth-anonymous=1",
             "-L", "module-null-sink sink_name=speakers",
             "-L", f"module-pipe-source source_name=tone file={self.fifo} format=float32le rate={RATE} channels=1 "
                   f"source_properties=\"device.description='{PIPE_NAME}'\""],
            env=env, stdout=subprocess.DEVNULL, stderr=self._log)
        wait_until(lambda: self.socket.exists() and self.fifo.exists(), 20)
        self.stop_feed = threading.Event()
        self.feeder = threading.Thread(target=self._feed, daemon=True)
        self.feeder.start()

    @property
    def address(self):
        return f"unix:{self.socket}"

    def _feed(self):
        # The tone at its own pace, a little ahead of the clock.
        try:
            self._write_tone()
        except OSError:
            pass  # the server went first

    def _write_tone(self):
        with open(self.fifo, "wb", buffering=0) as f:
            block = tone_bytes(440, 0.01)
            per = RATE // 100
            sent = 0
            t0 = time.monotonic()
            while not self.stop_feed.is_set():
                # 440 Hz comes back to its phase every 1200 frames, so that block is reused.
                f.write(block if sent % 1200 == 0 else tone_bytes(440, 0.01, start=sent))
                sent += per
                ahead = sent / RATE - (time.monotonic() - t0)
                # Up to a quarter second ahead, within what the pipe holds (64 KiB, 0.34 s).
                if ahead > 0.25:
                    time.sleep(ahead - 0.25)

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env={"PATH": "/usr/bin:/bin", "PULSE_SERVER": self.address},
                              capture_output=True, text=True, timeout=20).stdout

    def recording_streams(self):
        """The source outputs as dicts of their properties."""
        streams, current = [], None
        for line in self.pactl("list", "source-outputs").splitlines():
            if line.startswith("Source Output #"):
                current = {}
                streams.append(current)
            elif current is not None and " = " in line:
                key, value = line.strip().split(" = ", 1)
                current[key] = value.strip('"')
        return streams

    def play(self, wav, extra_env=None):
        env = {"PATH": "/usr/bin:/bin", "PULSE_SERVER": self.address, **(extra_env or {})}
        return subprocess.Popen(["paplay", str(wav)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        self.stop_feed.set()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
