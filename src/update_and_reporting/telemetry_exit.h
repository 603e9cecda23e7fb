#pragma once
// Exit telemetry: the previous run's clean-exit, panic and alive markers (a heartbeat every
// 30 s), the hand-over to an update install, and the termination-signal watcher. SIGTERM, SIGINT
// and SIGHUP are caught by a handler that only writes the signal's number into a pipe; the
// watcher thread reads it, records the clean exit, asks the application to exit with status 0
// and ends the process 5 s later if it still runs. No thread's signal mask matters, so a
// thread that a library started with the signals open cannot take the default action.
//
// Thread-safety: route_termination_signals and install on the main thread; record_clean_exit
// from any thread. The watcher belongs to the application it was installed on: it is stopped
// and joined when that application is destroyed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "framework/app.h"

namespace update_and_reporting::telemetry_exit {

// Catches the three signals from now on; one that comes before install waits in the pipe for
// the watcher. Later calls do nothing.
void route_termination_signals();

// Starts the signal watcher ("failed to watch termination signals: …" on stderr when the
// signals cannot be routed or the thread cannot start; the application goes on).
void install(framework::App& app);

// Writes the current time in milliseconds to "telemetry-clean-exit-default" in the app data
// folder (nothing during an update hand-over); errors are ignored.
void record_clean_exit(framework::App& app);

// The previous run's markers (taken off the disk by install) with the machine's boot time, as
// the ExitReport JSON object; nothing before install.
std::optional<std::string> take_exit_report(bool include_legacy);

// A marker's value: an unsigned decimal, blanks around it and a leading "+" allowed.
std::optional<std::uint64_t> read_marker(const std::filesystem::path& path);

std::filesystem::path clean_exit_marker(const framework::App& app);

// Around the install of the start-up update: begin records the clean exit now (the old version
// ends on purpose) and keeps later writes of the marker out; cancel removes it again, as the
// old version runs on after a failed install.
void begin_update_handover(framework::App& app);
void cancel_update_handover(framework::App& app);

// A fatal signal is a panic too: its handler calls this, which writes the current time to the
// panic marker of the application installed last, unless an update hand-over is under way.
// Async-signal-safe: install formatted the paths; only clock_gettime, open, write, close and
// rename run.
void record_fatal_signal() noexcept;

}  // namespace update_and_reporting::telemetry_exit
