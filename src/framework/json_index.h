#pragma once
// A validating one-pass scan of a JSON text that records where each top-level member's
// value lies, without building a document. Argument readers parse only the members they
// read, so a huge byte array is never turned into a DOM, and the headless reader keeps
// the "args" text as it came.
//
// Nesting is limited: nlohmann's copy and dump recurse once per level, so a text that passed
// the scan can be handed to them without a deep one running out of stack.
//
// Thread-safety: a JsonIndex is immutable after construction.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framework {

// Arrays and objects open at once, the outermost counted; deeper than any real document.
inline constexpr std::size_t kMaxJsonDepth = 128;

enum class DuplicateKeys {
  LastWins,  // as a parsed map: the last occurrence of a name counts
  Refuse,    // a name twice in one object is a fault: for records whose meaning a repeat could hide
};

struct JsonScanOptions {
  std::size_t max_depth = kMaxJsonDepth;
  DuplicateKeys duplicate_keys = DuplicateKeys::LastWins;
  // Off only to read what else a text with a bad byte in it says (the id to answer it with).
  bool check_utf8 = true;
  // Off only to read what else a text with a number beyond a double in it says, likewise.
  bool check_range = true;
};

struct JsonScanError {
  enum class Kind { Syntax, Encoding, Depth, Range };
  Kind kind = Kind::Syntax;
  std::string reason;  // short, with the byte offset
  // The top-level member whose value holds the fault, when the text is an object.
  std::optional<std::string> member;
};

class JsonIndex {
 public:
  // Scans `text` (which must outlive the index): one valid JSON value, else the first fault. A
  // refused duplicate fails as `duplicate key "k" at byte N`, N the offset of its second name.
  static std::expected<JsonIndex, JsonScanError> scan(std::string_view text, const JsonScanOptions& options = {});

  bool is_object() const { return is_object_; }
  // The raw text of the member's value; the last occurrence wins, as in a parsed map.
  std::optional<std::string_view> member(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string_view>>& members() const { return members_; }

 private:
  bool is_object_ = false;
  std::vector<std::pair<std::string, std::string_view>> members_;
};

// Checks that `text` is valid JSON within kMaxJsonDepth; on failure sets a short reason.
bool validate_json(std::string_view text, std::string* error = nullptr);

// The length of the one valid JSON value at the start of `text` (white space before it
// included), within kMaxJsonDepth; nullopt when none is there.
std::optional<std::size_t> json_value_length(std::string_view text);

// The decoded text of `text` when it is exactly one JSON string (valid UTF-8, valid escapes, no
// white space around it); nullopt otherwise.
std::optional<std::string> json_string_value(std::string_view text);

// The raw texts of the elements of `text`, one JSON array with white space around it allowed,
// in order; nullopt when it is no valid array.
std::optional<std::vector<std::string_view>> json_array_elements(std::string_view text);

}  // namespace framework
