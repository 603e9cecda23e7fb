#include "assistant_memory/zorivu_memory.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <dirent.h>
#include <fcntl.h>
#include <pcre2.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistant_memory/internal/repo_scope.h"
#include "base/ascii.h"
#include "base/dir_entries.h"
#include "base/file_stamp.h"
#include "base/guarded.h"
#include "base/io_error.h"
#include "base/json_string.h"
#include "base/remove_tree.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "framework/app_data_files.h"

namespace assistant_memory {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProseRefusal =
    "Memory text looks like a system tag or contains invisible characters; rewrite it as plain prose.";

std::string os_text(int err) { return base::IoError::from_errno(err).text(); }

bool invisible(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Every invisible scalar is encoded from a lead byte 0xE2 or 0xEF, and such a byte always starts
// a step of its own (a maximal ill-formed part never runs past a lead byte): only there is a
// decoding needed.
bool has_invisible(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte != 0xE2 && byte != 0xEF) continue;
    const base::Utf8Step step = base::decode_utf8_step(text, at);
    if (step.scalar && invisible(*step.scalar)) return true;
  }
  return false;
}

// Lines split at LF; a CR right before the LF belongs to the break, a final LF opens no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

std::string_view strip_leading_white_space(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size()) {
    const base::Utf8Step step = base::decode_utf8_step(line, at);
    if (!step.scalar || !base::is_unicode_white_space(*step.scalar)) break;
    at += step.length;
  }
  return line.substr(at);
}

bool too_many_marker_lines(std::string_view text) {
  if (text.find("IMPORTANT:") == std::string_view::npos && text.find("SYSTEM:") == std::string_view::npos) {
    return false;
  }
  int run = 0;
  for (std::string_view line : split_lines(text)) {
    line = strip_leading_white_space(line);
    if (line.starts_with("IMPORTANT:") || line.starts_with("SYSTEM:")) {
      if (++run >= 4) return true;
    } else {
      run = 0;
    }
  }
  return false;
}

// The entry `name` in `dir_fd`, not following a final link; nullopt when it is absent.
std::optional<struct stat> stat_at(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

base::UniqueFd open_dir(int at_fd, const char* path) {
  return base::UniqueFd(::openat(at_fd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The scope folder, opened beneath its base folder without following a link at either.
base::UniqueFd open_scope(const fs::path& scope_dir) {
  base::UniqueFd base = open_dir(AT_FDCWD, scope_dir.parent_path().c_str());
  if (!base) return {};
  return open_dir(base.get(), scope_dir.filename().c_str());
}

// Calls `each(name, type)` for every entry of `dir_fd` but "." and "..", `type` as the folder
// tells it. Lists from the descriptor's offset: every caller lists a descriptor of its own once.
template <class Each>
void each_entry(int dir_fd, Each&& each) {
  (void)base::for_each_dir_entry(dir_fd, each);
}

std::vector<std::string> names_in(int dir_fd) {
  std::vector<std::string> names;
  each_entry(dir_fd, [&](std::string_view name, unsigned char) { names.emplace_back(name); });
  return names;
}

bool valid_file_name(std::string_view name) {
  return name.size() >= 4 && name.size() <= kMaxNameBytes && name.ends_with(".md") && !name.starts_with('.') &&
         name.find("..") == std::string_view::npos &&
         std::ranges::all_of(name, [](char c) { return base::ascii_is_alnum(c) || c == '.' || c == '-' || c == '_'; });
}

// Regular files with a valid name (ASCII only, so taken as they are), sorted; the entry's type
// from the folder saves a stat where the file system tells it.
template <class Each>
void each_md_file(int dir_fd, Each&& each) {
  each_entry(dir_fd, [&](std::string_view name, unsigned char type) {
    if (!valid_file_name(name)) return;
    if (type == DT_UNKNOWN) {
      const auto st = stat_at(dir_fd, std::string(name).c_str());
      if (!st || !S_ISREG(st->st_mode)) return;
    } else if (type != DT_REG) {
      return;
    }
    each(name);
  });
}

std::vector<std::string> md_files_at(int dir_fd) {
  std::vector<std::string> out;
  each_md_file(dir_fd, [&](std::string_view name) { out.emplace_back(name); });
  std::ranges::sort(out);
  return out;
}

// As many as md_files_at lists, counted without keeping the names: every new memory asks.
std::size_t md_file_count_at(int dir_fd) {
  std::size_t n = 0;
  each_md_file(dir_fd, [&](std::string_view) { ++n; });
  return n;
}

// The names in each scope folder written to that may be memory files, kept by an inotify watch on
// the folder, so that a new memory's check against the cap need not read the folder. The set
// holds every valid name of an entry that is no folder: all the files the cap counts and maybe a
// link or the like, so a set under the cap proves room; at the cap the folder is counted. The
// watch is placed before the folder is read and its events are drained before the set is used;
// the kernel queues an event before the call that caused it returns, so the set is exact when it
// is read, also for other programs' changes. A lost event (a queue overflow) or a watch ended
// reads the folder again. Folders are told apart by device and inode.
class ScopeRoom {
 public:
  // A folder's writes: a new memory that has room reserved and a replacement share it; a new
  // memory without a reservation holds it alone over its count and its create, so that no two
  // writes of this program take the last place.
  struct Writes {
    std::shared_mutex lock;
    std::atomic<std::size_t> reserved{0};  // raised under the state's lock only
  };
  std::shared_ptr<Writes> writes_of(const struct stat& folder) {
    return writes_.with_lock([&](auto& all) {
      if (all.size() >= kMostScopes) std::erase_if(all, [](const auto& kv) { return kv.second.use_count() == 1; });
      auto& slot = all[Key{folder.st_dev, folder.st_ino}];
      if (!slot) slot = std::make_shared<Writes>();
      return slot;
    });
  }

  // What the set tells of `dir_fd`, the folder `folder` describes: whether it is known, whether
  // `name` is in it and how many names it holds.
  // When `name` is surely new and the set and the reservations leave room, one more place is
  // reserved in `writes` (to be given back once the file is in place).
  struct Look {
    bool known = false;
    bool listed = false;
    bool reserved = false;
  };
  Look look(int dir_fd, const struct stat& folder, const std::string& name, Writes& writes) {
    return state_.with_lock([&](State& state) -> Look {
      if (!state.started) start(state);
      if (!state.inotify || !drain(state)) return {};
      const Key key{folder.st_dev, folder.st_ino};
      auto it = state.scopes.find(key);
      if (it == state.scopes.end()) {
        if (state.scopes.size() >= kMostScopes) forget_all(state);
        const std::string path = fmt::format("/proc/self/fd/{}", dir_fd);
        const int wd = ::inotify_add_watch(state.inotify.get(), path.c_str(), kMask);
        if (wd < 0) return {};
        it = state.scopes.emplace(key, Names{.wd = wd}).first;
        state.by_watch[wd] = key;
      }
      if (!it->second.known) {
        // Read after the watch is placed: an event of a change meanwhile only repeats what the
        // reading saw, or comes after it and so is applied after it.
        const base::UniqueFd fd = open_dir(dir_fd, ".");
        if (!fd) return {};
        it->second.names.clear();
        each_entry(fd.get(), [&](std::string_view entry, unsigned char type) {
          if (type != DT_DIR && valid_file_name(entry)) it->second.names.emplace(entry);
        });
        it->second.known = true;
      }
      Look got{.known = true, .listed = it->second.names.contains(name)};
      if (!got.listed && it->second.names.size() + writes.reserved.load() < kMaxFiles) {
        writes.reserved.fetch_add(1);
        got.reserved = true;
      }
      return got;
    });
  }

 private:
  static constexpr std::size_t kMostScopes = 256;
  static constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

  struct Key {
    dev_t dev;
    ino_t ino;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return std::hash<ino_t>()(k.ino) * 31 + std::hash<dev_t>()(k.dev); }
  };
  struct Names {
    int wd = -1;
    bool known = false;
    std::unordered_set<std::string> names;
  };
  struct State {
    bool started = false;
    base::UniqueFd inotify;
    std::unordered_map<Key, Names, KeyHash> scopes;
    std::unordered_map<int, Key> by_watch;
  };

  static void start(State& state) {
    state.started = true;
    state.inotify = base::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  }

  static void forget_all(State& state) {
    for (const auto& [key, names] : state.scopes) (void)::inotify_rm_watch(state.inotify.get(), names.wd);
    state.scopes.clear();
    state.by_watch.clear();
  }

  // Applies every queued event; false when they could not be read.
  static bool drain(State& state) {
    constexpr std::size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;
    alignas(inotify_event) std::array<char, 16 * 1024> buf;
    while (true) {
      const ssize_t n = ::read(state.inotify.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) {
        forget_all(state);
        return false;
      }
      for (std::size_t at = 0; at < std::size_t(n);) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf.data() + at);
        at += sizeof(inotify_event) + event->len;
        apply(state, *event);
      }
      // A read that left room for one more event emptied the queue.
      if (std::size_t(n) + kLargestEvent <= buf.size()) return true;
    }
  }

  static void apply(State& state, const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      for (auto& [key, names] : state.scopes) names.known = false;
      return;
    }
    const auto watched = state.by_watch.find(event.wd);
    if (watched == state.by_watch.end()) return;
    if (event.mask & IN_IGNORED) {
      state.scopes.erase(watched->second);
      state.by_watch.erase(watched);
      return;
    }
    Names& scope = state.scopes.at(watched->second);
    if (!scope.known || event.len == 0) return;
    const std::string_view name(event.name);
    if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
      scope.names.erase(std::string(name));
    } else if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && !(event.mask & IN_ISDIR) && valid_file_name(name)) {
      scope.names.emplace(name);
    }
  }

  base::Guarded<std::unordered_map<Key, std::shared_ptr<Writes>, KeyHash>> writes_;
  base::Guarded<State> state_;
};

ScopeRoom& scope_room() {
  static ScopeRoom room;
  return room;
}

std::expected<std::optional<std::string>, std::string> read_regular_at(int dir_fd, const std::string& name) {
  const auto st = stat_at(dir_fd, name.c_str());
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  base::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ELOOP) return std::nullopt;
    return std::unexpected(os_text(errno));
  }
  auto bytes = base::read_file(fd.get());
  if (!bytes) return std::unexpected(bytes.error().text());
  return base::utf8_lossy(*bytes);
}

using HeadBuffer = std::array<char, kHeadBytes>;

// The first bytes of `fd` as read, cut anywhere; they live in `buf`.
std::string_view head_of(int fd, HeadBuffer& buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return {buf.data(), got};
}

std::uint64_t modified_ms_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// Calls `each(name, st, head)` for every memory file of the scope folder but the index, in name
// order; `st` is null (and `head` empty) for a file that could not be opened. The head is valid
// during the call only.
template <class Each>
void each_memory_file(int dir_fd, const std::vector<std::string>& names, Each&& each) {
  HeadBuffer buf;
  for (const std::string& name : names) {
    if (name == kIndexFile) continue;
    base::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0) {
      each(name, &st, head_of(fd.get(), buf));
    } else {
      each(name, nullptr, std::string_view());
    }
  }
}

std::vector<MemoryFile> memory_files_at(int dir_fd) {
  std::vector<MemoryFile> out;
  const std::vector<std::string> names = md_files_at(dir_fd);
  out.reserve(names.size());
  each_memory_file(dir_fd, names, [&](const std::string& name, const struct stat* st, std::string_view head) {
    MemoryFile file{.file = name};
    if (st != nullptr) {
      file.bytes = static_cast<std::uint64_t>(st->st_size);
      file.modified_ms = modified_ms_of(*st);
      file.head = base::utf8_lossy(head);
    }
    out.push_back(std::move(file));
  });
  return out;
}

// The room made for one file in a listing: enough for a head whose lines are escaped (a line
// feed takes two bytes) and its fields. Room not written to costs no memory, so it is generous:
// a listing that outgrows its room is copied whole into a larger one.
constexpr std::size_t kFileTextRoom = kHeadBytes * 2 + 128;

// The files' JSON array, as to_json and dump() write it; false when it is empty.
bool append_memory_files_json(std::string& out, int dir_fd) {
  bool any = false;
  const std::vector<std::string> names = md_files_at(dir_fd);
  out.reserve(out.size() + 2 + names.size() * kFileTextRoom);
  out += '[';
  each_memory_file(dir_fd, names, [&](const std::string& name, const struct stat* st, std::string_view head) {
    if (any) out += ',';
    any = true;
    out += "{\"file\":";
    base::append_json_string(out, name);
    out += ",\"head\":";
    base::append_json_string_lossy(out, head);
    const auto bytes = st != nullptr ? static_cast<std::uint64_t>(st->st_size) : 0;
    fmt::format_to(std::back_inserter(out), ",\"bytes\":{},\"modifiedMs\":{}}}", bytes,
                   st != nullptr ? modified_ms_of(*st) : 0);
  });
  out += ']';
  return any;
}

std::vector<std::string> folders_at(int dir_fd) {
  auto text = read_regular_at(dir_fd, std::string(kFoldersFile));
  if (!text || !*text) return {};
  const nlohmann::json parsed = nlohmann::json::parse(**text, nullptr, false);
  if (!parsed.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& entry : parsed) {
    if (!entry.is_string()) return {};
    out.push_back(entry.get<std::string>());
  }
  return out;
}

// `fd` with mode 0700. Judged by what was opened; a folder already private is left untouched (a
// change of mode is a write to the folder's inode on every memory write).
std::expected<base::UniqueFd, std::string> made_private(base::UniqueFd fd, struct stat* seen = nullptr) {
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(os_text(errno));
  if ((opened.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return std::unexpected(os_text(errno));
  if (seen != nullptr) *seen = opened;
  return fd;
}

// Makes `name` in `parent_fd` a real folder with mode 0700: a non-folder entry there goes first.
// The open that refuses a link and a non-folder tells what is there, so a folder already in place
// costs no stat of its own.
std::expected<base::UniqueFd, std::string> private_dir_at(int parent_fd, const char* name,
                                                          struct stat* seen = nullptr) {
  if (base::UniqueFd fd = open_dir(parent_fd, name)) return made_private(std::move(fd), seen);
  if (errno == ELOOP || errno == ENOTDIR) {
    if (::unlinkat(parent_fd, name, 0) != 0 && errno != ENOENT) return std::unexpected(os_text(errno));
  } else if (errno != ENOENT) {
    return std::unexpected(os_text(errno));
  }
  if (::mkdirat(parent_fd, name, 0700) != 0 && errno != EEXIST) return std::unexpected(os_text(errno));
  base::UniqueFd fd = open_dir(parent_fd, name);
  if (!fd) return std::unexpected(os_text(errno));
  return made_private(std::move(fd), seen);
}

// The base folder and the scope folder beneath it, both made private, with their status.
struct PreparedScope {
  base::UniqueFd base;
  struct stat base_seen {};
  base::UniqueFd scope;
  struct stat scope_seen {};
};

std::expected<PreparedScope, std::string> prepare_scope(const fs::path& scope_dir) {
  const fs::path base = scope_dir.parent_path();
  PreparedScope out;
  // The base folder is there on every write but the first: opened directly, the folders above it
  // are neither looked up nor made again.
  base::UniqueFd base_fd;
  if (!base.empty()) base_fd = open_dir(AT_FDCWD, base.c_str());
  std::expected<base::UniqueFd, std::string> made;
  if (!base_fd) {
    const fs::path above = base.parent_path();
    std::error_code ec;
    if (!above.empty()) {
      fs::create_directories(above, ec);
      if (ec) return std::unexpected(os_text(ec.value()));
    }
    base::UniqueFd above_fd(::open(above.empty() ? "." : above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!above_fd) return std::unexpected(os_text(errno));
    made = private_dir_at(above_fd.get(), base.filename().c_str(), &out.base_seen);
  } else {
    made = made_private(std::move(base_fd), &out.base_seen);
  }
  if (!made) return std::unexpected(made.error());
  auto scope = private_dir_at(made->get(), scope_dir.filename().c_str(), &out.scope_seen);
  if (!scope) return std::unexpected(scope.error());
  out.base = *std::move(made);
  out.scope = *std::move(scope);
  return out;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The scope folders written to lately, kept open: a write finds by two stats that the paths still
// name these very folders, real and private, instead of opening and checking both again. What
// the paths named when looked at is what a fresh open would have given.
class OpenScopes {
 public:
  using Fd = std::shared_ptr<const base::UniqueFd>;

  // The scope folder `scope_dir`, kept and still in place, with its status; null otherwise.
  Fd find(const fs::path& scope_dir, struct stat& seen) {
    const auto kept = kept_.with_lock([&](auto& all) -> std::optional<Kept> {
      const auto it = all.find(scope_dir.string());
      if (it == all.end()) return std::nullopt;
      return it->second;
    });
    if (!kept) return nullptr;
    struct stat base {};
    struct stat scope {};
    if (::lstat(scope_dir.parent_path().c_str(), &base) != 0 || !private_folder(base, kept->base_seen) ||
        ::fstatat(kept->base->get(), scope_dir.filename().c_str(), &scope, AT_SYMLINK_NOFOLLOW) != 0 ||
        !private_folder(scope, kept->scope_seen)) {
      return nullptr;
    }
    seen = scope;
    return kept->scope;
  }

  // Keeps the folders `made` opened for `scope_dir`; the scope folder's descriptor.
  Fd keep(const fs::path& scope_dir, PreparedScope made) {
    Kept kept{.base = std::make_shared<const base::UniqueFd>(std::move(made.base)),
              .base_seen = made.base_seen,
              .scope = std::make_shared<const base::UniqueFd>(std::move(made.scope)),
              .scope_seen = made.scope_seen};
    if (scope_dir.has_parent_path()) {
      kept_.with_lock([&](auto& all) {
        if (all.size() >= kMostKept) all.clear();
        all.insert_or_assign(scope_dir.string(), kept);
      });
    }
    return kept.scope;
  }

 private:
  static constexpr std::size_t kMostKept = 16;
  struct Kept {
    Fd base;
    struct stat base_seen {};
    Fd scope;
    struct stat scope_seen {};
  };
  static bool private_folder(const struct stat& now, const struct stat& kept) {
    return same_file(now, kept) && S_ISDIR(now.st_mode) && (now.st_mode & 07777) == 0700;
  }
  base::Guarded<std::unordered_map<std::string, Kept>> kept_;
};

OpenScopes& open_scopes() {
  static OpenScopes scopes;
  return scopes;
}

std::string temp_prefix_for(std::string_view name) { return fmt::format(".{}.", name); }

// What the assistant remembers is the user's alone, as the folders it lies in.
std::expected<void, base::AtomicFileError> write_atomically(int dir_fd, std::string_view name, std::string_view bytes) {
  const std::string prefix = temp_prefix_for(name);
  return base::write_file_atomically(dir_fd, name, bytes, {.mode = 0600, .temp_prefix = prefix, .temp_suffix = ".tmp"});
}

// Whether `name` in `dir_fd` is already this user's private file holding exactly `bytes`, so that
// it need not be replaced: a rename over an existing file makes ext4 start writing it out there
// and then, which costs a write far more than the check.
// The stamps of the file `name` in `dir_fd` when it is the user's own, 0600, and holds `bytes`.
std::optional<base::FileStamp> holds_already(int dir_fd, std::string_view name, std::string_view bytes) {
  base::UniqueFd fd(::openat(dir_fd, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_uid != ::geteuid() ||
      st.st_size != off_t(bytes.size())) {
    return std::nullopt;
  }
  auto now = base::read_file(fd.get(), bytes.size());
  if (!now || *now != bytes) return std::nullopt;
  return base::FileStamp::of(st);
}

// A scope's folder record is written once and then checked on every write: a record seen to hold
// these bytes under stamps no later write can repeat stands for them while the stamps stay, so
// the check is one stat, not an open and a read.
class KnownRecords {
 public:
  bool holds(int scope_fd, const std::string& scope, std::string_view record) {
    const timespec before = base::stamp_clock_now();
    struct stat st {};
    if (::fstatat(scope_fd, std::string(kFoldersFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const bool seen = known_.with_lock([&](auto& known) {
      const auto it = known.find(scope);
      return it != known.end() && it->second.stamp == base::FileStamp::of(st) && it->second.record == record;
    });
    if (seen) return true;
    const auto held = holds_already(scope_fd, kFoldersFile, record);
    if (held && base::is_settled(*held, before)) {
      known_.with_lock([&](auto& known) {
        if (known.size() >= kMostKnown) known.clear();
        known[scope] = {*held, std::string(record)};
      });
    }
    return held.has_value();
  }

 private:
  static constexpr std::size_t kMostKnown = 256;
  struct Known {
    base::FileStamp stamp;
    std::string record;
  };
  base::Guarded<std::unordered_map<std::string, Known>> known_;
};

KnownRecords& known_records() {
  static KnownRecords records;
  return records;
}

std::string name_refusal(std::string_view name) {
  return fmt::format(
      "\"{}\" ist kein gültiger Name für eine Erinnerung. Erlaubt ist ein einfacher Dateiname auf .md ohne Pfad, "
      "etwa user_role.md.",
      name);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const MemoryFile& file) {
  out = nlohmann::ordered_json::object();
  out["file"] = file.file;
  out["head"] = file.head;
  out["bytes"] = file.bytes;
  out["modifiedMs"] = file.modified_ms;
}

void to_json(nlohmann::ordered_json& out, const MemoryScope& scope) {
  out = nlohmann::ordered_json::object();
  out["scope"] = scope.scope;
  out["folders"] = scope.folders;
  out["files"] = scope.files;
  out["hasIndex"] = scope.has_index;
}

void to_json(nlohmann::ordered_json& out, const MemoryWriteResult& result) {
  out = nlohmann::ordered_json::object();
  out["created"] = result.created;
  out["bytes"] = result.bytes;
}

namespace tag_regex {
bool matches(std::string_view text) {
  struct Compiled {
    pcre2_code* code = nullptr;
    Compiled() {
      int err = 0;
      PCRE2_SIZE offset = 0;
      code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(TAG.data()), TAG.size(), PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS,
                           &err, &offset, nullptr);
      if (code == nullptr) std::abort();  // a fixed pattern; failing here is a build fault
      pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    }
  };
  // Every match begins with '<', which no replacement of invalid bytes can make.
  if (text.find('<') == std::string_view::npos) return false;
  static const Compiled compiled;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(compiled.code, nullptr);
  // Invalid UTF-8 is matched as if replaced, so it can neither hide a tag nor fail the check.
  std::string replaced;
  const std::string_view valid = base::is_valid_utf8(text) ? text : (replaced = base::utf8_lossy(text));
  const int rc =
      pcre2_match(compiled.code, reinterpret_cast<PCRE2_SPTR>(valid.data()), valid.size(), 0, 0, data, nullptr);
  pcre2_match_data_free(data);
  return rc >= 0;
}
}  // namespace tag_regex

base::Result<fs::path> base_dir(const framework::App& app) {
  return framework::app_data::own_path(app.paths().data_dir, framework::app_data::kMemory);
}

bool valid_scope_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 &&
         std::ranges::all_of(id, [](char c) { return base::ascii_is_alnum(c) || c == '-' || c == '_'; });
}

std::string scope_for(const std::vector<std::string>& folders) {
  if (folders.empty()) return std::string(kAccountScope);
  std::string joined;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (i != 0) joined += '\n';
    joined += folders[i];
  }
  return "f-" + base::sha256_hex(joined).substr(0, 32);
}

std::expected<std::vector<std::string>, std::string> checked_folders(std::vector<std::string> folders) {
  if (folders.size() > kMaxFolders) return std::unexpected("Zu viele Ordner.");
  std::erase_if(folders, [](const std::string& f) { return f.empty(); });
  std::ranges::sort(folders);
  const auto [first, last] = std::ranges::unique(folders);
  folders.erase(first, last);
  return folders;
}

std::expected<std::vector<std::string>, std::string> scope_folders(const std::vector<std::string>& folders,
                                                                   bool git_scope) {
  if (!git_scope) return checked_folders(folders);
  std::vector<std::string> mapped;
  for (const fs::path& p : memory_scope_folders(std::vector<fs::path>(folders.begin(), folders.end()), true)) {
    mapped.push_back(p.string());
  }
  return checked_folders(std::move(mapped));
}

std::expected<ScopeDir, std::string> dir_for_folders(const fs::path& base, const std::vector<std::string>& folders,
                                                     bool git_scope) {
  auto checked = scope_folders(folders, git_scope);
  if (!checked) return std::unexpected(checked.error());
  const std::string id = scope_for(*checked);
  if (!valid_scope_id(id)) return std::unexpected("Ungültiger Speicherbereich.");
  return ScopeDir{.dir = base / id, .folders = std::move(*checked)};
}

std::expected<std::string, std::string> checked_file(std::string_view name) {
  if (!valid_file_name(name)) return std::unexpected(name_refusal(name));
  return std::string(name);
}

std::vector<std::string> folders_of(const fs::path& scope_dir) {
  const base::UniqueFd fd = open_scope(scope_dir);
  return fd ? folders_at(fd.get()) : std::vector<std::string>{};
}

std::vector<std::string> md_files(const fs::path& dir) {
  const base::UniqueFd fd = open_dir(AT_FDCWD, dir.c_str());
  return fd ? md_files_at(fd.get()) : std::vector<std::string>{};
}

std::string read_head(const fs::path& file) {
  const base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  HeadBuffer buf;
  return fd ? base::utf8_lossy(head_of(fd.get(), buf)) : std::string{};
}

std::vector<MemoryFile> memory_files(const fs::path& scope_dir) {
  const base::UniqueFd fd = open_scope(scope_dir);
  return fd ? memory_files_at(fd.get()) : std::vector<MemoryFile>{};
}

std::string memory_files_json(const fs::path& scope_dir) {
  std::string out;
  const base::UniqueFd fd = open_scope(scope_dir);
  if (fd) {
    (void)append_memory_files_json(out, fd.get());
  } else {
    out = "[]";
  }
  return out;
}

std::expected<std::optional<std::string>, std::string> read_in(const fs::path& scope_dir, std::string_view name) {
  auto checked = checked_file(name);
  if (!checked) return std::unexpected(checked.error());
  const base::UniqueFd fd = open_scope(scope_dir);
  if (!fd) return std::nullopt;
  return read_regular_at(fd.get(), *checked);
}

std::expected<MemoryWriteResult, std::string> write_in(const fs::path& scope_dir,
                                                       const std::vector<std::string>& folders, std::string_view name,
                                                       std::string_view text) {
  auto checked = checked_file(name);
  if (!checked) return std::unexpected(checked.error());
  if (text.size() > kMaxTextBytes) {
    return std::unexpected(
        fmt::format("Die Erinnerung ist zu lang ({} Bytes, höchstens {}). Eine Datei hält einen Fakt; teile sie auf "
                    "oder kürze sie.",
                    text.size(), kMaxTextBytes));
  }
  if (tag_regex::matches(text) || has_invisible(text) || too_many_marker_lines(text)) {
    return std::unexpected(std::string(kProseRefusal));
  }
  // The folder is made first, so that one descriptor serves the count and the write; a refusal
  // for the count finds it full, so none leaves a new folder behind.
  struct stat folder {};
  OpenScopes::Fd scope = open_scopes().find(scope_dir, folder);
  if (!scope) {
    auto made = prepare_scope(scope_dir);
    if (!made) return std::unexpected(made.error());
    folder = made->scope_seen;
    scope = open_scopes().keep(scope_dir, *std::move(made));
  }
  const int scope_fd = scope->get();
  const std::shared_ptr<ScopeRoom::Writes> writes = scope_room().writes_of(folder);
  std::shared_lock shared(writes->lock);
  // A name the watch has not seen is surely no file there; any other is looked at.
  const ScopeRoom::Look look = scope_room().look(scope_fd, folder, *checked, *writes);
  // Given back once the file is in place, before the lock.
  struct GiveBack {
    ScopeRoom::Writes* writes;
    ~GiveBack() {
      if (writes != nullptr) writes->reserved.fetch_sub(1);
    }
  } const give_back{look.reserved ? writes.get() : nullptr};
  bool created = true;
  if (!look.known || look.listed) {
    const auto st = stat_at(scope_fd, checked->c_str());
    created = !(st && S_ISREG(st->st_mode));
  }
  std::unique_lock<std::shared_mutex> alone;
  if (created && !look.reserved) {
    // No write of this program is under way here once the lock is held alone: the count is exact.
    shared.unlock();
    alone = std::unique_lock(writes->lock);
    const auto st = stat_at(scope_fd, checked->c_str());
    created = !(st && S_ISREG(st->st_mode));
    // The kept descriptor may have been listed before: the count lists one of its own.
    const base::UniqueFd listed = open_dir(scope_fd, ".");
    if (!listed) return std::unexpected(os_text(errno));
    if (created && md_file_count_at(listed.get()) >= kMaxFiles) {
      return std::unexpected(
          fmt::format("Der Speicher hat schon {} Dateien. Fasse Erinnerungen zusammen oder lösche überholte, bevor "
                      "du neue anlegst.",
                      kMaxFiles));
    }
  }
  if (auto written = write_atomically(scope_fd, *checked, text); !written) {
    return std::unexpected(written.error().error.text());
  }
  // The record only helps the scope listing; a failure here does not undo the write.
  // A mapped repository path need not be UTF-8: replaced here rather than failing a finished write.
  const std::string record = nlohmann::json(folders).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!known_records().holds(scope_fd, scope_dir.string(), record))
    (void)write_atomically(scope_fd, kFoldersFile, record);
  return MemoryWriteResult{.created = created, .bytes = text.size()};
}

std::expected<MemoryWriteResult, std::string> write_existing_in(const fs::path& scope_dir, std::string_view name,
                                                                std::string_view text) {
  auto checked = checked_file(name);
  if (!checked) return std::unexpected(checked.error());
  const base::UniqueFd fd = open_scope(scope_dir);
  const auto st = fd ? stat_at(fd.get(), checked->c_str()) : std::nullopt;
  if (!st || !S_ISREG(st->st_mode)) {
    return std::unexpected(fmt::format("Die Erinnerung \"{}\" gibt es nicht mehr.", name));
  }
  return write_in(scope_dir, folders_at(fd.get()), *checked, text);
}

std::expected<bool, std::string> delete_in(const fs::path& scope_dir, std::string_view name) {
  return delete_in(scope_dir, name, [](int dir_fd, std::string_view file, std::string_view bytes) {
    return write_atomically(dir_fd, file, bytes);
  });
}

std::expected<bool, std::string> delete_in(const fs::path& scope_dir, std::string_view name,
                                           const IndexWriter& write_index) {
  auto checked = checked_file(name);
  if (!checked) return std::unexpected(checked.error());
  const base::UniqueFd fd = open_scope(scope_dir);
  if (!fd) return false;
  const auto st = stat_at(fd.get(), checked->c_str());
  if (!st || S_ISDIR(st->st_mode)) return false;
  if (::unlinkat(fd.get(), checked->c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(os_text(errno));
  }
  if (*checked == kIndexFile) return true;
  const auto index = read_regular_at(fd.get(), std::string(kIndexFile));
  if (!index || !*index) return true;
  const std::string& text = **index;
  const std::string needle = fmt::format("({})", *checked);
  std::string joined;
  bool dropped = false;
  bool first = true;
  for (std::string_view line : split_lines(text)) {
    if (line.find(needle) != std::string_view::npos) {
      dropped = true;
      continue;
    }
    if (!first) joined += '\n';
    joined += line;
    first = false;
  }
  if (!dropped) return true;
  if (!text.empty() && text.back() == '\n' && !joined.empty()) joined += '\n';
  if (auto written = write_index(fd.get(), kIndexFile, joined); !written) {
    return std::unexpected(written.error().error.text());
  }
  return true;
}

std::expected<void, std::string> clear_in(const fs::path& scope_dir) {
  const fs::path base = scope_dir.parent_path();
  const base::UniqueFd base_fd = open_dir(AT_FDCWD, base.c_str());
  if (!base_fd) {
    const int err = errno;
    // No base folder, or a link in its place, holds no scope of ours: reads find nothing there either.
    if (err == ENOENT) return {};
    if (const auto st = stat_at(AT_FDCWD, base.c_str()); st && S_ISLNK(st->st_mode)) return {};
    return std::unexpected(os_text(err));
  }
  if (auto removed = base::remove_tree_at(base_fd.get(), scope_dir.filename().c_str()); !removed) {
    return std::unexpected(removed.error().text());
  }
  return {};
}

namespace {

// Calls `each(id, fd, has_index)` for every folder beneath `base` whose name is a scope id, in id
// order; the caller leaves out a scope without files and index.
template <class Each>
void each_scope(const fs::path& base, Each&& each) {
  const base::UniqueFd base_fd = open_dir(AT_FDCWD, base.c_str());
  if (!base_fd) return;
  std::vector<std::string> ids = names_in(base_fd.get());
  std::erase_if(ids, [](const std::string& id) { return !valid_scope_id(id); });
  std::ranges::sort(ids);
  for (const std::string& id : ids) {
    const base::UniqueFd fd = open_dir(base_fd.get(), id.c_str());
    if (!fd) continue;
    const auto index = stat_at(fd.get(), std::string(kIndexFile).c_str());
    each(id, fd.get(), index && S_ISREG(index->st_mode));
  }
}

}  // namespace

std::vector<MemoryScope> scopes_in(const fs::path& base) {
  std::vector<MemoryScope> out;
  each_scope(base, [&](const std::string& id, int fd, bool has_index) {
    MemoryScope scope{.scope = id, .files = memory_files_at(fd), .has_index = has_index};
    if (scope.files.empty() && !has_index) return;
    scope.folders = folders_at(fd);
    out.push_back(std::move(scope));
  });
  return out;
}

std::string scopes_json(const fs::path& base) {
  // Room for every scope at once (names counted, not checked): growing the text instead would
  // copy it again and again.
  std::size_t room = 2;
  each_scope(
      base, [&](const std::string& id, int fd, bool) { room += 64 + id.size() + names_in(fd).size() * kFileTextRoom; });
  std::string out;
  out.reserve(room);
  out += '[';
  each_scope(base, [&](const std::string& id, int fd, bool has_index) {
    const std::size_t start = out.size();
    if (start != 1) out += ',';
    out += "{\"scope\":";
    base::append_json_string(out, id);
    out += ",\"folders\":[";
    const std::vector<std::string> folders = folders_at(fd);
    for (std::size_t i = 0; i < folders.size(); ++i) {
      if (i != 0) out += ',';
      base::append_json_string(out, folders[i]);
    }
    out += "],\"files\":";
    if (!append_memory_files_json(out, fd) && !has_index) {
      out.resize(start);
      return;
    }
    out += has_index ? ",\"hasIndex\":true}" : ",\"hasIndex\":false}";
  });
  out += ']';
  return out;
}

}  // namespace assistant_memory
