#pragma once
// How a running install tells the front end where it is: `Reporter::publish` stores every
// progress in the component's slot and emits "doc-runtime-install-progress", at most once per
// 250 ms within one phase (base::clock()), always at a phase change, which is followed by the
// runtime status event. Beside it the installer's log, logs/install.log below the runtime root,
// emptied once it is larger than 1 MiB.
//
// Thread-safety: a Reporter belongs to one install and is used from its thread only; log_line may
// be called from any thread (lines are appended whole).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "doc_runtime/install/install.h"

namespace doc_runtime::install {

inline constexpr std::chrono::milliseconds kProgressInterval{250};
inline constexpr std::uintmax_t kInstallLogLimit = 1024 * 1024;

class Reporter {
 public:
  // Where events go; the default sends them through the application.
  struct Sinks {
    std::function<void(std::string payload)> progress;
    std::function<void()> status;
  };
  Reporter(framework::App& app, InstallState& state, Component component);
  Reporter(InstallState& state, Component component, Sinks sinks);

  void publish(InstallProgress progress);
  // A progress of `phase` within `file`.
  void publish_bytes(InstallPhase phase, const std::string& file, std::uint64_t done, std::uint64_t total);
  [[nodiscard]] Component component() const { return component_; }

 private:
  InstallState& state_;
  Component component_;
  Sinks sinks_;
  std::optional<std::chrono::steady_clock::time_point> last_emit_;
  std::optional<InstallPhase> last_phase_;
};

// One line "{seconds since the epoch} {text}\n" in <root>/logs/install.log; every failure is
// ignored.
void log_line(const framework::App& app, std::string_view text);
void log_line_under(const std::filesystem::path& root, std::string_view text);

}  // namespace doc_runtime::install
