#pragma once
// The captured runner under every git run (and the GitHub CLI's runs): one prepared child run to
// its end, bounded in time and memory, never blocked on a full pipe, never prompting. Both
// output pipes are read by the calling thread while it waits on the child's pidfd, so a run owns
// no thread that could outlive it; input is written by one writer thread that the run joins.
//
// Thread-safety: run_captured_limited is a blocking call that shares nothing between runs; call
// it from a blocking-pool thread, never from the main thread or an Asio worker.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "platform/process/spawn.h"

namespace git {

inline constexpr std::string_view kCutMarker = "[… weitere Ausgabe gekürzt …]";
inline constexpr std::size_t kStderrCap = 262'144;

struct GitRun {
  std::string stdout_text;  // lossy UTF-8, with "\n" and kCutMarker when bytes were dropped
  std::string stderr_text;
  std::optional<int> code;  // absent when a signal ended the child
  bool truncated = false;   // bytes of standard output were dropped at the cap
  // A run that was to see its folder pinned (SpawnOptions::pin) and did not: why.
  std::optional<platform::process::PinFailure> unpinned;
};

// One stream's kept bytes under a fixed cap; the rest is read and dropped.
class CaptureBuffer {
 public:
  explicit CaptureBuffer(std::size_t cap) : cap_(cap) {}
  void push(std::string_view bytes);
  [[nodiscard]] bool cut() const { return cut_; }
  // The kept bytes as lossy UTF-8, with "\n" and the marker when anything was dropped.
  [[nodiscard]] std::string snapshot() const;

 private:
  std::size_t cap_;
  std::string bytes_;
  bool cut_ = false;
};

// Runs `command` to its end. The caller sets program, arguments, folder and environment; the
// runner connects standard output and error to pipes, and standard input to a pipe when `stdin`
// is given (else the null device). At the limit the child's whole session gets SIGTERM (git
// removes its index.lock then), SIGKILL after 2 s.
[[nodiscard]] base::Result<GitRun> run_captured_limited(platform::process::SpawnOptions command,
                                                        std::uint64_t time_limit_secs, std::string_view label,
                                                        std::size_t stdout_cap, std::optional<std::string> stdin_bytes);

// Why a run gave no GitRun, for callers with failure texts of their own; `text` is the runner's.
struct RunFailure {
  enum class Kind {
    NotStarted,      // spawn failed: `error` holds why
    StreamsMissing,  // an output pipe was not there
    StatusFailed,    // the child's state could not be asked: `error` holds why
    TimeLimit,       // the limit passed; the session was killed
  };
  Kind kind = Kind::NotStarted;
  std::string text;
  std::optional<base::IoError> error;
};

// run_captured_limited with the failure's kind.
[[nodiscard]] std::expected<GitRun, RunFailure> run_captured_classified(platform::process::SpawnOptions command,
                                                                        std::uint64_t time_limit_secs,
                                                                        std::string_view label, std::size_t stdout_cap,
                                                                        std::optional<std::string> stdin_bytes);

// The German sentence a failed git run shows the user: four failures the user can fix get their
// own text, every other one shows git's own words behind "Git-Fehler: ".
[[nodiscard]] std::string git_error_message(const GitRun& run);

// Sets the child's start to the folder `command.cwd` opened with no link followed (cwd_fd): the
// folder was resolved to a canonical path, so a link on the way to it now was swapped in since and
// would start the child outside. The descriptor must outlive the start; a relative or empty cwd
// is left to the spawner (an empty descriptor). "Das Arbeitsverzeichnis ist kein Ordner." when
// it cannot be opened so.
[[nodiscard]] base::Result<base::UniqueFd> open_start_folder(platform::process::SpawnOptions& command);

}  // namespace git
