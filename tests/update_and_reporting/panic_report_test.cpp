/*
 * Checks what a panic leaves behind: a marker file with a time in it, a location kept per thread,
 * and breadcrumbs in the error client. It then checks how the same markers behave while an update
 * install takes over. The first fixture shares one application across its tests, while the second
 * builds one per test, because installing consumes the marker files found on disk. The client and
 * its breadcrumbs are process-wide, so tests count from what is already there instead of assuming
 * a clean start.
 */
#include <fstream>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/panic_barrier.h"
#include "base/temp_home.h"
#include "framework/app_data_files.h"
#include "support/fake_backend.h"
#include "update_and_reporting/error_reporting.h"
#include "update_and_reporting/telemetry_exit.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// With no breadcrumbs this gives JSON null, so a lookup such as ["category"] yields null and the
// expectation fails, where parsing an empty text would throw.
json last_breadcrumb() {
  auto crumbs = update_and_reporting::error_client::breadcrumbs();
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
    update_and_reporting::error_client::start(update_and_reporting::error_client::Options{});
    update_and_reporting::panic_report::install();
    update_and_reporting::telemetry_exit::install(*app_);
  }
  // Deletes in the reverse order of construction: the application was given the backend's address
  // and a path inside the temporary directory.
  static void TearDownTestSuite() {
    delete app_;
    delete backend_;
    delete dir_;
  }
  // Dereferences dir_, so it can be called only between the suite's set-up and tear-down.
  static fs::path panic_marker() { return dir_->path() / "data" / "telemetry-panic-default"; }

  static inline base::TempDir* dir_ = nullptr;
  static inline test_support::FakeBackend* backend_ = nullptr;
  static inline framework::App* app_ = nullptr;
};

TEST_F(PanicReports, ABarrierPanicWritesTheMarkerRecordsItsPlaceAndLeavesBreadcrumbs) {
  std::error_code ec;
  // Clears what an earlier test may have left, so the value read below can only come from this
  // panic. A missing file is fine.
  fs::remove(panic_marker(), ec);
  const auto before = update_and_reporting::error_client::breadcrumbs().size();
  // The guard call must stay on the very next line. Anything put between the two, even a comment,
  // makes the expected line number wrong.
  const int line = __LINE__ + 1;
  base::guard_os_callback("test-callback", [] { throw std::runtime_error("boom"); });
  std::ifstream marker(panic_marker());
  std::string value;
  marker >> value;
  // Thirteen digits covers times from 2001 to 2286; a count of seconds would have ten.
  EXPECT_EQ(value.size(), 13u) << "milliseconds since the epoch";
  auto location = update_and_reporting::panic_report::peek_location();
  ASSERT_TRUE(location);
  EXPECT_NE(location->find("panic_report_test.cpp:" + std::to_string(line) + ":"), std::string::npos) << *location;
  EXPECT_EQ(update_and_reporting::panic_report::peek_location(), location) << "peek leaves it in place";
  auto crumbs = update_and_reporting::error_client::breadcrumbs();
  // Two breadcrumbs in a fixed order: the panic itself at index `before`, then the barrier's own
  // "os-callback" entry as the last one.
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
  // As above, the report_caught call has to follow directly, because its line is the place
  // expected in the output.
  const int line = __LINE__ + 1;
  update_and_reporting::panic_report::report_caught("documents", "read pdf",
                                                    std::make_exception_ptr(std::runtime_error("secret text")));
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
  // The exception's text goes to stderr but must stay out of the breadcrumb.
  EXPECT_EQ(message.find("secret"), std::string::npos);
  EXPECT_FALSE(update_and_reporting::panic_report::peek_location()) << "report_caught takes the location";

  testing::internal::CaptureStderr();
  // An int is not a std::exception and has no what(), so the fixed text stands in for the message.
  update_and_reporting::panic_report::report_caught("extract", "ocr", std::make_exception_ptr(42));
  EXPECT_TRUE(testing::internal::GetCapturedStderr().ends_with(": (no message)\n"));
}

TEST_F(PanicReports, APanicLocationIsPerThread) {
  // Starts with a value, so nullopt at the end proves that the other thread ran and found no
  // location.
  std::optional<std::string> seen = std::string("unset");
  std::thread other([&] { seen = update_and_reporting::panic_report::peek_location(); });
  other.join();
  EXPECT_EQ(seen, std::nullopt);
}

// The hand-over to an update install. Each test installs an application of its own, so these
// run after the suite above, whose markers belong to the application it installed.
class UpdateHandover : public testing::Test {
 protected:
  // The data folder has to exist before install(), since the tests plant marker files in it first.
  UpdateHandover() : backend_({"main"}) { fs::create_directories(data_); }
  // Kept apart from the constructor because markers must be planted before it: installing reads
  // them and takes them off the disk.
  void install() {
    framework::AppPaths paths;
    paths.data_dir = data_;
    app_ = std::make_unique<framework::App>(paths, &backend_);
    update_and_reporting::telemetry_exit::install(*app_);
  }
  std::optional<std::uint64_t> marker(std::string_view name) const {
    return update_and_reporting::telemetry_exit::read_marker(data_ / name);
  }
  // The temporary stream closes at the end of the statement, so the value is on disk before
  // install() looks for it.
  void plant(std::string_view name, std::string_view value) const { std::ofstream(data_ / name) << value; }
  // No report becomes JSON null, so field checks fail with a message instead of dereferencing an
  // empty optional.
  static json report() {
    return json::parse(update_and_reporting::telemetry_exit::take_exit_report(false).value_or("null"));
  }

  // Declaration order matters: data_ is built from dir_, and app_ is destroyed before the backend
  // it points to.
  base::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  test_support::FakeBackend backend_;
  std::unique_ptr<framework::App> app_;
};

constexpr auto kClean = framework::app_data::kCleanExitMarker;
constexpr auto kPanic = framework::app_data::kPanicMarker;
constexpr auto kAlive = framework::app_data::kAliveMarker;

TEST_F(UpdateHandover, UnreportedMarkersGoBackAndNothingIsWrittenUntilItIsCancelled) {
  // Small values such as 100 and 200 cannot be mistaken for a fresh time stamp, so the checks can
  // tell a value put back from one newly written.
  plant(kClean, "100");
  plant(kPanic, "200");
  install();
  EXPECT_EQ(marker(kClean), std::nullopt) << "install takes the markers off the disk";
  update_and_reporting::telemetry_exit::begin_update_handover(*app_);
  EXPECT_EQ(marker(kClean), 100u);
  EXPECT_EQ(marker(kPanic), 200u);
  EXPECT_EQ(marker(kAlive), std::nullopt) << "an absent value removes the marker, the heartbeat's too";

  auto during = report();
  EXPECT_EQ(during["updateHandover"], true);
  EXPECT_EQ(during["cleanExitAtMs"], nullptr);
  EXPECT_EQ(during["panicAtMs"], nullptr);
  // None of the next three calls may touch the markers during the hand-over; the planted 100 and
  // 200 must survive them.
  update_and_reporting::telemetry_exit::record_clean_exit(*app_);
  update_and_reporting::telemetry_exit::record_fatal_signal();
  testing::internal::CaptureStderr();
  base::guard_os_callback("handover-test", [] { throw std::runtime_error("boom"); });
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(marker(kClean), 100u);
  EXPECT_EQ(marker(kPanic), 200u);
  EXPECT_EQ(marker(kAlive), std::nullopt);

  // Cancelling takes the markers off the disk again and makes the held values available to the
  // next report, although one was already taken during the hand-over.
  update_and_reporting::telemetry_exit::cancel_update_handover(*app_);
  EXPECT_EQ(marker(kClean), std::nullopt);
  auto after = report();
  EXPECT_EQ(after["updateHandover"], false);
  EXPECT_EQ(after["cleanExitAtMs"], 100u) << "the previous run's values were kept for the report";
  EXPECT_EQ(after["panicAtMs"], 200u);
  EXPECT_EQ(after["processAliveAtMs"], nullptr);
  update_and_reporting::telemetry_exit::record_fatal_signal();
  // The bound is a moment in 2001 in milliseconds: a current time passes, the planted 200 does
  // not.
  EXPECT_GT(marker(kPanic).value_or(0), 1'000'000'000'000u) << "marker writes resume";
}

TEST_F(UpdateHandover, AfterTheReportWasTakenItRecordsACleanExitThatCancelRemoves) {
  plant(kPanic, "200");
  install();
  // Taking the report uses up the planted value. The hand-over then has nothing to put back and
  // writes a clean exit with the current time instead.
  EXPECT_EQ(report()["panicAtMs"], 200u);
  update_and_reporting::telemetry_exit::begin_update_handover(*app_);
  EXPECT_GT(marker(kClean).value_or(0), 1'000'000'000'000u);
  EXPECT_EQ(marker(kPanic), std::nullopt) << "nothing of the reported run goes back";
  update_and_reporting::telemetry_exit::cancel_update_handover(*app_);
  EXPECT_EQ(marker(kClean), std::nullopt);
}

}  // namespace
