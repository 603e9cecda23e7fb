#pragma once
// A stand-in `gh` first on PATH for runner tests: each run records its arguments (NUL-separated)
// and its working folder, then prints the scripted standard output and error and exits with the
// scripted code. PATH holds only its folder for the fixture's life: use it from one thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/temp_home.h"
#include "git/captured_run.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace github_test {

// A finished run as the captured runner reports it.
inline git::GitRun finished(std::optional<int> code, std::string out, std::string err = "") {
  git::GitRun run;
  run.code = code;
  run.stdout_text = std::move(out);
  run.stderr_text = std::move(err);
  return run;
}

class RecordedGh {
 public:
  RecordedGh() {
    namespace fs = std::filesystem;
    bin_ = dir_.path() / "bin";
    records_ = dir_.path() / "records";
    script_ = dir_.path() / "script";
    fs::create_directories(records_);
    fs::create_directories(script_);
    test_support::write_script(bin_ / "gh", fmt::format(R"SH(PATH=/usr/bin:/bin
d='{}'
s='{}'
n=$(ls "$d" | grep -c argv)
for a in "$@"; do printf '%s\0' "$a"; done > "$d/$n.argv"
pwd -P > "$d/$n.cwd"
[ -f "$s/out" ] && cat "$s/out"
[ -f "$s/err" ] && cat "$s/err" >&2
exit "$(cat "$s/code" 2>/dev/null || echo 0)")SH",
                                                        records_.string(), script_.string()));
    // Only the stand-in: an installed gh must not answer in its place.
    path_.set(bin_.string());
  }

  // What the next runs print and how they end.
  void answer(std::string_view out, std::string_view err = "", int code = 0) const {
    test_support::write_file(script_ / "out", out);
    test_support::write_file(script_ / "err", err);
    test_support::write_file(script_ / "code", std::to_string(code));
  }
  // gh gone from the PATH.
  void remove() const { std::filesystem::remove(bin_ / "gh"); }
  // A gh that is found but cannot start.
  void break_interpreter() const {
    test_support::write_file(bin_ / "gh", "#!/nonexistent/interpreter\n");
    std::filesystem::permissions(bin_ / "gh", std::filesystem::perms(0755));
  }

  int runs() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(records_)) n += e.path().extension() == ".argv";
    return n;
  }
  std::vector<std::string> argv(int n) const {
    std::vector<std::string> out;
    std::string cur;
    for (char c : test_support::read_file(records_ / fmt::format("{}.argv", n))) {
      if (c != '\0') {
        cur += c;
        continue;
      }
      out.push_back(cur);
      cur.clear();
    }
    return out;
  }
  std::filesystem::path cwd(int n) const {
    auto text = test_support::read_file(records_ / fmt::format("{}.cwd", n));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  base::TempDir dir_;
  std::filesystem::path bin_, records_, script_;
  test_support::ScopedEnv path_{"PATH"};
};

}  // namespace github_test
