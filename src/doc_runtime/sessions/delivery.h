#pragma once
// Outputs leaving a session: saved into a granted folder of a scope or handed to an export, and
// only when the SHA-256 of exactly the bytes that leave is recorded in the conversation's QA
// ledger. A save hashes the staged copy it hands on; an export hashes the bytes it returns.
//
// Thread-safety: no shared state; run on the blocking pool.

#include <cstdint>
#include <string>
#include <string_view>

#include "doc_runtime/blocking.h"
#include "doc_runtime/sessions/session.h"
#include "framework/app.h"
#include "workspace_access/access_state.h"
#include "workspace_core/scope.h"

namespace doc_runtime::files {

inline constexpr std::uint64_t kDeliveryLimit = 67'108'864;

struct SavedFile {
  std::string path;
  std::uint64_t bytes = 0;
  [[nodiscard]] std::string json() const;
};

// The output's whole content once its digest is found in the ledger.
[[nodiscard]] DocResult<std::string> presented_output_bytes(const session::Session& s, std::string_view source);

// Stages a hashed copy in host-tmp, checks its digest, and saves it through the workspace's own
// saving rules (backup, event); the staged copy is removed whatever happens.
[[nodiscard]] DocResult<SavedFile> save_output(framework::App& app, const workspace_access::ZorivuState& state,
                                               workspace_core::Scope scope, const session::Session& s,
                                               std::string_view source, std::string_view target, bool overwrite);

// The code a workspace saving refusal maps to.
[[nodiscard]] DocErrorCode save_error_code(std::string_view text);

}  // namespace doc_runtime::files
