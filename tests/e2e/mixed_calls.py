#!/usr/bin/python3
"""1,000 mixed calls in one process: each id answered exactly once, exit 0.

Names are drawn from commands.list plus unknown, near-miss and plugin names; arguments are
random (right and wrong types, missing and extra keys, non-object args, bytes payloads);
calling windows vary; some lines are invalid requests that still carry an id. The seed is
printed; AMBREL_E2E_SEED=<n> repeats a run.
"""

import base64
import json
import os
import random
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import headless  # noqa: E402

CALLS = 1000
WINDOWS = ["main", "main", "main", "quick-input", "dictation", "settings"]


class Generator:
    def __init__(self, rng: random.Random):
        self.rng = rng

    def text(self):
        r = self.rng
        return r.choice(["", "a", "a\"b", "é", "line\nbreak", "\\", "../x", "\u0000", "\U0001F600",
                         "".join(r.choice("abcXYZ_- ./") for _ in range(r.randint(1, 40)))])

    def json_value(self, depth=0):
        r = self.rng
        kinds = ["null", "bool", "int", "float", "text"] + (["list", "map"] if depth < 3 else [])
        kind = r.choice(kinds)
        if kind == "null":
            return None
        if kind == "bool":
            return r.random() < 0.5
        if kind == "int":
            return r.choice([0, 1, -1, -5, 2**31, 2**32, 2**53, -(2**63), 2**64 - 1, r.randint(-1000, 1000)])
        if kind == "float":
            return r.choice([0.5, -2.0, 1e300, 3.25])
        if kind == "text":
            return self.text()
        if kind == "list":
            return [self.json_value(depth + 1) for _ in range(r.randint(0, 4))]
        return {self.text(): self.json_value(depth + 1) for _ in range(r.randint(0, 4))}

    def value_for(self, reader):
        r = self.rng
        if r.random() < 0.3:
            return self.json_value()  # any value, usually the wrong type
        if reader == "scope":
            return r.choice(["code", "zorivu", "Code", {"code": None}, {"zorivu": None}, {"code": 1},
                             {}, {"code": None, "zorivu": None}, None])
        if reader == "string":
            return self.text()
        if reader == "strings":
            return [self.text() for _ in range(r.randint(0, 5))]
        if reader == "lane":
            return r.choice(["preview", "editor", "Editor", ""])
        if reader == "channel":
            return r.choice([{"$channel": r.randint(0, 2**32 - 1)}, {"$channel": -1}, {"channel": 1}, 7])
        return self.json_value()

    def args_for(self, entry):
        r = self.rng
        args = {}
        for spec in entry.keys:
            key, reader = spec.split(":", 1)
            key = key.rstrip("?")
            if r.random() < 0.85:
                args[key] = self.value_for(reader)
        if r.random() < 0.2:
            args[self.text()] = self.json_value()
        return args

    def name(self, entries):
        r = self.rng
        roll = r.random()
        if roll < 0.80:
            return r.choice(entries).name, "known"
        real = r.choice(entries).name
        variants = [real.upper(), real + " ", " " + real, real[:-1], real + "x", (real * 37)[:37],
                    "no_such_command", "x" * r.randint(0, 60)]
        if roll < 0.95:
            name = r.choice(variants)
            return name, ("known" if name in {e.name for e in entries} else "unknown")
        # Names no window is granted, whichever window calls.
        return "plugin:" + r.choice(["dialog|nope", "fs|read", "shell|open", "x"]), "plugin"

    def line(self, call_id, entries, by_name):
        """(line, expectation) where expectation is "known", "unknown", "plugin" or "invalid"."""
        r = self.rng
        roll = r.random()
        if roll < 0.03:
            return {"id": call_id, "cmd": r.choice([5, None, [], {}])}, "invalid"
        if roll < 0.05:
            return {"id": call_id, "cmd": "cu_stop", "bytes": "not base64?"}, "invalid"
        name, kind = self.name(entries)
        call = {"id": call_id, "cmd": name}
        payload = r.random()
        if payload < 0.70 and name in by_name:
            call["args"] = self.args_for(by_name[name])
        elif payload < 0.80:
            call["args"] = self.json_value()
        elif payload < 0.92:
            call["bytes"] = base64.b64encode(bytes(r.randrange(256) for _ in range(r.randint(0, 64)))).decode()
        # else: no args at all
        if r.random() < 0.3:
            call["window"] = r.choice(WINDOWS)
        return call, kind


class MixedCalls(unittest.TestCase):
    def test_thousand_mixed_calls(self):
        seed = int(os.environ.get("AMBREL_E2E_SEED", random.SystemRandom().randrange(2**32)))
        print(f"seed {seed} (AMBREL_E2E_SEED={seed} repeats this run)", file=sys.stderr)
        rng = random.Random(seed)
        entries = headless.command_list()
        by_name = {e.name: e for e in entries}
        gen = Generator(rng)
        lines, expect = [], {}
        for i in range(CALLS):
            call_id = i if rng.random() < 0.9 else f"s{i}"
            line, kind = gen.line(call_id, entries, by_name)
            lines.append(line)
            expect[headless.compact(call_id)] = (line, kind)

        # About a second alone; a machine loaded with other sanitizer programs has taken a minute.
        result = headless.run(lines, timeout=240)
        context = f"seed {seed}\n" + result.describe()
        self.assertFalse(result.timed_out, context)
        self.assertEqual(result.returncode, 0, context)
        answers = result.answers()
        self.assertEqual(sorted(answers), sorted(expect), "ids answered differ from ids sent\n" + context)
        for key, (line, kind) in expect.items():
            found = answers[key]
            self.assertEqual(len(found), 1, f"id {key} answered {len(found)} times: {found}\n{context}")
            answer = json.loads(found[0])
            err = answer.get("err")
            with self.subTest(line=line):
                if kind == "invalid":
                    self.assertTrue(isinstance(err, str) and err.startswith("invalid request: "), found[0])
                elif kind == "unknown":
                    self.assertEqual(err, f"Command {line['cmd']} not found")
                elif kind == "plugin":
                    self.assertEqual(err, f"Command {line['cmd']} not allowed by ACL")
                else:
                    self.assertNotEqual(err, f"Command {line['cmd']} not found")
                    self.assertFalse(isinstance(err, str) and err.startswith("invalid request"), found[0])
        # Nothing but answers, events and channel messages on standard output.
        for out in result.lines:
            value = json.loads(out)
            self.assertTrue(isinstance(value, dict) and ({"id", "event", "channel"} & value.keys()), out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
