#pragma once
// The user's keyring: items found by the pair ("service", "account") and holding text. The
// installed store is the Secret Service (libsecret, default collection) unless a test installs
// another. There is no fallback: without a reachable, unlocked keyring every call fails.
// Items are matched by the pair alone, whatever schema name the program that stored them gave,
// in all three calls alike.
//
// Thread-safety: install/installed are thread-safe; a store's calls block on D-Bus and may run on
// any thread, but callers serialise them (one keyring operation at a time).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::secrets {

struct Entry {
  std::string service;
  std::string account;
};

inline constexpr std::string_view kNotUtf8 = "Data is not UTF-8 encoded";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The item's text; nullopt when there is none; "Data is not UTF-8 encoded" for other bytes.
  // Of several copies, the one write would keep.
  [[nodiscard]] virtual base::Result<std::optional<std::string>> read(const Entry& entry) = 0;
  // Creates the item or replaces its value; afterwards exactly one item holds the pair.
  [[nodiscard]] virtual base::Status write(const Entry& entry, std::string_view value) = 0;
  // Removes every item of the pair; succeeds also when there was none.
  [[nodiscard]] virtual base::Status remove(const Entry& entry) = 0;
  // Another program's item, read only: the item whose "username" attribute names the user, else
  // the one whose "account" attribute does. Stores without that distinction read the pair.
  [[nodiscard]] virtual base::Result<std::optional<std::string>> read_foreign(const Entry& entry) {
    return read(entry);
  }
};

// Failures of the keyring itself: "Couldn't access platform secure storage: {}" when there is no
// bus, no service or the collection stays locked, else "Platform secure storage failure: {}".
std::string access_error(std::string_view message);
std::string failure_error(std::string_view message);

// The Secret Service on the session bus.
[[nodiscard]] std::shared_ptr<SecretStore> secret_service();

void install(std::shared_ptr<SecretStore> store);
// The installed store; the Secret Service when none was installed.
[[nodiscard]] std::shared_ptr<SecretStore> installed();

}  // namespace platform::secrets
