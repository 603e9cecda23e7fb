// What travels between the program and the content jobs, apart from the jobs: the program writes
// and reads it without loading the parsers.
#include <nlohmann/json.hpp>

#include "documents/internal/content_jobs.h"

namespace documents {

// Each edit becomes a pair, as in "blocks":[["s:2/t:0/p:1","Neu"]]. The list starts as an explicit
// array, so that no edits give [] and not null.
std::string write_job_args(documents::DocumentKind kind, std::span<const ContentBlockEdit> blocks) {
  nlohmann::json list = nlohmann::json::array();
  for (const ContentBlockEdit& edit : blocks) list.push_back({edit.id, edit.text});
  return nlohmann::json{{"kind", documents::kind_name(kind)}, {"blocks", std::move(list)}}.dump();
}

// The header must stay on one line: dump() without an indent writes none of its own line breaks
// and escapes those inside strings. The first '\n' therefore ends the header, whatever the
// document bytes after it contain.
std::string outcome_wire(const documents::DocumentEditOutcome& outcome) {
  std::string wire = nlohmann::json{{"applied", outcome.applied}, {"changes", outcome.changes}}.dump();
  wire += '\n';
  wire += outcome.bytes;
  return wire;
}

base::Result<documents::DocumentEditOutcome> outcome_from_wire(std::string_view wire) {
  const std::size_t line = wire.find('\n');
  if (line == std::string_view::npos) return base::fail("the write job's answer has no header line");
  // With exceptions turned off, bad JSON gives a discarded value, which fails the is_object() test
  // below.
  const nlohmann::json head = nlohmann::json::parse(wire.substr(0, line), nullptr, false);
  // The unsigned test turns away -1 and 3.0 as well as text.
  if (!head.is_object() || !head.contains("applied") || !head["applied"].is_array() || !head.contains("changes") ||
      !head["changes"].is_number_unsigned())
    return base::fail("the write job's answer has a malformed header line");
  documents::DocumentEditOutcome outcome;
  // Entries that aren't strings are skipped without an error, so applied can be shorter than
  // changes.
  for (const auto& applied : head["applied"])
    if (applied.is_string()) outcome.applied.push_back(applied.get<std::string>());
  outcome.changes = head["changes"].get<std::uint64_t>();
  outcome.bytes = std::string(wire.substr(line + 1));
  return outcome;
}

}  // namespace documents
