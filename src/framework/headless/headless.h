#pragma once
// The headless back end: the same application without a display. It reads one JSON
// call per line on standard input and writes answers, events and channel messages as
// JSON lines on standard output; at end of input it waits for outstanding calls and
// runs the normal exit path. Input is read on a thread of its own that stops reading while
// too many lines wait unanswered, so a writer that does not read the answers is held back.
//
// Thread-safety: `run_headless` owns the main thread until the program ends; it stops and
// joins the input thread before it returns.

#include <functional>

#include "framework/app.h"
#include "framework/invoke.h"

namespace framework::headless {

struct Options {
  // Window labels the program knows; calls may name any label as their caller.
  std::vector<std::string> windows = {"main", "quick-input", "dictation"};
  int input_fd = 0;
  int output_fd = 1;
};

// `setup` runs on the main thread once the loop is ready and returns the IPC handler.
int run_headless(const Options& options, std::function<IpcHandler(App&)> setup);

}  // namespace framework::headless
