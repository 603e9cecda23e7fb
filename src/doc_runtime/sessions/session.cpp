/*
 * Creates, hands over, deletes and sweeps the per-conversation folders below a runtime root.
 * open_under builds the layout, refreshes the marker and returns a Session with resolved paths;
 * adopt_under renames a session to another id; delete_under removes one and also does the deleting
 * for sweep_under. The forms taking an App look up the root, and the VM manager where one is
 * needed, then call these. Operations share state through the file system, where modification
 * times decide which sessions the sweep takes.
 */
#include "doc_runtime/sessions/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/io_error.h"
#include "base/json_string.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/remove_tree.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "doc_runtime/paths.h"
#include "doc_runtime/protocol/internal/id.h"
#include "doc_runtime/sessions/internal/ledger_path.h"
#include "doc_runtime/sessions/skills.h"
#include "framework/app_sweeper.h"
#include "framework/args.h"

namespace doc_runtime::session {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidId = "Ungültige Dialog-ID für die Dokumentumgebung.";
constexpr std::string_view kSessionDirFailed = "Sitzungsordner nicht anlegbar";
constexpr std::string_view kMarkFailed = "Sitzung nicht markierbar";
constexpr std::string_view kDeleteFailed = "Sitzung nicht löschbar";

DocRuntimeError invalid_id() { return {DocErrorCode::SessionInvalid, std::string(kInvalidId)}; }

// Describes a link itself, not its target. `err` is written only on failure, so callers that read
// it set it to 0 first.
std::optional<struct stat> lstat_of(const fs::path& p, int* err = nullptr) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (err) *err = errno;
    return std::nullopt;
  }
  return st;
}

// The runtime root and host-tmp: made with their parents, then narrowed to 0700 whenever group
// or others have any bit, through a descriptor of the folder itself (a link there stays alone).
DocResult<void> ensure_private_folder(const fs::path& dir) {
  constexpr std::string_view kContext = "Ordner der Dokumentumgebung nicht anlegbar";
  if (auto made = base::create_dirs(dir); !made) return std::unexpected(DocRuntimeError::io(kContext, made.error()));
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // A link in the last place can be answered with either error. It counts as success with its
    // target's mode unchanged, so a linked runtime root stays usable.
    if (errno == ELOOP || errno == ENOTDIR) return {};
    return std::unexpected(DocRuntimeError::io(kContext, base::IoError::last()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(DocRuntimeError::io(kContext, base::IoError::last()));
  // Only bits for group and others trigger the change: 0750 & 077 is 050, so it becomes 0700,
  // while 0500 gives 0 and stays 0500.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
    return std::unexpected(DocRuntimeError::io(kContext, base::IoError::last()));
  return {};
}

// The marker lies beside the session folder, not in it, so renaming or removing the folder leaves
// it behind; adopt_under and delete_under handle it separately.
fs::path marker_path(const fs::path& sessions_dir, std::string_view id) {
  return sessions_dir / (std::string(id) + std::string(paths::kLastUsedSuffix));
}

// A clock set before 1970 counts as 0.
std::int64_t unix_seconds_now() {
  auto now = base::clock().system_now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : secs;
}

std::optional<std::int64_t> mtime_of(const fs::path& p) {
  auto st = lstat_of(p);
  if (!st) return std::nullopt;
  return static_cast<std::int64_t>(st->st_mtim.tv_sec);
}

// Null when no DocRuntimeState is registered, so callers check before use. The pointer refers into
// the app's state and must not outlive it.
vm::VmManager* vm_of(const framework::App& app) {
  auto* state = app.state<DocRuntimeState>();
  return state ? &state->vm : nullptr;
}

}  // namespace

std::string_view runtime_name(RuntimeKind kind) { return kind == RuntimeKind::Vm ? "vm" : "local"; }

// The name is checked against the two known ones first, because runtime_kind would turn an unknown
// one into Local without an error.
base::Result<RuntimeKind> read_runtime(const framework::ArgReader& args, std::string_view key) {
  static constexpr std::string_view kNames[] = {"local", "vm"};
  auto name = args.variant(key, kNames);
  if (!name) return std::unexpected(name.error());
  return runtime_kind(*name);
}

RuntimeKind runtime_kind(std::string_view name) { return name == "vm" ? RuntimeKind::Vm : RuntimeKind::Local; }

std::string DocSessionInfo::json() const {
  std::string out = "{\"runtime\":";
  base::append_json_string(out, runtime_name(runtime));
  // The first pair spells out its type so that the braced ones after it can take it on. The
  // pointers avoid copying the strings.
  for (auto [key, value] : {std::pair<std::string_view, const std::string*>{"root", &root},
                            {"uploads", &uploads},
                            {"outputs", &outputs},
                            {"tmp", &tmp},
                            {"skills", &skills}}) {
    out += ",\"";
    out += key;
    out += "\":";
    // Paths are bytes and need not be valid UTF-8, hence the lossy form; the fixed runtime name
    // above doesn't need it.
    base::append_json_string_lossy(out, *value);
  }
  out += ",\"modelPaths\":{";
  bool first = true;
  for (auto [key, value] : {std::pair<std::string_view, const std::string*>{"skills", &model_paths.skills},
                            {"uploads", &model_paths.uploads},
                            {"outputs", &model_paths.outputs},
                            {"tmp", &model_paths.tmp}}) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += key;
    out += "\":";
    base::append_json_string_lossy(out, *value);
  }
  out += "}}";
  return out;
}

DocSessionInfo Session::info() const {
  DocSessionInfo i;
  i.runtime = runtime;
  i.root = paths::model_path(root);
  i.uploads = paths::model_path(uploads);
  i.outputs = paths::model_path(outputs);
  i.tmp = paths::model_path(tmp);
  i.skills = paths::model_path(skills);
  if (runtime == RuntimeKind::Vm) {
    // Filled by position, in the order ModelPaths declares: skills, uploads, outputs, tmp. These
    // are fixed paths inside the VM; a local session's programs get the same paths as the host
    // fields above.
    i.model_paths = {"/mnt/skills", "/mnt/user-data/uploads", "/mnt/user-data/outputs", "/tmp"};
  } else {
    i.model_paths = {i.skills, i.uploads, i.outputs, i.tmp};
  }
  return i;
}

// An existing folder is accepted with whatever mode it has; `mode` applies only to one made here.
// Missing parents are made without it.
base::Status create_dir_with_mode(const fs::path& path, unsigned mode) {
  if (auto st = lstat_of(path); st && S_ISDIR(st->st_mode)) return {};
  if (path.has_parent_path()) {
    if (auto made = base::create_dirs(path.parent_path()); !made) return made;
  }
  // Only the last folder is made here, and never through a link: a link a program put in a
  // folder's place must not have its target's mode changed.
  if (::mkdir(path.c_str(), mode) != 0) {
    // Kept because the lstat below may overwrite errno.
    const int err = errno;
    auto st = lstat_of(path);
    // Another operation made the folder in the meantime, which is as good as making it here. A
    // link in its place isn't a folder to lstat and ends in the error.
    if (err == EEXIST && st && S_ISDIR(st->st_mode)) return {};
    return base::fail(base::IoError::from_errno(err).text());
  }
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::fail(base::IoError::last().text());
  // mkdir's mode is cut by the umask: with umask 077, 0711 would end up as 0700. Setting it again
  // gives the exact bits.
  if (::fchmod(fd.get(), mode) != 0) return base::fail(base::IoError::last().text());
  return {};
}

// Every part of `path` must exist, so call it after the folders have been made.
DocResult<fs::path> canonical(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) {
    auto e = base::IoError::from_errno(ec.value());
    return std::unexpected(DocRuntimeError::io("Ordner " + paths::model_path(path) + " nicht gefunden", e));
  }
  return real;
}

// The sweep goes by this file's modification time, not by the number in it, so the rewrite itself
// is what keeps a session alive.
base::Status touch_marker(const fs::path& sessions_dir, std::string_view conversation_id) {
  base::AtomicFileOptions options;
  options.mode = std::nullopt;
  auto written = base::write_file_atomically(marker_path(sessions_dir, conversation_id),
                                             std::to_string(unix_seconds_now()), options);
  if (!written) return base::fail(written.error().error.text());
  return {};
}

void remove_marker(const fs::path& sessions_dir, std::string_view conversation_id) {
  (void)::unlink(marker_path(sessions_dir, conversation_id).c_str());
}

DocResult<Session> open_under(const fs::path& runtime_root, std::string_view conversation_id, RuntimeKind runtime) {
  if (auto r = ensure_private_folder(runtime_root); !r) return std::unexpected(r.error());
  const fs::path host_tmp = runtime_root / paths::kHostTmp;
  if (auto r = ensure_private_folder(host_tmp); !r) return std::unexpected(r.error());
  const fs::path sessions = runtime_root / paths::kSessions;
  // 0711 lets other users pass through to a known name but not list the sessions.
  if (auto made = create_dir_with_mode(sessions, 0711); !made)
    return std::unexpected(DocRuntimeError::io(kSessionDirFailed, made.error()));
  auto p = paths::session_paths_in(sessions, conversation_id);
  if (!p) return std::unexpected(p.error());

  int err = 0;
  // Anything but a folder in the session's place, such as a link, is unlinked to make room; a
  // link's target stays untouched. Other lstat failures fall through to the folder creation below,
  // which reports them.
  if (auto st = lstat_of(p->dir, &err); st && !S_ISDIR(st->st_mode)) {
    if (::unlink(p->dir.c_str()) != 0)
      return std::unexpected(DocRuntimeError::io(kSessionDirFailed, base::IoError::last()));
  }
  // The session folder has to come first: made as a missing parent of uploads, it wouldn't get its
  // 0711.
  for (auto [dir, mode] : {std::pair{&p->dir, 0711u}, {&p->uploads, 0700u}, {&p->outputs, 0700u}, {&p->tmp, 0700u}}) {
    if (auto made = create_dir_with_mode(*dir, mode); !made)
      return std::unexpected(DocRuntimeError::io(kSessionDirFailed, made.error()));
  }
  // Every open restarts the unused period, for a reused session too, before the skills are dealt
  // with.
  if (auto marked = touch_marker(sessions, conversation_id); !marked)
    return std::unexpected(DocRuntimeError::io(kMarkFailed, marked.error()));

  // Links must be resolved here because safe_fs compares its base with the kernel's names for
  // opened folders. The call is qualified since argument-dependent lookup on fs::path would also
  // find std::filesystem::canonical.
  auto root = session::canonical(p->dir);
  if (!root) return std::unexpected(root.error());
  Session s;
  s.root = *root;
  s.uploads = s.root / "uploads";
  s.outputs = s.root / "outputs";
  s.tmp = s.root / "tmp";
  s.skills_copy = s.root / "skills";
  s.host_tmp = host_tmp;
  s.runtime = runtime;

  const fs::path store = runtime_root / paths::kSkills;
  if (auto made = base::create_dirs(store); !made)
    return std::unexpected(DocRuntimeError::io("Skill-Ordner nicht anlegbar", made.error()));
  // VM programs read the shared store itself, so its resolved path is enough. A local session
  // reads its own copies, which have to be synced before the Session is returned.
  if (runtime == RuntimeKind::Vm) {
    auto real = session::canonical(store);
    if (!real) return std::unexpected(real.error());
    s.skills = *real;
  } else {
    // By now every folder in `s` except `skills` is set, so the sync can rely on skills_copy.
    if (auto synced = sync_local_skills(store, s); !synced) return std::unexpected(synced.error());
    s.skills = s.skills_copy;
  }
  return s;
}

DocResult<Session> open(const framework::App& app, std::string_view conversation_id, RuntimeKind runtime) {
  auto root = paths::root_dir(app);
  if (!root) return std::unexpected(root.error());
  return open_under(*root, conversation_id, runtime);
}

DocResult<void> adopt_under(const fs::path& runtime_root, vm::VmManager* vm, std::string_view from,
                            std::string_view to) {
  // Both ids become path components below, so they're checked before any path is built.
  if (!doc_runtime::protocol::is_valid_id(from) || !doc_runtime::protocol::is_valid_id(to))
    return std::unexpected(invalid_id());
  if (from == to) return {};
  const fs::path sessions = runtime_root / paths::kSessions;
  const fs::path old_dir = sessions / std::string(from);
  const fs::path new_dir = sessions / std::string(to);
  auto old_st = lstat_of(old_dir);
  if (!old_st || !S_ISDIR(old_st->st_mode)) return {};
  int err = 0;
  // Goes on only when the new place is known to be empty. An existing entry ends the call, and so
  // does any lstat error other than ENOENT, with nothing changed.
  if (lstat_of(new_dir, &err) || err != ENOENT) return {};
  // Happens while the folder still has its old name. If the rename then finds `to` taken, the call
  // reports success although the VM's session for `from` has been dropped.
  if (vm) vm->remove_session(from);
  // No replace: a folder made at `to` meanwhile stays, and so does this one.
  if (::renameat2(AT_FDCWD, old_dir.c_str(), AT_FDCWD, new_dir.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return {};
    return std::unexpected(DocRuntimeError::io("Sitzung nicht übernehmbar", base::IoError::last()));
  }
  const fs::path old_ledger = qa_ledger::ledger_path(runtime_root, from);
  const fs::path new_ledger = qa_ledger::ledger_path(runtime_root, to);
  struct stat ledger_st {};
  // The ledger is optional: a missing one, or one already at the new name, is passed over, and a
  // failed move doesn't fail the adoption.
  if (::stat(old_ledger.c_str(), &ledger_st) == 0 && S_ISREG(ledger_st.st_mode) && !lstat_of(new_ledger))
    (void)::renameat2(AT_FDCWD, old_ledger.c_str(), AT_FDCWD, new_ledger.c_str(), RENAME_NOREPLACE);
  // Markers change only after the folder has moved, so the early returns above leave both as they
  // were. If writing the new marker fails, the caller gets an error but the move stands.
  remove_marker(sessions, from);
  if (auto marked = touch_marker(sessions, to); !marked)
    return std::unexpected(DocRuntimeError::io(kMarkFailed, marked.error()));
  return {};
}

DocResult<void> adopt(framework::App& app, std::string_view from, std::string_view to) {
  // Checked here as well as in adopt_under, so bad or equal ids get their answer even when no
  // runtime root can be found.
  if (!doc_runtime::protocol::is_valid_id(from) || !doc_runtime::protocol::is_valid_id(to))
    return std::unexpected(invalid_id());
  if (from == to) return {};
  auto root = paths::root_dir(app);
  if (!root) return std::unexpected(root.error());
  return adopt_under(*root, vm_of(app), from, to);
}

DocResult<void> delete_under(const fs::path& runtime_root, vm::VmManager* vm, std::string_view conversation_id) {
  if (!doc_runtime::protocol::is_valid_id(conversation_id)) return std::unexpected(invalid_id());
  if (vm) vm->remove_session(conversation_id);
  const fs::path sessions = runtime_root / paths::kSessions;
  const fs::path dir = sessions / std::string(conversation_id);
  int err = 0;
  auto st = lstat_of(dir, &err);
  // A missing folder is no error: deleting twice succeeds, and a leftover marker and ledger are
  // still cleared. Any other failure stops here, since the folder may still exist.
  if (!st && err != ENOENT) return std::unexpected(DocRuntimeError::io(kDeleteFailed, base::IoError::from_errno(err)));
  if (st) {
    if (S_ISDIR(st->st_mode)) {
      // By descriptors from the resolved sessions folder: the VM and local programs write in
      // there. Local skill copies are read-only, so they are opened up first.
      auto real_sessions = session::canonical(sessions);
      if (!real_sessions) return std::unexpected(DocRuntimeError::io(kDeleteFailed, real_sessions.error().message));
      // Built from the resolved sessions folder because remove_writable_tree needs a base without
      // links.
      const fs::path real_dir = *real_sessions / std::string(conversation_id);
      if (auto opened = safe_fs::remove_writable_tree(real_dir, real_dir / "skills"); !opened)
        return std::unexpected(DocRuntimeError::io(kDeleteFailed, opened.error()));
      // With base and target equal, this opens the sessions folder itself, and the session is then
      // removed as an entry below it.
      auto parent = safe_fs::Dir::open(*real_sessions, *real_sessions, safe_fs::Create::No);
      if (!parent) return std::unexpected(DocRuntimeError::io(kDeleteFailed, parent.error()));
      if (auto removed = safe_fs::remove_tree_below(*parent, conversation_id); !removed)
        return std::unexpected(DocRuntimeError::io(kDeleteFailed, removed.error()));
    } else if (::unlink(dir.c_str()) != 0 && errno != ENOENT) {
      // Something other than a folder stood here and was unlinked directly; one that vanished in
      // between counts as removed.
      return std::unexpected(DocRuntimeError::io(kDeleteFailed, base::IoError::last()));
    }
  }
  // Reached only once the folder is gone, so a failed removal keeps the marker and ledger for the
  // next attempt.
  remove_marker(sessions, conversation_id);
  (void)::unlink(qa_ledger::ledger_path(runtime_root, conversation_id).c_str());
  return {};
}

DocResult<void> delete_session(framework::App& app, std::string_view conversation_id) {
  if (!doc_runtime::protocol::is_valid_id(conversation_id)) return std::unexpected(invalid_id());
  auto* vm = vm_of(app);
  auto root = paths::root_dir(app);
  // Without a root there are no files to find, but the VM's session is still dropped before the
  // error is returned.
  if (!root) {
    if (vm) vm->remove_session(conversation_id);
    return std::unexpected(root.error());
  }
  return delete_under(*root, vm, conversation_id);
}

bool unused_too_long(std::optional<std::int64_t> marker_mtime, std::optional<std::int64_t> own_mtime,
                     std::int64_t now_unix) {
  // Neither time could be read: the session may be live, so it stays.
  if (!marker_mtime && !own_mtime) return false;
  std::int64_t last = marker_mtime ? *marker_mtime : *own_mtime;
  if (own_mtime && *own_mtime > last) last = *own_mtime;
  // With the marker at 1,000,000 and the folder at 1,200,000, the later time counts. At 1,804,800
  // the difference is exactly 604,800 and the session stays; one second later it goes. A time in
  // the future gives a negative difference and stays too.
  return now_unix - last > kUnusedSeconds;
}

void sweep_under(const fs::path& runtime_root, vm::VmManager* vm, std::int64_t now_unix) {
  const fs::path sessions = runtime_root / paths::kSessions;
  std::error_code ec;
  fs::directory_iterator it(sessions, ec);
  if (ec) return;
  // Names are collected before anything is deleted, because removing entries during the iteration
  // would change the folder being read.
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().native());
  }
  for (const auto& raw : names) {
    // The readable form serves the id check and the log; `raw` keeps the exact bytes for paths.
    const std::string name = base::utf8_lossy(raw);
    constexpr std::string_view kSuffix = paths::kLastUsedSuffix;
    if (name.size() >= kSuffix.size() && name.ends_with(kSuffix) &&
        doc_runtime::protocol::is_valid_id(std::string_view(name).substr(0, name.size() - kSuffix.size()))) {
      const std::string id = name.substr(0, name.size() - kSuffix.size());
      int err = 0;
      // A marker goes only when its session folder is known to be missing; after any other error
      // it stays. The `continue` keeps marker names from being judged as sessions.
      if (!lstat_of(sessions / id, &err) && err == ENOENT) (void)::unlink((sessions / raw).c_str());
      continue;
    }
    if (!doc_runtime::protocol::is_valid_id(name)) continue;
    auto marked = mtime_of(marker_path(sessions, name));
    // A folder's own time changes when entries directly in it come or go, not when a file deeper
    // down is written, so the marker is the main sign of use.
    auto own = mtime_of(sessions / raw);
    if (!unused_too_long(marked, own, now_unix)) continue;
    if (auto removed = delete_under(runtime_root, vm, name); !removed)
      base::log_line("[doc_runtime] Aufräumen der Sitzung " + name + " fehlgeschlagen: " + removed.error().message);
  }
}

void sweep(framework::App& app) {
  auto root = paths::root_dir(app);
  if (!root) return;
  sweep_under(*root, vm_of(app), unix_seconds_now());
}

namespace {
// Serves only as the template argument that tells this sweeper's type apart from others.
struct SweepTag {};
}  // namespace

// The root is looked up once and copied into the callback, while `app` is held by reference and
// must outlive the sweeper. Without a root no sweep starts. With a pass every 21,600 seconds, an
// unused session can outlast its seven days by about six hours.
void init(framework::App& app) {
  auto root = paths::root_dir(app);
  if (!root) return;
  // The pass finds the VM manager on each run; the sweeper stops before the application's
  // states go.
  framework::start_app_sweeper<SweepTag>(app, "DocSessionSweep", std::chrono::seconds(kSweepPeriodSeconds),
                                         [&app, root = *root] { sweep_under(root, vm_of(app), unix_seconds_now()); });
}

}  // namespace doc_runtime::session
