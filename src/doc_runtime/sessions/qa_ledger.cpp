/*
 * Keeps one JSON file per conversation that maps output paths to a digest, a check status and a
 * time. Entries from the front end pass through read_entries, which rejects the whole argument on
 * its first error, and then through record, which loads the ledger, merges them, trims it to
 * kMaxEntries and writes it back under that conversation's lock. status_of goes the other way and
 * searches the loaded ledger by digest rather than by path. Both derive the ledger's place from
 * the session folder and stop when its name is no valid id.
 */
#include "doc_runtime/sessions/qa_ledger.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "base/io_error.h"
#include "base/json_arguments.h"
#include "base/json_string.h"
#include "base/private_files.h"
#include "doc_runtime/protocol/internal/id.h"
#include "doc_runtime/sessions/internal/file_helpers.h"
#include "doc_runtime/sessions/internal/ledger_path.h"
#include "framework/json_index.h"
#include "base/atomic_file.h"

namespace doc_runtime::qa_ledger {
namespace fs = std::filesystem;

namespace {

// Indexed by the numeric value of QaStatus in both directions, so the order must match the enum:
// Overridden = 1 reads and writes "overridden". A new status needs its name at the same position.
constexpr std::array<std::string_view, 3> kStatusNames = {"passed", "overridden", "unchecked"};
constexpr std::size_t kLedgerReadCap = 64u << 20;

std::optional<QaStatus> status_from(std::string_view name) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i)
    if (kStatusNames[i] == name) return static_cast<QaStatus>(i);
  return std::nullopt;
}

// Accepts both letter cases; record lowers the text before storing it. The cast matters because
// isxdigit is undefined for negative char values.
bool is_digest_text(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// One lock per conversation's ledger, made on first use. The entries live for the process: a
// handful of bytes per conversation recorded in this run.
std::shared_ptr<std::mutex> lock_for(const fs::path& ledger) {
  // The guard on the map is held only to find or make the slot. File work runs under the returned
  // mutex, so conversations do not wait for each other's I/O. The key is the path text, so callers
  // must spell a ledger's path the same way to share its lock.
  static base::Guarded<std::map<std::string, std::shared_ptr<std::mutex>>> locks;
  return locks.with_lock([&](auto& map) {
    auto& slot = map[ledger.string()];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
  });
}

// Strict about types: `at` must parse as a non-negative integer, so -5, 1.0 or "5" drops the
// entry, as does an unknown status name. The digest is taken as any string here.
std::optional<LedgerEntry> entry_of(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto sha = v.find("sha256");
  const auto status = v.find("status");
  const auto at = v.find("at");
  if (sha == v.end() || status == v.end() || at == v.end()) return std::nullopt;
  if (!sha->is_string() || !status->is_string() || !at->is_number_unsigned()) return std::nullopt;
  auto st = status_from(status->get<std::string>());
  if (!st) return std::nullopt;
  return LedgerEntry{sha->get<std::string>(), *st, at->get<std::uint64_t>()};
}

// Entries come out in path order because Ledger is a sorted map. Paths and digests are escaped;
// status names come from the fixed table and need no escaping.
std::string ledger_json(const Ledger& ledger) {
  std::string out = "{";
  bool first = true;
  for (const auto& [path, e] : ledger) {
    if (!first) out += ',';
    first = false;
    base::append_json_string(out, path);
    out += ":{\"sha256\":";
    base::append_json_string(out, e.sha256);
    out += ",\"status\":\"";
    out += status_name(e.status);
    out += "\",\"at\":" + std::to_string(e.at) + "}";
  }
  return out + "}";
}

}  // namespace

std::string_view status_name(QaStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

base::Result<std::vector<QaEntry>> read_entries(std::string_view json_text) {
  auto elements = framework::json_array_elements(json_text);
  if (!elements) {
    // Parsed again only to let the error name the type that was found.
    auto v = nlohmann::json::parse(json_text, nullptr, false);
    return base::fail(base::invalid_type(v, "a sequence"));
  }
  std::vector<QaEntry> out;
  for (std::string_view element : *elements) {
    auto index = framework::JsonIndex::scan(element);
    if (!index || !index->is_object()) {
      auto v = nlohmann::json::parse(element, nullptr, false);
      return base::fail(base::invalid_type(v, "struct QaEntry"));
    }
    std::optional<std::string> path, sha;
    std::optional<QaStatus> status;
    for (const auto& [key, raw] : index->members()) {
      // Skipped before the value is parsed and before the duplicate test, so unknown keys may
      // repeat and hold anything.
      if (key != "runtimePath" && key != "sha256" && key != "status") continue;
      const auto v = nlohmann::json::parse(raw, nullptr, false);
      // Runs before the type checks, so a repeated key is reported as a duplicate even when its
      // second value has the wrong type.
      if ((key == "runtimePath" && path) || (key == "sha256" && sha) || (key == "status" && status))
        return base::fail(base::duplicate_field(key));
      if (key == "status") {
        auto name = base::to_variant(v, kStatusNames);
        if (!name) return base::fail(name.error());
        status = status_from(*name);
        continue;
      }
      auto text = base::to_string(v);
      if (!text) return base::fail(text.error());
      (key == "runtimePath" ? path : sha) = std::move(*text);
    }
    if (!path) return base::fail(base::missing_field("runtimePath"));
    if (!sha) return base::fail(base::missing_field("sha256"));
    if (!status) return base::fail(base::missing_field("status"));
    out.push_back(QaEntry{std::move(*path), std::move(*sha), *status});
  }
  return out;
}

// For <root>/sessions/<id> the last component gives the id and two steps up give <root>, hence
// <root>/qa/<id>.json. The id is checked before it becomes part of a file name.
std::optional<fs::path> ledger_of(const fs::path& session_dir) {
  const std::string name = session_dir.filename().string();
  if (!doc_runtime::protocol::is_valid_id(name)) return std::nullopt;
  const fs::path root = session_dir.parent_path().parent_path();
  return ledger_path(root, name);
}

Ledger load(const fs::path& ledger) {
  Ledger out;
  // A failed read and a missing file both end in an empty ledger, which lets the first recording
  // start from nothing.
  auto text = base::read_file(ledger, kLedgerReadCap);
  if (!text) return out;
  // With exceptions off, broken JSON yields a discarded value, which is no object and so takes the
  // same exit as an array or a number.
  auto v = nlohmann::json::parse(*text, nullptr, false);
  if (!v.is_object()) return out;
  for (const auto& [path, value] : v.items()) {
    // Only the entry that does not read goes; the rest of the record stays valid.
    if (auto e = entry_of(value)) out.emplace(path, std::move(*e));
  }
  return out;
}

// An entry for a path already recorded replaces the old one, and all entries of one call share one
// timestamp.
DocResult<void> record(const fs::path& session_dir, const std::vector<QaEntry>& entries) {
  auto ledger_file = ledger_of(session_dir);
  if (!ledger_file)
    return std::unexpected(files::err(DocErrorCode::SessionInvalid, "Ungültige Sitzung für den QA-Vermerk."));
  const fs::path qa_dir = ledger_file->parent_path();
  if (auto made = base::create_dirs(qa_dir, 0777); !made)
    return std::unexpected(DocRuntimeError::io("QA-Ordner nicht anlegbar", made.error()));
  struct stat st {};
  // Narrows the folder to its owner, also when it existed before: 0755 & 077 is 055, not zero, so
  // it becomes 0700. A folder already at 0700 is left alone.
  if (::stat(qa_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0 &&
      ::chmod(qa_dir.c_str(), 0700) != 0)
    return std::unexpected(DocRuntimeError::io("QA-Ordner nicht anlegbar", base::IoError::last()));

  const auto lock = lock_for(*ledger_file);
  // Has to cover everything from load to the write. Two recordings that both loaded the old ledger
  // would otherwise each write their own version, and the later write would lose the earlier one's
  // entries.
  std::lock_guard guard(*lock);
  Ledger ledger = load(*ledger_file);
  const auto since = base::clock().system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  const std::uint64_t now = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  for (const auto& e : entries) {
    // An entry whose digest is not 64 hex digits is passed over without an error; the others are
    // still recorded.
    if (!is_digest_text(e.sha256)) continue;
    ledger[e.runtime_path] = LedgerEntry{base::ascii_lower(e.sha256), e.status, now};
  }
  // Drops the oldest entries first: pairs sort by time, then by path, so with 2,003 entries the
  // first three go. The size test also keeps the subtraction in the loop bound from wrapping below
  // zero.
  if (ledger.size() > kMaxEntries) {
    std::vector<std::pair<std::uint64_t, std::string>> order;
    order.reserve(ledger.size());
    for (const auto& [path, e] : ledger) order.emplace_back(e.at, path);
    std::sort(order.begin(), order.end());
    for (std::size_t i = 0; i < order.size() - kMaxEntries; ++i) ledger.erase(order[i].second);
  }
  if (auto written = base::write_file_atomically(*ledger_file, ledger_json(ledger)); !written)
    return std::unexpected(DocRuntimeError::io("QA-Vermerk nicht schreibbar", written.error().error));
  return {};
}

// Matches content, not location, so a file with the same bytes under another name finds its
// status. If "/a" is overridden and "/b" passed with the same digest, "/a" comes first and
// decides. An empty result means either an invalid session folder or a digest that is not on
// record.
std::optional<QaStatus> status_of(const fs::path& session_dir, std::string_view digest) {
  auto ledger_file = ledger_of(session_dir);
  if (!ledger_file) return std::nullopt;
  for (const auto& [path, e] : load(*ledger_file))
    if (base::ascii_iequals(e.sha256, digest)) return e.status;
  return std::nullopt;
}

}  // namespace doc_runtime::qa_ledger
