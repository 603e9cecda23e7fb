#include "github/gh.h"

#include <gtest/gtest.h>

namespace {

TEST(GhTest, PreparesTheProgramInTheFolder) {
  const auto command = gh::gh_command("/tmp", {"pr", "view"});
  EXPECT_EQ(command.cwd, "/tmp");
  EXPECT_EQ(command.args, (std::vector<std::string>{"pr", "view"}));
}

}  // namespace
