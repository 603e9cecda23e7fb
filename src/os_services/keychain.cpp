/*
 * Maps the session token and the front end's named secrets to keyring entries under the bundle id,
 * then forwards each read, write or removal to the installed secrets backend. The blocking
 * functions take no lock themselves. They count on run_keychain_op holding keychain_lock around
 * them, so a direct call would give up the one-at-a-time order.
 */
#include "os_services/keychain.h"

#include "framework/app.h"

namespace os_services {
namespace {

platform::secrets::Entry entry_for(std::string account) {
  return {std::string(framework::kBundleId), std::move(account)};
}

}  // namespace

platform::secrets::Entry keychain_entry() { return entry_for(std::string(kTokenAccount)); }

platform::secrets::Entry keychain_secret_entry(std::string_view key) {
  // The prefix keeps front-end names apart from the token's account: the key "bearer-token"
  // becomes "mcp-secret:bearer-token" and so cannot reach the token item.
  return entry_for(std::string(kSecretPrefix) + std::string(key));
}

std::mutex& keychain_lock() {
  static auto* lock = new std::mutex;  // never destroyed: tasks may still run at exit
  return *lock;
}

std::string task_panicked(std::string_view what) { return "task panicked: " + std::string(what); }

base::Result<std::optional<std::string>> read_stored_token(framework::App&) {
  return platform::secrets::installed()->read(keychain_entry());
}

base::Status write_stored_token(framework::App&, std::string_view token) {
  return platform::secrets::installed()->write(keychain_entry(), token);
}

base::Status delete_stored_token(framework::App&) { return platform::secrets::installed()->remove(keychain_entry()); }

base::Result<std::optional<std::string>> keychain_get_secret_blocking(framework::App&, std::string_view key) {
  return platform::secrets::installed()->read(keychain_secret_entry(key));
}

base::Status keychain_set_secret_blocking(framework::App&, std::string_view key, std::string_view value) {
  return platform::secrets::installed()->write(keychain_secret_entry(key), value);
}

base::Status keychain_delete_secret_blocking(framework::App&, std::string_view key) {
  return platform::secrets::installed()->remove(keychain_secret_entry(key));
}

}  // namespace os_services
