// The product variant of the install (compiled with AMBREL_DEVELOPER_BUILD=0) under the product
// settings: no ZORV_VIZARI_CLI_* variable counts, and the override variable is noted once.
#include <gtest/gtest.h>

#include "agent_cli/vizari_cli_install.h"
#include "base/log_capture.h"
#include "base/temp_home.h"
#include "framework/app.h"
#include "support/fake_backend.h"
#include "support/scoped_env.h"

namespace {

using test_support::ScopedEnv;

TEST(AgentCliProduct, TheOverrideIsIgnoredAndNotedOnce) {
  base::TempDir dir;
  framework::AppPaths paths{.home = dir.path(), .data_dir = dir.path() / "data"};
  test_support::FakeBackend backend;
  framework::App app(paths, &backend);
  // A pin of the environment would offer this platform; the product reads only its settings.
  ScopedEnv pin("ZORV_VIZARI_CLI_PIN", (R"({"version":"9.9.9","protocolCheckedWith":"9.9.9","platforms":{")" +
                                        std::string(agent_cli::platform_name()) + R"(":{"sha256":")" +
                                        std::string(64, 'a') + R"(","size":1}}})")
                                           .c_str());
  ScopedEnv override_path("ZORV_VIZARI_CLI_PATH", "");
  const std::string unsupported =
      "vizari_cli_unsupported_platform: Für dieses System (linux x86_64) gibt es keine geprüfte Vizari-CLI.";
  base::LogCapture log;

  // Set but empty: nothing to note.
  EXPECT_EQ(agent_cli::current_status(app).error, unsupported);
  EXPECT_TRUE(log.lines().empty());

  override_path.set(FAKE_VIZARI_PATH);
  for (int i = 0; i < 2; ++i) {
    const auto status = agent_cli::current_status(app);
    EXPECT_EQ(agent_cli::to_json(status),
              R"({"state":"error","version":null,"pinnedVersion":"2.1.292","error":")" + unsupported + "\"}");
    auto resolved = agent_cli::resolve_cli(app);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error(), unsupported);
  }
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "[vizari_cli_install] ZORV_VIZARI_CLI_PATH gilt nur in Entwickler-Builds und wird ignoriert."});
}

}  // namespace
