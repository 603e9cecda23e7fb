/*
 * Turns the two document results into compact JSON strings; ordered_json keeps the keys in the
 * order written here, which the plain json type would sort by name.
 */
#include "documents/edit_result.h"

#include <nlohmann/json.hpp>

namespace documents {

std::string edit_result_json(const ZorivuDocumentEditResult& result) {
  const nlohmann::ordered_json answer{{"path", result.path}, {"name", result.name},       {"kind", result.kind},
                                      {"size", result.size}, {"changes", result.changes}, {"applied", result.applied}};
  // A text that is no valid UTF-8 never fails the answer.
  return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string document_result_json(const ZorivuDocumentResult& result) {
  const nlohmann::ordered_json answer{
      {"path", result.path}, {"name", result.name}, {"kind", result.kind}, {"size", result.size}};
  // Same handler as above: the default strict one would throw on a name with invalid UTF-8.
  return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace documents
