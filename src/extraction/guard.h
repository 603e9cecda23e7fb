#pragma once
// The crash guard for parsing untrusted files. The work runs in warm helper processes (the separate
// program ambrel-desktop-extract-helper, under rlimits and a seccomp filter), so a crash, a runaway
// allocation or a spin inside a decoding library ends only that helper and becomes the German
// message "{label} konnte nicht verarbeitet werden (beschädigt oder nicht unterstützt)." Jobs are
// plain functions from bytes to bytes, named in job_table().
//
// Thread-safety: run_job and guard_parse may run on any thread (they block: call them from a
// blocking worker); each call holds one helper for its job.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "extraction/text_limits.h"

namespace extraction {

// A job's bounds in its helper; tests narrow them (1 s) through configure_guard.
struct GuardLimits {
  std::chrono::milliseconds wall{60'000};               // one job's wall clock
  std::uint64_t memory_bytes = std::uint64_t{2} << 30;  // RLIMIT_AS (under ASan: hard_rss_limit_mb)
  std::chrono::seconds cpu{120};
};
struct GuardOptions {
  GuardLimits limits;
  std::filesystem::path helper_program;  // empty: ambrel-desktop-extract-helper beside this program
};
// Tests; stops the running helpers, later jobs start helpers with these options.
void configure_guard(GuardOptions options);
// Starts helpers now (they warm up while the program starts), so the first jobs need not wait
// for a start; at most the pool's size stay waiting.
void start_guard_helpers(std::size_t count = 1);
// Stops and reaps every warm helper (program exit; configure_guard does it too).
void stop_guard_helpers();

// One piece of parsing work run in a warm helper process.
struct JobRequest {
  std::string_view job;                   // name in the helper's job table
  std::string_view input;                 // the bytes, handed over as a sealed memfd
  std::string args = "{}";                // a JSON object the job reads (sheet name, page range, cap, …)
  std::string_view label;                 // "Das Word-Dokument": "{label} konnte nicht verarbeitet werden (…)."
  std::string_view site = "guard_parse";  // the report's site (update_and_reporting::panic_report::report_caught)
  std::string crash_sentence;             // not empty: replaces the default sentence
  std::optional<std::chrono::milliseconds> wall;  // replaces limits.wall (recognition)
  office_formats::TextLimits limits;              // handed into the job
};
// The job's value or its own message; a death, a limit or a bad reply gives the crash sentence
// after one report line, and the helper is replaced.
[[nodiscard]] base::Result<std::string> run_job(const JobRequest& request);

// run_job with args "{}" and the default limits.
[[nodiscard]] base::Result<std::string> guard_parse(std::string_view label, std::string_view job,
                                                    std::string_view input);

// The message a crashed job gives.
[[nodiscard]] std::string guard_crash_message(std::string_view label);

// ---- the helper's side ----
struct JobInput {
  std::string_view bytes;
  std::string_view args;  // the request's JSON object text
  const office_formats::TextLimits& limits;
};
using GuardJob = base::Result<std::string> (*)(const JobInput& input);
struct GuardJobEntry {
  std::string_view name;
  GuardJob run;
};
// Every job the helper runs; src/extraction/job_table.cpp (each format adds its entries there).
[[nodiscard]] std::span<const GuardJobEntry> job_table();

// Work loaded once per helper before its filter goes on (recognition models); job_table.cpp
// lists them beside the jobs.
using GuardWarmUp = void (*)();
[[nodiscard]] std::span<const GuardWarmUp> warm_ups();

}  // namespace extraction
