#pragma once
// The office files the extraction tests read, made once per test process by ooxml_fixtures.py
// with Debian's Python libraries. A machine without them skips (exit 77).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/temp_home.h"
#include "support/files.h"

namespace extraction::testing {

inline std::string office_fixture(std::string_view name) {
  static const std::unique_ptr<base::TempDir> folder = [] {
    auto dir = std::make_unique<base::TempDir>();
    if (std::system("/usr/bin/python3 -c 'import docx' 2>/dev/null") != 0) {
      std::fprintf(stderr, "python3-docx is missing: skipped\n");
      std::_Exit(77);
    }
    const std::string command =
        "/usr/bin/python3 " AMBREL_EXTRACTION_TEST_DIR "/ooxml_fixtures.py '" + dir->path().string() + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "the fixture maker failed: " << command;
    return dir;
  }();
  const std::string bytes = test_support::read_file(folder->path() / name);
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

}  // namespace extraction::testing
