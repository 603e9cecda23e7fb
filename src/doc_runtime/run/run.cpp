#include "doc_runtime/run/run.h"

namespace doc_runtime::run {

std::string_view program_name(Program program) {
  switch (program) {
    case Program::Python: return "python";
    case Program::Soffice: return "soffice";
    case Program::Bash: return "bash";
  }
  return "python";
}

std::optional<Program> program_from_name(std::string_view name) {
  for (auto p : {Program::Python, Program::Soffice, Program::Bash})
    if (program_name(p) == name) return p;
  return std::nullopt;
}

std::string_view purpose_name(RunPurpose purpose) { return purpose == RunPurpose::Qa ? "qa" : "model"; }

std::optional<RunPurpose> purpose_from_name(std::string_view name) {
  if (name == "model") return RunPurpose::Model;
  if (name == "qa") return RunPurpose::Qa;
  return std::nullopt;
}

}  // namespace doc_runtime::run
