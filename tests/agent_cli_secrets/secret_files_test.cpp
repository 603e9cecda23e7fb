#include "agent_cli/secret_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/temp_home.h"
#include "framework/app.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::read_file;
using test_support::write_file;
using vizari_cli_access::AccessKind;

std::string numbered(int counter, const std::string& name) {
  return std::to_string(::getpid()) + "-" + std::to_string(counter) + "." + name;
}

class SecretFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The run-once state is per process: CTest gives every case a fresh one.
    ASSERT_FALSE(vizari_cli_access::located_secret_file_dir()) << "run each case in a process of its own";
  }
  framework::AppPaths paths() const {
    framework::AppPaths p;
    p.cache_dir = tmp_.path() / "cache" / "dev.ambrel.desktop";
    return p;
  }
  fs::path dir() const { return paths().cache_dir / "vizari-cli-credentials"; }

  base::TempDir tmp_;
  framework::App app_{paths(), nullptr};
};

TEST_F(SecretFiles, FirstCallEmptiesTheFolderOfAnEarlierRunAndIsRemembered) {
  write_file(dir() / "4711-1.settings.json", "old");
  write_file(dir() / "nested" / "x", "old");

  auto located = vizari_cli_access::secret_file_dir(app_);
  ASSERT_TRUE(located);
  EXPECT_EQ(*located, dir());
  EXPECT_FALSE(fs::exists(dir())) << "the folder is made by the first write, not here";
  EXPECT_EQ(vizari_cli_access::located_secret_file_dir(), dir());

  // Later calls keep what this run wrote.
  auto written = vizari_cli_access::write_secret_file(app_, "settings.json", "{}");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(vizari_cli_access::secret_file_dir(app_), dir());
  EXPECT_TRUE(fs::exists(*written));
}

TEST_F(SecretFiles, FilesAreOwnerOnlyInAnOwnerOnlyFolderAndNumberedFromOne) {
  auto first = vizari_cli_access::write_secret_file(app_, "settings.json", "{\"a\":1}");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, dir() / numbered(1, "settings.json"));
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(*first), 0600u);
  EXPECT_EQ(read_file(*first), "{\"a\":1}");

  // A folder someone widened is narrowed again; an empty file is still a private file.
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  auto second = vizari_cli_access::write_secret_file(app_, "vertex.json", "");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, dir() / numbered(2, "vertex.json"));
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(*second), 0600u);
  EXPECT_EQ(fs::file_size(*second), 0u);
}

TEST_F(SecretFiles, AnExistingFileIsNeverReusedNorChanged) {
  ASSERT_TRUE(vizari_cli_access::secret_file_dir(app_));
  write_file(dir() / numbered(1, "settings.json"), "someone else's");
  fs::create_symlink(tmp_.path() / "target", dir() / numbered(2, "settings.json"));

  for (int counter : {1, 2}) {
    auto taken = vizari_cli_access::write_secret_file(app_, "settings.json", "mine");
    ASSERT_FALSE(taken) << counter;
    EXPECT_EQ(taken.error(), "Die Zugangsdaten konnten nicht abgelegt werden: File exists (os error 17)");
  }
  EXPECT_EQ(read_file(dir() / numbered(1, "settings.json")), "someone else's");
  EXPECT_FALSE(fs::exists(tmp_.path() / "target"));

  auto next = vizari_cli_access::write_secret_file(app_, "settings.json", "mine");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, dir() / numbered(3, "settings.json"));
  EXPECT_EQ(read_file(*next), "mine");
}

TEST_F(SecretFiles, AFolderThatCannotBeMadeGivesTheFailureText) {
  write_file(tmp_.path() / "cache", "a file where the cache folder's parent belongs");
  auto written = vizari_cli_access::write_secret_file(app_, "settings.json", "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Die Zugangsdaten konnten nicht abgelegt werden: Not a directory (os error 20)");
}

TEST_F(SecretFiles, AFailedWriteLeavesNoPartialFile) {
  ASSERT_TRUE(vizari_cli_access::secret_file_dir(app_));
  // A file-size limit makes the write fail part-way (EFBIG instead of the signal).
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = vizari_cli_access::write_secret_file(app_, "settings.json", std::string(100, 'x'));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Die Zugangsdaten konnten nicht abgelegt werden: File too large (os error 27)");
  EXPECT_TRUE(fs::is_empty(dir()));
}

TEST(SecretFilesNoCache, WithoutACacheFolderNothingIsLocatedOrWritten) {
  framework::App app{framework::AppPaths{}, nullptr};
  EXPECT_FALSE(vizari_cli_access::secret_file_dir(app));
  auto written = vizari_cli_access::write_secret_file(app, "settings.json", "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Der Cache-Ordner der App ist nicht verfügbar.");
  EXPECT_FALSE(vizari_cli_access::located_secret_file_dir());
}

TEST(AccessKinds, NamesRoundTripAndNothingElseIsAKind) {
  for (auto kind : {AccessKind::Subscription, AccessKind::OrgApiKey, AccessKind::OrgCloud})
    EXPECT_EQ(vizari_cli_access::access_kind_from(vizari_cli_access::access_kind_name(kind)), kind);
  EXPECT_EQ(vizari_cli_access::access_kind_name(AccessKind::OrgCloud), "org_cloud");
  for (auto text : {"", "Subscription", "org-api-key", "org_cloud ", "orgCloud"})
    EXPECT_FALSE(vizari_cli_access::access_kind_from(text)) << text;
}

TEST_F(SecretFiles, SubscriptionAndApiKeyWriteNoFiles) {
  auto sub = vizari_cli_access::access_env(app_, AccessKind::Subscription);
  ASSERT_TRUE(sub) << sub.error();
  EXPECT_TRUE(sub->set.empty());
  EXPECT_TRUE(sub->files.empty());
  EXPECT_EQ(sub->kind, AccessKind::Subscription);

  auto key = vizari_cli_access::access_env(app_, AccessKind::OrgApiKey);
  ASSERT_TRUE(key) << key.error();
  ASSERT_EQ(key->set.size(), 1u);
  EXPECT_EQ(key->set[0].first, "ZIRURUDEZ_API_KEY");
  EXPECT_TRUE(key->files.empty());
  EXPECT_EQ(key->kind, AccessKind::OrgApiKey);
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(SecretFiles, CloudAccessWritesOneKeyFileTheCallerRemoves) {
  auto cloud = vizari_cli_access::access_env(app_, AccessKind::OrgCloud);
  ASSERT_TRUE(cloud) << cloud.error();
  EXPECT_EQ(cloud->kind, AccessKind::OrgCloud);
  ASSERT_EQ(cloud->files.size(), 1u);
  const auto key_file = cloud->files[0];
  EXPECT_EQ(key_file, dir() / numbered(1, "vertex.json"));
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_NE(read_file(key_file).find("\"type\":\"service_account\""), std::string::npos);

  std::vector<std::string> names;
  for (auto& [name, value] : cloud->set) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"VIZARI_CODE_USE_VERTEX", "CLOUD_ML_REGION", "ZIRURUDEZ_VERTEX_PROJECT_ID",
                                             "GOOGLE_APPLICATION_CREDENTIALS"}));
  EXPECT_EQ(cloud->set.back().second, key_file.string());

  // Removing skips what is already gone.
  vizari_cli_access::remove_secret_files({dir() / "never-written", key_file, key_file});
  EXPECT_FALSE(fs::exists(key_file));
}

TEST_F(SecretFiles, CloudAccessFailsWhenTheKeyFileCannotBeWritten) {
  write_file(tmp_.path() / "cache", "not a folder");
  auto cloud = vizari_cli_access::access_env(app_, AccessKind::OrgCloud);
  ASSERT_FALSE(cloud);
  EXPECT_EQ(cloud.error(), "Die Zugangsdaten konnten nicht abgelegt werden: Not a directory (os error 20)");
}

}  // namespace
