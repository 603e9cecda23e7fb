#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/panic_barrier.h"
#include "base/temp_home.h"
#include "support/fake_backend.h"
#include "update_and_reporting/error_reporting.h"
#include "update_and_reporting/telemetry_exit.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json last_breadcrumb() {
  auto crumbs = error_client::breadcrumbs();
  return crumbs.empty() ? json() : json::parse(crumbs.back());
}

// One process-wide set-up: the client, the panic report and, above it, the panic marker.
class PanicReports : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir();
    backend_ = new test_support::FakeBackend({"main"});
    framework::AppPaths paths;
    paths.data_dir = dir_->path() / "data";
    app_ = new framework::App(paths, backend_);
    error_client::start(error_client::Options{});
    panic_report::install();
    telemetry_exit::install(*app_);
  }
  static void TearDownTestSuite() {
    delete app_;
    delete backend_;
    delete dir_;
  }
  static fs::path panic_marker() { return dir_->path() / "data" / "telemetry-panic-default"; }

  static inline base::TempDir* dir_ = nullptr;
  static inline test_support::FakeBackend* backend_ = nullptr;
  static inline framework::App* app_ = nullptr;
};

TEST_F(PanicReports, ABarrierPanicWritesTheMarkerRecordsItsPlaceAndLeavesBreadcrumbs) {
  std::error_code ec;
  fs::remove(panic_marker(), ec);
  const auto before = error_client::breadcrumbs().size();
  const int line = __LINE__ + 1;
  base::guard_os_callback("test-callback", [] { throw std::runtime_error("boom"); });
  std::ifstream marker(panic_marker());
  std::string value;
  marker >> value;
  EXPECT_EQ(value.size(), 13u) << "milliseconds since the epoch";
  auto location = panic_report::peek_location();
  ASSERT_TRUE(location);
  EXPECT_NE(location->find("panic_report_test.cpp:" + std::to_string(line) + ":"), std::string::npos) << *location;
  EXPECT_EQ(panic_report::peek_location(), location) << "peek leaves it in place";
  auto crumbs = error_client::breadcrumbs();
  ASSERT_EQ(crumbs.size(), before + 2);
  auto panic = json::parse(crumbs[before]);
  EXPECT_EQ(panic["category"], "panic");
  EXPECT_EQ(panic["type"], "default");
  EXPECT_EQ(panic["level"], "error");
  EXPECT_TRUE(std::string(panic["message"]).starts_with("panic at ")) << panic.dump();
  EXPECT_EQ(last_breadcrumb()["category"], "os-callback");
}

TEST_F(PanicReports, ACaughtPanicIsReportedWithTheGuardsPlaceAndWithoutItsMessage) {
  std::error_code ec;
  fs::remove(panic_marker(), ec);
  testing::internal::CaptureStderr();
  const int line = __LINE__ + 1;
  panic_report::report_caught("documents", "read pdf", std::make_exception_ptr(std::runtime_error("secret text")));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string place = "panic_report_test.cpp:" + std::to_string(line) + ":";
  EXPECT_NE(err.find("documents: caught a panic in read pdf at "), std::string::npos) << err;
  EXPECT_NE(err.find(place), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with(": secret text\n")) << err;
  EXPECT_TRUE(fs::exists(panic_marker())) << "a caught panic still sets panicAtMs";
  auto crumb = last_breadcrumb();
  EXPECT_EQ(crumb["category"], "caught-panic");
  const std::string message = crumb["message"];
  EXPECT_TRUE(message.starts_with("documents caught a panic in read pdf at ")) << message;
  EXPECT_EQ(message.find("secret"), std::string::npos);
  EXPECT_FALSE(panic_report::peek_location()) << "report_caught takes the location";

  testing::internal::CaptureStderr();
  panic_report::report_caught("extract", "ocr", std::make_exception_ptr(42));
  EXPECT_TRUE(testing::internal::GetCapturedStderr().ends_with(": (no message)\n"));
}

TEST_F(PanicReports, APanicLocationIsPerThread) {
  std::optional<std::string> seen = std::string("unset");
  std::thread other([&] { seen = panic_report::peek_location(); });
  other.join();
  EXPECT_EQ(seen, std::nullopt);
}

}  // namespace
