// Adapters of the console commands: read and clear a preview's console buffer.
#include <memory>
#include <optional>
#include <string>

#include "framework/app.h"
#include "ipc/preview_inspect.h"
#include "preview_inspect/preview_console.h"

namespace ipc {
namespace {

// The key's buffer, held while the command uses it (an eviction meanwhile only unlists it).
std::shared_ptr<preview_inspect::ConsoleBuffer> buffer_of(framework::IpcInvocation& inv,
                                                          const std::optional<std::string>& key) {
  return inv.app->state<preview_inspect::PreviewConsoleState>()->buffer(preview_inspect::normalize_preview_key(key));
}

}  // namespace

void code_preview_console(framework::IpcInvocation&& inv, args::CodePreviewConsole args) {
  const auto buffer = buffer_of(inv, args.preview_key);
  std::optional<std::string_view> wanted;
  if (args.level) wanted = *args.level;
  inv.resolver.resolve_json(preview_inspect::report_json(buffer->read(wanted, args.limit)));
}

void code_preview_console_clear(framework::IpcInvocation&& inv, args::CodePreviewConsoleClear args) {
  buffer_of(inv, args.preview_key)->clear();
  inv.resolver.resolve_null();
}

}  // namespace ipc
