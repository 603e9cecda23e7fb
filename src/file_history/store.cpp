// The store: where it lives, the index form, the index lock and the record primitives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/fnv1a.h"
#include "base/io_error.h"
#include "base/json_arguments.h"
#include "base/json_string.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/thread_group.h"
#include "base/utf8.h"
#include "file_history/file_history.h"
#include "file_history/internal/store_parts.h"
#include "framework/app.h"
#include "framework/app_data_files.h"
#include "framework/ipc.h"
#include "framework/json_index.h"

namespace file_history {
namespace fs = std::filesystem;

namespace {

using internal::FileId;

// Per thread, not per store: the rewind that sets it makes its captures on its own thread.
thread_local std::optional<std::string> t_active_undo_group;

enum class Links { Follow, Refuse };

// The folder that the user alone may use: owned by this user, no group or other bits.
bool private_to_user(const fs::path& dir, Links links) {
  struct stat st {};
  const int got = links == Links::Follow ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st);
  return got == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string not_private_text(const fs::path& dir) { return dir.string() + " gehört nicht allein diesem Benutzer"; }

std::optional<fs::path> fallback_root(const framework::AppPaths& paths, std::string& why) {
  if (!paths.runtime_dir.empty()) {
    fs::path root = paths.runtime_dir / framework::app_data::kFileHistory;
    auto made = base::create_private_dirs(root);
    if (made && private_to_user(root, Links::Refuse)) return root;
    why = made ? not_private_text(root) : made.error();
  }
  std::string pattern = ((paths.temp_dir.empty() ? fs::path("/tmp") : paths.temp_dir) / "zorv-file-history-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {
    why = base::IoError::last().text();
    return std::nullopt;
  }
  return fs::path(pattern);
}

std::optional<fs::path> choose_root(const framework::AppPaths& paths) {
  if (!paths.data_dir.empty()) {
    fs::path root = paths.data_dir / framework::app_data::kFileHistory;
    // A link here is the user's own choice of place; whoever owns the folder must be the user.
    auto made = base::make_private_dir(root);
    if (made && private_to_user(root, Links::Follow)) return root;
    base::log_line("file-history: Speicherort nicht anlegbar: " + (made ? not_private_text(root) : made.error()));
  }
  std::string why;
  if (auto root = fallback_root(paths, why)) return root;
  base::log_line("file-history: Ersatzspeicherort nicht anlegbar: " + why);
  return std::nullopt;
}

// Owns the start-up collection thread; exit joins it.
struct StartupCollection {
  base::ThreadGroup threads;
};

// Why one entry does not convert: the text, and the key whose value (or absence) is at fault.
struct Fault {
  std::string message;
  std::string key;  // empty: the entry itself
  bool missing = false;
};

template <class T, class F>
std::expected<T, Fault> required(const nlohmann::json& obj, const char* key, F convert) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(Fault{base::missing_field(key), key, true});
  auto r = convert(*it);
  if (!r) return std::unexpected(Fault{r.error(), key});
  return *std::move(r);
}

template <class T, class F>
std::expected<std::optional<T>, Fault> optional(const nlohmann::json& obj, const char* key, F convert) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<T>();
  auto r = convert(*it);
  if (!r) return std::unexpected(Fault{r.error(), key});
  return std::optional<T>(*std::move(r));
}

base::Result<EntryAttribution> to_attribution(const nlohmann::json& v) {
  if (!v.is_object()) return base::fail(base::invalid_type(v, "struct EntryAttribution"));
  EntryAttribution a;
  auto conv = v.find("conversationId");
  if (conv == v.end()) return base::fail(base::missing_field("conversationId"));
  ASSIGN_OR_RETURN(a.conversation_id, base::to_string(*conv));
  if (auto turn = v.find("turnId"); turn != v.end() && !turn->is_null()) {
    ASSIGN_OR_RETURN(a.turn_id, base::to_string(*turn));
  }
  return a;
}

base::Result<HistoryKind> to_kind(const nlohmann::json& v) {
  static constexpr std::string_view kKinds[] = {"backup", "trash"};
  ASSIGN_OR_RETURN(auto name, base::to_variant(v, kKinds));
  return name == "trash" ? HistoryKind::Trash : HistoryKind::Backup;
}

std::expected<FileHistoryEntry, Fault> convert_entry(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected(Fault{base::invalid_type(v, "struct FileHistoryEntry"), ""});
  FileHistoryEntry e;
  ASSIGN_OR_RETURN(e.id, required<std::string>(v, "id", base::to_string));
  ASSIGN_OR_RETURN(e.kind, required<HistoryKind>(v, "kind", to_kind));
  ASSIGN_OR_RETURN(e.path, required<std::string>(v, "path", base::to_string));
  ASSIGN_OR_RETURN(e.name, required<std::string>(v, "name", base::to_string));
  ASSIGN_OR_RETURN(e.operation, required<std::string>(v, "operation", base::to_string));
  ASSIGN_OR_RETURN(e.at_ms, required<std::uint64_t>(v, "atMs", base::to_u64));
  ASSIGN_OR_RETURN(e.attribution, optional<EntryAttribution>(v, "attribution", to_attribution));
  ASSIGN_OR_RETURN(e.is_dir, required<bool>(v, "isDir", base::to_bool));
  ASSIGN_OR_RETURN(e.size, required<std::uint64_t>(v, "size", base::to_u64));
  ASSIGN_OR_RETURN(e.existed_before, required<bool>(v, "existedBefore", base::to_bool));
  ASSIGN_OR_RETURN(e.moved_from, optional<std::string>(v, "movedFrom", base::to_string));
  ASSIGN_OR_RETURN(e.blob, optional<std::string>(v, "blob", base::to_string));
  ASSIGN_OR_RETURN(e.note, optional<std::string>(v, "note", base::to_string));
  ASSIGN_OR_RETURN(e.after_sha256, optional<std::string>(v, "afterSha256", base::to_string));
  ASSIGN_OR_RETURN(e.undo_group, optional<std::string>(v, "undoGroup", base::to_string));
  // Beside the record's keys: a value that is no permission set is as good as none.
  if (auto mode = v.find("mode"); mode != v.end() && mode->is_number_unsigned() && mode->get<std::uint64_t>() <= 0777)
    e.mode = mode->get<std::uint32_t>();
  return e;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the fault of element `index` lies in the text: its member's value, the object's end for
// a missing key, or the element itself.
std::string fault_text(std::string_view all, std::size_t index, const Fault& fault) {
  auto elements = framework::json_array_elements(all);
  std::string_view element = elements && index < elements->size() ? (*elements)[index] : all;
  if (fault.key.empty() || element.empty()) return base::at_line_column(all, element, fault.message);
  if (fault.missing) return base::at_line_column(all, element.substr(element.size() - 1), fault.message);
  auto members = framework::JsonIndex::scan(element);
  auto value = members ? members->member(fault.key) : std::nullopt;
  return base::at_line_column(all, value ? *value : element, fault.message);
}

}  // namespace

Store::Store(framework::App* app, std::optional<fs::path> root)
    : app_(app), root_(std::move(root)), parts_(std::make_unique<internal::StoreParts>()) {}

// What the journal holds is folded, so that index.json alone is the whole index again.
Store::~Store() { fold_journals(*this); }

std::string_view kind_name(HistoryKind kind) { return kind == HistoryKind::Trash ? "trash" : "backup"; }

std::optional<fs::path> scope_folder(const Store& store, workspace_core::Scope scope) {
  if (!store.root()) return std::nullopt;
  return *store.root() / std::string(workspace_core::wire_name(scope));
}

IndexLock::IndexLock(const Store& store) : lock_(store.parts().index_mutex) {}

std::uint64_t now_ms() {
  auto since = base::clock().system_now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : std::uint64_t(ms);
}

std::string next_id(const Store& store) {
  return std::to_string(now_ms()) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(store.parts().id_counter.fetch_add(1));
}

namespace {

// framework::json_string's bytes, written in place.
void append_text(std::string& out, std::string_view text) { base::append_json_string_lossy(out, text); }

// `key` is the member's name with its separator and colon, as in ",\"name\":".
void member(std::string& out, std::string_view key, std::string_view text) {
  out += key;
  append_text(out, text);
}

void nullable_member(std::string& out, std::string_view key, const std::optional<std::string>& v) {
  out += key;
  if (v) {
    append_text(out, *v);
  } else {
    out += "null";
  }
}

void member(std::string& out, std::string_view key, std::uint64_t n) {
  out += key;
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

void member(std::string& out, std::string_view key, bool b) {
  out += key;
  out += b ? "true" : "false";
}

// The index keeps what only a restore needs beside the record the commands answer.
enum class EntryForm { Answer, Index };

void append_entry_json(std::string& out, const FileHistoryEntry& e, EntryForm form) {
  member(out, "{\"id\":", e.id);
  member(out, ",\"kind\":", kind_name(e.kind));
  member(out, ",\"path\":", e.path);
  member(out, ",\"name\":", e.name);
  member(out, ",\"operation\":", e.operation);
  member(out, ",\"atMs\":", e.at_ms);
  if (e.attribution) {
    member(out, ",\"attribution\":{\"conversationId\":", e.attribution->conversation_id);
    nullable_member(out, ",\"turnId\":", e.attribution->turn_id);
    out += '}';
  } else {
    out += ",\"attribution\":null";
  }
  member(out, ",\"isDir\":", e.is_dir);
  member(out, ",\"size\":", e.size);
  member(out, ",\"existedBefore\":", e.existed_before);
  nullable_member(out, ",\"movedFrom\":", e.moved_from);
  nullable_member(out, ",\"blob\":", e.blob);
  nullable_member(out, ",\"note\":", e.note);
  nullable_member(out, ",\"afterSha256\":", e.after_sha256);
  nullable_member(out, ",\"undoGroup\":", e.undo_group);
  if (form == EntryForm::Index && e.mode) member(out, ",\"mode\":", std::uint64_t(*e.mode));
  out += '}';
}

template <class List>
std::string list_json(const List& entries, EntryForm form) {
  std::string out = "[";
  out.reserve(entries.size() * 512);
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out += ',';
    first = false;
    append_entry_json(out, e, form);
  }
  out += ']';
  return out;
}

}  // namespace

std::string entry_json(const FileHistoryEntry& e) {
  std::string out;
  append_entry_json(out, e, EntryForm::Answer);
  return out;
}

std::string entries_json(const std::vector<FileHistoryEntry>& entries) { return list_json(entries, EntryForm::Answer); }

base::Result<std::vector<FileHistoryEntry>> parse_index(std::string_view text) {
  // The whole text first: syntax, encoding, depth, repeated keys at any depth, trailing bytes.
  framework::JsonScanOptions strict;
  strict.duplicate_keys = framework::DuplicateKeys::Refuse;
  if (auto scanned = framework::JsonIndex::scan(text, strict); !scanned) {
    return base::fail(base::scan_error_text(text, scanned.error().reason));
  }
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_array()) {
    std::size_t p = 0;
    while (p < text.size() && is_space(text[p])) ++p;
    return base::fail(base::at_line_column(text, text.substr(p), base::invalid_type(doc, "a sequence")));
  }
  std::vector<FileHistoryEntry> entries;
  entries.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    auto entry = convert_entry(doc[i]);
    if (!entry) return base::fail(fault_text(text, i, entry.error()));
    entries.push_back(*std::move(entry));
  }
  return entries;
}

namespace {

using internal::Entries;
using internal::ScopeIndex;

constexpr const char* kIndexName = "index.json";
constexpr const char* kJournalName = "index.journal";
// A fold rewrites the whole list; past this size its cost per append is small, and a start-up
// after a crash has no long journal to read.
constexpr std::uint64_t kFoldBytes = 1 << 20;

std::optional<FileId> stamp_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileId::of(st);
}

// The journal's first line: the index.json it extends, by its size and check sum, so that a copy
// of the store keeps its journal.
std::string journal_header(std::optional<std::string_view> index) {
  if (!index) return "{\"journalOf\":null}\n";
  return "{\"journalOf\":{\"size\":" + std::to_string(index->size()) +
         ",\"fnv1a\":" + std::to_string(base::fnv1a_64(*index)) + "}}\n";
}

// One journal line applied: an entry appended, or a collection's drop (the named entries gone,
// the rest oldest first, as the collection left them). False when the line is not one of these.
bool apply_journal_line(std::string_view line, Entries& entries) {
  framework::JsonScanOptions strict;
  strict.duplicate_keys = framework::DuplicateKeys::Refuse;
  if (!framework::JsonIndex::scan(line, strict)) return false;
  auto doc = nlohmann::json::parse(line, nullptr, false);
  if (!doc.is_object()) return false;
  if (auto drop = doc.find("drop"); drop != doc.end()) {
    if (!drop->is_array()) return false;
    std::set<std::string, std::less<>> ids;
    for (const auto& id : *drop) {
      if (!id.is_string()) return false;
      ids.insert(id.get<std::string>());
    }
    std::erase_if(entries, [&](const FileHistoryEntry& e) { return ids.contains(e.id); });
    internal::order_by_time(entries);
    return true;
  }
  auto entry = convert_entry(doc);
  if (!entry) return false;
  entries.push_back(*std::move(entry));
  return true;
}

// Applies the journal's lines to the entries of `index`; whether there is a journal at all. A
// journal that extends another index.json is left over from a fold that was cut short: all it
// holds is in index.json already. A last line cut short is dropped, and so is all from a line
// that does not read.
bool replay_journal(const fs::path& folder, const std::string& header, Entries& entries) {
  auto text = base::read_file(folder / kJournalName);
  if (!text) return text.error().os_code != ENOENT;
  if (header.empty()) return true;  // index.json did not read: nothing to build on
  if (text->compare(0, header.size(), header) != 0) return true;
  std::size_t pos = header.size();
  for (std::size_t line = 2;; ++line) {
    const std::size_t end = text->find('\n', pos);
    if (end == std::string::npos) break;
    if (!apply_journal_line(std::string_view(*text).substr(pos, end - pos), entries)) {
      base::log_line("file-history: Journal ab Zeile " + std::to_string(line) + " nicht lesbar, der Rest bleibt weg.");
      break;
    }
    pos = end + 1;
  }
  return true;
}

// Reads index.json into `s`: its entries and identity, and whether appends may build on it.
void read_index_file(const Store& store, const fs::path& folder, ScopeIndex& s) {
  s.entries = std::make_shared<Entries>();
  const fs::path file = folder / kIndexName;
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    s.journal_allowed = errno == ENOENT;
    s.header = journal_header(std::nullopt);
    return;
  }
  struct stat st {};
  auto text = base::read_file(fd.get());
  if (!text || ::fstat(fd.get(), &st) != 0) return;
  auto parsed = parse_index(*text);
  if (!parsed) {
    base::log_line("file-history: Index nicht lesbar (" + parsed.error() + ") — starte leer.");
    store.parts().damaged.with_lock([&](auto& m) { m[folder] = FileId::of(st); });
    return;
  }
  s.entries->assign(std::make_move_iterator(parsed->begin()), std::make_move_iterator(parsed->end()));
  s.index_id = FileId::of(st);
  s.header = journal_header(*text);
  s.journal_allowed = true;
}

// Writes the whole list to index.json, which takes in all the journal held; the list becomes
// the scope's copy in memory. On failure `s` stays as it was: the files are unchanged.
base::Status rewrite(const Store& store, const fs::path& folder, ScopeIndex& s, std::shared_ptr<Entries> list) {
  TRY(base::create_private_dirs(folder));
  const fs::path file = folder / kIndexName;
  // The unreadable index this rewrite replaces stays beside it for whoever wants to mend it.
  auto damaged = store.parts().damaged.with_lock([&](auto& m) -> std::optional<FileId> {
    auto it = m.find(folder);
    if (it == m.end()) return std::nullopt;
    FileId id = it->second;
    m.erase(it);
    return id;
  });
  if (damaged) {
    if (auto now = base::lstamp(file.c_str()); now && *now == *damaged) {
      // A plain rename by path: the store's own private folder, not one of the workspace's.
      (void)::rename(file.c_str(), (folder / "index.json.damaged").c_str());
    }
  }
  base::AtomicFileOptions options;
  options.mode = 0600;
  options.temp_prefix = ".index-tmp-";
  const std::string bytes = list_json(*list, EntryForm::Index);
  std::string header = journal_header(bytes);
  const fs::path journal = folder / kJournalName;
  // index.json holds these very bytes already: the journal goes first, as a crash after this
  // write would leave it naming a file that is again what it extends.
  if (header == s.header) (void)::unlink(journal.c_str());
  auto written = base::write_file_atomically(file, bytes, options);
  if (!written) return base::fail(workspace_core::fs_error(written.error().error));
  // A journal that outlives this (a crash right here) names the old index.json and is ignored.
  (void)::unlink(journal.c_str());
  s.header = std::move(header);
  s.journal.reset();
  s.journal_id.reset();
  s.journal_bytes = 0;
  s.journal_lines = false;
  s.index_id = stamp_of(file);
  s.summary = s.index_id ? internal::Summary::of(*list) : internal::Summary{};
  s.entries = s.index_id ? std::move(list) : nullptr;
  s.journal_allowed = true;
  return {};
}

// Appends one line to the journal, starting it first when this store has none; the line is in
// the file before this returns, as durable as a rewritten index.json would be.
base::Status journal_append(const fs::path& folder, ScopeIndex& s, std::string_view line) {
  const fs::path path = folder / kJournalName;
  if (!s.journal) {
    TRY(base::create_private_dirs(folder));
    base::AtomicFileOptions options;
    options.mode = 0600;
    options.temp_prefix = ".journal-tmp-";
    auto written = base::write_file_atomically(path, s.header, options);
    if (!written) return base::fail(workspace_core::fs_error(written.error().error));
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return base::fail(workspace_core::fs_error(base::IoError::last()));
    s.journal = std::move(fd);
    s.journal_bytes = s.header.size();
    s.journal_lines = false;
  }
  if (int err = base::write_all(s.journal.get(), line); err != 0) {
    // A line cut short would swallow the next one; from here on every change rewrites
    // index.json, which also does away with this journal.
    (void)::ftruncate(s.journal.get(), off_t(s.journal_bytes));
    s.journal_allowed = false;
    return base::fail(workspace_core::fs_error(base::IoError::from_errno(err)));
  }
  s.journal_bytes += line.size();
  s.journal_lines = true;
  struct stat st {};
  if (::fstat(s.journal.get(), &st) == 0) {
    s.journal_id = FileId::of(st);
  } else {
    s.journal_id.reset();  // read afresh next time
  }
  return {};
}

// The journal line of a collection: the ids it dropped.
void append_drop_line(std::string& out, const std::vector<std::string>& ids) {
  out += "{\"drop\":[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    base::append_json_string_lossy(out, ids[i]);
  }
  out += "]}\n";
}

// Folds the journal into index.json once it has grown past its bound.
void fold_if_long(const Store& store, const fs::path& folder, ScopeIndex& s) {
  if (s.journal_bytes <= kFoldBytes || !s.entries) return;
  if (auto st = rewrite(store, folder, s, s.entries); !st) {
    base::log_line("file-history: Index nicht schreibbar: " + st.error());
  }
}

// Reads the scope's files afresh: index.json, then the journal's changes on top of it, folded
// into index.json at once so that a journal only ever holds this store's own lines.
void load(const Store& store, const fs::path& folder, ScopeIndex& s) {
  s = ScopeIndex{};
  read_index_file(store, folder, s);
  const bool had_journal = replay_journal(folder, s.header, *s.entries);
  s.summary = internal::Summary::of(*s.entries);
  if (!had_journal) return;
  if (s.journal_allowed) {
    auto st = rewrite(store, folder, s, s.entries);
    if (st) return;
    base::log_line("file-history: Index nicht schreibbar: " + st.error());
  }
  // Unfolded: every change rewrites index.json until one succeeds.
  s.journal_id = stamp_of(folder / kJournalName);
  s.journal_allowed = false;
}

// The scope's state, read afresh when its files are not what this store left.
ScopeIndex& current_scope(const Store& store, const fs::path& folder, std::map<fs::path, ScopeIndex>& scopes) {
  ScopeIndex& s = scopes[folder];
  if (!s.entries || stamp_of(folder / kIndexName) != s.index_id || stamp_of(folder / kJournalName) != s.journal_id) {
    load(store, folder, s);
  }
  return s;
}

// The scope's list for changing in place; copied first while someone else still holds it.
Entries& own(ScopeIndex& s) {
  if (s.entries.use_count() > 1) s.entries = std::make_shared<Entries>(*s.entries);
  return *s.entries;
}

template <class F>
decltype(auto) with_scope(const Store& store, const fs::path& folder, F&& fn) {
  return store.parts().scopes.with_lock([&](auto& m) -> decltype(auto) { return fn(current_scope(store, folder, m)); });
}

}  // namespace

namespace internal {

void Summary::add(const Entries& before, const FileHistoryEntry& e) {
  if (e.blob) blob_bytes += e.size;
  oldest_ms = std::min(oldest_ms, e.at_ms);
  if (ordered == before.size() && (before.empty() || before.back().at_ms <= e.at_ms)) ++ordered;
}

Summary Summary::of(const Entries& entries) {
  Summary sum;
  for (const auto& e : entries) {
    if (e.blob) sum.blob_bytes += e.size;
    sum.oldest_ms = std::min(sum.oldest_ms, e.at_ms);
  }
  auto by_time = [](const FileHistoryEntry& a, const FileHistoryEntry& b) { return a.at_ms < b.at_ms; };
  sum.ordered = std::size_t(std::is_sorted_until(entries.begin(), entries.end(), by_time) - entries.begin());
  return sum;
}

void order_by_time(Entries& entries, std::size_t ordered) {
  auto by_time = [](const FileHistoryEntry& a, const FileHistoryEntry& b) { return a.at_ms < b.at_ms; };
  const auto from = entries.begin() + std::ptrdiff_t(ordered == 0 ? 0 : std::min(ordered, entries.size()) - 1);
  const auto unsorted = std::is_sorted_until(from, entries.end(), by_time);
  const auto tail = entries.end() - unsorted;
  if (tail == 0) return;
  if (tail > 32) {
    std::stable_sort(entries.begin(), entries.end(), by_time);
    return;
  }
  // Each entry of a short tail goes after the last one that is not later than it.
  for (auto it = unsorted; it != entries.end(); ++it) {
    auto at = std::upper_bound(entries.begin(), it, *it, by_time);
    if (at == it) continue;
    FileHistoryEntry moved = std::move(*it);
    std::move_backward(at, it, it + 1);
    *at = std::move(moved);
  }
}

std::optional<std::pair<Entries, Summary>> take_entries_if(
    const Store& store, const fs::path& folder, const std::function<bool(std::size_t, const Summary&)>& take) {
  return with_scope(store, folder, [&](ScopeIndex& s) -> std::optional<std::pair<Entries, Summary>> {
    if (!take(s.entries->size(), s.summary)) return std::nullopt;
    Entries out = s.entries.use_count() == 1 ? std::move(*s.entries) : *s.entries;
    s.entries.reset();
    return std::pair{std::move(out), s.summary};
  });
}

std::shared_ptr<const Entries> load_index(const Store& store, const fs::path& folder) {
  return with_scope(store, folder, [](ScopeIndex& s) { return std::shared_ptr<const Entries>(s.entries); });
}

Entries take_entries(const Store& store, const fs::path& folder) {
  // Taken out: until the change is put in force, the next reading goes to the files.
  return std::move(take_entries_if(store, folder, [](std::size_t, const Summary&) { return true; })->first);
}

std::vector<FileHistoryEntry> take_index(const Store& store, const fs::path& folder) {
  Entries taken = take_entries(store, folder);
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

base::Status replace_after_collection(const Store& store, const fs::path& folder, Entries kept, Summary summary,
                                      const std::vector<std::string>& dropped) {
  return store.parts().scopes.with_lock([&](auto& m) -> base::Status {
    // Still this store's state as take_entries left it, under the same index lock.
    ScopeIndex& s = m[folder];
    auto list = std::make_shared<Entries>(std::move(kept));
    if (dropped.empty()) {
      s.entries = std::move(list);
      s.summary = summary;
      return {};
    }
    if (!s.journal_allowed) return rewrite(store, folder, s, std::move(list));
    std::string line;
    append_drop_line(line, dropped);
    TRY(journal_append(folder, s, line));
    s.entries = std::move(list);
    s.summary = summary;
    fold_if_long(store, folder, s);
    return {};
  });
}

}  // namespace internal

std::vector<FileHistoryEntry> read_index(const Store& store, const fs::path& folder) {
  auto entries = internal::load_index(store, folder);
  return {entries->begin(), entries->end()};
}

base::Status write_index(const Store& store, const fs::path& folder, std::vector<FileHistoryEntry> entries) {
  auto list =
      std::make_shared<Entries>(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  // The scope is read first, so that a journal left from before is settled against its own index.
  return with_scope(store, folder, [&](ScopeIndex& s) { return rewrite(store, folder, s, std::move(list)); });
}

std::optional<std::string> append_entry(const Store& store, workspace_core::Scope scope, FileHistoryEntry entry) {
  auto folder = scope_folder(store, scope);
  if (!folder) return std::nullopt;
  if (!entry.undo_group && t_active_undo_group) entry.undo_group = t_active_undo_group;
  if (entry.undo_group) entry.attribution.reset();
  std::string id = entry.id;
  // The collection runs in the same hold as the append, its drop in the same journal write; only
  // the removal of the dropped entries' blobs waits until the lock is given back, and only once
  // the drop is stored.
  std::vector<FileHistoryEntry> dropped;
  // The line is made before the lock is taken: under it go only the journal write and the list.
  std::string line;
  append_entry_json(line, entry, EntryForm::Index);
  line += '\n';
  {
    IndexLock lock(store);
    const std::uint64_t now = now_ms();
    auto stored = with_scope(store, *folder, [&](ScopeIndex& s) -> base::Status {
      if (!s.journal_allowed) {
        auto list = std::make_shared<Entries>(*s.entries);
        internal::Summary sum = s.summary;
        sum.add(*list, entry);
        list->push_back(std::move(entry));
        dropped = internal::collect_in(*list, sum, now);
        return rewrite(store, *folder, s, std::move(list));
      }
      auto& entries = own(s);
      s.summary.add(entries, entry);
      entries.push_back(std::move(entry));
      dropped = internal::collect_in(entries, s.summary, now);
      if (!dropped.empty()) {
        std::vector<std::string> ids;
        for (const auto& e : dropped) ids.push_back(e.id);
        append_drop_line(line, ids);
      }
      if (auto st = journal_append(*folder, s, line); !st) {
        // The files are as they were and the list is ahead of them: the next reading goes to the files.
        s.entries.reset();
        return st;
      }
      fold_if_long(store, *folder, s);
      return {};
    });
    if (!stored) {
      base::log_line("file-history: Index nicht schreibbar: " + stored.error());
      return std::nullopt;
    }
  }
  for (const auto& e : dropped) remove_blob(*folder, e);
  emit_changed(store, scope);
  return id;
}

void fold_journals(const Store& store) {
  IndexLock lock(store);
  store.parts().scopes.with_lock([&](auto& m) {
    for (auto& [folder, s] : m) {
      if (!s.journal_lines || !s.entries || !s.journal_allowed) continue;
      if (auto st = rewrite(store, folder, s, s.entries); !st) {
        base::log_line("file-history: Index nicht schreibbar: " + st.error());
      }
    }
  });
}

base::Status remove_entry(const Store& store, const fs::path& folder, std::string_view id) {
  IndexLock lock(store);
  auto entries = internal::take_index(store, folder);
  std::erase_if(entries, [&](const FileHistoryEntry& e) { return e.id == id; });
  return write_index(store, folder, std::move(entries));
}

std::optional<fs::path> blob_path(const fs::path& folder, std::string_view name) {
  if (name.empty() || name.size() > 128) return std::nullopt;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  }
  return folder / "blobs" / std::string(name);
}

void remove_blob(const fs::path& folder, const FileHistoryEntry& entry) {
  if (!entry.blob) return;
  auto path = blob_path(folder, *entry.blob);
  if (!path) return;
  std::error_code ec;
  if (entry.is_dir) {
    fs::remove_all(*path, ec);
  } else {
    fs::remove(*path, ec);
  }
}

void emit_changed(const Store& store, workspace_core::Scope scope) {
  if (!store.app()) return;
  store.app()->emit("file-history-changed", framework::json_string(workspace_core::wire_name(scope)));
}

base::Status atomic_write_at(int folder, const std::string& name, std::string_view bytes, mode_t mode) {
  base::AtomicFileOptions options;
  options.mode = mode & 0777;
  options.temp_prefix = ".zorv-restore-";
  auto written = base::write_file_atomically(folder, name, bytes, options);
  if (!written) return base::fail(workspace_core::fs_error(written.error().error));
  return {};
}

UndoGroupScope::UndoGroupScope(std::string group) { t_active_undo_group = std::move(group); }
UndoGroupScope::~UndoGroupScope() { t_active_undo_group.reset(); }
const std::optional<std::string>& active_undo_group() { return t_active_undo_group; }

void init(framework::App& app) {
  if (app.state<Store>()) return;
  auto root = choose_root(app.paths());
  auto store = std::make_shared<Store>(&app, root);
  if (!app.states().manage(store, "FileHistoryStore") || !root) return;
  auto owner = std::make_shared<StartupCollection>();
  if (!app.states().manage(owner, "FileHistoryStartupCollection")) return;
  app.on_run_event([owner, weak = std::weak_ptr<Store>(store)](framework::RunEvent& e) {
    if (e.kind != framework::RunEventKind::Exit) return;
    owner->threads.join_all();
    if (auto kept = weak.lock()) fold_journals(*kept);
  });
  try {
    owner->threads.start("file-history-collect", [store] {
      collect_garbage(*store, workspace_core::Scope::Code);
      collect_garbage(*store, workspace_core::Scope::Didazo);
    });
  } catch (const std::system_error& e) {
    // Without the thread the store still works; the next append collects.
    base::log_line(std::string("file-history: Aufräumen beim Start nicht möglich: ") + e.what());
  }
}

}  // namespace file_history
