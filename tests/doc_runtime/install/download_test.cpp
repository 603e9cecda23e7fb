// Resumable, verified downloads from the loopback store: ranges, entity tags, faults and retries.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>

#include "base/random.h"
#include "base/sha256.h"
#include "base/ascii.h"
#include "base/hex.h"
#include "base/temp_home.h"
#include "doc_runtime/install/internal/download.h"
#include "support/doc_runtime/install/store.h"

namespace {

namespace fs = std::filesystem;
namespace dl = doc_runtime::install::download;
using doc_runtime::DocErrorCode;
using install_test::slurp;
using install_test::spit;
using install_test::Store;
using nlohmann::json;

TEST(DownloadClient, TheTestSwitchNamesOnlyAnHttpsStoreOnLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"https://127.0.0.1:8443/doc-runtime/", true},
      {"https://[::1]/doc-runtime/", true},
      {"https://127.0.0.1:65535", true},
      {"http://127.0.0.1:8443/doc-runtime/", false},
      {"https://localhost/doc-runtime/", false},
      {"https://127.0.0.1.example.org/doc-runtime/", false},
      {"https://127.0.0.1:443@example.org/doc-runtime/", false},
      {"https://127.0.0.1:1@ab/doc-runtime/", false},  // user 127.0.0.1, host ab
      {"https://127.0.0.1:/doc-runtime/", false},
      {"https://127.0.0.1:123456/doc-runtime/", false},
      {"https://127.0.0.10/doc-runtime/", true},
      {"https://[::ffff:127.0.0.1]:8443/doc-runtime/", true},
      {"https://10.0.0.1/doc-runtime/", false},
      {"https://[::2]/doc-runtime/", false},
      {"https://[::1]x/", false},
  };
  for (auto [url, taken] : cases) EXPECT_EQ(dl::is_loopback_https(url), taken) << url;
}

class Download : public install_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Each case its own object, so a parallel run never shares one.
    name_ = "f-" + base::random_hex(6) + ".zst";
    partial_ = dl::partial_path(root_.path(), doc_runtime::protocol::manifest::Component::Vm, name_);
    fs::create_directories(partial_.parent_path());
  }
  // Publishes `size` random bytes and returns the entry describing them.
  doc_runtime::protocol::manifest::FileEntry publish(std::size_t size) {
    data_ = base::random_hex(size / 2 + 1).substr(0, size);
    Store::get().publish("vm/1.0.0/" + name_, data_);
    doc_runtime::protocol::manifest::FileEntry e;
    e.name = name_;
    e.url = "vm/1.0.0/" + name_;
    e.sha256 = base::sha256_hex(data_);
    e.size = size;
    return e;
  }
  std::string url() const { return client_.base_url + "vm/1.0.0/" + name_; }
  std::expected<void, doc_runtime::DocRuntimeError> download(const doc_runtime::protocol::manifest::FileEntry& e) {
    return dl::download_file(client_, url(), partial_, e, cancel_, [&](std::uint64_t n) { progress_.push_back(n); });
  }
  std::optional<dl::Sidecar> sidecar() const { return dl::Sidecar::parse(slurp(dl::sidecar_path(partial_))); }
  std::vector<install_test::Request> file_requests() const {
    std::vector<install_test::Request> out;
    for (auto& r : Store::get().requests())
      if (r.path.ends_with(name_)) out.push_back(r);
    return out;
  }

  std::string name_;
  fs::path partial_;
  std::string data_;
  std::vector<std::uint64_t> progress_;
};

TEST_F(Download, AFreshDownloadRecordsItsProgress) {
  auto e = publish(10 * 1024 * 1024);
  ASSERT_TRUE(download(e));
  EXPECT_EQ(slurp(partial_), data_);
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back(), e.size);
  EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
  auto record = sidecar();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->bytes_done, e.size);
  EXPECT_EQ(record->url, url());
  EXPECT_TRUE(record->etag);
  ASSERT_EQ(file_requests().size(), 1u);
  EXPECT_FALSE(file_requests()[0].range);
  EXPECT_FALSE(file_requests()[0].user_agent) << "the installer names no client of its own";
}

TEST_F(Download, ACutBodyIsResumedWithRangeAndIfRangeOneSecondLater) {
  install_test::PauseCounter pauses;
  auto e = publish(600000);
  // The connection breaks after half the file, once.
  Store::get().control(json::array({{{"match", name_}, {"times", 1}, {"cut", 300000}}}));
  ASSERT_TRUE(download(e));
  EXPECT_EQ(slurp(partial_), data_);
  EXPECT_EQ(pauses.moved_ms(), 1000);
  const auto requests = file_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].range);
  ASSERT_TRUE(requests[1].range);
  EXPECT_EQ(*requests[1].range, "bytes=300000-");
  ASSERT_TRUE(requests[1].if_range);
  EXPECT_EQ(*requests[1].if_range, *sidecar()->etag);
}

TEST_F(Download, ABodyEndingCleanlyShortIsRetriedAndAtLastKept) {
  install_test::PauseCounter pauses;
  auto e = publish(200000);
  Store::get().control(json::array({{{"match", name_}, {"length", false}, {"cut", 30000}}}));
  auto got = download(e);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, DocErrorCode::DownloadFailed);
  EXPECT_EQ(got.error().message, "Der Download ist fehlgeschlagen: Verbindung vorzeitig beendet");
  EXPECT_EQ(pauses.moved_ms(), 15000);
  ASSERT_EQ(file_requests().size(), 5u);
  // Each later try asked for the rest, and the part stays for the next install.
  EXPECT_EQ(file_requests()[1].range, "bytes=30000-");
  EXPECT_EQ(file_requests()[4].range, "bytes=120000-");
  EXPECT_EQ(fs::file_size(partial_), 150000u);
  EXPECT_EQ(slurp(partial_), data_.substr(0, 150000));
}

TEST_F(Download, AResumeTheServerAnswersWholeStartsFromZero) {
  auto e = publish(300000);
  spit(partial_, data_.substr(0, 1000));
  dl::save_sidecar(dl::sidecar_path(partial_), {url(), e.sha256, e.size, "\"old\"", 1000});
  Store::get().control(json::array({{{"match", name_}, {"ignoreRange", true}}}));
  ASSERT_TRUE(download(e));
  EXPECT_EQ(slurp(partial_), data_);
  ASSERT_EQ(file_requests().size(), 1u);
  ASSERT_TRUE(file_requests()[0].range && file_requests()[0].if_range);
  EXPECT_EQ(*file_requests()[0].range, "bytes=1000-");
  EXPECT_EQ(*file_requests()[0].if_range, "\"old\"");
}

TEST_F(Download, RangeNotSatisfiableTruncatesAndRetries) {
  install_test::PauseCounter pauses;
  auto e = publish(5000);
  spit(partial_, data_.substr(0, 4000));
  dl::save_sidecar(dl::sidecar_path(partial_), {url(), e.sha256, e.size, std::nullopt, 4000});
  Store::get().control(json::array({{{"match", name_}, {"times", 1}, {"status", 416}}}));
  ASSERT_TRUE(download(e));
  EXPECT_EQ(slurp(partial_), data_);
  const auto requests = file_requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_TRUE(requests[0].range);
  EXPECT_EQ(*requests[0].range, "bytes=4000-");
  EXPECT_FALSE(requests[1].range) << "the second try starts from 0";
  EXPECT_EQ(pauses.moved_ms(), 1000);
}

TEST_F(Download, TwoUnavailableAnswersThenSuccessAfterOneAndTwoSeconds) {
  install_test::PauseCounter pauses;
  auto e = publish(1000);
  Store::get().control(json::array({{{"match", name_}, {"times", 2}, {"status", 503}}}));
  ASSERT_TRUE(download(e));
  EXPECT_EQ(pauses.moved_ms(), 3000);
  EXPECT_EQ(file_requests().size(), 3u);
}

TEST_F(Download, NotPublishedEndsAtOnceAndKeepsThePart) {
  install_test::PauseCounter pauses;
  auto e = publish(1000);
  spit(partial_, data_.substr(0, 10));
  dl::save_sidecar(dl::sidecar_path(partial_), {url(), e.sha256, e.size, std::nullopt, 10});
  Store::get().control(json::array({{{"match", name_}, {"status", 404}, {"headers", {{"x-amz-request-id", "R2"}}}}}));
  auto got = download(e);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, DocErrorCode::NotPublished);
  EXPECT_EQ(file_requests().size(), 1u);
  EXPECT_EQ(pauses.moved_ms(), 0);
  EXPECT_EQ(fs::file_size(partial_), 10u);
}

TEST_F(Download, OneByteMoreThanTheSizeIsDiscarded) {
  auto e = publish(1 << 20);
  Store::get().control(json::array({{{"match", name_}, {"extra", 1}}}));
  auto got = download(e);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, DocErrorCode::ChecksumMismatch);
  EXPECT_EQ(got.error().message, "Die Prüfsumme von " + name_ + " stimmt nicht. Die Datei wurde verworfen.");
  EXPECT_FALSE(fs::exists(partial_));
  EXPECT_FALSE(fs::exists(dl::sidecar_path(partial_)));
  ASSERT_FALSE(progress_.empty());
  EXPECT_LE(progress_.back(), e.size) << "the surplus never reaches the part";
}

TEST_F(Download, WhatIsThereAlreadyIsVerifiedOrDropped) {
  auto e = publish(2000);
  // Complete and matching: verified without a request; upper-case digests match.
  e.sha256 = base::ascii_upper(e.sha256);
  spit(partial_, data_);
  dl::save_sidecar(dl::sidecar_path(partial_), {url(), base::ascii_lower(e.sha256), e.size, std::nullopt, e.size});
  ASSERT_TRUE(download(e));
  EXPECT_TRUE(file_requests().empty());
  EXPECT_TRUE(progress_.empty()) << "re-read bytes are no progress";

  // Complete but wrong: both files go.
  std::string wrong = data_;
  wrong[5] ^= 1;
  spit(partial_, wrong);
  auto bad = download(e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, DocErrorCode::ChecksumMismatch);
  EXPECT_FALSE(fs::exists(partial_));
  EXPECT_FALSE(fs::exists(dl::sidecar_path(partial_)));

  // A part without a record, or one for another digest, is deleted before the first request.
  for (bool with_record : {false, true}) {
    Store::get().clear_requests();
    spit(partial_, "stale bytes");
    if (with_record) dl::save_sidecar(dl::sidecar_path(partial_), {url(), std::string(64, '0'), e.size, "\"x\"", 11});
    ASSERT_TRUE(download(e));
    ASSERT_EQ(file_requests().size(), 1u);
    EXPECT_FALSE(file_requests()[0].range);
    EXPECT_EQ(slurp(partial_), data_);
  }

  // Longer than the file: truncated and fetched afresh.
  Store::get().clear_requests();
  spit(partial_, data_ + "more");
  ASSERT_TRUE(download(e));
  ASSERT_EQ(file_requests().size(), 1u);
  EXPECT_FALSE(file_requests()[0].range);
  EXPECT_EQ(slurp(partial_), data_);
}

TEST_F(Download, CancellingWhileStreamingKeepsThePartForTheNextInstall) {
  auto e = publish(1 << 20);
  Store::get().control(json::array({{{"match", name_}, {"times", 1}, {"delay", 0.05}}}));
  cancel_.store(false);
  bool cancelled_once = false;
  auto got = dl::download_file(client_, url(), partial_, e, cancel_, [&](std::uint64_t n) {
    if (n >= 200000 && !cancelled_once) {
      cancelled_once = true;
      cancel_.store(true);
    }
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, DocErrorCode::Cancelled);
  const auto kept = fs::file_size(partial_);
  EXPECT_GE(kept, 200000u);
  EXPECT_LT(kept, e.size);
  EXPECT_EQ(sidecar()->bytes_done, kept);
  cancel_.store(false);
  Store::get().clear_requests();
  ASSERT_TRUE(download(e));
  EXPECT_EQ(slurp(partial_), data_);
  ASSERT_EQ(file_requests().size(), 1u);
  ASSERT_TRUE(file_requests()[0].range);
  EXPECT_EQ(*file_requests()[0].range, "bytes=" + std::to_string(kept) + "-");
}

}  // namespace
