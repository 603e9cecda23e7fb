#pragma once
// One conversation's document session: its folder below the runtime root (uploads, outputs, tmp
// and, for a local session, private skill copies), the last-used marker beside it, and its
// lifecycle: open (create or reuse, at the start of every command and run), adopt (hand over to
// another id), delete, and the sweep that removes sessions unused for more than seven days.
// Nothing about a session stays in memory between commands: each operation opens a Session and
// drops it.
//
// Thread-safety: any number of operations at once; each step is one file-system call and open
// converges on the same layout. A local open takes the process-wide skill-sync lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "doc_runtime/blocking.h"
#include "doc_runtime/doc_runtime_state.h"
#include "doc_runtime/internal/error.h"
#include "doc_runtime/sessions/internal/safe_fs.h"
#include "framework/app.h"

namespace framework {
class ArgReader;
}

namespace doc_runtime::session {

enum class RuntimeKind : std::uint8_t { Local, Vm };
// "local" / "vm".
[[nodiscard]] std::string_view runtime_name(RuntimeKind kind);
// The kind a checked runtime name ("local" / "vm") names.
[[nodiscard]] RuntimeKind runtime_kind(std::string_view name);
// The `runtime` argument: "local"/"vm", or an object with one of them as its only key and a null
// value; anything else is the framework's invalid-argument text for that key.
[[nodiscard]] base::Result<RuntimeKind> read_runtime(const framework::ArgReader& args,
                                                     std::string_view key = "runtime");

// The session's folders as its programs address them.
struct ModelPaths {
  std::string skills;
  std::string uploads;
  std::string outputs;
  std::string tmp;
};

// The answer of doc_runtime_session_ensure.
struct DocSessionInfo {
  RuntimeKind runtime = RuntimeKind::Local;
  std::string root;
  std::string uploads;
  std::string outputs;
  std::string tmp;
  std::string skills;
  ModelPaths model_paths;
  // {"runtime","root","uploads","outputs","tmp","skills","modelPaths":{"skills","uploads","outputs","tmp"}}
  [[nodiscard]] std::string json() const;
};

// The part of a session a model path lies in.
enum class SessionArea : std::uint8_t { Root = 0, Uploads = 1, Outputs = 2, Tmp = 3, Skills = 4 };

// A model path resolved onto the host: links of its existing part resolved.
struct ResolvedPath {
  std::filesystem::path host;
  SessionArea area = SessionArea::Root;
};

// A VM model path split: "/" + kept segments, its area, and the segments below the area's prefix.
struct LexicalPath {
  std::string text;
  SessionArea area = SessionArea::Root;
  std::vector<std::string> rest;
};

struct Session {
  std::filesystem::path root;  // the session folder, links resolved
  std::filesystem::path uploads;
  std::filesystem::path outputs;
  std::filesystem::path tmp;
  std::filesystem::path skills_copy;  // root/skills: a local session's skill copies
  std::filesystem::path skills;       // what the programs read: the store (VM) or skills_copy (local)
  std::filesystem::path host_tmp;     // <runtime root>/host-tmp, links not resolved
  RuntimeKind runtime = RuntimeKind::Local;

  [[nodiscard]] DocSessionInfo info() const;

  // Model-side paths and the write rules (defined with the file operations).
  [[nodiscard]] DocResult<LexicalPath> vm_lexical(std::string_view path) const;
  [[nodiscard]] DocResult<ResolvedPath> resolve(std::string_view model_path) const;
  [[nodiscard]] DocResult<void> writable(const ResolvedPath& resolved, std::string_view model_path) const;
  [[nodiscard]] DocResult<void> check_quota(std::uint64_t incoming) const;
  [[nodiscard]] std::string runtime_path(const std::filesystem::path& host) const;
  [[nodiscard]] DocResult<std::pair<safe_fs::Dir, std::string>> parent_dir(const ResolvedPath& resolved,
                                                                           std::string_view model_path,
                                                                           safe_fs::Create create) const;
};

// The sweep's age limit: a session last used longer ago than this goes.
inline constexpr std::int64_t kUnusedSeconds = 604'800;
// How often the sweep runs after the one at start-up.
inline constexpr std::int64_t kSweepPeriodSeconds = 21'600;

[[nodiscard]] DocResult<Session> open(const framework::App& app, std::string_view conversation_id, RuntimeKind runtime);
// The same below a runtime root already known (the App form names it from the data folder).
[[nodiscard]] DocResult<Session> open_under(const std::filesystem::path& runtime_root, std::string_view conversation_id,
                                            RuntimeKind runtime);

// Moves the session folder, its QA ledger and its marker from `from` to `to`; nothing is done
// when the ids are equal, `from` has no session folder, or anything stands at `to`'s place.
[[nodiscard]] DocResult<void> adopt(framework::App& app, std::string_view from, std::string_view to);
[[nodiscard]] DocResult<void> adopt_under(const std::filesystem::path& runtime_root, vm::VmManager* vm,
                                          std::string_view from, std::string_view to);

// Removes the session folder (read-only skill copies included), its marker and its QA ledger.
// (`delete` is a keyword.)
[[nodiscard]] DocResult<void> delete_session(framework::App& app, std::string_view conversation_id);
[[nodiscard]] DocResult<void> delete_under(const std::filesystem::path& runtime_root, vm::VmManager* vm,
                                           std::string_view conversation_id);

// Deletes sessions unused for more than kUnusedSeconds at `now_unix` (seconds), lone markers
// too; other names stay. Never fails; a failed deletion is logged and the sweep goes on.
void sweep(framework::App& app);
// Whether the sweep deletes an entry: its last use is the later of the marker's and its own
// modification time. An entry neither of whose times could be read stays: one failed look must
// not delete live work.
[[nodiscard]] bool unused_too_long(std::optional<std::int64_t> marker_mtime, std::optional<std::int64_t> own_mtime,
                                   std::int64_t now_unix);
void sweep_under(const std::filesystem::path& runtime_root, vm::VmManager* vm, std::int64_t now_unix);

// Starts the sweep: once now, then every kSweepPeriodSeconds on base::clock(), stopped at exit.
void init(framework::App& app);

// Internal steps, public for the file operations and tests.
[[nodiscard]] base::Status create_dir_with_mode(const std::filesystem::path& path, unsigned mode);
[[nodiscard]] DocResult<std::filesystem::path> canonical(const std::filesystem::path& path);
// "<sessions>/<id>.last-used", the Unix seconds of base::clock() as text, written atomically.
[[nodiscard]] base::Status touch_marker(const std::filesystem::path& sessions_dir, std::string_view conversation_id);
void remove_marker(const std::filesystem::path& sessions_dir, std::string_view conversation_id);

}  // namespace doc_runtime::session
