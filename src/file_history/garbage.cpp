// Listing, clearing and the garbage collection that bounds each scope's part of the store.
#include <algorithm>
#include <limits>

#include "base/log.h"
#include "file_history/file_history.h"
#include "file_history/internal/store_parts.h"

namespace file_history {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxAgeMs = 2'592'000'000;  // 30 days
constexpr std::uint64_t kBlobBudget = 1'073'741'824;
constexpr std::size_t kMaxEntries = 5000;

std::uint64_t cutoff_at(std::uint64_t now) { return now < kMaxAgeMs ? 0 : now - kMaxAgeMs; }

}  // namespace

namespace internal {

bool needs_collection(std::size_t count, const Summary& sum, std::uint64_t now) {
  return count > kMaxEntries || sum.oldest_ms < cutoff_at(now) || sum.blob_bytes > kBlobBudget;
}

std::vector<FileHistoryEntry> collect_in(Entries& kept, Summary& sum, std::uint64_t now) {
  std::vector<FileHistoryEntry> removed;
  if (!needs_collection(kept.size(), sum, now)) return removed;
  const std::uint64_t cutoff = cutoff_at(now);
  std::uint64_t total = sum.blob_bytes;
  std::size_t ordered = sum.ordered;
  if (sum.oldest_ms < cutoff) {
    Entries fresh;
    total = 0;
    for (auto& e : kept) {
      if (e.at_ms < cutoff) {
        removed.push_back(std::move(e));
      } else {
        if (e.blob) total += e.size;
        fresh.push_back(std::move(e));
      }
    }
    kept = std::move(fresh);
    ordered = 0;
  }
  order_by_time(kept, ordered);
  while (kept.size() > 1 && (total > kBlobBudget || kept.size() > kMaxEntries)) {
    if (kept.front().blob) total -= std::min(total, kept.front().size);
    removed.push_back(std::move(kept.front()));
    kept.pop_front();
  }
  sum = Summary{total, kept.empty() ? std::numeric_limits<std::uint64_t>::max() : kept.front().at_ms, kept.size()};
  return removed;
}

}  // namespace internal

void collect_garbage(const Store& store, workspace_core::Scope scope) {
  auto folder = scope_folder(store, scope);
  if (!folder) return;
  IndexLock lock(store);
  const std::uint64_t now = now_ms();
  auto taken = internal::take_entries_if(store, *folder, [&](std::size_t count, const internal::Summary& sum) {
    return internal::needs_collection(count, sum, now);
  });
  if (!taken) return;
  auto& [kept, sum] = *taken;
  std::vector<std::string> dropped;
  for (const auto& e : internal::collect_in(kept, sum, now)) {
    remove_blob(*folder, e);
    dropped.push_back(e.id);
  }
  if (auto st = internal::replace_after_collection(store, *folder, std::move(kept), sum, dropped); !st) {
    base::log_line("file-history: Aufräumen konnte den Index nicht schreiben: " + st.error());
  }
}

std::vector<FileHistoryEntry> list_entries(const Store& store, workspace_core::Scope scope, const ListFilter& filter) {
  auto folder = scope_folder(store, scope);
  if (!folder) return {};
  std::vector<FileHistoryEntry> entries;
  {
    IndexLock lock(store);
    entries = read_index(store, *folder);
  }
  std::erase_if(entries, [&](const FileHistoryEntry& e) {
    return (filter.path && e.path != *filter.path) || (filter.kind && e.kind != *filter.kind);
  });
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.at_ms > b.at_ms; });
  if (entries.size() > filter.limit) entries.resize(std::size_t(filter.limit));
  return entries;
}

base::Result<std::uint64_t> clear_entries(const Store& store, workspace_core::Scope scope,
                                          std::optional<HistoryKind> kind) {
  auto folder = scope_folder(store, scope);
  if (!folder) return 0;
  std::uint64_t count = 0;
  {
    IndexLock lock(store);
    auto entries = internal::take_index(store, *folder);
    std::vector<FileHistoryEntry> others;
    for (auto& e : entries) {
      if (!kind || e.kind == *kind) {
        remove_blob(*folder, e);
        ++count;
      } else {
        others.push_back(std::move(e));
      }
    }
    TRY(write_index(store, *folder, std::move(others)));
  }
  emit_changed(store, scope);
  return count;
}

}  // namespace file_history
