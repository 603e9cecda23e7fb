#pragma once
// The error record of every document-runtime operation: a closed code the front end branches on
// and a German message. Its JSON form is {"code","message"}, code first, wherever it leaves the
// program (a rejected command, the status, an install's progress).
//
// Thread-safety: values only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace doc_runtime::error {

enum class DocErrorCode : std::uint8_t {
  NotInstalled,
  Unsupported,
  Disabled,  // raised nowhere; kept so the front end's list stays whole
  Busy,
  SessionInvalid,
  PathOutsideSession,
  PathOutsideScope,
  PathReadOnly,
  NotFound,
  FileTooLarge,
  QuotaExceeded,
  ProgramNotAllowed,
  SofficeUnavailable,
  Timeout,
  Cancelled,
  SpawnFailed,
  SandboxSetupFailed,
  VmStartFailed,
  VmUnresponsive,
  VmServiceUnavailable,
  HypervUnavailable,
  ProtocolMismatch,
  DownloadFailed,
  NotPublished,
  ChecksumMismatch,
  SignatureInvalid,
  ManifestIncompatible,
  DiskSpaceInsufficient,
  NotPresented,
  EditNotFound,
  EditAmbiguous,
  ExtensionNotAllowed,
  TargetExists,
  IoError,
};

inline constexpr std::size_t kDocErrorCodeCount = 34;

// The code's snake_case string ("not_installed" … "io_error").
[[nodiscard]] std::string_view code_string(DocErrorCode code);
// The code of a snake_case string, for records read back (a guest's error, a stored progress).
[[nodiscard]] std::optional<DocErrorCode> code_from_string(std::string_view text);

struct DocRuntimeError {
  DocErrorCode code = DocErrorCode::IoError;
  std::string message;

  // `io_error` with "{context}: {cause}".
  [[nodiscard]] static DocRuntimeError io(std::string_view context, const base::IoError& cause);
  [[nodiscard]] static DocRuntimeError io(std::string_view context, std::string_view cause);

  // {"code":"…","message":"…"}, compact.
  [[nodiscard]] std::string json() const;

  bool operator==(const DocRuntimeError&) const = default;
};

}  // namespace doc_runtime::error

namespace doc_runtime {
using error::DocErrorCode;
using error::DocRuntimeError;
}  // namespace doc_runtime
