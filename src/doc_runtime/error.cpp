#include "doc_runtime/internal/error.h"

#include <array>

#include "base/json_string.h"

namespace doc_runtime::error {

namespace {

constexpr std::array<std::string_view, kDocErrorCodeCount> kCodes = {
    "not_installed",
    "unsupported",
    "disabled",
    "busy",
    "session_invalid",
    "path_outside_session",
    "path_outside_scope",
    "path_read_only",
    "not_found",
    "file_too_large",
    "quota_exceeded",
    "program_not_allowed",
    "soffice_unavailable",
    "timeout",
    "cancelled",
    "spawn_failed",
    "sandbox_setup_failed",
    "vm_start_failed",
    "vm_unresponsive",
    "vm_service_unavailable",
    "hyperv_unavailable",
    "protocol_mismatch",
    "download_failed",
    "not_published",
    "checksum_mismatch",
    "signature_invalid",
    "manifest_incompatible",
    "disk_space_insufficient",
    "not_presented",
    "edit_not_found",
    "edit_ambiguous",
    "extension_not_allowed",
    "target_exists",
    "io_error",
};
static_assert(static_cast<std::size_t>(DocErrorCode::IoError) + 1 == kDocErrorCodeCount);

}  // namespace

std::string_view code_string(DocErrorCode code) { return kCodes[static_cast<std::size_t>(code)]; }

std::optional<DocErrorCode> code_from_string(std::string_view text) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i] == text) return static_cast<DocErrorCode>(i);
  }
  return std::nullopt;
}

DocRuntimeError DocRuntimeError::io(std::string_view context, const base::IoError& cause) {
  return io(context, cause.text());
}

DocRuntimeError DocRuntimeError::io(std::string_view context, std::string_view cause) {
  std::string message(context);
  message += ": ";
  message += cause;
  return {DocErrorCode::IoError, std::move(message)};
}

std::string DocRuntimeError::json() const {
  std::string out = "{\"code\":\"";
  out += code_string(code);
  out += "\",\"message\":";
  base::append_json_string_lossy(out, message);
  out += '}';
  return out;
}

}  // namespace doc_runtime::error
