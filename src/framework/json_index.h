#pragma once
// A validating one-pass scan of a JSON text that records where each top-level member's
// value lies, without building a document. Argument readers parse only the members they
// read, so a huge byte array is never turned into a DOM, and the headless reader keeps
// the "args" text as it came.
//
// Thread-safety: a JsonIndex is immutable after construction.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framework {

class JsonIndex {
 public:
  // Scans `text` (which must outlive the index). Fails with a short reason when the
  // text is not one valid JSON value.
  static std::optional<JsonIndex> scan(std::string_view text, std::string* error = nullptr);

  bool is_object() const { return is_object_; }
  // The raw text of the member's value; the last occurrence wins, as in a parsed map.
  std::optional<std::string_view> member(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string_view>>& members() const { return members_; }

 private:
  bool is_object_ = false;
  std::vector<std::pair<std::string, std::string_view>> members_;
};

// Checks that `text` is valid JSON; on failure sets a short reason.
bool validate_json(std::string_view text, std::string* error = nullptr);

}  // namespace framework
