// Listing, clearing and the garbage collection that bounds each scope's part of the store.
#include <algorithm>

#include "base/log.h"
#include "file_history/file_history.h"
#include "file_history/internal/store_parts.h"

namespace file_history {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxAgeMs = 2'592'000'000;  // 30 days
constexpr std::uint64_t kBlobBudget = 1'073'741'824;
constexpr std::size_t kMaxEntries = 5000;

// Whether the collection would drop anything: an entry past the cutoff, or more than the bounds.
bool over_bounds(const std::vector<FileHistoryEntry>& entries, std::uint64_t cutoff) {
  if (entries.size() > kMaxEntries) return true;
  std::uint64_t total = 0;
  for (const auto& e : entries) {
    if (e.at_ms < cutoff) return true;
    if (e.blob) total += e.size;
  }
  return total > kBlobBudget;
}

}  // namespace

void collect_garbage(const Store& store, zorivu::Scope scope) {
  auto folder = scope_folder(store, scope);
  if (!folder) return;
  IndexLock lock(store);
  const std::uint64_t now = now_ms();
  const std::uint64_t cutoff = now < kMaxAgeMs ? 0 : now - kMaxAgeMs;
  if (!over_bounds(*internal::load_index(store, *folder), cutoff)) return;
  auto entries = internal::take_index(store, *folder);
  std::vector<FileHistoryEntry> kept, removed;
  for (auto& e : entries) (e.at_ms < cutoff ? removed : kept).push_back(std::move(e));
  const bool expired = !removed.empty();
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.at_ms < b.at_ms; });
  std::uint64_t total = 0;
  for (const auto& e : kept) {
    if (e.blob) total += e.size;
  }
  std::size_t evict = 0;
  while (kept.size() - evict > 1 && (total > kBlobBudget || kept.size() - evict > kMaxEntries)) {
    const auto& oldest = kept[evict++];
    if (oldest.blob) total -= std::min(total, oldest.size);
  }
  for (std::size_t i = 0; i < evict; ++i) removed.push_back(std::move(kept[i]));
  kept.erase(kept.begin(), kept.begin() + std::ptrdiff_t(evict));
  for (const auto& e : removed) remove_blob(*folder, e);
  if (!expired && evict == 0) return;
  if (auto st = write_index(store, *folder, std::move(kept)); !st) {
    base::log_line("file-history: Aufräumen konnte den Index nicht schreiben: " + st.error());
  }
}

std::vector<FileHistoryEntry> list_entries(const Store& store, zorivu::Scope scope, const ListFilter& filter) {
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

base::Result<std::uint64_t> clear_entries(const Store& store, zorivu::Scope scope, std::optional<HistoryKind> kind) {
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
