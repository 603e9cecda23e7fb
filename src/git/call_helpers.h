#pragma once
// What every git command body shares between itself and the hardened runner: the working
// folder resolved inside the code workspace, checked runs whose failures become one German
// sentence, one-line reads, taking captured output apart, checks of user-given values before
// they reach git's command line, path batching, and undoing git's C-style quoting of names.
//
// Thread-safety: no state; blocking calls for a blocking-pool thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "git/captured_run.h"
#include "git/internal/posture.h"
#include "git/runner.h"
#include "workspace_access/access_state.h"

namespace git {

inline constexpr std::uint64_t kLocalSecs = 120;
// Fetch, pull and untrusted pushes; trusted pushes, commits and merges.
inline constexpr std::uint64_t kNetworkSecs = 300;
inline constexpr std::uint64_t kTrustedLongSecs = 600;
inline constexpr std::size_t kReadCap = 262'144;
inline constexpr std::size_t kDiffCap = 2'097'152;
inline constexpr std::size_t kNumstatCap = 4'194'304;

[[nodiscard]] base::Result<std::filesystem::path> scoped_dir(const workspace_access::ZorivuState& state,
                                                             std::string_view cwd);

// git's standard output when it exits 0 (a cut output keeps its marker); else the runner's text or
// git_error_message. Always untrusted.
[[nodiscard]] base::Result<std::string> git_checked_limited(const std::filesystem::path& dir, GitPosture posture,
                                                            std::vector<std::string> args,
                                                            std::uint64_t time_limit_secs, std::size_t stdout_cap);
[[nodiscard]] base::Result<std::string> git_checked_hooked(const std::filesystem::path& dir, GitPosture posture,
                                                           std::vector<std::string> args, std::uint64_t time_limit_secs,
                                                           Trust trust);
// The trimmed output of a successful, complete read; nothing on any failure.
[[nodiscard]] std::optional<std::string> git_single_line(const std::filesystem::path& dir,
                                                         std::vector<std::string> args);
[[nodiscard]] std::optional<std::string> ref_commit(const std::filesystem::path& dir, std::string_view ref);

// stdout without the cut marker line.
[[nodiscard]] std::string_view raw_stdout(const GitRun& run);

[[nodiscard]] base::Status validate_token(std::string_view value, std::string_view label);
// A token that is no refspec either: no ":" anywhere, no leading "+" (no forced update).
[[nodiscard]] base::Status validate_ref_name(std::string_view value, std::string_view label);
[[nodiscard]] base::Status validate_hash(std::string_view value);
[[nodiscard]] base::Status validate_path(std::string_view value);

[[nodiscard]] std::vector<std::vector<std::string>> argv_batches(const std::vector<std::string>& leading,
                                                                 const std::vector<std::string>& paths);
[[nodiscard]] std::vector<std::string_view> z_fields(std::string_view text, bool cut);

// git C-quotes names holding '"', '\' or control bytes even with core.quotepath=false. A field
// that is one whole quoted name is unquoted; any other text is returned unchanged.
[[nodiscard]] std::string unquote_path(std::string_view field);

// Unicode White_Space trimmed at both ends.
[[nodiscard]] std::string_view trim_ws(std::string_view text);
// Nothing but Unicode White_Space; a visible ASCII byte answers without decoding the text.
[[nodiscard]] bool is_blank(std::string_view text);
// A decimal number with an optional leading sign ("+" only when `allow_minus` is false); 0 when
// anything else is there or it overflows.
[[nodiscard]] std::uint32_t parse_u32(std::string_view text);
[[nodiscard]] std::int64_t parse_i64(std::string_view text);
// Lines split at "\n", one trailing "\r" removed; a last line without "\n" counts, no empty
// line after a final "\n".
[[nodiscard]] std::vector<std::string_view> text_lines(std::string_view text);

// The whole content of an open regular file of at most `max_bytes`; nothing otherwise.
[[nodiscard]] std::optional<std::string> read_regular(int fd, std::uint64_t max_bytes);

}  // namespace git
