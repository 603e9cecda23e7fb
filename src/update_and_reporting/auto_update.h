#pragma once
// Self-update: the state the update paths share, staging a newer signed release in the
// background, and installing a staged one at start-up, at quit or on request.
//
// Thread-safety: the flags are single-byte atomics taken by exchange; `staged` is behind its
// own lock. startup and install_on_quit run on the main thread; stage and apply_staged on the
// blocking pool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/guarded.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "framework/app.h"
#include "framework/plugins/updater.h"
#include "update_and_reporting/internal/staged_store.h"

namespace update_and_reporting {

struct AutoUpdateState {
  base::Guarded<std::optional<framework::updater::Update>> staged;  // guards the staged update object
  std::atomic<bool> disarmed{false};
  std::atomic<bool> restart_requested{false};
  std::atomic<bool> installing{false};
  std::atomic<std::uint8_t> startup_phase{0};  // 0 idle, 1 checking, 2 acting
  std::atomic<bool> downloading{false};
};

void set_staged(AutoUpdateState& state, std::optional<framework::updater::Update> update);
std::optional<framework::updater::Update> take_staged(AutoUpdateState& state);
// Removes the staged folder and empties `staged`.
void discard_stage(framework::App& app);

// Points the updater plugin at the configuration's "updater" entry, or at the test switch's
// endpoint, key and CA file when the switch holds.
void configure_updater_plugin(const nlohmann::json* entry, std::string current_version);

// An updater from the embedded configuration (or the test switch), with `timeout` for each request.
[[nodiscard]] base::Result<framework::updater::Updater> make_updater(std::chrono::milliseconds timeout,
                                                                     std::optional<std::string> proxy);
// The configured public key (Base64 of a minisign key file), or nothing.
std::optional<std::string> configured_pubkey();

struct StageResult {
  std::string status;  // "none", "unsupported", "capped", "staged"
  std::optional<std::string> version;
  std::uint32_t attempts = 0;
  bool downloaded = false;
  std::optional<std::string> reason;
};
std::string to_json(const StageResult& r);

// The body of auto_update_stage (blocks: run it on the blocking pool).
[[nodiscard]] base::Result<StageResult> stage(framework::App& app, std::uint64_t check_timeout_ms,
                                              std::optional<std::string> proxy);
// The staged package, checked again against the configured key as it is read (never held whole),
// open for the installer to read from its start.
[[nodiscard]] base::Result<base::UniqueFd> open_verified_package(int stage_fd, const StagedMeta& meta);

[[nodiscard]] base::Status attempt_install(framework::App& app, const framework::updater::Update& update,
                                           bool at_startup);
// The body of auto_update_apply_staged (blocks).
[[nodiscard]] base::Result<bool> apply_staged(framework::App& app);
// The report of the last install attempt with "runningVersion", or "null"; the file goes.
std::string take_report(framework::App& app);

// Called once in the set-up step: registers the installer, tidies the install tree, and installs
// a staged release before `reveal` shows the main window.
void startup(framework::App& app, std::function<void(framework::App&)> reveal);
void install_on_quit(framework::App& app);

// The program a restart runs: the installed tree's current binary after an install, else the
// running one.
std::filesystem::path restart_program();
// True once the start-up install asked for the restart into the new version.
bool restart_after_install();

}  // namespace update_and_reporting
