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
             "--log-target=stderr", "--log-level=info",
             "-L", f"module-native-protocol-unix socket={self.socket} auth-anonymous=1",
             "-L", "module-null-sink sink_name=speakers",
             "-L", f"module-pipe-source source_name=tone file={self.fifo} format=float32le rate={RATE} channels=1 "
                   f"source_properties=\"device.description='{PIPE_NAME}'\""],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Its log says when every module is loaded; the copier keeps the pipe from filling.
        self._up = threading.Event()
        self._copier = threading.Thread(target=self._copy_log, daemon=True)
        self._copier.start()
        if not self._up.wait(30) or not (self.socket.exists() and self.fifo.exists()):
            self.close()
            raise TimeoutError("the sound server did not come up")
        self.stop_feed = threading.Event()
        self.feeder = threading.Thread(target=self._feed, daemon=True)
        self.feeder.start()

    def _copy_log(self):
        for line in self.proc.stderr:
            self._log.write(line)
            if b"Daemon startup complete." in line:
                self._up.set()
        self._up.set()  # it ended: nothing more to wait for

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
                    time.sleep(ahead - 0.25)  # the feed's pace: real time, as a microphone's

    @property
    def env(self):
        return {"PATH": "/usr/bin:/bin", "PULSE_SERVER": self.address}

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True, timeout=20).stdout

    def events(self):
        """The server's events from now on (see Events)."""
        return Events(self)

    def recording_streams(self):
        """The source outputs as dicts of their properties."""
        return self.streams("source-outputs")

    def streams(self, kind):
        """The server's "source-outputs" or "sink-inputs" as dicts of their properties and "index"."""
        streams, current = [], None
        for line in self.pactl("list", kind).splitlines():
            if line.startswith(("Source Output #", "Sink Input #")):
                current = {"index": line.split("#", 1)[1].strip()}
                streams.append(current)
            elif current is not None and " = " in line:
                key, value = line.strip().split(" = ", 1)
                current[key] = value.strip('"')
        return streams

    def play(self, wav, extra_env=None):
        return self.play_on(None, wav, extra_env)

    def play_on(self, sink, wav, extra_env=None):
        """paplay on `sink` (the default output when None)."""
        env = {**self.env, **(extra_env or {})}
        device = [f"--device={sink}"] if sink else []
        return subprocess.Popen(["paplay", *device, str(wav)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        self.stop_feed.set()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._copier.join(10)
        self.proc.stderr.close()
        self._log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Events:
    """`pactl subscribe` on a server: the events as they come, waited for with a deadline."""

    def __init__(self, server):
        self.server = server
        self.proc = subprocess.Popen(["pactl", "subscribe"], env=server.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self._wait_subscribed()

    def _read(self):
        for line in self.proc.stdout:
            with self.changed:
                self.lines.append(line.strip())
                self.changed.notify_all()

    def count(self, kind, facility):
        """Events of `kind` ("new", "change", "remove") on `facility` ("sink-input", "server", …)."""
        with self.changed:
            return self._count_locked(kind, facility)

    def wait_for(self, kind, facility, count=1, timeout=30):
        with self.changed:
            if not self.changed.wait_for(lambda: self._count_locked(kind, facility) >= count, timeout):
                raise TimeoutError(f"no {count} '{kind}' events on {facility}: {self.lines}")

    def _count_locked(self, kind, facility):
        prefix = f"Event '{kind}' on {facility}"
        return sum(1 for line in self.lines if line.startswith(prefix))

    def _wait_subscribed(self):
        # Another client coming and going shows the subscription stands; until then it is sent again.
        deadline = time.monotonic() + 30
        while True:
            self.server.pactl("info")
            with self.changed:
                if self.changed.wait_for(lambda: self._count_locked("remove", "client") > 0, 1):
                    return
            if time.monotonic() > deadline:
                raise TimeoutError("pactl subscribe saw nothing")

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.reader.join(10)
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
