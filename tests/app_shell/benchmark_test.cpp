/*
 * Exercises the benchmark mode from its inputs to its output: environment text becomes flags, a
 * window size and a config, and a report text is checked and written to the path in that config.
 * The environment tests pin their variables with ScopedEnv, so values from the caller's shell
 * don't decide a case. The report tests fill in out_path alone and give each case a folder of its
 * own. write_report hands back either the path or an error text, so the result is tested before
 * either one is read. The scroll and redirect tests need neither environment nor files.
 */
#include "commands/app_shell/benchmark_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

#include "base/temp_home.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

// Blanks are dropped at the ends only: "\t1\n" is on, while "1 1" keeps its inner space and is
// off. A null value leaves the variable unset.
TEST(BenchmarkFlag, OnlyATrimmedOneCounts) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{" 1 ", true}, {"1", true},      {"\t1\n", true}, {"true", false}, {"01", false},
               {"", false},   {nullptr, false}, {"1 1", false},  {"\xff", false}};
  for (const auto& c : cases) {
    ScopedEnv env("AMBREL_TEST_FLAG", c.value);
    EXPECT_EQ(commands::benchmark::env_flag("AMBREL_TEST_FLAG"), c.on) << (c.value ? c.value : "(unset)");
  }
}

// One bad side discards both: "1024x4321" gives 1280x800, not 1024x800. The upper limits are
// inclusive, so 7680 passes and 7681 does not.
TEST(BenchmarkWindowSize, ParsesAndFallsBackForBothSides) {
  struct Case {
    std::optional<std::string> text;
    std::uint32_t w, h;
  } cases[] = {
      {"1024X768", 1024, 768},   {"1024x768", 1024, 768},   {" 800 x 600 ", 800, 600}, {"320x240", 320, 240},
      {"7680x4320", 7680, 4320}, {"100x100", 1280, 800},    {"1280x", 1280, 800},      {"x800", 1280, 800},
      {"1024", 1280, 800},       {"7681x800", 1280, 800},   {"1024x4321", 1280, 800},  {"-1x800", 1280, 800},
      {"1024x768x2", 1280, 800}, {std::nullopt, 1280, 800},
  };
  for (const auto& c : cases) {
    auto size = commands::benchmark::window_size(c.text);
    EXPECT_EQ(size, (commands::benchmark::WindowSize{c.w, c.h})) << c.text.value_or("(none)");
  }
}

TEST(BenchmarkConfig, ReadsTheEnvironmentWithItsDefaults) {
  // Unset, so the path has to be built from the time and folder passed below.
  ScopedEnv out("ZORV_BENCHMARK_OUT", nullptr);
  ScopedEnv exit("ZORV_BENCHMARK_EXIT", " 1");
  // A scenario of blanks counts as none and becomes "default".
  ScopedEnv scenario("ZORV_BENCHMARK_SCENARIO", "  ");
  // The capital matters here: this value yields "native", and "List" below yields "none", although
  // the window size accepts a capital X.
  ScopedEnv input("ZORV_BENCHMARK_INPUT", "Programmatic");
  ScopedEnv window("ZORV_BENCHMARK_WINDOW", "1024X768");
  ScopedEnv panel("ZORV_BENCHMARK_PANEL", "List");
  ScopedEnv sidebar("ZORV_BENCHMARK_SIDEBAR", "streaming");
  auto c = commands::benchmark::config_from_environment(1700000000123, "/var/tmp");
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(c.to_json().dump(),
            R"({"outPath":"/var/tmp/zorv-benchmark-1700000000123.json","exitWhenDone":true,"scenario":"default",)"
            R"("inputMode":"native","windowWidth":1024,"windowHeight":768,"panel":"none","sidebar":"streaming"})");
  // A time before the epoch is clamped to 0 in the file name.
  EXPECT_EQ(commands::benchmark::config_from_environment(-5, "/t").out_path, "/t/zorv-benchmark-0.json");
}

TEST(BenchmarkReport, WritesTheTextAsReceivedThroughAPrivateSibling) {
  base::TempDir dir;
  commands::benchmark::BenchmarkConfig c;
  // The folder "r" does not exist yet, so write_report has to create it.
  c.out_path = (dir.path() / "r" / "report.json").string();
  // The uneven spacing would be lost if the report were parsed and dumped again instead of written
  // as it came.
  const std::string text = "{ \"a\" : [1, 2] }";
  auto path = commands::benchmark::write_report(c, text);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, c.out_path);
  std::ifstream in(c.out_path);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), text);
  // Nothing is left beside the report.
  int entries = 0;
  // Adds 1 for each name other than report.json, so a leftover temporary file makes the count
  // nonzero.
  for (auto& e : fs::directory_iterator(dir.path() / "r")) entries += e.path().filename() != "report.json";
  EXPECT_EQ(entries, 0);
}

TEST(BenchmarkReport, RefusesInvalidJsonAndLeavesNoFile) {
  base::TempDir dir;
  commands::benchmark::BenchmarkConfig c;
  c.out_path = (dir.path() / "report.json").string();
  // The first text is cut short; the second is well formed, but its number overflows a double, and
  // that is refused too.
  for (const char* bad : {"{", "[1e999]"}) {
    auto r = commands::benchmark::write_report(c, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("report is not valid JSON: ")) << r.error();
  }
  // Neither the report nor a partial file may remain after a refusal.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(BenchmarkReport, APlantedPartialLinkIsNotFollowed) {
  base::TempDir dir;
  const fs::path victim = dir.path() / "victim";
  { std::ofstream(victim) << "keep"; }
  // The link sits at the name used for the partial file. Opening it for writing in the ordinary
  // way would follow it and overwrite "keep".
  fs::create_symlink(victim, dir.path() / "report.json.partial");
  commands::benchmark::BenchmarkConfig c;
  c.out_path = (dir.path() / "report.json").string();
  ASSERT_TRUE(commands::benchmark::write_report(c, "[]"));
  std::ifstream in(victim);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
}

TEST(BenchmarkReport, AFolderThatCannotBeMadeIsNamed) {
  base::TempDir dir;
  { std::ofstream(dir.path() / "file") << "x"; }
  commands::benchmark::BenchmarkConfig c;
  // "file" is a regular file, so no folder can be made below it. The error must name the folder,
  // not the report.
  c.out_path = (dir.path() / "file" / "sub" / "report.json").string();
  auto r = commands::benchmark::write_report(c, "1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("cannot create " + (dir.path() / "file" / "sub").string() + ": ")) << r.error();
}

TEST(BenchmarkScroll, ObjectOrFiveElementArray) {
  using nlohmann::json;
  EXPECT_TRUE(commands::benchmark::parse_native_scroll_args(json::parse(R"([1,2,3,"down",16])")));
  EXPECT_TRUE(commands::benchmark::parse_native_scroll_args(
      json::parse(R"({"x":1.5,"y":2,"clicks":3,"direction":"up","intervalMs":16,"extra":true})")));
  // In turn: four elements, negative clicks, no intervalMs, a bare string, and a number as the
  // direction.
  for (const char* bad : {R"([1,2,3,"down"])", R"([1,2,-3,"down",16])", R"({"x":1,"y":2,"clicks":3,"direction":"up"})",
                          R"("down")", R"([1,2,3,4,16])"}) {
    EXPECT_FALSE(commands::benchmark::parse_native_scroll_args(json::parse(bad))) << bad;
  }
}

TEST(BenchmarkRedirect, ScriptOnlyWhenOnWithTheRoute) {
  EXPECT_EQ(commands::benchmark::redirect_script(false, "saver"), "");
  auto plain = commands::benchmark::redirect_script(true, std::nullopt);
  EXPECT_NE(plain.find("function zorvBenchmarkRedirect"), std::string::npos);
  EXPECT_NE(plain.find("location.replace(\"/benchmark\")"), std::string::npos);
  // The placeholder in the script's template must be gone once the route is filled in.
  EXPECT_EQ(plain.find("__ZORV_BENCHMARK_TARGET__"), std::string::npos);
  EXPECT_NE(commands::benchmark::redirect_script(true, "saver").find("\"/benchmark?perf=saver\""), std::string::npos);
  // The route is matched by case, so "Saver" falls back to the plain one. The closing quote in the
  // search text tells it apart from "/benchmark?perf=saver".
  EXPECT_NE(commands::benchmark::redirect_script(true, "Saver").find("\"/benchmark\""), std::string::npos);
}

}  // namespace
