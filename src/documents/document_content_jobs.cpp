// The content model's guard jobs and what travels between them and the program.
#include <nlohmann/json.hpp>

#include "documents/internal/content_jobs.h"
#include "documents/internal/pdf_content.h"

namespace documents {
namespace {

base::Result<documents::DocumentKind> kind_of_args(const nlohmann::json& args) {
  // The order of these tests matters: reading a missing key from a const JSON object is undefined,
  // so contains must come first. Arguments that failed to parse are no object and end in the
  // failure below.
  const auto kind = args.is_object() && args.contains("kind") && args["kind"].is_string()
                        ? documents::kind_from_name(args["kind"].get<std::string>())
                        : std::nullopt;
  if (!kind) return base::fail("the job's arguments name no document kind");
  return *kind;
}

// [[a, b], …] of the job's arguments under `key`.
std::vector<std::pair<std::string, std::string>> pairs_of_args(const nlohmann::json& args, const char* key) {
  // Items that are not a pair of two strings are dropped without an error:
  // [["f:0","Ja"],["f:1",3]] gives one pair.
  std::vector<std::pair<std::string, std::string>> out;
  if (!args.is_object()) return out;
  if (const auto list = args.find(key); list != args.end() && list->is_array())
    for (const auto& item : *list)
      if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string())
        out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
  return out;
}

}  // namespace

base::Result<std::string> pdf_fields_write_job(const extraction::JobInput& input) {
  // The pairs hold their own copies of the strings, so they can be moved into the edits although
  // the parsed JSON is already gone when the loop runs.
  std::vector<ContentFieldEdit> edits;
  for (auto& [id, value] : pairs_of_args(nlohmann::json::parse(input.args, nullptr, false), "edits"))
    edits.push_back({std::move(id), std::move(value)});
  ASSIGN_OR_RETURN(const documents::DocumentEditOutcome outcome, write_pdf_fields(input.bytes, edits));
  return outcome_wire(outcome);
}

base::Result<std::string> pdf_form_fill_job(const extraction::JobInput& input) {
  std::vector<DocumentFieldEdit> edits;
  for (auto& [name, value] : pairs_of_args(nlohmann::json::parse(input.args, nullptr, false), "fields"))
    edits.push_back({std::move(name), std::move(value)});
  // The job calls the unguarded filler because it already runs under the guard; fill_pdf_form
  // would hand the work to the guard again.
  ASSIGN_OR_RETURN(const documents::DocumentEditOutcome outcome, fill_pdf_form_unguarded(input.bytes, edits));
  return outcome_wire(outcome);
}

base::Result<std::string> content_read_job(const extraction::JobInput& input) {
  // Parsing with exceptions off turns bad text into a discarded value, which kind_of_args then
  // rejects, so nothing is thrown here.
  const nlohmann::json args = nlohmann::json::parse(input.args, nullptr, false);
  ASSIGN_OR_RETURN(const documents::DocumentKind kind, kind_of_args(args));
  // It starts as a failure only to have a value; each of the four kinds replaces it. A new kind
  // needs its own case here and in content_write_job.
  base::Result<DocumentContent> content = base::fail("");
  switch (kind) {
    case documents::DocumentKind::docx: content = read_docx(input.bytes); break;
    case documents::DocumentKind::pptx: content = read_pptx(input.bytes); break;
    case documents::DocumentKind::xlsx: content = read_xlsx(input.bytes); break;
    case documents::DocumentKind::pdf: content = read_pdf(input.bytes); break;
  }
  if (!content) return base::fail(content.error());
  // The content crosses back to the program as JSON text, which read_document_content turns into
  // the model with content_from_json.
  return content_json(*content);
}

base::Result<std::string> content_write_job(const extraction::JobInput& input) {
  const nlohmann::json args = nlohmann::json::parse(input.args, nullptr, false);
  ASSIGN_OR_RETURN(const documents::DocumentKind kind, kind_of_args(args));
  std::vector<ContentBlockEdit> blocks;
  // kind_of_args has proved that args is an object. A missing list or skipped items just leave
  // fewer blocks, and with none left write_docx refuses the job with its own message.
  if (const auto list = args.find("blocks"); list != args.end() && list->is_array())
    for (const auto& item : *list)
      if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string())
        blocks.push_back({item[0].get<std::string>(), item[1].get<std::string>()});
  base::Result<documents::DocumentEditOutcome> outcome = base::fail("");
  switch (kind) {
    case documents::DocumentKind::docx: outcome = write_docx(input.bytes, blocks); break;
    case documents::DocumentKind::pptx: outcome = write_pptx(input.bytes, blocks); break;
    case documents::DocumentKind::pdf: outcome = write_pdf(input.bytes, blocks); break;
    // Cell edits never come this way: apply_document_content calls write_xlsx directly, and this
    // job reads only blocks from its arguments.
    case documents::DocumentKind::xlsx: return base::fail("the write job takes no workbook");
  }
  if (!outcome) return base::fail(outcome.error());
  // The whole new file travels inside this text together with the applied lines; outcome_from_wire
  // unpacks it on the program side.
  return outcome_wire(*outcome);
}

}  // namespace documents
