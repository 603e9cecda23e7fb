#pragma once
// Write leases: while the front end holds a lease for an agent turn, new history entries of its
// scope carry the turn's conversation and turn ids; closing the lease records the after-state
// (path_state) of every path the turn's entries name, which a rewind later compares with the
// disk.
//
// Thread-safety: the leases live in the store behind one private lock, held only while the list is read or
// changed; record_after_states takes the index lock itself (call it without).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "file_history/file_history.h"
#include "workspace_core/scope.h"

namespace file_history {

struct WriteLease {
  std::string conversation_id;
  std::optional<std::string> turn_id;
  std::uint64_t number = 0;
  std::uint64_t opened_at_ms = 0;
  workspace_core::Scope scope = workspace_core::Scope::Code;
};

// A lease opened earlier than now minus this no longer counts.
inline constexpr std::uint64_t kLeaseLifetimeMs = 3'600'000;

// The attribution of the scope's live leases when they all agree, else none.
std::optional<EntryAttribution> current_attribution(const Store& store, workspace_core::Scope scope);
// Opens a lease (dropping expired ones); its number.
std::uint64_t file_history_begin_write(const Store& store, workspace_core::Scope scope, std::string conversation_id,
                                       std::optional<std::string> turn_id);
// Takes the lease with that number out of the list; nullopt when none is open.
std::optional<WriteLease> take_lease(const Store& store, std::uint64_t number);

// "absent", "dir", "unreadable" or the SHA-256 hex of the file's bytes (a final link followed
// for the content). Never fails.
std::string path_state(const std::filesystem::path& path);

// Stores the current path state in the lease's entries: those of the scope made at or after
// `start_ms` under exactly `attribution`.
void record_after_states(const Store& store, workspace_core::Scope scope, const EntryAttribution& attribution,
                         std::uint64_t start_ms);
// The same steps over the entries `select` picks (the rewind's own group).
void record_after_states_where(const Store& store, workspace_core::Scope scope,
                               const std::function<bool(const FileHistoryEntry&)>& select);

}  // namespace file_history
