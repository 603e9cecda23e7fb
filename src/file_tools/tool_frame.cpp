/*
 * Hands a prepared body to the pool with a completion hook that emits the event, adding the error
 * text on failure.
 */
#include "file_tools/tool_frame.h"

#include "framework/pool_answer.h"

namespace file_tools {

framework::Task run_tool(framework::IpcInvocation inv, PrepareTool prepare) {
  auto prepared = prepare(inv);
  if (!prepared) co_return;
  // Read before inv is moved into the pool call below.
  framework::App* app = inv.app;
  framework::PoolAnswer how;
  how.on_done = [app, event = std::move(prepared->event)](const base::Result<std::string>& outcome) {
    if (app) fs_records::emit_fs_event(*app, event, outcome ? std::nullopt : std::optional(outcome.error()));
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(prepared->body), std::move(how));
}

}  // namespace file_tools
