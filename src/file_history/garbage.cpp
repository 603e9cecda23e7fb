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
bool over_bounds(const internal::Entries& entries, std::uint64_t cutoff) {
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
  internal::Entries kept = internal::take_entries(store, *folder);
  std::vector<FileHistoryEntry> removed;
  if (std::any_of(kept.begin(), kept.end(), [&](const auto& e) { return e.at_ms < cutoff; })) {
    internal::Entries fresh;
    for (auto& e : kept) {
      if (e.at_ms < cutoff) {
        removed.push_back(std::move(e));
      } else {
        fresh.push_back(std::move(e));
      }
    }
    kept = std::move(fresh);
  }
  auto by_time = [](const auto& a, const auto& b) { return a.at_ms < b.at_ms; };
  if (!std::is_sorted(kept.begin(), kept.end(), by_time)) std::stable_sort(kept.begin(), kept.end(), by_time);
  std::uint64_t total = 0;
  for (const auto& e : kept) {
    if (e.blob) total += e.size;
  }
  while (kept.size() > 1 && (total > kBlobBudget || kept.size() > kMaxEntries)) {
    if (kept.front().blob) total -= std::min(total, kept.front().size);
    removed.push_back(std::move(kept.front()));
    kept.pop_front();
  }
  std::vector<std::string> dropped;
  for (const auto& e : removed) {
    remove_blob(*folder, e);
    dropped.push_back(e.id);
  }
  if (auto st = internal::replace_after_collection(store, *folder, std::move(kept), dropped); !st) {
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
