/*
 * Converts a run purpose to its name and back; the reverse match is case-sensitive and unknown
 * names give nullopt.
 */
#include "doc_runtime/run/internal/run.h"

namespace doc_runtime::run {

std::string_view purpose_name(RunPurpose purpose) { return purpose == RunPurpose::Qa ? "qa" : "model"; }

std::optional<RunPurpose> purpose_from_name(std::string_view name) {
  if (name == "model") return RunPurpose::Model;
  if (name == "qa") return RunPurpose::Qa;
  return std::nullopt;
}

}  // namespace doc_runtime::run
