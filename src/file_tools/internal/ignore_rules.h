#pragma once
// Rules in gitignore syntax, compiled once per file into one RE2 set: the rules of one ignore
// file (relative to its folder), or the override globs of a search. The last matching rule
// decides; "!" turns a rule around; a trailing "/" limits it to folders; a "/" at the start or
// inside anchors it to the folder; "**" as a whole component spans any number of folders.
//
// Thread-safety: immutable once built; share freely.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace re2 {
class RE2;
}

namespace file_tools::internal {

enum class IgnoreMatch { None, Ignore, Whitelist };

// Ignore files pass over lines they cannot read; override globs refuse them.
enum class BadLines { Skip, Refuse };

class IgnoreRules {
 public:
  [[nodiscard]] static base::Result<IgnoreRules> parse(std::string_view text, BadLines bad = BadLines::Skip);

  // `rel`: the path below the rules' folder, "/"-separated, without a leading "/".
  [[nodiscard]] IgnoreMatch match(std::string_view rel, bool is_dir) const;
  [[nodiscard]] bool empty() const { return rules_.empty(); }
  // Whether some rule is not negated (an override glob that selects files).
  [[nodiscard]] bool has_positive() const;

 private:
  struct Rule {
    bool negated = false;
    bool dir_only = false;
    std::shared_ptr<const re2::RE2> re;
  };
  std::vector<Rule> rules_;
};

// The regular expression (over bytes, anchored at both ends) a gitignore pattern stands for, or
// nothing for a blank or comment line. Exposed for the tests.
struct TranslatedRule {
  std::string regex;
  bool negated = false;
  bool dir_only = false;
};
[[nodiscard]] base::Result<std::optional<TranslatedRule>> translate_rule(std::string_view line);

}  // namespace file_tools::internal
