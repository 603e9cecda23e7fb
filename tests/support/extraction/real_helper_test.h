#pragma once
// A test whose guarded jobs run in the real helper program of this build tree.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "extraction/guard.h"

namespace extraction::testing {

class RealHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("AMBREL_BUILD_DIR");
    GuardOptions options;
    options.helper_program =
        std::filesystem::path(dir ? dir : ".") / "libexec" / "ambrel-desktop" / "ambrel-desktop-extract-helper";
    ASSERT_TRUE(std::filesystem::exists(options.helper_program)) << options.helper_program;
    configure_guard(options);
  }
  void TearDown() override { configure_guard({}); }
};

}  // namespace extraction::testing
