#include "model_access/access_env.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/temp_home.h"
#include "framework/app.h"
#include "support/model_access/memory_store.h"
#include "support/files.h"
#include "support/memory_keyring.h"

namespace {

namespace fs = std::filesystem;
using model_access::AccessKind;
using model_access_test::MemoryStore;
using test_support::mode_of;
using test_support::read_file;
using test_support::write_file;
using Vars = std::vector<std::pair<std::string, std::string>>;

std::string numbered(int counter, const std::string& name) {
  return std::to_string(::getpid()) + "-" + std::to_string(counter) + "." + name;
}

class SecretFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.states().manage(std::make_shared<model_access::SecretFileDir>(), "SecretFileDir");
    ASSERT_FALSE(model_access::located_secret_file_dir(app_));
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

  auto located = model_access::secret_file_dir(app_);
  ASSERT_TRUE(located);
  EXPECT_EQ(*located, dir());
  EXPECT_FALSE(fs::exists(dir())) << "the folder is made by the first write, not here";
  EXPECT_EQ(model_access::located_secret_file_dir(app_), dir());

  // Later calls keep what this run wrote.
  auto written = model_access::write_secret_file(app_, "settings.json", "{}");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(model_access::secret_file_dir(app_), dir());
  EXPECT_TRUE(fs::exists(*written));
}

TEST_F(SecretFiles, FilesAreOwnerOnlyInAnOwnerOnlyFolderAndNumberedFromOne) {
  auto first = model_access::write_secret_file(app_, "settings.json", "{\"a\":1}");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, dir() / numbered(1, "settings.json"));
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(*first), 0600u);
  EXPECT_EQ(read_file(*first), "{\"a\":1}");

  // A folder someone widened is narrowed again; an empty file is still a private file.
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  auto second = model_access::write_secret_file(app_, "vertex.json", "");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, dir() / numbered(2, "vertex.json"));
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(*second), 0600u);
  EXPECT_EQ(fs::file_size(*second), 0u);
}

TEST_F(SecretFiles, AnExistingFileIsNeverReusedNorChanged) {
  ASSERT_TRUE(model_access::secret_file_dir(app_));
  write_file(dir() / numbered(1, "settings.json"), "someone else's");
  fs::create_symlink(tmp_.path() / "target", dir() / numbered(2, "settings.json"));

  for (int counter : {1, 2}) {
    auto taken = model_access::write_secret_file(app_, "settings.json", "mine");
    ASSERT_FALSE(taken) << counter;
    EXPECT_EQ(taken.error(), "Die Zugangsdaten konnten nicht abgelegt werden: File exists (os error 17)");
  }
  EXPECT_EQ(read_file(dir() / numbered(1, "settings.json")), "someone else's");
  EXPECT_FALSE(fs::exists(tmp_.path() / "target"));

  auto next = model_access::write_secret_file(app_, "settings.json", "mine");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, dir() / numbered(3, "settings.json"));
  EXPECT_EQ(read_file(*next), "mine");
}

TEST_F(SecretFiles, AFolderThatCannotBeMadeGivesTheFailureText) {
  write_file(tmp_.path() / "cache", "a file where the cache folder's parent belongs");
  auto written = model_access::write_secret_file(app_, "settings.json", "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Die Zugangsdaten konnten nicht abgelegt werden: Not a directory (os error 20)");
}

TEST_F(SecretFiles, AFailedWriteLeavesNoPartialFile) {
  ASSERT_TRUE(model_access::secret_file_dir(app_));
  // A file-size limit makes the write fail part-way (EFBIG instead of the signal).
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = model_access::write_secret_file(app_, "settings.json", std::string(100, 'x'));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Die Zugangsdaten konnten nicht abgelegt werden: File too large (os error 27)");
  EXPECT_TRUE(fs::is_empty(dir()));
}

// Each application locates and empties the folder in its own cache, whichever came first.
TEST_F(SecretFiles, EachApplicationLocatesItsOwnFolder) {
  framework::AppPaths other_paths;
  other_paths.cache_dir = tmp_.path() / "other-cache";
  framework::App other{other_paths, nullptr};
  other.states().manage(std::make_shared<model_access::SecretFileDir>(), "SecretFileDir");
  write_file(other_paths.cache_dir / "vizari-cli-credentials" / "4711-1.settings.json", "old");
  ASSERT_EQ(model_access::secret_file_dir(app_), dir());
  EXPECT_EQ(model_access::secret_file_dir(other), other_paths.cache_dir / "vizari-cli-credentials");
  EXPECT_FALSE(fs::exists(other_paths.cache_dir / "vizari-cli-credentials"));
  auto written = model_access::write_secret_file(other, "settings.json", "{}");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->parent_path(), other_paths.cache_dir / "vizari-cli-credentials");
  EXPECT_EQ(model_access::located_secret_file_dir(app_), dir());
}

TEST(SecretFilesNoCache, WithoutACacheFolderNothingIsLocatedOrWritten) {
  framework::App app{framework::AppPaths{}, nullptr};
  app.states().manage(std::make_shared<model_access::SecretFileDir>(), "SecretFileDir");
  EXPECT_FALSE(model_access::secret_file_dir(app));
  auto written = model_access::write_secret_file(app, "settings.json", "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Der Cache-Ordner der App ist nicht verfügbar.");
  EXPECT_FALSE(model_access::located_secret_file_dir(app));
}

TEST_F(SecretFiles, ALinkOrAForeignFolderIsRefusedAndNothingIsWrittenThroughIt) {
  ASSERT_TRUE(model_access::secret_file_dir(app_));
  fs::create_directories(tmp_.path() / "elsewhere");
  fs::create_directories(dir().parent_path());
  fs::create_directory_symlink(tmp_.path() / "elsewhere", dir());
  auto through_link = model_access::write_secret_file(app_, "vertex.json", "secret");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), "Die Zugangsdaten konnten nicht abgelegt werden: Not a directory (os error 20)");
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "elsewhere"));

  fs::remove(dir());
  fs::create_directory(dir());
  ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0) << "the tests run as root";
  ::chmod(dir().c_str(), 0777);
  auto foreign = model_access::write_secret_file(app_, "vertex.json", "secret");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "Die Zugangsdaten konnten nicht abgelegt werden: Operation not permitted (os error 1)");
  EXPECT_TRUE(fs::is_empty(dir()));
  EXPECT_EQ(mode_of(dir()), 0777u) << "a folder of someone else is left as it is";
}

TEST(AccessKinds, NamesRoundTripAndNothingElseIsAKind) {
  for (auto kind : {AccessKind::Subscription, AccessKind::OrgApiKey, AccessKind::OrgCloud})
    EXPECT_EQ(model_access::access_kind_from(model_access::access_kind_name(kind)), kind);
  EXPECT_EQ(model_access::access_kind_name(AccessKind::OrgCloud), "org_cloud");
  for (auto text : {"", "Subscription", "org-api-key", "org_cloud ", "orgCloud"})
    EXPECT_FALSE(model_access::access_kind_from(text)) << text;
}

// Saves a cloud record as the save command would, then builds the environment of org_cloud.
base::Result<model_access::AccessEnv> cloud_env(const framework::App& app, MemoryStore& store,
                                                const std::string& json) {
  auto secret = model_access::validate_credentials(*model_access::read_credentials(json));
  EXPECT_TRUE(secret) << secret.error();
  EXPECT_TRUE(model_access::save_secret(store, *secret));
  return model_access::access_env_blocking(app, AccessKind::OrgCloud, store);
}

TEST_F(SecretFiles, BedrockVariablesFollowWhatIsStored) {
  struct Case {
    std::string fields;
    Vars vars;
  };
  const Case cases[] = {
      {R"("region":"eu-west-3","bearerToken":"bt")",
       {{"VIZARI_CODE_USE_BEDROCK", "1"},
        {"AWS_REGION", "eu-west-3"},
        {"ZIRURUDEZ_BEDROCK_REGION_PREFIX", "eu"},
        {"AWS_BEARER_TOKEN_BEDROCK", "bt"}}},
      {R"("region":"us-east-1","accessKeyId":"AK","secretAccessKey":"sk","sessionToken":"st")",
       {{"VIZARI_CODE_USE_BEDROCK", "1"},
        {"AWS_REGION", "us-east-1"},
        {"AWS_ACCESS_KEY_ID", "AK"},
        {"AWS_SECRET_ACCESS_KEY", "sk"},
        {"AWS_SESSION_TOKEN", "st"}}},
      {R"("region":"eu","bearerToken":"bt")",
       {{"VIZARI_CODE_USE_BEDROCK", "1"}, {"AWS_REGION", "eu"}, {"AWS_BEARER_TOKEN_BEDROCK", "bt"}}},
  };
  for (const auto& c : cases) {
    MemoryStore store;
    auto env = cloud_env(app_, store, R"({"kind":"org_cloud","provider":"bedrock",)" + c.fields + "}");
    ASSERT_TRUE(env) << env.error();
    EXPECT_EQ(env->set, c.vars) << c.fields;
    EXPECT_TRUE(env->files.empty());
    EXPECT_EQ(env->kind, AccessKind::OrgCloud);
  }
  // A key id without its secret (as another version may have stored it) sets neither.
  MemoryStore store;
  store.items["vizari-cli-org:cloud"] = R"({"provider":"bedrock","region":"us-east-1","accessKeyId":"AK"})";
  auto env = model_access::access_env_blocking(app_, AccessKind::OrgCloud, store);
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->set, (Vars{{"VIZARI_CODE_USE_BEDROCK", "1"}, {"AWS_REGION", "us-east-1"}}));
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(SecretFiles, VertexWritesTheKeyFileAsStored) {
  MemoryStore store;
  const std::string account = R"( {"type":"service_account","private_key":"k"} )";
  const nlohmann::json request = {{"kind", "org_cloud"},
                                  {"provider", "vertex"},
                                  {"region", "europe-west4"},
                                  {"projectId", "p-1"},
                                  {"serviceAccountJson", account}};
  auto env = cloud_env(app_, store, request.dump());
  ASSERT_TRUE(env) << env.error();
  ASSERT_EQ(env->files.size(), 1u);
  const auto key_file = env->files[0];
  EXPECT_EQ(key_file, dir() / numbered(1, "vertex.json"));
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(read_file(key_file), account);
  EXPECT_EQ(env->set, (Vars{{"VIZARI_CODE_USE_VERTEX", "1"},
                            {"CLOUD_ML_REGION", "europe-west4"},
                            {"ZIRURUDEZ_VERTEX_PROJECT_ID", "p-1"},
                            {"GOOGLE_APPLICATION_CREDENTIALS", key_file.string()}}));

  // Without a stored key text: no file and no credentials variable.
  store.items["vizari-cli-org:cloud"] = R"({"provider":"vertex","region":"r"})";
  auto bare = model_access::access_env_blocking(app_, AccessKind::OrgCloud, store);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->set, (Vars{{"VIZARI_CODE_USE_VERTEX", "1"}, {"CLOUD_ML_REGION", "r"}}));
  EXPECT_TRUE(bare->files.empty());

  model_access::remove_secret_files({dir() / "never-written", key_file, key_file});
  EXPECT_FALSE(fs::exists(key_file));
}

TEST_F(SecretFiles, MissingAndUnreadableCredentialsFailTheStart) {
  MemoryStore store;
  for (auto kind : {AccessKind::OrgApiKey, AccessKind::OrgCloud}) {
    auto env = model_access::access_env_blocking(app_, kind, store);
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error(), "vizari_cli_access_missing:" + std::string(model_access::access_kind_name(kind)) +
                               ": Für diese Zugangsart sind auf diesem Gerät keine Zugangsdaten hinterlegt.");
  }
  store.items["vizari-cli-org:api-key"] = "pieces:9";
  EXPECT_EQ(model_access::access_env_blocking(app_, AccessKind::OrgApiKey, store).error(),
            "vizari_cli_access_invalid: Die gespeicherten Zugangsdaten sind unvollständig");

  // A key file that cannot be written fails the whole call.
  write_file(tmp_.path() / "cache", "not a folder");
  store.items["vizari-cli-org:cloud"] = R"({"provider":"vertex","region":"r","serviceAccountJson":"{}"})";
  EXPECT_EQ(model_access::access_env_blocking(app_, AccessKind::OrgCloud, store).error(),
            "Die Zugangsdaten konnten nicht abgelegt werden: Not a directory (os error 20)");
}

TEST_F(SecretFiles, TheKeyringHoldsTheKeyUnderTheAppsServiceAndSubscriptionNeverAsks) {
  test_support::InstalledKeyring keyring;
  const std::string key = std::string(1200, 'k') + "x";
  model_access::Keychain keychain;
  ASSERT_TRUE(model_access::save_secret(keychain, model_access::ApiKey{key}));
  EXPECT_EQ((keyring->items[{"dev.ambrel.desktop", "vizari-cli-org:api-key"}]), "pieces:2");
  EXPECT_EQ((keyring->items[{"dev.ambrel.desktop", "vizari-cli-org:api-key#1"}]), "x");

  auto env = model_access::access_env(app_, AccessKind::OrgApiKey);
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->set, (Vars{{"ZIRURUDEZ_API_KEY", key}}));

  const int before = keyring->calls;
  auto sub = model_access::access_env(app_, AccessKind::Subscription);
  ASSERT_TRUE(sub) << sub.error();
  EXPECT_TRUE(sub->set.empty());
  EXPECT_TRUE(sub->files.empty());
  EXPECT_EQ(sub->kind, AccessKind::Subscription);
  EXPECT_EQ(keyring->calls, before);
}

}  // namespace
