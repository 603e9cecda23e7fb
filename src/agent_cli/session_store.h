#pragma once
// The session-metadata store: vizari-cli-sessions.json in the application-data folder maps the
// front end's keys to agent session ids and a few facts about how each session started. The store
// checks only the form of what it keeps; a damaged file never stops a store or a lookup.
//
// Thread-safety: the functions hold no state; callers serialise every read and read-modify-write
// of one file with VizariCliState::lock_store(). All of them block on the file: call them from
// the blocking pool.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace framework {
class App;
}

namespace agent_cli {

class VizariCliState;

inline constexpr std::size_t kMaxStoredSessions = 2000;

struct SessionMeta {
  std::optional<std::string> pinVersion, model, accessKind, permissionMode, product;
  // Every present field 1 to 64 bytes of A-Z a-z 0-9 . _ : -
  [[nodiscard]] bool is_valid() const;
  bool operator==(const SessionMeta&) const = default;
};

struct StoredSession {
  std::string key;
  std::string sessionId;
  std::optional<SessionMeta> meta;
  bool operator==(const StoredSession&) const = default;
};

// The path of "vizari-cli-sessions.json", or "Der App-Datenordner ist nicht verfügbar.".
[[nodiscard]] base::Result<std::filesystem::path> session_store_path(const framework::App& app);

// The rows in file order. Never fails: a missing or unreadable file, one that is not JSON or not
// an array reads as empty; a row that reads in no form (a member given twice included) is left out.
[[nodiscard]] std::vector<StoredSession> read_session_store(const std::filesystem::path& path);

// Writes the rows compactly in object form, creating the folder; a new file is 0600.
[[nodiscard]] base::Status write_session_store(const std::filesystem::path& path, std::span<const StoredSession> rows);

// The newest row of the first key (in the order given) that has a row with a UUID session id;
// keys that are not session keys are skipped.
[[nodiscard]] const StoredSession* find_session(std::span<const StoredSession> rows, std::span<const std::string> keys);

// The checks of a store, in order: the id, the keys, the metadata. Touches nothing.
[[nodiscard]] base::Status check_store_request(std::string_view session_id, std::span<const std::string> keys,
                                               const std::optional<SessionMeta>& meta);

// Replaces the rows of the keys by one new row each (appended in key order) and keeps the newest
// 2000; takes the store lock.
[[nodiscard]] base::Status store_session(VizariCliState& state, const std::filesystem::path& path,
                                         std::span<const std::string> keys, const std::string& session_id,
                                         const std::optional<SessionMeta>& meta);

// The `meta` argument (its JSON text): an object of optional texts, null as absent, other names
// ignored, a member given twice refused. The error is the reader's bare message.
[[nodiscard]] base::Result<SessionMeta> read_session_meta(std::string_view json_text);

// {"key":…,"sessionId":…,"meta"?:{…}} with meta's present fields in table order.
[[nodiscard]] std::string to_json(const StoredSession& row);

}  // namespace agent_cli
