// The command-table lookup and the argument decoding of a sample of commands of every reader type.
// Input: a command name, a NUL, the call's argument text.
#include <algorithm>
#include <vector>

#include "app_shell/internal/command_table.h"
#include "fuzz_check.h"

namespace {

using app_shell::ArgType;
using app_shell::CommandEntry;

// Up to four commands per reader type, so each type's decoding sees hostile arguments even when
// the name is not one of the table.
const std::vector<const CommandEntry*>& sample() {
  static const std::vector<const CommandEntry*> picked = [] {
    std::vector<const CommandEntry*> out;
    for (ArgType type :
         {ArgType::Json, ArgType::Scope, ArgType::String, ArgType::Strings, ArgType::Lane, ArgType::Channel}) {
      int taken = 0;
      for (const CommandEntry& entry : app_shell::command_table()) {
        if (taken == 4) break;
        if (std::any_of(entry.args.begin(), entry.args.end(), [&](const auto& a) { return a.type == type; })) {
          out.push_back(&entry);
          ++taken;
        }
      }
      fuzz::check(taken > 0, "a reader type no command uses");
    }
    return out;
  }();
  return picked;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [name, args] = fuzz::split_at_nul(fuzz::as_text(data, size));
  const CommandEntry* found = app_shell::find_command(name);
  const auto table = app_shell::command_table();
  const auto it = std::find_if(table.begin(), table.end(), [&](const CommandEntry& e) { return e.name == name; });
  fuzz::check(found == (it == table.end() ? nullptr : &*it), "the lookup differs from a search of the table", name);

  const CommandEntry* entry = found;
  if (!entry) entry = sample()[std::hash<std::string_view>{}(name) % sample().size()];
  framework::IpcInvocation inv;
  inv.name = std::string(entry->name);
  inv.payload = framework::IpcPayload::json(std::string(args));
  auto st = app_shell::read_declared_args(*entry, inv);
  if (!st) fuzz::check(!st.error().empty(), "an empty argument error", inv.name);
  return 0;
}
