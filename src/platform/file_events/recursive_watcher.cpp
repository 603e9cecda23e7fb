#include "platform/file_events/recursive_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/component_path.h"
#include "base/debug_quoted.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/panic_barrier.h"
#include "base/signal_stack.h"
#include "base/unique_fd.h"

namespace platform::file_events {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                                IN_MOVED_FROM | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::string watch_limit() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  std::string value;
  in >> value;
  return value.empty() ? "?" : value;
}

bool is_dir_entry(const fs::path& folder, const dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::lstat((folder / e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

struct RecursiveWatcher::Impl {
  struct Watch {
    fs::path path;
    std::set<fs::path> roots;
  };

  base::UniqueFd fd;    // the inotify instance
  base::UniqueFd wake;  // an eventfd that ends the reader's poll
  Handler handler;
  WatcherOptions options;
  std::atomic<bool> stop{false};
  std::atomic<bool> overflow_injected{false};
  std::uint64_t events_read = 0;  // reader thread only
  // Folders moved away at the end of the last read, by cookie (reader thread only): their
  // MOVED_TO may open the next read. Forgotten after that read, or after a quiet moment.
  std::map<std::uint32_t, fs::path> unmatched_moves;
  std::thread reader;

  int add(const fs::path& folder) {
    return options.add_watch ? options.add_watch(fd.get(), folder.c_str(), kMask)
                             : ::inotify_add_watch(fd.get(), folder.c_str(), kMask);
  }

  void note_limit(const fs::path& root) {
    {
      std::lock_guard lock(mutex);
      if (!limited.insert(root).second) return;
    }
    base::log("zorivu", "Nicht genug inotify-Beobachtungen für " + base::debug_quoted(root.native()) +
                            " (fs.inotify.max_user_watches = " + watch_limit() +
                            "); tiefer liegende Ordner werden nicht beobachtet.");
  }

  // Watches `top` and every folder below it that `skip` lets through. Found entries are added
  // to `found` when given. An error only when `top` itself gets no watch.
  base::Status add_tree(const fs::path& root, const fs::path& top, const std::shared_ptr<std::atomic<bool>>& cancel,
                        std::vector<fs::path>* found) {
    std::vector<fs::path> stack{top};
    bool first = true;
    while (!stack.empty()) {
      if (cancel->load() || stop.load()) return std::unexpected(std::string("cancelled"));
      fs::path folder = std::move(stack.back());
      stack.pop_back();
      bool is_top = std::exchange(first, false);
      if (options.skip && options.skip(root, folder)) continue;
      int wd = add(folder);
      if (wd < 0) {
        int err = errno;
        if (err == ENOSPC) {
          if (is_top) return std::unexpected(base::IoError::from_errno(err).text());
          note_limit(root);
          return {};
        }
        if (is_top) return std::unexpected(base::IoError::from_errno(err).text());
        continue;
      }
      {
        std::lock_guard lock(mutex);
        if (cancel->load()) {
          auto it = by_wd.find(wd);
          if (it == by_wd.end()) ::inotify_rm_watch(fd.get(), wd);
          return std::unexpected(std::string("cancelled"));
        }
        auto& w = by_wd[wd];
        w.path = folder;
        w.roots.insert(root);
        by_path[folder] = wd;
      }
      DIR* dir = ::opendir(folder.c_str());
      if (!dir) continue;
      while (const dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        fs::path child = folder / e->d_name;
        if (found) found->push_back(child);
        if (is_dir_entry(folder, e)) stack.push_back(std::move(child));
      }
      ::closedir(dir);
    }
    return {};
  }

  // Drops the watches of `folder` and below (under the lock).
  void forget_below(const fs::path& folder) {
    for (auto it = by_path.lower_bound(folder); it != by_path.end();) {
      if (!base::has_component_prefix(it->first, folder)) {
        if (it->first.native().compare(0, folder.native().size(), folder.native()) != 0) break;
        ++it;
        continue;
      }
      ::inotify_rm_watch(fd.get(), it->second);
      by_wd.erase(it->second);
      it = by_path.erase(it);
    }
  }

  void rename_below(const fs::path& from, const fs::path& to) {
    std::vector<std::pair<fs::path, int>> moved;
    for (auto it = by_path.lower_bound(from); it != by_path.end();) {
      auto rest = base::strip_component_prefix(it->first, from);
      if (!rest) {
        if (it->first.native().compare(0, from.native().size(), from.native()) != 0) break;
        ++it;
        continue;
      }
      fs::path now = rest->empty() ? to : to / *rest;
      moved.emplace_back(now, it->second);
      by_wd[it->second].path = now;
      it = by_path.erase(it);
    }
    for (auto& [p, wd] : moved) by_path[p] = wd;
  }

  std::shared_ptr<std::atomic<bool>> cancel_flag(const fs::path& root) {
    std::lock_guard lock(mutex);
    auto it = roots.find(root);
    return it == roots.end() ? nullptr : it->second;
  }

  void dispatch(std::vector<Change>& changes) {
    for (auto& c : changes) {
      if (c.paths.empty()) continue;
      base::guard_os_callback("file-events", [&] { handler(c); });
    }
    changes.clear();
  }

  void overflow() {
    std::vector<std::pair<fs::path, std::shared_ptr<std::atomic<bool>>>> all;
    {
      std::lock_guard lock(mutex);
      for (auto& [root, flag] : roots) all.emplace_back(root, flag);
    }
    std::vector<Change> changes{{ChangeKind::Overflow, {}}};
    for (auto& [root, flag] : all) changes[0].paths.push_back(root);
    dispatch(changes);
    for (auto& [root, flag] : all) (void)add_tree(root, root, flag, nullptr);
  }

  void handle_batch(const char* buf, std::size_t len) {
    struct NewTree {
      fs::path folder;
      std::vector<fs::path> roots;
    };
    std::vector<Change> changes;
    std::vector<NewTree> trees;
    std::map<std::uint32_t, fs::path> carried = std::exchange(unmatched_moves, {});
    std::map<std::uint32_t, fs::path> moved_from;
    bool lost = false;
    auto take_move = [&](std::uint32_t cookie) -> std::optional<fs::path> {
      for (auto* moves : {&moved_from, &carried}) {
        if (auto at = moves->find(cookie); at != moves->end()) return std::move(moves->extract(at).mapped());
      }
      return std::nullopt;
    };
    auto push = [&](ChangeKind kind, fs::path p) {
      if (!changes.empty() && changes.back().kind == kind) {
        changes.back().paths.push_back(std::move(p));
      } else {
        changes.push_back({kind, {std::move(p)}});
      }
    };
    {
      std::lock_guard lock(mutex);
      for (std::size_t off = 0; off + sizeof(inotify_event) <= len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += sizeof(inotify_event) + ev->len;
        if ((ev->mask & IN_Q_OVERFLOW) || ++events_read == options.overflow_at_event) {
          lost = true;
          continue;
        }
        auto it = by_wd.find(ev->wd);
        if (it == by_wd.end()) continue;
        if (ev->mask & IN_IGNORED) {
          auto at = by_path.find(it->second.path);
          if (at != by_path.end() && at->second == ev->wd) by_path.erase(at);
          by_wd.erase(it);
          continue;
        }
        const fs::path& folder = it->second.path;
        fs::path path = ev->len > 0 && ev->name[0] ? folder / ev->name : folder;
        bool dir = ev->mask & IN_ISDIR;
        if (ev->mask & IN_DELETE_SELF) {
          push(ChangeKind::Remove, folder);
        } else if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
          push(ChangeKind::Create, path);
          if (dir) {
            std::optional<fs::path> from;
            if (ev->mask & IN_MOVED_TO) from = take_move(ev->cookie);
            if (from) {
              rename_below(*from, path);
            } else {
              trees.push_back({path, {it->second.roots.begin(), it->second.roots.end()}});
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
    unmatched_moves = std::move(moved_from);
    dispatch(changes);
    for (auto& tree : trees) {
      std::vector<fs::path> found;
      for (auto& root : tree.roots) {
        auto flag = cancel_flag(root);
        if (!flag) continue;
        (void)add_tree(root, tree.folder, flag, found.empty() ? &found : nullptr);
      }
      if (!found.empty()) changes.push_back({ChangeKind::Create, std::move(found)});
      dispatch(changes);
    }
    if (lost) overflow();
  }

  base::Status watch(const fs::path& root) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(mutex);
      auto [it, fresh] = roots.emplace(root, flag);
      if (!fresh) flag = it->second;
    }
    auto st = add_tree(root, root, flag, nullptr);
    if (!st) {
      std::lock_guard lock(mutex);
      auto it = roots.find(root);
      if (it != roots.end() && it->second == flag) roots.erase(it);
    }
    return st;
  }

  void unwatch(const fs::path& root) {
    std::lock_guard lock(mutex);
    auto it = roots.find(root);
    if (it != roots.end()) {
      it->second->store(true);
      roots.erase(it);
    }
    limited.erase(root);
    for (auto w = by_wd.begin(); w != by_wd.end();) {
      w->second.roots.erase(root);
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
  std::map<fs::path, int> by_path;
  std::map<fs::path, std::shared_ptr<std::atomic<bool>>> roots;  // with each root's cancel flag
  std::set<fs::path> limited;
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
  impl->reader = base::start_thread([raw] { base::guard_os_callback("file-events", [raw] { raw->run(); }); });
  return std::unique_ptr<RecursiveWatcher>(new RecursiveWatcher(std::move(impl)));
}

RecursiveWatcher::~RecursiveWatcher() {
  impl_->stop = true;
  std::uint64_t one = 1;
  (void)!::write(impl_->wake.get(), &one, sizeof one);
  if (impl_->reader.joinable()) impl_->reader.join();
}

base::Status RecursiveWatcher::watch(const fs::path& root) { return impl_->watch(root); }

void RecursiveWatcher::unwatch(const fs::path& root) { impl_->unwatch(root); }

void RecursiveWatcher::inject_overflow_for_testing() {
  impl_->overflow_injected = true;
  std::uint64_t one = 1;
  (void)!::write(impl_->wake.get(), &one, sizeof one);
}

std::size_t RecursiveWatcher::watch_count() const { return impl_->watch_count(); }

}  // namespace platform::file_events
