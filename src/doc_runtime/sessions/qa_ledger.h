#pragma once
// The QA ledger of a conversation: for every output handed to the user, the SHA-256 of its exact
// bytes, the outcome of its check and when it was recorded, in <runtime root>/qa/<id>.json. Saving
// and exporting an output look its digest up here, so changed bytes cannot leave under an older
// check.
//
// A stored ledger is read entry by entry: one malformed entry is dropped, the others stay, so a
// recording never erases what it could not parse. Recordings for one conversation are serialised
// by a lock of that conversation, so concurrent ones keep each other's entries.
//
// Thread-safety: any thread; record takes the conversation's lock for its read-change-write.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "doc_runtime/blocking.h"

namespace doc_runtime::qa_ledger {

enum class QaStatus : std::uint8_t { Passed = 0, Overridden = 1, Unchecked = 2 };
[[nodiscard]] std::string_view status_name(QaStatus status);

// One outcome sent by the front end.
struct QaEntry {
  std::string runtime_path;
  std::string sha256;
  QaStatus status = QaStatus::Unchecked;
};

struct LedgerEntry {
  std::string sha256;  // 64 lower-case hex digits
  QaStatus status = QaStatus::Unchecked;
  std::uint64_t at = 0;  // ms since the Unix epoch
};
using Ledger = std::map<std::string, LedgerEntry>;

inline constexpr std::size_t kMaxEntries = 2'000;

// The `entries` argument: an array of {"runtimePath","sha256","status"} (other keys ignored); the
// argument-error texts for a missing or repeated key, a wrong type or an unknown status.
[[nodiscard]] base::Result<std::vector<QaEntry>> read_entries(std::string_view json_text);

// <root>/qa/<id>.json for a session folder <root>/sessions/<id>; nothing when its name is no valid id.
[[nodiscard]] std::optional<std::filesystem::path> ledger_of(const std::filesystem::path& session_dir);
// Never fails: a missing or unreadable file, or one that is no JSON object, is empty; an entry
// that does not read is left out.
[[nodiscard]] Ledger load(const std::filesystem::path& ledger);
[[nodiscard]] DocResult<void> record(const std::filesystem::path& session_dir, const std::vector<QaEntry>& entries);
// The status of the first entry in path order whose digest equals `digest` (ASCII case ignored).
[[nodiscard]] std::optional<QaStatus> status_of(const std::filesystem::path& session_dir, std::string_view digest);

}  // namespace doc_runtime::qa_ledger
