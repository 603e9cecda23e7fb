/*
 * Reads, writes and removes single values in the system's secret store, each under an entry made
 * from a server id and a key. The three calls take the same path: hold the shared keychain lock
 * for the store operation, then turn a failure into one message that carries the store's reason.
 */
#include "local_mcp/internal/secrets.h"

#include <mutex>

#include <fmt/format.h>

#include "os_services/keychain.h"
#include "platform/secrets/secrets.h"

namespace local_mcp {
namespace {

// The three operations must agree on this form, or a stored value is not found again: id "a1" and
// key "TOKEN" give "a1/TOKEN" under kSecretService.
platform::secrets::Entry entry_of(std::string_view id, std::string_view key) {
  return {std::string(kSecretService), fmt::format("{}/{}", id, key)};
}

// The store's own description of the failure; never a value.
std::string unavailable(std::string_view why) {
  return fmt::format("Der Schlüsselbund des Systems ist nicht verfügbar, Werte werden deshalb nicht gespeichert: {}",
                     why);
}

}  // namespace

base::Result<std::optional<std::string>> secret_get(std::string_view id, std::string_view key) {
  std::lock_guard lock(os_services::keychain_lock());
  auto value = platform::secrets::installed()->read(entry_of(id, key));
  if (!value) return base::fail(unavailable(value.error()));
  return *std::move(value);
}

base::Status secret_set(std::string_view id, std::string_view key, std::string_view value) {
  std::lock_guard lock(os_services::keychain_lock());
  auto written = platform::secrets::installed()->write(entry_of(id, key), value);
  if (!written) return base::fail(unavailable(written.error()));
  return {};
}

base::Status secret_delete(std::string_view id, std::string_view key) {
  std::lock_guard lock(os_services::keychain_lock());
  auto removed = platform::secrets::installed()->remove(entry_of(id, key));
  if (!removed) return base::fail(unavailable(removed.error()));
  return {};
}

}  // namespace local_mcp
