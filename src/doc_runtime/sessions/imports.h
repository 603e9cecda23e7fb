#pragma once
// Files into a session's uploads: from an https address, from bytes the front end holds, and from
// files in the user's granted folders. Each goes to a temporary file in uploads, hashed on the way,
// and then takes its final name: a file of the same name and the same bytes is reused, another
// gets the next number, and the name is taken by a rename that never replaces, so two imports
// racing for one name both keep their files.
//
// Thread-safety: no shared state; run on the blocking pool. Imports into one session may run at once.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc_runtime/blocking.h"
#include "doc_runtime/sessions/session.h"
#include "framework/app.h"
#include "workspace_access/access_state.h"
#include "workspace_core/scope.h"

namespace doc_runtime::files {

inline constexpr std::uint64_t kImportLimit = 104'857'600;
inline constexpr std::size_t kMaxImportPaths = 20;
inline constexpr std::uint32_t kMaxNumberedNames = 999;

struct ImportedFile {
  std::string path;
  std::string name;
  std::string runtime_path;
  std::uint64_t size = 0;
  [[nodiscard]] std::string json() const;
};

struct ImportError {
  std::string path;
  std::string error;
  DocErrorCode code = DocErrorCode::IoError;
};

struct ImportResult {
  std::vector<ImportedFile> files;
  std::vector<ImportError> errors;
  // "errors" only when there are some.
  [[nodiscard]] std::string json() const;
};

// Places the closed temporary `temp` of `uploads` under the first free numbered form of `name`,
// or reuses a file of that name with the same digest.
[[nodiscard]] DocResult<ImportedFile> store_upload(const session::Session& s, const safe_fs::Dir& uploads,
                                                   const std::string& temp, const std::string& name,
                                                   std::string_view digest, std::uint64_t size);

[[nodiscard]] DocResult<ImportedFile> import_bytes(const session::Session& s, std::span<const std::uint8_t> data,
                                                   std::string_view file_name);
[[nodiscard]] DocResult<ImportedFile> import_url(const session::Session& s, std::string_view url,
                                                 std::string_view file_name);
[[nodiscard]] DocResult<ImportResult> import_files(framework::App& app, const workspace_access::ZorivuState& state,
                                                   workspace_core::Scope scope, const session::Session& s,
                                                   const std::vector<std::string>& paths);

}  // namespace doc_runtime::files
