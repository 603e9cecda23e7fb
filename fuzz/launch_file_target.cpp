// The workspace launch file parser. Every runnable entry names a program, its environment is in
// byte order of the names, and the command-text splitter yields words or a reason.
#include <algorithm>

#include "fuzz_check.h"
#include "terminals/launch_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto file = terminals::parse_launch_file(text);
  if (!file) {
    fuzz::check(!file.error().empty(), "an empty file error");
  } else {
    for (const auto& entry : file->entries) {
      fuzz::check(!entry.command.empty() && !entry.command.front().empty(), "an entry without a program", text);
      fuzz::check(std::is_sorted(entry.env.begin(), entry.env.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; }),
                  "an environment out of order", text);
    }
    for (const auto& invalid : file->invalid) fuzz::check(!invalid.reason.empty(), "a refusal without reason", text);
  }
  auto words = terminals::split_command(text);
  if (words) {
    for (const auto& w : *words) (void)w;
  } else {
    fuzz::check(!words.error().empty(), "an empty split error");
  }
  return 0;
}
