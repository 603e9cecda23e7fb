#pragma once
// A stand-in gh first on the PATH: it appends its arguments to a file (one per line, each run
// ended by a line "--"), and answers from files named after its first two arguments ("pr-view",
// "api-graphql"; "run-view-<job>" for a log read): <key>.out to standard output, <key>.err to
// standard error, <key>.code the exit status (0 when missing).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/temp_home.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/shell.h"

namespace github_test {

class FakeGh {
 public:
  FakeGh() : path_("PATH") {
    test_support::write_script(dir_.path() / "gh", R"sh(d=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a" >> "$d/args"; done
printf -- '--\n' >> "$d/args"
k="$1-$2"
[ "$k" = run-view ] && k="$k-$4"
[ -f "$d/$k.err" ] && cat "$d/$k.err" >&2
[ -f "$d/$k.out" ] && cat "$d/$k.out"
[ -f "$d/$k.code" ] && exit "$(cat "$d/$k.code")"
exit 0)sh");
    const char* old = std::getenv("PATH");
    path_.set(dir_.path().string() + ":" + (old ? old : "/usr/bin:/bin"));
  }

  // Answers of the run whose first arguments make `key`.
  void answer(const std::string& key, std::string_view out, std::string_view err = {}, int code = 0) const {
    test_support::write_file(dir_.path() / (key + ".out"), out);
    if (!err.empty()) test_support::write_file(dir_.path() / (key + ".err"), err);
    if (code != 0) test_support::write_file(dir_.path() / (key + ".code"), std::to_string(code));
  }

  // The argument lists of every run so far, in order.
  [[nodiscard]] std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> all(1);
    for (auto& line : test_support::lines_of(test_support::read_file(dir_.path() / "args"))) {
      if (line == "--") {
        all.emplace_back();
      } else {
        all.back().push_back(std::move(line));
      }
    }
    all.pop_back();
    return all;
  }

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  base::TempDir dir_;
  test_support::ScopedEnv path_;
};

}  // namespace github_test
