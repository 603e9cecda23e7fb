/*
 * Turns inotify events into Create, Modify, Remove and Overflow changes for whole folder trees.
 * One reader thread polls the inotify descriptor and an eventfd, translates what it read under the
 * lock, and calls the handler only after letting the lock go. Two maps, watch number to folder and
 * folder to watch number, mirror each other and must change together. The first walk of a tree
 * runs on the caller's thread, later ones on the reader, and a cancel flag per root ends either. A
 * folder's move arrives as two events joined by a cookie, and the second may come one read later.
 */
#include "platform/file_events/recursive_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/debug_quoted.h"
#include "base/dir_entries.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/panic_barrier.h"
#include "base/signal_stack.h"
#include "base/unique_fd.h"

namespace platform::file_events {

namespace fs = std::filesystem;

namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW together make the call fail for a plain file or a link, so a walk
// cannot leave the tree through a link. IN_EXCL_UNLINK silences files that were deleted but are
// still open somewhere.
constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                                IN_MOVED_FROM | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Used for the log text alone, so an unreadable setting becomes "?" instead of an error.
std::string watch_limit() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  std::string value;
  in >> value;
  return value.empty() ? "?" : value;
}

// The folder's entry `name`, "/" between them unless the folder is the root.
std::string join(std::string_view folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + name.size() + 1);
  out += folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// `path` is `folder` or lies below it; both texts are made by join from one root.
bool at_or_below(std::string_view path, std::string_view folder) {
  // The prefix alone is not enough: "/r/ab" starts with "/r/a" but has 'b' where a separator must
  // stand, while "/r/a/x" has '/'. A root of "/" already ends with the separator, so there the
  // prefix settles it.
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || folder.ends_with('/') || path[folder.size()] == '/';
}

// Calls `each(name, is_dir)` for the entries of the open folder `fd`, an lstat only where the
// file system leaves the type unknown.
template <class Each>
void for_each_entry(int fd, Each&& each) {
  (void)base::for_each_dir_entry(fd, [&](std::string_view name, unsigned char type) {
    bool dir = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      // The name is copied to get a terminating null, which a string_view does not promise. An
      // entry that vanished before the lstat counts as no folder.
      dir = ::fstatat(fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    each(name, dir);
  });
}

}  // namespace

// The callers' threads run watch, unwatch and watch_count; run, handle_batch, dispatch and
// overflow belong to the reader. The mutex is not recursive: cancel_flag, note_limit and add_tree
// take it themselves and must be called without it, whereas forget_below and rename_below need it
// held.
struct RecursiveWatcher::Impl {
  // Paths are plain texts here, joined from the root: a std::filesystem::path splits itself
  // into components on every construction and compares by them, which placing 20,000 watches
  // pays for visibly.
  struct Watch {
    std::string path;
    // The roots whose trees contain this folder. The watch lives until the last of them is
    // unwatched.
    std::vector<std::string> roots;  // seldom more than one
    void add_root(const std::string& root) {
      if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
    }
  };

  base::UniqueFd fd;    // the inotify instance
  base::UniqueFd wake;  // an eventfd that ends the reader's poll
  Handler handler;
  WatcherOptions options;
  // Also read by add_tree, so a long walk on the reader thread does not hold up the destructor's
  // join.
  std::atomic<bool> stop{false};
  std::atomic<bool> overflow_injected{false};
  std::uint64_t events_read = 0;  // reader thread only
  // Folders moved away at the end of the last read, by cookie (reader thread only): their
  // MOVED_TO may open the next read. Forgotten after that read, or after a quiet moment.
  std::map<std::uint32_t, std::string> unmatched_moves;
  std::thread reader;

  // inotify answers the same watch number for a folder it already watches, which is how
  // overlapping roots come to share one watch and how a repeated walk does no harm.
  int add(const std::string& folder) {
    return options.add_watch ? options.add_watch(fd.get(), folder.c_str(), kMask)
                             : ::inotify_add_watch(fd.get(), folder.c_str(), kMask);
  }

  void note_limit(const std::string& root) {
    {
      std::lock_guard lock(mutex);
      // Only the first shortage per root is logged. unwatch removes the mark, so a root watched
      // again can log again.
      if (!limited.insert(root).second) return;
    }
    base::log("zorivu", "Nicht genug inotify-Beobachtungen für " + base::debug_quoted(root) +
                            " (fs.inotify.max_user_watches = " + watch_limit() +
                            "); tiefer liegende Ordner werden nicht beobachtet.");
  }

  // Watches `top` and every folder below it that `skip` lets through. Found entries are added
  // to `found` when given. An error only when `top` itself gets no watch.
  base::Status add_tree(const std::string& root, const std::string& top,
                        const std::shared_ptr<std::atomic<bool>>& cancel, std::vector<fs::path>* found) {
    // An explicit stack instead of recursion, so a deep tree costs heap and not call stack.
    std::vector<std::string> stack{top};
    std::optional<fs::path> root_path;  // made once, for `skip`
    bool first = true;
    while (!stack.empty()) {
      if (cancel->load() || stop.load()) return std::unexpected(std::string("cancelled"));
      std::string folder = std::move(stack.back());
      stack.pop_back();
      bool is_top = std::exchange(first, false);
      if (options.skip) {
        if (!root_path) root_path.emplace(root);
        // A skipped folder is never listed, so nothing below it is visited either. If `top` itself
        // is skipped, the walk ends with success and no watch.
        if (options.skip(*root_path, fs::path(folder))) continue;
      }
      int wd = add(folder);
      if (wd < 0) {
        // Saved at once, because later calls may overwrite errno.
        int err = errno;
        if (err == ENOSPC) {
          if (is_top) return std::unexpected(base::IoError::from_errno(err).text());
          // ENOSPC means the watch limit is reached, so the folders still on the stack are given
          // up; the watches already placed stay.
          note_limit(root);
          return {};
        }
        if (is_top) return std::unexpected(base::IoError::from_errno(err).text());
        continue;
      }
      {
        std::lock_guard lock(mutex);
        // Checked again under the lock that unwatch holds while it sets the flag. Either the flag
        // is seen here, or the watch is recorded first and unwatch finds it in by_wd. A number
        // already in by_wd serves another root and must stay.
        if (cancel->load()) {
          auto it = by_wd.find(wd);
          if (it == by_wd.end()) ::inotify_rm_watch(fd.get(), wd);
          return std::unexpected(std::string("cancelled"));
        }
        auto& w = by_wd[wd];
        w.path = folder;
        w.add_root(root);
        by_path[folder] = wd;
      }
      // Listed through no link, as it is watched (IN_DONT_FOLLOW): a folder swapped for a link
      // since its watch was placed would name the link's target's entries as if they were below.
      base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // The folder may have vanished or be unreadable. Its watch stays recorded; if the folder is
      // gone, IN_IGNORED clears the entry later.
      if (!dir) continue;
      // Listing comes after placing the watch: an entry made in between is then seen by the
      // listing, by an event, or by both, but not missed. The price is that it may be reported as
      // created twice.
      for_each_entry(dir.get(), [&](std::string_view name, bool is_dir) {
        std::string child = join(folder, name);
        if (found) found->emplace_back(child);
        if (is_dir) stack.push_back(std::move(child));
      });
    }
    return {};
  }

  // Drops the watches of `folder` and below (under the lock).
  void forget_below(const std::string& folder) {
    for (auto it = by_path.lower_bound(folder); it != by_path.end();) {
      if (!at_or_below(it->first, folder)) {
        // The walk cannot stop at the first key outside the folder. For "/r/a" the order is
        // "/r/a", "/r/a-b", "/r/a/x", because '-' sorts before '/'; the sibling is stepped over,
        // and only a key without the prefix ends the range.
        if (!it->first.starts_with(folder)) break;
        ++it;
        continue;
      }
      ::inotify_rm_watch(fd.get(), it->second);
      by_wd.erase(it->second);
      it = by_path.erase(it);
    }
  }

  // Moves the recorded paths of a renamed folder and its subtree, under the lock. The kernel's
  // watches follow the folder itself, so the numbers stay valid and only the texts change.
  void rename_below(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, int>> moved;
    for (auto it = by_path.lower_bound(from); it != by_path.end();) {
      if (!at_or_below(it->first, from)) {
        if (!it->first.starts_with(from)) break;
        ++it;
        continue;
      }
      const std::string_view rest = std::string_view(it->first).substr(from.size());
      // With "/r/a" renamed to "/r/b", the key "/r/a/x" leaves "/x"; the slash is dropped and join
      // gives "/r/b/x". The folder's own key leaves nothing and becomes `to`.
      std::string now = rest.empty() ? to : join(to, rest.substr(rest.front() == '/' ? 1 : 0));
      moved.emplace_back(now, it->second);
      by_wd[it->second].path = now;
      it = by_path.erase(it);
    }
    // Inserted only after the loop, so that the walk does not run into names it has just written.
    for (auto& [p, wd] : moved) by_path[p] = wd;
  }

  std::shared_ptr<std::atomic<bool>> cancel_flag(const std::string& root) {
    std::lock_guard lock(mutex);
    auto it = roots.find(root);
    return it == roots.end() ? nullptr : it->second;
  }

  // Must be called without the lock, so that the handler can call watch or unwatch. Changes with
  // no paths are dropped, which silences an overflow while no root is watched.
  void dispatch(std::vector<Change>& changes) {
    for (auto& c : changes) {
      if (c.paths.empty()) continue;
      base::guard_os_callback("file-events", [&] { handler(c); });
    }
    changes.clear();
  }

  // Events were lost, so folders may exist that have no watch. The handler is told the roots, then
  // their trees are walked again to place what is missing. The roots are copied first, because
  // neither step may run under the lock.
  void overflow() {
    std::vector<std::pair<std::string, std::shared_ptr<std::atomic<bool>>>> all;
    {
      std::lock_guard lock(mutex);
      for (auto& [root, flag] : roots) all.emplace_back(root, flag);
    }
    std::vector<Change> changes{{ChangeKind::Overflow, {}}};
    for (auto& [root, flag] : all) changes[0].paths.emplace_back(root);
    dispatch(changes);
    for (auto& [root, flag] : all) (void)add_tree(root, root, flag, nullptr);
  }

  void handle_batch(const char* buf, std::size_t len) {
    // The roots are copied here because the walk starts after the lock is released, when the
    // parent's entry may be gone.
    struct NewTree {
      std::string folder;
      std::vector<std::string> roots;
    };
    std::vector<Change> changes;
    std::vector<NewTree> trees;
    // Moves left over from the previous read get this one read to find their second half.
    std::map<std::uint32_t, std::string> carried = std::exchange(unmatched_moves, {});
    std::map<std::uint32_t, std::string> moved_from;
    bool lost = false;
    auto take_move = [&](std::uint32_t cookie) -> std::optional<std::string> {
      for (auto* moves : {&moved_from, &carried}) {
        if (auto at = moves->find(cookie); at != moves->end()) {
          std::string from = std::move(at->second);
          moves->erase(at);
          return from;
        }
      }
      return std::nullopt;
    };
    // Joins neighbours of the same kind without changing the order: Create a, Create b, Remove a
    // becomes two changes, the first with two paths.
    auto push = [&](ChangeKind kind, const std::string& p) {
      if (!changes.empty() && changes.back().kind == kind) {
        changes.back().paths.emplace_back(p);
      } else {
        changes.push_back({kind, {fs::path(p)}});
      }
    };
    {
      std::lock_guard lock(mutex);
      for (std::size_t off = 0; off + sizeof(inotify_event) <= len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += sizeof(inotify_event) + ev->len;
        // The counter is raised before the comparison and starts at 1, so an overflow_at_event of
        // 0 does not match. The event that hits the number is itself discarded, as a real overflow
        // would have done.
        if ((ev->mask & IN_Q_OVERFLOW) || ++events_read == options.overflow_at_event) {
          lost = true;
          continue;
        }
        auto it = by_wd.find(ev->wd);
        if (it == by_wd.end()) continue;
        if (ev->mask & IN_IGNORED) {
          auto at = by_path.find(it->second.path);
          // The path may by now belong to a newer watch, for example when the folder was deleted
          // and made again. Only an entry that still holds this number is removed.
          if (at != by_path.end() && at->second == ev->wd) by_path.erase(at);
          by_wd.erase(it);
          continue;
        }
        const std::string& folder = it->second.path;
        // An event about the watched folder itself carries no name and stands for the folder's own
        // path.
        const std::string path = ev->len > 0 && ev->name[0] ? join(folder, ev->name) : folder;
        bool dir = ev->mask & IN_ISDIR;
        if (ev->mask & IN_DELETE_SELF) {
          // A root's parent need not be watched, so this may be the only notice of its removal.
          // For a folder further down, the parent's IN_DELETE can report the same path again.
          push(ChangeKind::Remove, folder);
        } else if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
          push(ChangeKind::Create, path);
          if (dir) {
            std::optional<std::string> from;
            if (ev->mask & IN_MOVED_TO) from = take_move(ev->cookie);
            if (from) {
              // Both halves lie in watched folders, so the existing watches are kept and no walk
              // is needed.
              rename_below(*from, path);
            } else {
              // A new folder, or one moved in from elsewhere. The walk waits until the lock is
              // free, as add_tree takes it.
              trees.push_back({path, it->second.roots});
            }
          }
        } else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
          push(ChangeKind::Remove, path);
          if (dir && (ev->mask & IN_MOVED_FROM)) moved_from[ev->cookie] = path;
        } else if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
          push(ChangeKind::Modify, path);
        }
      }
      // Moved away in the last read and not back in by now: out of every watched tree, and its
      // watches would report under the old name.
      for (auto& [cookie, path] : carried) forget_below(path);
    }
    // A folder moved away in this read is not forgotten yet, since its IN_MOVED_TO may be the next
    // thing read.
    unmatched_moves = std::move(moved_from);
    // Sent before the walks, so the handler hears of a new folder before its contents.
    dispatch(changes);
    for (auto& tree : trees) {
      std::vector<fs::path> found;
      for (auto& root : tree.roots) {
        // Null when the root was unwatched since the events were translated; the tree is then not
        // walked for it.
        auto flag = cancel_flag(root);
        if (!flag) continue;
        (void)add_tree(root, tree.folder, flag, found.empty() ? &found : nullptr);
      }
      if (!found.empty()) changes.push_back({ChangeKind::Create, std::move(found)});
      dispatch(changes);
    }
    if (lost) overflow();
  }

  base::Status watch(const std::string& root) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(mutex);
      auto [it, fresh] = roots.emplace(root, flag);
      // A second call for a watched root shares the existing flag, so one unwatch cancels both
      // walks. After an unwatch a new flag is made, which leaves the old walk cancelled.
      if (!fresh) flag = it->second;
    }
    auto st = add_tree(root, root, flag, nullptr);
    if (!st) {
      std::lock_guard lock(mutex);
      auto it = roots.find(root);
      // Compares the flag and not just the name, so a registration made anew in the meantime
      // survives this failure.
      if (it != roots.end() && it->second == flag) roots.erase(it);
    }
    return st;
  }

  void unwatch(const std::string& root) {
    std::lock_guard lock(mutex);
    auto it = roots.find(root);
    if (it != roots.end()) {
      // Set before the watches are dropped and under the same lock, so a walk still running cannot
      // add one afterwards.
      it->second->store(true);
      roots.erase(it);
    }
    limited.erase(root);
    for (auto w = by_wd.begin(); w != by_wd.end();) {
      std::erase(w->second.roots, root);
      if (w->second.roots.empty()) {
        ::inotify_rm_watch(fd.get(), w->first);
        by_path.erase(w->second.path);
        w = by_wd.erase(w);
      } else {
        ++w;
      }
    }
  }

  std::size_t watch_count() const {
    std::lock_guard lock(mutex);
    return by_wd.size();
  }

  void run() {
    std::vector<char> buf(options.read_buffer_bytes ? options.read_buffer_bytes : 256 * 1024);
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    while (!stop.load()) {
      // Waits without limit unless half a move is pending. Then 10 ms of silence mean the folder
      // left the watched trees, and its watches are dropped.
      int n = ::poll(fds, 2, unmatched_moves.empty() ? -1 : 10);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (n == 0) {
        std::lock_guard lock(mutex);
        for (auto& [cookie, path] : std::exchange(unmatched_moves, {})) forget_below(path);
        continue;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t v;
        (void)!::read(wake.get(), &v, sizeof v);
        if (stop.load()) return;
        // Reset as it is read, so several requests before one wake-up cause one overflow.
        if (overflow_injected.exchange(false)) overflow();
      }
      if (fds[0].revents & POLLIN) {
        ssize_t got = ::read(fd.get(), buf.data(), buf.size());
        if (got > 0) handle_batch(buf.data(), static_cast<std::size_t>(got));
      }
    }
  }

 private:
  mutable std::mutex mutex;  // guards by_wd, by_path, roots and limited
  std::unordered_map<int, Watch> by_wd;
  std::map<std::string, int> by_path;  // byte order: a folder's subtree follows it, mixed with its siblings'
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> roots;  // with each root's cancel flag
  std::set<std::string> limited;
};

RecursiveWatcher::RecursiveWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<RecursiveWatcher>> RecursiveWatcher::create(Handler handler, WatcherOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl->fd) return std::unexpected(base::IoError::last().text());
  impl->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake) return std::unexpected(base::IoError::last().text());
  impl->handler = std::move(handler);
  impl->options = std::move(options);
  Impl* raw = impl.get();
  // Started last, since the thread uses the descriptors, handler and options at once. The raw
  // pointer stays good when the unique_ptr moves, and the destructor joins before Impl is freed.
  impl->reader = base::start_thread([raw] { base::guard_os_callback("file-events", [raw] { raw->run(); }); });
  return std::unique_ptr<RecursiveWatcher>(new RecursiveWatcher(std::move(impl)));
}

RecursiveWatcher::~RecursiveWatcher() {
  // Set before the write: a reader woken first would find it false and go back to sleep. The
  // destructor must not run on the reader thread, which cannot join itself.
  impl_->stop = true;
  std::uint64_t one = 1;
  (void)!::write(impl_->wake.get(), &one, sizeof one);
  if (impl_->reader.joinable()) impl_->reader.join();
}

// Roots are compared as text, so unwatch needs the same spelling that watch was given.
base::Status RecursiveWatcher::watch(const fs::path& root) { return impl_->watch(root.native()); }

void RecursiveWatcher::unwatch(const fs::path& root) { impl_->unwatch(root.native()); }

void RecursiveWatcher::inject_overflow_for_testing() {
  impl_->overflow_injected = true;
  std::uint64_t one = 1;
  (void)!::write(impl_->wake.get(), &one, sizeof one);
}

std::size_t RecursiveWatcher::watch_count() const { return impl_->watch_count(); }

}  // namespace platform::file_events
