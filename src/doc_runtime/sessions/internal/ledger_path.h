#pragma once
// Where a conversation's QA ledger lives: <runtime root>/qa/<id>.json. Sessions move it on adopt
// and remove it on delete; the ledger itself reads and writes it.
//
// Thread-safety: pure.

#include <filesystem>
#include <string>
#include <string_view>

namespace doc_runtime::qa_ledger {

[[nodiscard]] inline std::filesystem::path ledger_path(const std::filesystem::path& runtime_root,
                                                       std::string_view conversation_id) {
  return runtime_root / "qa" / (std::string(conversation_id) + ".json");
}

}  // namespace doc_runtime::qa_ledger
