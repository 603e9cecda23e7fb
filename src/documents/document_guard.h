#pragma once
// Keeps the plain-text write and edit tools off office documents, PDFs and OneNote files, which
// a text write would destroy. Judged by the extension, else by the first 8,192 bytes (a missing
// or unreadable file passes).
//
// Thread-safety: stateless; reads the file, so call it from a blocking worker.

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace documents {

// Nothing when the target may be written as text, else the German refusal naming `tool_label`.
[[nodiscard]] base::Status reject_document_overwrite(const std::filesystem::path& path, std::string_view tool_label);
// The same for a caller that has just looked whether the target is there: a target that is not
// has no content to judge.
[[nodiscard]] base::Status reject_document_overwrite(const std::filesystem::path& path, std::string_view tool_label,
                                                     bool exists);

}  // namespace documents
