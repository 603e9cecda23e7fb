#!/usr/bin/python3
"""Every name of src/app_shell/commands.list, called with {} in one process."""

import json
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import headless  # noqa: E402


def first_required_key(keys):
    for spec in keys:
        key = spec.split(":", 1)[0]
        if not key.endswith("?"):
            return key
    return None


def not_implemented_answer(name, keys):
    """What an entry without adapter answers to {}: its first required key is missing, or,
    with none, "not implemented yet"."""
    key = first_required_key(keys)
    if key is None:
        return f"Command {name} is not implemented yet"
    return f"invalid args `{key}` for command `{name}`: command {name} missing required key {key}"


class AllCommands(unittest.TestCase):
    def test_every_name_is_served(self):
        entries = headless.command_list()
        names = [e.name for e in entries]
        result = headless.run([{"id": i, "cmd": name, "args": {}} for i, name in enumerate(names)], timeout=60)
        self.assertFalse(result.timed_out, result.describe())
        self.assertEqual(result.returncode, 0, result.describe())

        answers = result.answers()
        self.assertEqual(set(answers), {str(i) for i in range(len(names))},
                         "ids answered differ from ids sent\n" + result.describe())
        for i, entry in enumerate(entries):
            name = entry.name
            with self.subTest(name=name):
                self.assertEqual(len(answers[str(i)]), 1, answers[str(i)])
                answer = json.loads(answers[str(i)][0])
                self.assertNotEqual(answer.get("err"), f"Command {name} not found")
                if "impl" not in entry.flags:
                    self.assertEqual(answer, {"id": i, "err": not_implemented_answer(name, entry.keys)})


if __name__ == "__main__":
    unittest.main(verbosity=2)
