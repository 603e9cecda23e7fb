/*
 * Carries an install's progress into the shared state and on to the front end, and appends
 * time-stamped lines to the install log. Every progress record is stored, but only some are
 * emitted, because the sinks are throttled. Logging is best effort: a missing root, folder or file
 * drops the line without an error.
 */
#include "doc_runtime/install/internal/reporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/io_error.h"
#include "base/private_files.h"
#include "base/unique_fd.h"
#include "doc_runtime/paths.h"
#include "doc_runtime/status/status.h"

namespace doc_runtime::install {

namespace fs = std::filesystem;

Reporter::Reporter(framework::App& app, InstallState& state, Component component)
    : Reporter(state, component,
               Sinks{[&app](std::string payload) { app.emit("doc-runtime-install-progress", std::move(payload)); },
                     [&app] { status::emit_status(app); }}) {}

Reporter::Reporter(InstallState& state, Component component, Sinks sinks)
    : state_(state), component_(component), sinks_(std::move(sinks)) {}

void Reporter::publish(InstallProgress progress) {
  progress.component = component_;
  // Stored before the throttle below, so a reader of the state sees the newest numbers even when
  // no event goes out.
  state_.store(progress);
  const bool same_phase = last_phase_ == progress.phase;
  const auto now = base::clock().steady_now();
  // A skipped update leaves last_emit_ alone, so a steady stream still gets one event through per
  // interval. A phase change passes at once and is the only case that also sends the status.
  if (same_phase && last_emit_ && now - *last_emit_ < kProgressInterval) return;
  last_emit_ = now;
  last_phase_ = progress.phase;
  if (sinks_.progress) sinks_.progress(progress.json());
  if (!same_phase && sinks_.status) sinks_.status();
}

void Reporter::publish_bytes(InstallPhase phase, const std::string& file, std::uint64_t done, std::uint64_t total) {
  InstallProgress p;
  p.phase = phase;
  p.file = file;
  p.bytes_done = done;
  p.bytes_total = total;
  publish(std::move(p));
}

void log_line_under(const fs::path& root, std::string_view text) {
  const fs::path logs = root / paths::kLogs;
  if (!base::create_dirs(logs, 0777)) return;
  const fs::path file = logs / "install.log";
  // With O_NOFOLLOW the open fails when install.log itself is a symbolic link, and the line is
  // dropped.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  struct stat st {};
  // Emptied rather than rotated: the log only needs the recent installs.
  if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kInstallLogLimit)
    flags |= O_TRUNC;
  else
    flags |= O_APPEND;
  base::UniqueFd fd(::open(file.c_str(), flags, 0666));
  if (!fd) return;
  const auto since = base::clock().system_now().time_since_epoch();
  // A system clock set before 1970 gives a negative count, which is logged as 0.
  const auto seconds = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
  std::string line = std::to_string(seconds);
  line += ' ';
  line += text;
  line += '\n';
  (void)base::write_all(fd.get(), line);
}

void log_line(const framework::App& app, std::string_view text) {
  auto root = paths::root_dir(app);
  if (!root) return;
  log_line_under(*root, text);
}

}  // namespace doc_runtime::install
