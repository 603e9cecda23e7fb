// The tool inventory against real PATH folders: found files, skipped names, the cut at 32,
// lookups that pass over what cannot run, through the command's adapter as a page calls it.
#include "github/dev_tools.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/temp_home.h"
#include "framework/app.h"
#include "ipc/github.h"
#include "support/command_call.h"
#include "support/fake_backend.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;

// Puts scripts and plain files into two temporary folders, points PATH at them, and asks which
// programs are found, partly through the command and partly through the functions behind it. The
// fixture replaces PATH for the length of a test, so the results rest on what the test itself
// placed there. The cases cover the order of answers, the rule for names, the cut in the list, and
// entries that exist but cannot run.
class DevTools : public ::testing::Test {
 protected:
  fs::path tool(const fs::path& folder, const std::string& name) {
    test_support::write_script(folder / name, "exit 0");
    return folder / name;
  }
  std::string call(const std::string& args) {
    return test_support::call(app_, &ipc::code_dev_tools, "code_dev_tools", args);
  }

  base::TempDir dir_;
  fs::path first_ = dir_.path() / "first";
  fs::path second_ = dir_.path() / "second";
  // The double colon leaves an empty entry between the folders, so whatever is found in the second
  // folder was found past it.
  std::string path_ = first_.string() + "::" + second_.string();
  // Declared after path_, whose text it is given.
  test_support::ScopedEnv env_{"PATH", path_.c_str()};
  test_support::FakeBackend backend_{{"main"}};
  framework::App app_{framework::AppPaths{}, &backend_};
};

TEST_F(DevTools, FoundAndMissingProgramsInTheOrderAsked) {
  const auto gh = tool(first_, "gh");
  const auto git = tool(second_, "git");
  // Objects of this type compare without regard to the order of their keys, so this checks the
  // values, and the text comparisons further down check the order.
  const nlohmann::json expected = nlohmann::json::array({
      {{"name", "gh"}, {"available", true}, {"path", gh.string()}},
      {{"name", "git"}, {"available", true}, {"path", git.string()}},
      {{"name", "no-such-tool-xyz"}, {"available", false}, {"path", nullptr}},
  });
  const std::string answer = call(R"({"names":["gh","git","no-such-tool-xyz"]})");
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  EXPECT_EQ(nlohmann::json::parse(answer.substr(3)), expected);
  // The keys of each entry in their order.
  EXPECT_EQ(answer, "ok " + github::dev_tools_json(github::dev_tools({"gh", "git", "no-such-tool-xyz"})));
  EXPECT_TRUE(answer.starts_with(R"(ok [{"name":"gh","available":true,"path":")")) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"name":"no-such-tool-xyz","available":false,"path":null}])")) << answer;
}

TEST_F(DevTools, NamesThatBreakTheRuleAreNeverLookedUp) {
  // Both files exist and could run, so their absence from the answer comes from the rule for names
  // and not from a failed lookup.
  tool(first_, ".hidden");
  tool(first_, "a b");
  // A refused name gets no entry at all, unlike a missing program, which is answered with
  // available set to false.
  EXPECT_EQ(call(R"({"names":["../bin/sh",".hidden","","a b","/bin/sh","bär"]})"), "ok []");
  // The limit is 64 characters: 64 pass and 65 do not. A dot may end a name but not begin it.
  const std::vector<std::pair<std::string, bool>> rule = {
      {std::string(64, 'n'), true},
      {std::string(65, 'n'), false},
      {"a.b_c-9", true},
      {"x.", true},
      {".x", false},
      {"a/b", false},
      {"", false},
      {"a\tb", false},
  };
  for (const auto& [name, ok] : rule) EXPECT_EQ(github::is_program_name(name), ok) << name;
  const auto long_name = std::string(64, 'n');
  const auto found = tool(first_, long_name);
  // The longer file is there to be found, so the single result below shows that the length alone
  // kept it out.
  tool(first_, std::string(65, 'n'));
  const auto tools = github::dev_tools({long_name, std::string(65, 'n')});
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].path, found.string());
}

TEST_F(DevTools, OnlyTheFirst32NamesCountBadOnesIncluded) {
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back("tool" + std::to_string(i));
  const auto tools = github::dev_tools(forty);
  ASSERT_EQ(tools.size(), 32u);
  EXPECT_EQ(tools.back().name, "tool31");
  // 31 bad names and 5 good ones make 36. The first 32 are the bad ones and ok0, so one result
  // comes back; a cut made after the bad names were dropped would let all five through.
  std::vector<std::string> mixed(31, "a/b");
  for (int i = 0; i < 5; ++i) mixed.push_back("ok" + std::to_string(i));
  const auto one = github::dev_tools(mixed);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].name, "ok0");
}

TEST_F(DevTools, WhatCannotRunIsPassedOverForALaterEntry) {
  test_support::write_file(first_ / "plain", "not a program");
  // A folder usually carries execute permission too, so testing that permission alone would take
  // it for a program.
  fs::create_directories(first_ / "folder");
  const auto plain = tool(second_, "plain");
  const auto folder = tool(second_, "folder");
  const auto tools = github::dev_tools({"plain", "folder", "plain"});
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].path, plain.string());
  EXPECT_EQ(tools[1].path, folder.string());
  EXPECT_EQ(tools[2].name, tools[0].name);  // a duplicate is answered again
  EXPECT_EQ(tools[2].path, tools[0].path);
  // What is left is the plain file in the first folder, which cannot run, so the next lookup has
  // no path to give.
  fs::remove(plain);
  EXPECT_FALSE(github::dev_tools({"plain"})[0].path);  // nothing is cached
}

TEST_F(DevTools, WithoutPathNothingIsFound) {
  tool(first_, "gh");
  // Takes PATH out of the environment altogether. The gh script is still in its folder, so it is
  // the missing variable that hides it.
  test_support::ScopedEnv no_path("PATH", nullptr);
  EXPECT_EQ(call(R"({"names":["gh"]})"), R"(ok [{"name":"gh","available":false,"path":null}])");
}

TEST_F(DevTools, NamesMustBeAnArrayOfTexts) {
  for (const std::string args : {R"({})", R"({"names":"gh"})", R"({"names":[1]})"}) {
    const std::string answer = call(args);
    EXPECT_TRUE(answer.starts_with("err ")) << args << " " << answer;
  }
}

}  // namespace
