// The protected-command guard: word splitting in both dialects and the verdict over a small fixed
// tree. Input: one byte choosing the dialect, then the command line. Words are never empty, and a
// line that names the protected key file as a word of its own is never let through.
#include <algorithm>

#include "base/log.h"
#include "fixed_tree.h"
#include "fuzz_check.h"
#include "workspace_access/command_words.h"
#include "workspace_access/protected_command.h"
#include "workspace_access/protected_locations.h"

namespace {

using workspace_access::Dialect;

struct Guard {
  workspace_access::ProtectedLocations locations;
  workspace_access::EnvLookup env;
};

const Guard& guard() {
  static const Guard g = [] {
    base::set_log_sink_for_testing([](std::string_view) {});
    const auto& tree = fuzz::fixed_tree();
    Guard out;
    out.locations = workspace_access::ProtectedLocations::build(tree.home, tree.app_data, {"/proc", "/run/user"});
    out.env = [home = tree.home.native()](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home;
      return std::nullopt;
    };
    return out;
  }();
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& tree = fuzz::fixed_tree();
  const Dialect dialect = (data[0] & 1) ? Dialect::WindowsStyle : Dialect::Posix;
  const std::string_view line = fuzz::as_text(data + 1, size - 1);

  const auto words = workspace_access::script_words(line, dialect);
  for (const auto& w : words) fuzz::check(!w.empty(), "an empty word", line);

  auto verdict = workspace_access::check_command(guard().locations, tree.granted, words, guard().env);
  const bool names_key = std::find(words.begin(), words.end(), tree.key_file.native()) != words.end();
  if (names_key) fuzz::check(!verdict, "the key file named as a word was let through", line);
  if (!verdict) fuzz::check(!verdict.error().empty(), "an empty refusal");
  return 0;
}
