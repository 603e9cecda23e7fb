#include "local_mcp/internal/secrets.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/signal_stack.h"
#include "os_services/keychain.h"
#include "support/memory_keyring.h"

namespace local_mcp {
namespace {

using Item = std::pair<std::string, std::string>;

constexpr std::string_view kUnavailable =
    "Der Schlüsselbund des Systems ist nicht verfügbar, Werte werden deshalb nicht gespeichert: ";

// The stored value; a failure fails the test.
std::optional<std::string> stored(std::string_view id, std::string_view key) {
  auto value = secret_get(id, key);
  EXPECT_TRUE(value) << value.error();
  return value ? *value : std::nullopt;
}

TEST(SecretsTest, EachValueIsOneItemUnderTheServersAccount) {
  test_support::InstalledKeyring keyring;
  ASSERT_TRUE(secret_set("srv_0123456789abcdef", "API_KEY", "s3cret"));
  ASSERT_TRUE(secret_set("srv_0123456789abcdef", "header:Authorization", "Bearer t"));
  ASSERT_TRUE(secret_set("srv_0123456789abcdef", "Authorization", "env"));
  EXPECT_EQ(keyring->items,
            (std::map<Item, std::string>{
                {{"dev.ambrel.desktop.local-mcp", "srv_0123456789abcdef/API_KEY"}, "s3cret"},
                {{"dev.ambrel.desktop.local-mcp", "srv_0123456789abcdef/Authorization"}, "env"},
                {{"dev.ambrel.desktop.local-mcp", "srv_0123456789abcdef/header:Authorization"}, "Bearer t"},
            }));
  EXPECT_EQ(stored("srv_0123456789abcdef", "header:Authorization"), "Bearer t");
  EXPECT_EQ(stored("srv_0123456789abcdef", "Authorization"), "env");

  ASSERT_TRUE(secret_set("srv_0123456789abcdef", "API_KEY", "new"));
  EXPECT_EQ(stored("srv_0123456789abcdef", "API_KEY"), "new");
  ASSERT_TRUE(secret_delete("srv_0123456789abcdef", "API_KEY"));
  EXPECT_EQ(stored("srv_0123456789abcdef", "API_KEY"), std::nullopt);
  EXPECT_EQ(keyring->items.size(), 2u);
}

TEST(SecretsTest, WhatWasNeverStoredIsNoValueAndDeletesQuietly) {
  test_support::InstalledKeyring keyring;
  EXPECT_EQ(stored("srv_1", "NONE"), std::nullopt);
  EXPECT_TRUE(secret_delete("srv_1", "NONE"));
  // The case of a name is kept: another name, another item.
  ASSERT_TRUE(secret_set("srv_1", "Key", "v"));
  EXPECT_EQ(stored("srv_1", "KEY"), std::nullopt);
}

// A keyring that fails every call, with the store's own descriptions, and notes whether each
// call came while the keyring lock was held.
class FailingKeyring : public platform::secrets::SecretStore {
 public:
  base::Result<std::optional<std::string>> read(const platform::secrets::Entry&) override {
    note_lock();
    return base::fail(std::string(platform::secrets::kNotUtf8));
  }
  base::Status write(const platform::secrets::Entry&, std::string_view) override {
    note_lock();
    return base::fail(platform::secrets::access_error("the collection is locked"));
  }
  base::Status remove(const platform::secrets::Entry&) override {
    note_lock();
    return base::fail(platform::secrets::failure_error("denied"));
  }
  int calls_without_lock = 0;

 private:
  void note_lock() {
    // Another thread finds the lock taken while the call runs.
    bool free = false;
    std::thread probe = base::start_thread([&] {
      if (os_services::keychain_lock().try_lock()) {
        free = true;
        os_services::keychain_lock().unlock();
      }
    });
    probe.join();
    if (free) ++calls_without_lock;
  }
};

TEST(SecretsTest, EveryFailureGivesTheKeyringsTextAndNeverTheValue) {
  auto keyring = std::make_shared<FailingKeyring>();
  platform::secrets::install(keyring);
  auto got = secret_get("srv_1", "API_KEY");
  auto set = secret_set("srv_1", "API_KEY", "s3cret-value");
  auto deleted = secret_delete("srv_1", "API_KEY");
  platform::secrets::install(nullptr);

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), std::string(kUnavailable) + "Data is not UTF-8 encoded");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), std::string(kUnavailable) + platform::secrets::access_error("the collection is locked"));
  EXPECT_EQ(set.error().find("s3cret"), std::string::npos);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), std::string(kUnavailable) + platform::secrets::failure_error("denied"));
  EXPECT_EQ(keyring->calls_without_lock, 0);
}

}  // namespace
}  // namespace local_mcp
