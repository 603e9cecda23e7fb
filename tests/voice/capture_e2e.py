#!/usr/bin/python3
"""Microphone and system-audio capture through the real program, against a sound server the
test starts: a null output and a pipe input fed a 440 Hz tone. Skips (77) without pulseaudio."""

import base64
import json
import math
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import headless  # noqa: E402

RATE = 48000
PIPE_NAME = "Tone pipe"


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
        self.proc = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
             "--log-target=stderr",
             "-L", f"module-native-protocol-unix socket={self.socket} auth-anonymous=1",
             "-L", "module-null-sink sink_name=speakers",
             "-L", f"module-pipe-source source_name=tone file={self.fifo} format=float32le rate={RATE} channels=1 "
                   f"source_properties=\"device.description='{PIPE_NAME}'\""],
            env=env, stdout=subprocess.DEVNULL, stderr=open(self.dir / "log", "wb"))
        headless.wait_until(lambda: self.socket.exists() and self.fifo.exists(), 20)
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
                if ahead > 0.1:
                    time.sleep(ahead - 0.1)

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
        shutil.rmtree(self.dir, ignore_errors=True)


def channel_ref(n):
    return {"$channel": n}


class WithServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = SoundServer()
        cls.fake_bin = Path(tempfile.mkdtemp(prefix="ambrel-bin-"))
        cls.opened = cls.fake_bin / "opened"
        panel = cls.fake_bin / "gnome-control-center"
        panel.write_text(f"#!/bin/sh\necho \"$@\" > {cls.opened}\n")
        panel.chmod(0o755)
        cls.s = headless.Session(extra_env={"PULSE_SERVER": cls.server.address,
                                            "PATH": f"{cls.fake_bin}:/usr/local/bin:/usr/bin:/bin"})

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.server.close()
        shutil.rmtree(cls.fake_bin, ignore_errors=True)
        cls.s.home.cleanup()

    def collect(self, channel, seconds):
        self.s.pump(seconds)
        return self.s.channels.get(channel, [])

    def test_1_devices_are_the_inputs_alone(self):
        self.assertEqual(self.s.ok("list_input_devices"), [PIPE_NAME])

    def test_2_the_microphone_streams_the_tone_while_it_is_open(self):
        info = self.s.ok("start_mic_capture", {"onPcm": channel_ref(11)})
        self.assertEqual(json.dumps(info), '{"sampleRate": 48000, "channels": 1}')
        streams = self.server.recording_streams()
        self.assertEqual(len(streams), 1, streams)
        self.assertEqual(streams[0].get("application.name"), "Ambrel")
        self.assertEqual(streams[0].get("application.process.id"), str(self.s.proc.pid))
        self.assertEqual(streams[0].get("application.id"), "dev.ambrel.desktop")
        xs = samples(self.collect(11, 1.5))[RATE // 10:]
        self.assertGreater(len(xs), RATE // 2)
        self.assertAlmostEqual(rms(xs), 0.5 / math.sqrt(2), delta=0.03)
        self.assertGreater(power_at(xs, 440), 50 * power_at(xs, 1000))
        self.assertIsNone(self.s.ok("stop_mic_capture"))
        count = len(self.s.channels[11])
        time.sleep(1)
        self.assertEqual(self.server.recording_streams(), [])
        self.assertEqual(len(self.collect(11, 0.3)), count)
        self.assertIsNone(self.s.ok("stop_mic_capture"))

    def test_3_a_second_start_silences_the_first_channel(self):
        self.s.ok("start_mic_capture", {"onPcm": channel_ref(21)})
        self.collect(21, 0.3)
        self.s.ok("start_mic_capture", {"onPcm": channel_ref(22), "deviceName": PIPE_NAME})
        first = len(self.s.channels.get(21, []))
        self.assertGreater(first, 0)
        self.collect(22, 0.6)
        self.assertEqual(len(self.s.channels.get(21, [])), first)
        self.assertGreater(len(self.s.channels.get(22, [])), 0)
        self.assertEqual(len(self.server.recording_streams()), 1)
        self.s.ok("stop_mic_capture")

    def test_4_an_unknown_device_falls_back_to_the_default(self):
        # Its own session, so its standard error holds only this start's lines.
        with headless.Session(extra_env={"PULSE_SERVER": self.server.address}) as s:
            s.ok("start_mic_capture", {"onPcm": channel_ref(1), "deviceName": "Nowhere \"mic\""})
            s.pump(0.5)
            self.assertTrue(s.channels.get(1))
            s.ok("stop_mic_capture")
            s.close()
            self.assertIn('[mic_capture] input device "Nowhere \\"mic\\"" not found, using the default', s.stderr)

    def test_5_system_audio_carries_others_but_not_ours(self):
        tone = self.fake_bin / "a440.wav"
        ours = self.fake_bin / "b1000.wav"
        write_wav(tone, 440, 6)
        write_wav(ours, 1000, 6)
        players = [self.server.play(tone),
                   self.server.play(ours, {"PULSE_PROP_OVERRIDE": f"application.process.id='{self.s.proc.pid}'"})]
        try:
            headless.wait_until(lambda: self.server.pactl("list", "short", "sink-inputs").count("\n") >= 2, 10)
            info = self.s.ok("start_system_audio_capture", {"onPcm": channel_ref(31)})
            self.assertEqual(info, {"sampleRate": 48000, "channels": 1})
            # A null output renders in large steps at first: judge the last second.
            messages = self.collect(31, 3.0)
            xs = samples(messages)[-RATE:]
            self.assertEqual(len(xs), RATE, len(messages))
            self.assertGreater(power_at(xs, 440), 1e-3)
            self.assertLess(power_at(xs, 1000), power_at(xs, 440) / 100)
        finally:
            for p in players:
                p.kill()
                p.wait()
        # Silence keeps the clock going while nothing plays.
        before = len(self.s.channels[31])
        quiet = samples(self.collect(31, 0.6)[before:][-10:])
        self.assertTrue(quiet)
        self.assertEqual(max(abs(v) for v in quiet), 0.0)
        self.assertIsNone(self.s.ok("stop_system_audio_capture"))
        count = len(self.s.channels[31])
        self.assertEqual(len(self.collect(31, 0.5)), count)
        self.assertEqual(self.server.recording_streams(), [])

    def test_6_permission_with_a_server(self):
        self.assertEqual(self.s.ok("microphone_permission_status"), "granted")
        self.assertIs(self.s.ok("request_microphone_permission"), True)
        self.assertIsNone(self.s.ok("open_microphone_settings"))
        headless.wait_until(lambda: self.opened.exists() and self.opened.read_text(), 10)
        self.assertEqual(self.opened.read_text(), "sound\n")


class WithoutServer(unittest.TestCase):
    def test_denied_and_nothing_starts(self):
        gone = tempfile.mkdtemp(prefix="ambrel-nopulse-")
        try:
            with headless.Session(extra_env={"PULSE_SERVER": f"unix:{gone}/native"}) as s:
                self.assertEqual(s.ok("microphone_permission_status"), "denied")
                self.assertIs(s.ok("request_microphone_permission"), False)
                self.assertEqual(s.ok("list_input_devices"), [])
                t0 = time.monotonic()
                mic = s.call("start_mic_capture", {"onPcm": channel_ref(1)}, timeout=5)
                system = s.call("start_system_audio_capture", {"onPcm": channel_ref(2)}, timeout=5)
                self.assertLess(time.monotonic() - t0, 5)
                self.assertEqual(mic.get("err"), "no default input device (microphone) found")
                self.assertEqual(system.get("err"), "Connection refused")
                s.close()
        finally:
            shutil.rmtree(gone, ignore_errors=True)


if __name__ == "__main__":
    if not shutil.which("pulseaudio") or not shutil.which("pactl") or not shutil.which("paplay"):
        print("pulseaudio, pactl or paplay is missing", file=sys.stderr)
        sys.exit(77)
    unittest.main(verbosity=2)
