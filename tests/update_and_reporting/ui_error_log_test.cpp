#include "update_and_reporting/ui_error_log.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/temp_home.h"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(UiErrorLog, RecordsInKeyOrderWithNullsForMissingStacks) {
  base::TempDir dir;
  auto path =
      update_and_reporting::log_ui_error_in(dir.path(), {"b", "boom \"x\"", std::nullopt, std::nullopt}, "0.16.5", 42);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir.path() / "ui-errors.log");
  (void)update_and_reporting::log_ui_error_in(dir.path(), {"b", "m", "s", "c"}, "0.16.5", 43);
  EXPECT_EQ(read(*path),
            "{\"at\":42,\"boundary\":\"b\",\"componentStack\":null,\"message\":\"boom \\\"x\\\"\",\"stack\":null,"
            "\"version\":\"0.16.5\"}\n"
            "{\"at\":43,\"boundary\":\"b\",\"componentStack\":\"c\",\"message\":\"m\",\"stack\":\"s\",\"version\":"
            "\"0.16.5\"}\n");
}

TEST(UiErrorLog, TextsAreCutTo8000CodePoints) {
  base::TempDir dir;
  std::string message;
  for (int i = 0; i < 10000; ++i) message += "\xc3\xa4";  // ä, two bytes, one code point
  (void)update_and_reporting::log_ui_error_in(dir.path(), {"b", message, message, std::nullopt}, "0.16.5", 1);
  auto text = read(dir.path() / "ui-errors.log");
  std::string kept;
  for (int i = 0; i < 8000; ++i) kept += "\xc3\xa4";
  EXPECT_NE(text.find("\"message\":\"" + kept + "\""), std::string::npos);
  EXPECT_NE(text.find("\"stack\":\"" + kept + "\""), std::string::npos);
}

TEST(UiErrorLog, RotatesOnlyPastTheLimit) {
  for (auto [size, rotated] : {std::pair<std::size_t, bool>{1048576, false}, {1048577, true}}) {
    base::TempDir dir;
    std::ofstream(dir.path() / "ui-errors.log") << std::string(size, 'x');
    auto path = update_and_reporting::log_ui_error_in(dir.path(), {"b", "m", std::nullopt, std::nullopt}, "0.16.5", 1);
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::exists(dir.path() / "ui-errors.log.1"), rotated) << size;
    EXPECT_EQ(fs::file_size(*path) < size, rotated) << size;
  }
}

TEST(FramesLog, KeepsTheFirst2000LinesAndAnswersThePath) {
  base::TempDir dir;
  std::vector<std::string> lines;
  for (int i = 0; i < 2500; ++i) lines.push_back(std::to_string(i));
  auto path = update_and_reporting::log_frames_in(dir.path() / "logs", lines);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir.path() / "logs" / "frames.log");
  auto text = read(*path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2000);
  EXPECT_TRUE(text.ends_with("\n1999\n"));
  // An empty list answers the path and writes nothing.
  base::TempDir other;
  auto empty = update_and_reporting::log_frames_in(other.path(), {});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(fs::exists(*empty));
}

TEST(FramesLog, AFailedRotationStillAppends) {
  base::TempDir dir;
  std::ofstream(dir.path() / "frames.log") << std::string(update_and_reporting::kRotateBytes + 1, 'x');
  // A folder where the rotated file would go makes the rename fail.
  fs::create_directories(dir.path() / "frames.log.1" / "keep");
  auto path = update_and_reporting::log_frames_in(dir.path(), {"new"});
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::file_size(*path), update_and_reporting::kRotateBytes + 1 + 4);
}

}  // namespace

#include "update_and_reporting/telemetry_exit.h"

namespace {

TEST(ExitMarkers, ReadAsUnsignedNumbersOrAbsent) {
  base::TempDir dir;
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"1700000000000", 1700000000000u},
      {" 42\n", 42u},
      {"+7", 7u},
      {"-5", std::nullopt},
      {"12ab", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"+", std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(dir.path() / "m", std::ios::trunc) << c.text;
    EXPECT_EQ(update_and_reporting::telemetry_exit::read_marker(dir.path() / "m"), c.value) << c.text;
  }
  EXPECT_EQ(update_and_reporting::telemetry_exit::read_marker(dir.path() / "missing"), std::nullopt);
}

}  // namespace
