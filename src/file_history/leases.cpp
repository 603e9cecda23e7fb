// Write leases, path states and the after-state recording.
#include "file_history/leases.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <vector>

#include "file_history/internal/store_parts.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace file_history {
namespace fs = std::filesystem;

namespace {

// Clamped at 0, because unsigned subtraction would wrap to a huge value and expire every lease. At
// now = 5,000,000 the cutoff is 1,400,000, and a lease opened exactly then still counts, since
// both callers compare with <.
std::uint64_t cutoff(std::uint64_t now) { return now < kLeaseLifetimeMs ? 0 : now - kLeaseLifetimeMs; }

}  // namespace

// Expired leases are skipped here as well, because they leave the list only when the next lease is
// opened.
std::optional<EntryAttribution> current_attribution(const Store& store, workspace_core::Scope scope) {
  const std::uint64_t from = cutoff(now_ms());
  return store.parts().leases.with_lock([&](std::vector<WriteLease>& leases) -> std::optional<EntryAttribution> {
    std::optional<EntryAttribution> found;
    for (const auto& lease : leases) {
      if (lease.scope != scope || lease.opened_at_ms < from) continue;
      EntryAttribution a{lease.conversation_id, lease.turn_id};
      if (!found) {
        found = std::move(a);
      } else if (!(*found == a)) {
        // With two different turns open in one scope, an entry cannot be pinned on either, so
        // neither is named. Several leases of the same turn compare equal and do not get this far.
        return std::nullopt;
      }
    }
    return found;
  });
}

// The number comes from an atomic counter before the lock is taken, so it is unique even among
// concurrent callers. The first one is 0, which is therefore a valid lease number.
std::uint64_t file_history_begin_write(const Store& store, workspace_core::Scope scope, std::string conversation_id,
                                       std::optional<std::string> turn_id) {
  const std::uint64_t number = store.parts().lease_counter.fetch_add(1);
  const std::uint64_t now = now_ms();
  store.parts().leases.with_lock([&](std::vector<WriteLease>& leases) {
    const std::uint64_t from = cutoff(now);
    // Drops expired leases of both scopes; take_lease no longer finds their numbers.
    std::erase_if(leases, [&](const WriteLease& l) { return l.opened_at_ms < from; });
    leases.push_back({std::move(conversation_id), std::move(turn_id), number, now, scope});
  });
  return number;
}

// Age is not checked, so an expired lease still in the list is handed out too. A second call with
// the same number gets nullopt.
std::optional<WriteLease> take_lease(const Store& store, std::uint64_t number) {
  return store.parts().leases.with_lock([&](std::vector<WriteLease>& leases) -> std::optional<WriteLease> {
    for (auto it = leases.begin(); it != leases.end(); ++it) {
      if (it->number != number) continue;
      WriteLease lease = std::move(*it);
      leases.erase(it);
      return lease;
    }
    return std::nullopt;
  });
}

// lstat looks at the link itself while open follows it. A dangling link, or a link to a folder, is
// therefore "unreadable" and not "absent" or "dir".
std::string path_state(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  if (S_ISDIR(st.st_mode)) return "dir";
  // Non-blocking, so a pipe at the path cannot hold the caller; only regular files have content.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return "unreadable";
  // Asked of the open descriptor, because the path may name something else by now than it did at
  // lstat.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return "unreadable";
  base::Sha256 hash;
  std::vector<std::uint8_t> buf(1 << 20);
  while (true) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "unreadable";
    if (n == 0) break;
    hash.update(std::span<const std::uint8_t>(buf.data(), std::size_t(n)));
  }
  return base::hex_lower(hash.finish());
}

// Works in three steps: choose the entries under the index lock, hash their files without it, then
// store the states under it again. Hashing large files thus does not block other users of the
// index.
void record_after_states_where(const Store& store, workspace_core::Scope scope,
                               const std::function<bool(const FileHistoryEntry&)>& select) {
  auto folder = scope_folder(store, scope);
  if (!folder) return;
  std::map<std::string, std::string> path_of;  // selected id → path
  {
    IndexLock lock(store);
    for (const auto& e : read_index(store, *folder)) {
      if (select(e)) path_of[e.id] = e.path;
    }
  }
  if (path_of.empty()) return;
  std::map<std::string, std::string> state_of;  // path → state, each hashed once
  for (const auto& [id, path] : path_of) {
    if (!state_of.contains(path)) state_of[path] = path_state(fs::path(path));
  }
  // The index may have changed during the hashing, so it is read afresh and matched by id. Entries
  // gone meanwhile are skipped, and new ones keep their after-state.
  IndexLock lock(store);
  auto entries = read_index(store, *folder);
  for (auto& e : entries) {
    auto it = path_of.find(e.id);
    if (it != path_of.end()) e.after_sha256 = state_of[it->second];
  }
  // A failed write is only logged; the caller is not told.
  if (auto st = write_index(store, *folder, std::move(entries)); !st) {
    base::log_line("file-history: Zustand nach dem Schreiben nicht speicherbar: " + st.error());
  }
}

void record_after_states(const Store& store, workspace_core::Scope scope, const EntryAttribution& attribution,
                         std::uint64_t start_ms) {
  record_after_states_where(store, scope, [&](const FileHistoryEntry& e) {
    return e.at_ms >= start_ms && e.attribution && *e.attribution == attribution;
  });
}

}  // namespace file_history
