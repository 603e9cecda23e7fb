#!/usr/bin/python3
"""Microphone and system-audio capture through the real program, against a sound server the
test starts: a null output and a pipe input fed a 440 Hz tone. Skips (77) without pulseaudio."""

import json
import math
import shutil
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
import headless  # noqa: E402

from sound_server import PIPE_NAME, RATE, SoundServer, available, power_at, rms, samples, write_wav  # noqa: E402


def channel_ref(n):
    return {"$channel": n}


def pump_until(session, predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        session.pump(0.05)
    return True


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
        with self.server.events() as events:
            self.assertIsNone(self.s.ok("stop_mic_capture"))
            # Every block came before the answer.
            count = len(self.s.channels[11])
            events.wait_for("remove", "source-output")
        self.assertEqual(self.server.recording_streams(), [])
        self.assertEqual(len(self.collect(11, 1.0)), count)
        self.assertIsNone(self.s.ok("stop_mic_capture"))

    def test_3_a_second_start_silences_the_first_channel(self):
        self.s.ok("start_mic_capture", {"onPcm": channel_ref(21)})
        self.collect(21, 0.3)
        self.s.ok("start_mic_capture", {"onPcm": channel_ref(22), "deviceName": PIPE_NAME})
        first = len(self.s.channels.get(21, []))  # every block of the first came before the answer
        self.assertGreater(first, 0)
        self.collect(22, 0.6)
        self.assertEqual(len(self.s.channels.get(21, [])), first)
        self.assertGreater(len(self.s.channels.get(22, [])), 0)
        self.assertEqual(len(self.server.recording_streams()), 1)
        self.s.ok("stop_mic_capture")

    def test_4_an_unknown_device_falls_back_to_the_default(self):
        # Its own session, so its standard error holds only this start's lines.
        with headless.Session(extra_env={"PULSE_SERVER": self.server.address}) as s:
            # null is the default device, without a word.
            s.ok("start_mic_capture", {"onPcm": channel_ref(2), "deviceName": None})
            s.ok("start_mic_capture", {"onPcm": channel_ref(1), "deviceName": "Nowhere \"mic\""})
            self.assertTrue(pump_until(s, lambda: s.channels.get(1)))
            s.ok("stop_mic_capture")
            s.close()
            self.assertIn('[mic_capture] input device "Nowhere \\"mic\\"" not found, using the default', s.stderr)
            self.assertEqual(s.stderr.count("[mic_capture]"), 1, s.stderr)

    def test_4b_a_server_that_goes_away_is_reported(self):
        other = SoundServer()
        try:
            with headless.Session(extra_env={"PULSE_SERVER": other.address}) as s:
                s.ok("start_mic_capture", {"onPcm": channel_ref(1)})
                other.stop_feed.set()
                other.proc.terminate()
                other.proc.wait(10)
                s.pump(0.5)
                self.assertIsNone(s.ok("stop_mic_capture"))
                s.close()
                self.assertEqual([line for line in s.stderr.splitlines() if line.startswith("[mic_capture]")],
                                 ["[mic_capture] mic stream error: Connection terminated"], s.stderr)
        finally:
            other.close()

    def test_5_system_audio_carries_others_but_not_ours(self):
        tone = self.fake_bin / "a440.wav"
        ours = self.fake_bin / "b1000.wav"
        write_wav(tone, 440, 6)
        write_wav(ours, 1000, 6)
        with self.server.events() as events:
            players = [self.server.play(tone),
                       self.server.play(ours, {"PULSE_PROP_OVERRIDE": f"application.process.id='{self.s.proc.pid}'"})]
            events.wait_for("new", "sink-input", 2)
        try:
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
        count = len(self.s.channels[31])  # every block came before the answer
        self.assertEqual(len(self.collect(31, 0.5)), count)
        self.assertEqual(self.server.recording_streams(), [])

    def test_5b_system_audio_follows_programs_that_start_later_on_a_steady_clock(self):
        tone = self.fake_bin / "late440.wav"
        write_wav(tone, 440, 6)
        self.s.ok("start_system_audio_capture", {"onPcm": channel_ref(41)})
        t0 = time.monotonic()
        silent = samples(self.collect(41, 1.0))
        self.assertTrue(silent)
        self.assertEqual(max(abs(v) for v in silent), 0.0)
        player = self.server.play(tone)
        try:
            messages = self.collect(41, 3.0)
            elapsed = time.monotonic() - t0
            xs = samples(messages)[-RATE:]
            self.assertGreater(power_at(xs, 440), 1e-3)
        finally:
            player.kill()
            player.wait()
        self.s.ok("stop_system_audio_capture")
        # 48,000 frames a second in blocks of about 20 ms, whatever the server's own pace.
        frames = len(samples(self.s.channels[41]))
        self.assertAlmostEqual(frames / elapsed, RATE, delta=RATE * 0.08)
        self.assertAlmostEqual(len(self.s.channels[41]) / elapsed, 50, delta=12)

    def sink_input_of(self, player):
        return next(i["index"] for i in self.server.streams("sink-inputs")
                    if i.get("application.process.id") == str(player.pid))

    def hears(self, channel, since, tone, not_tone):
        """Whether, within 30 s, the last second after block `since` holds `tone` and not `not_tone`
        (a null output renders in steps of up to two seconds until a listener asks for less)."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            xs = samples(self.collect(channel, 0.5)[since:])[-RATE:]
            if len(xs) == RATE and power_at(xs, tone) > 1e-3 and power_at(xs, not_tone) < power_at(xs, tone) / 100:
                return True
        return False

    def test_5c_system_audio_follows_a_new_default_output(self):
        here, there = self.fake_bin / "here440.wav", self.fake_bin / "there660.wav"
        write_wav(here, 440, 40)
        write_wav(there, 660, 40)
        module = self.server.pactl("load-module", "module-null-sink", "sink_name=headphones").strip()
        players = []
        try:
            with self.server.events() as events:
                players = [self.server.play_on("speakers", here), self.server.play_on("headphones", there)]
                events.wait_for("new", "sink-input", 2)
            self.s.ok("start_system_audio_capture", {"onPcm": channel_ref(51)})
            self.assertTrue(self.hears(51, 0, 440, 660))
            # The server moves the programs of the old default along; ours is on the new one.
            with self.server.events() as events:
                self.server.pactl("set-default-sink", "headphones")
                events.wait_for("change", "server")
            self.server.pactl("move-sink-input", self.sink_input_of(players[0]), "speakers")
            self.assertTrue(self.hears(51, len(self.s.channels[51]), 660, 440))
            self.s.ok("stop_system_audio_capture")
        finally:
            for p in players:
                p.kill()
                p.wait()
            self.server.pactl("set-default-sink", "speakers")
            self.server.pactl("unload-module", module)

    def test_6_permission_with_a_server(self):
        self.assertEqual(self.s.ok("microphone_permission_status"), "granted")
        self.assertIs(self.s.ok("request_microphone_permission"), True)
        self.assertIsNone(self.s.ok("open_microphone_settings"))
        headless.wait_until(lambda: self.opened.exists() and self.opened.read_text(), 10)
        self.assertEqual(self.opened.read_text(), "sound\n")


class SettingsFallback(unittest.TestCase):
    def test_the_mixer_opens_where_the_sound_panel_is_missing(self):
        if shutil.which("gnome-control-center"):
            self.skipTest("the desktop's own sound panel is installed")
        fake_bin = Path(tempfile.mkdtemp(prefix="ambrel-bin-"))
        try:
            opened = fake_bin / "opened"
            mixer = fake_bin / "pavucontrol"
            mixer.write_text(f"#!/bin/sh\necho \"started $#\" > {opened}\n")
            mixer.chmod(0o755)
            with headless.Session(extra_env={"PATH": f"{fake_bin}:/usr/local/bin:/usr/bin:/bin"}) as s:
                self.assertIsNone(s.ok("open_microphone_settings"))
                headless.wait_until(lambda: opened.exists() and opened.read_text(), 10)
                self.assertEqual(opened.read_text(), "started 0\n")
                s.close()
        finally:
            shutil.rmtree(fake_bin, ignore_errors=True)


class WithoutServer(unittest.TestCase):
    def test_denied_and_nothing_starts(self):
        gone = tempfile.mkdtemp(prefix="ambrel-nopulse-")
        try:
            with headless.Session(extra_env={"PULSE_SERVER": f"unix:{gone}/native"}) as s:
                self.assertEqual(s.ok("microphone_permission_status"), "denied")
                self.assertIs(s.ok("request_microphone_permission"), False)
                self.assertEqual(s.ok("list_input_devices"), [])
                t0 = time.monotonic()
                mic = s.call("start_mic_capture", {"onPcm": channel_ref(1)}, timeout=9)
                system = s.call("start_system_audio_capture", {"onPcm": channel_ref(2)}, timeout=9)
                # Refused at once, not after the 10 s a silent server is given (the rest is margin
                # for a loaded machine).
                self.assertLess(time.monotonic() - t0, 9)
                self.assertEqual(mic.get("err"), "no default input device (microphone) found")
                self.assertEqual(system.get("err"), "Connection refused")
                s.close()
        finally:
            shutil.rmtree(gone, ignore_errors=True)


class SilentServer(unittest.TestCase):
    def test_a_server_that_never_answers_ends_the_starts_after_ten_seconds(self):
        import socket
        folder = tempfile.mkdtemp(prefix="ambrel-silent-")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(f"{folder}/native")
        listener.listen(16)
        held = []
        stop = threading.Event()

        def accept():
            # Takes every connection and never says a word.
            listener.settimeout(0.2)
            while not stop.is_set():
                try:
                    held.append(listener.accept()[0])
                except OSError:
                    pass

        acceptor = threading.Thread(target=accept, daemon=True)
        acceptor.start()
        try:
            with headless.Session(extra_env={"PULSE_SERVER": f"unix:{folder}/native"}) as s:
                t0 = time.monotonic()
                mic = s.post("start_mic_capture", {"onPcm": channel_ref(1)})
                system = s.post("start_system_audio_capture", {"onPcm": channel_ref(2)})
                self.assertEqual(s.answer(mic, timeout=20).get("err"),
                                 "failed to start mic stream: no answer from the audio server")
                self.assertEqual(s.answer(system, timeout=20).get("err"), "no answer from the audio server")
                # Both limits run side by side: one after the other would take 20 s (the rest is
                # margin for a loaded machine).
                self.assertLess(time.monotonic() - t0, 19)
                self.assertGreater(time.monotonic() - t0, 9)
                s.close()
        finally:
            stop.set()
            acceptor.join()
            for c in held:
                c.close()
            listener.close()
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    if not available():
        print("pulseaudio, pactl or paplay is missing", file=sys.stderr)
        sys.exit(77)
    unittest.main(verbosity=2)
