#pragma once
// The environment children inherit may still be settling while start-up goes on: the login
// shell's PATH is probed beside it. settle_child_environment() runs that work on a thread of its
// own; await_child_environment() blocks until it has run, so whoever is about to start a child
// or read PATH calls it first. Before settle_child_environment() (tests, helper programs) the
// environment is settled and await returns at once.
//
// Thread-safety: await_child_environment() is safe from any thread. settle_child_environment() is called once, by
// start-up, before any thread that may start a child runs; join_child_environment() by start-up at the end, which owns
// the thread.

#include <functional>

namespace base {

// Starts `work` on the settling thread; it gets a descriptor that becomes readable when the
// program leaves before the work has finished, and should then stop. `then` runs there after it,
// before any waiter is released, unless the program is leaving: start-up's warm-ups, which start
// children of their own and are in place before the first command that could use them.
void settle_child_environment(std::function<void(int cancel_fd)> work, std::function<void()> then = {});

// Returns once the settling work and its warm-ups have run (at once when none was started, and
// on the settling thread itself).
void await_child_environment();

// Returns once the settling work has run, warm-ups aside: what every child's environment and
// program lookup wait for, wherever the child is started from.
void await_child_path();

// Tells the work to stop, waits for the settling thread and joins it: the way out of start-up
// never waits for the user's shell.
void join_child_environment();

}  // namespace base
