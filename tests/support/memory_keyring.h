#pragma once
// An in-memory keyring installed as platform::secrets' store for the life of the object, so that
// code reading the keyring runs without a session bus. Items are keyed by service and account.
// Tests only; one thread at a time.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/secrets/secrets.h"

namespace test_support {

class MemoryKeyring : public platform::secrets::SecretStore {
 public:
  base::Result<std::optional<std::string>> read(const platform::secrets::Entry& e) override {
    ++calls;
    auto found = items.find({e.service, e.account});
    if (found == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  base::Status write(const platform::secrets::Entry& e, std::string_view value) override {
    ++calls;
    items[{e.service, e.account}] = std::string(value);
    return {};
  }
  base::Status remove(const platform::secrets::Entry& e) override {
    ++calls;
    items.erase({e.service, e.account});
    return {};
  }

  std::map<std::pair<std::string, std::string>, std::string> items;
  int calls = 0;
};

// Installs a MemoryKeyring and puts the real store back when it goes.
class InstalledKeyring {
 public:
  InstalledKeyring() : keyring_(std::make_shared<MemoryKeyring>()) { platform::secrets::install(keyring_); }
  ~InstalledKeyring() { platform::secrets::install(nullptr); }
  InstalledKeyring(const InstalledKeyring&) = delete;
  InstalledKeyring& operator=(const InstalledKeyring&) = delete;
  MemoryKeyring& operator*() const { return *keyring_; }
  MemoryKeyring* operator->() const { return keyring_.get(); }

 private:
  std::shared_ptr<MemoryKeyring> keyring_;
};

}  // namespace test_support
