#pragma once
// Exit telemetry: the clean-exit marker and the termination-signal watcher. SIGTERM, SIGINT
// and SIGHUP are blocked in every thread from the start of the program and taken by one
// watcher thread, which records the clean exit, asks the application to exit with status 0
// and ends the process 5 s later if it still runs.
//
// Thread-safety: block_termination_signals before any other thread starts; install once on
// the main thread; record_clean_exit from any thread.

#include <filesystem>

#include "framework/app.h"

namespace telemetry_exit {

// Blocks the three signals in the calling thread, so every thread started later inherits it.
void block_termination_signals();

// Starts the signal watcher ("failed to watch termination signals: …" on stderr when it
// cannot start; the application goes on).
void install(framework::App& app);

// Writes the current time in milliseconds to "telemetry-clean-exit-default" in the app data
// folder; errors are ignored.
void record_clean_exit(framework::App& app);

std::filesystem::path clean_exit_marker(const framework::App& app);

}  // namespace telemetry_exit
