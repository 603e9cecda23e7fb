#pragma once
// Crash reports of fatal signals. The program starts itself (or the program set_child_program
// names) once more in a hidden mode (the crash child) with one end of a socket pair and lets it trace this process.
// Handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT (also when sent) write the exit telemetry's panic marker,
// then the thread and the signal to the socket, wait up to 10 s for the child, then re-raise with the default action,
// so the exit status stays the signal's. The child stops the threads, unwinds them, reads the mapped images and their
// build ids, builds the event, passes it through before-send and spools it. The scope (tags, user, secrecy,
// breadcrumbs, release) is mirrored to the child as it changes.
//
// Thread-safety: start and stop on the main thread; send_scope from any thread.

#include <filesystem>
#include <string>
#include <string_view>

namespace update_and_reporting::crash_reporter {

inline constexpr std::string_view kChildArgument = "--crash-reporter";

// The program the child runs: this one unless set (before `start`). The programs point it at
// the crash child's own small program (crash_reporter_main.cpp), which starts in milliseconds.
void set_child_program(std::string path);
// Starts the child and installs the handlers; false (nothing installed) when the child does
// not start.
bool start();
bool running();
// The scope as a JSON object text; the child keeps the last one.
void send_scope(std::string scope_json);
// Restores the handlers, ends the child and reaps it.
void stop();

// The child: serves the socket on standard input until it closes. Answers the exit code.
int child_main();

}  // namespace update_and_reporting::crash_reporter
