#pragma once
// The answers of the commands that change a document in place (where it is, its kind, its size
// after the write, and what the edit changed) and of those that write a whole document.
//
// Thread-safety: a plain value.

#include <cstdint>
#include <string>
#include <vector>

namespace documents {

struct ZorivuDocumentEditResult {
  std::string path;
  std::string name;
  std::string kind;
  std::uint64_t size = 0;
  std::uint64_t changes = 0;
  std::vector<std::string> applied;
};

// The keys path, name, kind, size, changes, applied, in that order.
[[nodiscard]] std::string edit_result_json(const ZorivuDocumentEditResult& result);

struct ZorivuDocumentResult {
  std::string path;
  std::string name;
  std::string kind;
  std::uint64_t size = 0;
};

// The keys path, name, kind, size, in that order.
[[nodiscard]] std::string document_result_json(const ZorivuDocumentResult& result);

}  // namespace documents
