#!/usr/bin/python3
"""Fails when code in src/ starts a thread other than through base::start_thread or
base::start_jthread (ThreadGroup and Beside use them), which give the thread its alternate
signal stack: a thread started another way dies of a stack overflow without a crash report.

Usage: thread_start_check.py <source dir>

A thread that must be made by pthread_create (its own stack size) takes its signal stack
itself: a file calling pthread_create must call base::ensure_signal_stack too.
"""

import re
import sys
from pathlib import Path

ALLOWED = {"base/signal_stack.h"}
# A std::thread or std::jthread made from a body: a temporary, a variable or a member.
DIRECT = re.compile(r"\bstd::j?thread\s*[({]|\bstd::j?thread\s+\w+\s*[({]\s*\[")
CONTAINER = re.compile(r"\b(?:vector|list|deque)<std::j?thread>\s+(\w+)")
MEMBER = re.compile(r"\bstd::j?thread\s+(\w+)\s*;")


def offences(text: str):
    for m in DIRECT.finditer(text):
        yield m.start(), "a thread made directly"
    for name in set(CONTAINER.findall(text)):
        for m in re.finditer(rf"\b{re.escape(name)}\s*(?:\.|->)\s*emplace(?:_back|_front)?\(\s*\[", text):
            yield m.start(), f"a thread emplaced into {name}"
    for name in set(MEMBER.findall(text)):
        for m in re.finditer(rf"\b{re.escape(name)}\s*[({{]\s*\[", text):
            yield m.start(), f"a thread made in the initializer of {name}"
    if re.search(r"\bpthread_create\s*\(", text) and "ensure_signal_stack" not in text:
        yield text.index("pthread_create"), "pthread_create without ensure_signal_stack"


def main() -> int:
    root = Path(sys.argv[1])
    bad = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".cc", ".hpp") or str(path.relative_to(root)) in ALLOWED:
            continue
        text = path.read_text(errors="replace")
        for at, what in offences(text):
            bad.append(f"{path.relative_to(root)}:{text.count(chr(10), 0, at) + 1}: {what}")
    for line in bad:
        print(line)
    if bad:
        print("start threads with base::start_thread / base::start_jthread (base/signal_stack.h)")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
