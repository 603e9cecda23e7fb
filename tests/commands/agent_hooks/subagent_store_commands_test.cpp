// The subagent store's commands: their arguments first, then the data folder they need.
#include <gtest/gtest.h>

#include <string>

#include "framework/app.h"
#include "ipc/agent_hooks.h"
#include "support/command_call.h"
#include "support/fake_backend.h"

namespace {

using test_support::call;

// Calls four store commands on an application with no data folder and expects the same refusal
// from each. A fifth call sends a number as `taskId` and gets the argument error instead, which
// shows that arguments are checked before the folder is looked for.
TEST(SubagentStoreCommands, WithoutADataFolderEveryCommandSaysSoAfterItsArguments) {
  test_support::FakeBackend backend{{"main"}};
  // Default paths leave the data folder unset, which is the only condition the first four answers
  // depend on.
  framework::App app{framework::AppPaths{}, &backend};
  const std::string no_dir = R"(err "Das App-Datenverzeichnis konnte nicht ermittelt werden.")";
  EXPECT_EQ(
      call(app, &ipc::subagent_store_put, "subagent_store_put", R"({"conversationId":"c","taskId":"t","content":"x"})"),
      no_dir);
  EXPECT_EQ(call(app, &ipc::subagent_store_get, "subagent_store_get", R"({"taskId":"t"})"), no_dir);
  EXPECT_EQ(call(app, &ipc::subagent_store_list, "subagent_store_list", R"({"conversationId":"c"})"), no_dir);
  EXPECT_EQ(call(app, &ipc::subagent_store_delete, "subagent_store_delete", R"({"conversationId":"c"})"), no_dir);
  // The folder is still missing here, so this text can only come from a check that runs earlier.
  EXPECT_EQ(call(app, &ipc::subagent_store_get, "subagent_store_get", R"({"taskId":5})"),
            "err \"invalid args `taskId` for command `subagent_store_get`: invalid type: integer `5`, expected a "
            "string\"");
}
}  // namespace
