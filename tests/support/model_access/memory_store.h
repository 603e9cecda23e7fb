/*
 * Backs a SecretStore with a public map that tests can fill and read directly, while get, set and
 * remove log themselves first and then either fail or touch the map.
 */
#pragma once
// An in-memory SecretStore for the tables: accounts in name order, each call recorded, and a
// failure injected for one account name.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model_access/internal/credential_store.h"

namespace model_access_test {

class MemoryStore : public model_access::SecretStore {
 public:
  base::Result<std::optional<std::string>> get(std::string_view account) override {
    calls.push_back("get " + std::string(account));
    // Checked after the call is logged, so a failed call still shows in `calls`.
    if (account == fail_on) return base::fail("keyring down");
    auto found = items.find(std::string(account));
    // An absent account is a success holding no value, distinct from the failure above.
    if (found == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  base::Status set(std::string_view account, std::string_view value) override {
    calls.push_back("set " + std::string(account));
    if (account == fail_on) return base::fail("keyring down");
    items[std::string(account)] = std::string(value);
    return {};
  }
  base::Status remove(std::string_view account) override {
    // Logged as "delete", not "remove": removing "a" adds "delete a".
    calls.push_back("delete " + std::string(account));
    if (account == fail_on) return base::fail("keyring down");
    // Erasing an absent name does nothing, so removal still succeeds.
    items.erase(std::string(account));
    return {};
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, value] : items) out.push_back(name);
    return out;
  }

  std::map<std::string, std::string> items;
  std::vector<std::string> calls;
  std::string fail_on;
};

}  // namespace model_access_test
