#pragma once
// The host folder of each area of a session, which the model-path methods of Session resolve
// against and the file operations open their files below.
//
// Thread-safety: pure.

#include <filesystem>

#include "doc_runtime/sessions/session.h"

namespace doc_runtime::session {

[[nodiscard]] const std::filesystem::path& area_folder(const Session& s, SessionArea area);

}  // namespace doc_runtime::session
