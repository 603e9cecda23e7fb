/*
 * Keeps the list of agent sessions in one JSON file and looks sessions up by key. A store reads
 * the whole file, drops the rows of the given keys, appends new ones and writes everything back
 * under the state's lock. Position in the file stands for age: new rows go to the end, lookups
 * search from the end and trimming removes from the front. Reading is lenient and accepts older
 * row forms, skipping rows it cannot use, while the checks on incoming requests are strict and
 * belong before store_session, which does not repeat them.
 */
#include "agent_cli/session_store.h"

#include <sys/stat.h>

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "agent_cli/vizari_cli.h"
#include "base/io_error.h"
#include "framework/app.h"
#include "framework/app_data_files.h"
#include "framework/json_index.h"
#include "base/atomic_file.h"

namespace agent_cli {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// In bytes; is_valid applies it to each metadata field in addition to the form check it shares
// with session keys.
constexpr std::size_t kMaxMetaField = 64;

using MetaField = std::optional<std::string> SessionMeta::*;
// The fields in the order they are read positionally and written.
constexpr std::array<std::pair<const char*, MetaField>, 5> kMetaFields{{
    {"pinVersion", &SessionMeta::pinVersion},
    {"model", &SessionMeta::model},
    {"accessKind", &SessionMeta::accessKind},
    {"permissionMode", &SessionMeta::permissionMode},
    {"product", &SessionMeta::product},
}};

// A field's value: null is absent, a text is kept, anything else fails the row.
bool read_meta_value(const json& value, std::optional<std::string>& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// Accepts an object by name or an array by position. ["1.0","vorudi"] sets pinVersion and model
// and leaves the other three absent; an array of more than five elements fails. Since positions
// follow kMetaFields, reordering that table would change the meaning of rows already stored as
// arrays.
std::optional<SessionMeta> read_meta(const json& value) {
  SessionMeta meta;
  if (value.is_object()) {
    for (const auto& [name, field] : kMetaFields) {
      auto it = value.find(name);
      if (it != value.end() && !read_meta_value(*it, meta.*field)) return std::nullopt;
    }
    return meta;
  }
  if (value.is_array() && value.size() <= kMetaFields.size()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      if (!read_meta_value(value[i], meta.*kMetaFields[i].second)) return std::nullopt;
    return meta;
  }
  return std::nullopt;
}

// "meta" as a row holds it: null is none.
bool read_row_meta(const json& value, std::optional<SessionMeta>& out) {
  if (value.is_null()) return true;
  // A value that reads in neither form leaves out empty, and the false returned here makes
  // read_row give up the whole row, not just its metadata.
  out = read_meta(value);
  return out.has_value();
}

// One row: the two-text legacy array, an object, or an array of key, id and metadata.
std::optional<StoredSession> read_row(std::string_view text) {
  framework::JsonScanOptions strict;
  strict.duplicate_keys = framework::DuplicateKeys::Refuse;
  // The scan comes before the parse because nlohmann::json accepts a repeated member without
  // complaint, so the duplicate could no longer be noticed afterwards.
  if (!framework::JsonIndex::scan(text, strict)) return std::nullopt;
  // Parsing without exceptions gives a discarded value on failure, which is neither array nor
  // object and so ends in nullopt below.
  json row = json::parse(text, nullptr, false);
  StoredSession out;
  if (row.is_array()) {
    // Two elements are the legacy form and three carry metadata. Only the types are checked here;
    // whether the id is a UUID is decided in find_session.
    if (row.size() < 2 || row.size() > 3 || !row[0].is_string() || !row[1].is_string()) return std::nullopt;
    out.key = row[0].get<std::string>();
    out.sessionId = row[1].get<std::string>();
    if (row.size() == 3 && !read_row_meta(row[2], out.meta)) return std::nullopt;
    return out;
  }
  if (!row.is_object()) return std::nullopt;
  auto key = row.find("key");
  auto id = row.find("sessionId");
  if (key == row.end() || id == row.end() || !key->is_string() || !id->is_string()) return std::nullopt;
  out.key = key->get<std::string>();
  out.sessionId = id->get<std::string>();
  if (auto meta = row.find("meta"); meta != row.end() && !read_row_meta(*meta, out.meta)) return std::nullopt;
  return out;
}

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

// The raw texts of a valid JSON array's elements.
std::vector<std::string_view> array_elements(std::string_view text) {
  // Splitting the raw text instead of parsing the array as a whole lets read_row judge each
  // element alone, so a row with a repeated member costs only itself. The views point into the
  // caller's text, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t at = skip_space(text, skip_space(text, 0) + 1);  // past '['
  while (at < text.size() && text[at] != ']') {
    auto length = framework::json_value_length(text.substr(at));
    // Gives up the elements already collected too, so the caller sees an empty list and not a
    // partial one.
    if (!length) return {};
    out.push_back(text.substr(at, *length));
    at = skip_space(text, at + *length);
    if (at >= text.size() || text[at] != ',') break;
    ++at;
  }
  return out;
}

nlohmann::ordered_json row_json(const StoredSession& row) {
  // The ordered variant keeps insertion order, so members are written as key, sessionId, meta.
  // Absent fields are left out; metadata without any field is written as {} and reads back as
  // present but empty, distinct from no metadata.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["key"] = row.key;
  out["sessionId"] = row.sessionId;
  if (row.meta) {
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    for (const auto& [name, field] : kMetaFields)
      if ((*row.meta).*field) meta[name] = *((*row.meta).*field);
    out["meta"] = std::move(meta);
  }
  return out;
}

}  // namespace

bool SessionMeta::is_valid() const {
  // Absent fields pass, so metadata with no field set is valid.
  for (const auto& [name, field] : kMetaFields) {
    const auto& value = this->*field;
    if (value && (value->size() > kMaxMetaField || !is_session_key(*value))) return false;
  }
  return true;
}

base::Result<fs::path> session_store_path(const framework::App& app) {
  const auto& data = app.paths().data_dir;
  if (data.empty()) return base::fail("Der App-Datenordner ist nicht verfügbar.");
  return data / framework::app_data::kAgentSessions;
}

std::vector<StoredSession> read_session_store(const fs::path& path) {
  auto read = base::read_file(path);  // a folder in the file's place fails like a missing file
  if (!read) return {};
  const std::string text = *std::move(read);
  // Checks the whole text first, because array_elements relies on valid JSON when it steps from
  // element to element.
  if (!framework::validate_json(text)) return {};
  const std::size_t start = skip_space(text, 0);
  if (start >= text.size() || text[start] != '[') return {};
  std::vector<StoredSession> rows;
  for (std::string_view element : array_elements(text))
    if (auto row = read_row(element)) rows.push_back(*std::move(row));
  return rows;
}

base::Status write_session_store(const fs::path& path, std::span<const StoredSession> rows) {
  std::string text;
  // dump throws on text that is not valid UTF-8. The complete text is built before the folder or
  // file is touched, so such a failure changes nothing on disk.
  try {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const auto& row : rows) all.push_back(row_json(row));
    text = all.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::fail(e.what());
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return base::fail(ec.message());
  if (auto written = base::write_file_atomically(path, text); !written) return base::fail(written.error().error.text());
  return {};
}

// The order of keys outranks age. With keys {a, b} and rows a→1, b→2, a→3 the third row is
// returned, and b is tried only if no row of a has a UUID. The pointer refers into rows and lasts
// only as long as their storage.
const StoredSession* find_session(std::span<const StoredSession> rows, std::span<const std::string> keys) {
  for (const auto& key : keys) {
    if (!is_session_key(key)) continue;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
      if (it->key == key && is_uuid(it->sessionId)) return &*it;
  }
  return nullptr;
}

base::Status check_store_request(std::string_view session_id, std::span<const std::string> keys,
                                 const std::optional<SessionMeta>& meta) {
  if (!is_uuid(session_id)) return base::fail("Die Sitzungskennung ist keine gültige UUID.");
  if (keys.empty()) return base::fail("Ungültiger Schlüssel für die Sitzungskennung.");
  for (const auto& key : keys)
    if (!is_session_key(key)) return base::fail("Ungültiger Schlüssel für die Sitzungskennung.");
  if (meta && !meta->is_valid()) return base::fail("Ungültige Angaben zur Sitzung.");
  return {};
}

base::Status store_session(VizariCliState& state, const fs::path& path, std::span<const std::string> keys,
                           const std::string& session_id, const std::optional<SessionMeta>& meta) {
  // Held until the function returns, so it covers the read as well as the write; two stores
  // interleaving in between would lose the rows of one of them.
  auto lock = state.lock_store();
  std::vector<StoredSession> rows = read_session_store(path);
  std::erase_if(rows, [&](const StoredSession& row) {
    for (const auto& key : keys)
      if (row.key == key) return true;
    return false;
  });
  // Appended after the old rows of these keys are gone, which also moves a renewed key to the
  // newest end.
  for (const auto& key : keys) rows.push_back(StoredSession{key, session_id, meta});
  // With 1,999 rows left and two keys stored, the list has 2,001 rows and the first, the oldest,
  // is removed.
  if (rows.size() > kMaxStoredSessions)
    rows.erase(rows.begin(), rows.begin() + std::ptrdiff_t(rows.size() - kMaxStoredSessions));
  return write_session_store(path, rows);
}

// Takes only the object form, unlike the metadata inside a stored row, and reports a reason
// instead of dropping the input. Lengths and characters are not checked here; that is left to
// is_valid.
base::Result<SessionMeta> read_session_meta(std::string_view json_text) {
  framework::JsonScanOptions strict;
  strict.duplicate_keys = framework::DuplicateKeys::Refuse;
  if (auto scanned = framework::JsonIndex::scan(json_text, strict); !scanned) return base::fail(scanned.error().reason);
  json value = json::parse(json_text, nullptr, false);
  if (!value.is_object()) return base::fail("invalid type: expected a SessionMeta object");
  SessionMeta meta;
  for (const auto& [name, field] : kMetaFields) {
    auto it = value.find(name);
    // {"model":5} fails with a message that names model, while {"model":null} leaves the field
    // absent.
    if (it != value.end() && !read_meta_value(*it, meta.*field))
      return base::fail(std::string("invalid type for `") + name + "`, expected a string");
  }
  return meta;
}

// The same form as a row in the file, since both come from row_json.
std::string to_json(const StoredSession& row) { return row_json(row).dump(); }

}  // namespace agent_cli
