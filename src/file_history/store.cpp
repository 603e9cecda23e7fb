// The store: where it lives, the index form, the index lock and the record primitives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/io_error.h"
#include "base/json_string.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/serde_text.h"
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

Store::~Store() = default;

std::string_view kind_name(HistoryKind kind) { return kind == HistoryKind::Trash ? "trash" : "backup"; }

std::optional<fs::path> scope_folder(const Store& store, zorivu::Scope scope) {
  if (!store.root()) return std::nullopt;
  return *store.root() / std::string(zorivu::wire_name(scope));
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

std::string entries_json(const std::vector<FileHistoryEntry>& entries, EntryForm form) {
  std::string out = "[";
  out.reserve(entries.size() * 512);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    append_entry_json(out, entries[i], form);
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

std::string entries_json(const std::vector<FileHistoryEntry>& entries) {
  return entries_json(entries, EntryForm::Answer);
}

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

using Entries = std::vector<FileHistoryEntry>;

// Reads and parses the file; null when it is missing or unreadable.
std::shared_ptr<Entries> parse_file(const Store& store, const fs::path& folder, const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::string text;
  char buf[1 << 16];
  bool failed = false;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    text.append(buf, std::size_t(n));
  }
  struct stat st {};
  bool have_id = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (failed) return nullptr;
  auto parsed = parse_index(text);
  if (parsed) {
    auto entries = std::make_shared<Entries>(*std::move(parsed));
    if (have_id) store.parts().parsed.with_lock([&](auto& m) { m[folder] = {FileId::of(st), entries}; });
    return entries;
  }
  base::log_line("file-history: Index nicht lesbar (" + parsed.error() + ") — starte leer.");
  if (have_id) store.parts().damaged.with_lock([&](auto& m) { m[folder] = FileId::of(st); });
  return nullptr;
}

// The parsed copy while index.json is still the file it came from, else a fresh reading.
std::shared_ptr<Entries> current_index(const Store& store, const fs::path& folder) {
  const fs::path file = folder / "index.json";
  struct stat st {};
  const bool present = ::stat(file.c_str(), &st) == 0;
  auto kept = store.parts().parsed.with_lock([&](auto& m) -> std::shared_ptr<Entries> {
    auto it = m.find(folder);
    if (it == m.end()) return nullptr;
    if (present && it->second.id == FileId::of(st)) return it->second.entries;
    m.erase(it);
    return nullptr;
  });
  if (kept) return kept;
  if (!present) return std::make_shared<Entries>();
  if (auto read = parse_file(store, folder, file)) return read;
  return std::make_shared<Entries>();
}

}  // namespace

namespace internal {

std::shared_ptr<const Entries> load_index(const Store& store, const fs::path& folder) {
  return current_index(store, folder);
}

Entries take_index(const Store& store, const fs::path& folder) {
  auto entries = current_index(store, folder);
  store.parts().parsed.with_lock([&](auto& m) { m.erase(folder); });
  // Under the index lock no one else holds the list once the cache let it go.
  if (entries.use_count() == 1) return std::move(*entries);
  return *entries;
}

}  // namespace internal

std::vector<FileHistoryEntry> read_index(const Store& store, const fs::path& folder) {
  return *internal::load_index(store, folder);
}

base::Status write_index(const Store& store, const fs::path& folder, std::vector<FileHistoryEntry> entries) {
  TRY(base::create_private_dirs(folder));
  const fs::path file = folder / "index.json";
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
  store.parts().parsed.with_lock([&](auto& m) { m.erase(folder); });
  auto written = base::write_file_atomically(file, entries_json(entries, EntryForm::Index), options);
  if (!written) return base::fail(zorivu::fs_error(written.error().error));
  if (struct stat st{}; ::stat(file.c_str(), &st) == 0) {
    auto list = std::make_shared<Entries>(std::move(entries));
    store.parts().parsed.with_lock([&](auto& m) { m[folder] = {FileId::of(st), std::move(list)}; });
  }
  return {};
}

std::optional<std::string> append_entry(const Store& store, zorivu::Scope scope, FileHistoryEntry entry) {
  auto folder = scope_folder(store, scope);
  if (!folder) return std::nullopt;
  if (!entry.undo_group && t_active_undo_group) entry.undo_group = t_active_undo_group;
  if (entry.undo_group) entry.attribution.reset();
  std::string id = entry.id;
  {
    IndexLock lock(store);
    auto entries = internal::take_index(store, *folder);
    entries.push_back(std::move(entry));
    if (auto st = write_index(store, *folder, std::move(entries)); !st) {
      base::log_line("file-history: Index nicht schreibbar: " + st.error());
      return std::nullopt;
    }
  }
  collect_garbage(store, scope);
  emit_changed(store, scope);
  return id;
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

void emit_changed(const Store& store, zorivu::Scope scope) {
  if (!store.app()) return;
  store.app()->emit("file-history-changed", framework::json_string(zorivu::wire_name(scope)));
}

base::Status atomic_write_at(int folder, const std::string& name, std::string_view bytes, mode_t mode) {
  base::AtomicFileOptions options;
  options.mode = mode & 0777;
  options.temp_prefix = ".zorv-restore-";
  auto written = base::write_file_atomically(folder, name, bytes, options);
  if (!written) return base::fail(zorivu::fs_error(written.error().error));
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
  app.on_run_event([owner](framework::RunEvent& e) {
    if (e.kind == framework::RunEventKind::Exit) owner->threads.join_all();
  });
  try {
    owner->threads.start("file-history-collect", [store] {
      collect_garbage(*store, zorivu::Scope::Code);
      collect_garbage(*store, zorivu::Scope::Didazo);
    });
  } catch (const std::system_error& e) {
    // Without the thread the store still works; the next append collects.
    base::log_line(std::string("file-history: Aufräumen beim Start nicht möglich: ") + e.what());
  }
}

}  // namespace file_history
