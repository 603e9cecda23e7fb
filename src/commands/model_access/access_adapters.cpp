// Adapters of the model-access commands: status, save and clear of the organisation credentials.
// Checks run on the calling task; keyring work runs through run_keychain_op.
#include <array>

#include "framework/app.h"
#include "framework/args.h"
#include "ipc/model_access.h"
#include "model_access/access_credentials.h"
#include "os_services/keychain.h"

namespace ipc {
namespace {

namespace access = model_access;

constexpr std::array<std::string_view, 3> kKindNames = {"subscription", "org_api_key", "org_cloud"};

void answer_status(const framework::IpcResolver& resolver, const base::Status& status) {
  if (!status) return resolver.reject(status.error());
  resolver.resolve_null();
}

// The arguments are read outside the coroutines: a reader in a coroutine frame trips g++ 12's
// false mismatched new/delete warning.
base::Result<access::ValidSecret> read_secret(const framework::IpcInvocation& inv) {
  framework::ArgReader args(inv);
  ASSIGN_OR_RETURN(auto raw, args.raw("credentials", false));
  auto credentials = access::read_credentials(*raw);
  if (!credentials) return base::fail(args.wrap("credentials", credentials.error()));
  return access::validate_credentials(*credentials);
}

base::Result<access::AccessKind> read_kind(const framework::IpcInvocation& inv) {
  ASSIGN_OR_RETURN(auto name, framework::ArgReader(inv).variant("kind", kKindNames));
  return *access::access_kind_from(name);
}

}  // namespace

framework::Task vizari_cli_access_status(framework::IpcInvocation inv) {
  std::function<base::Result<std::string>(framework::App&)> op = [](framework::App&) {
    access::Keychain keychain;
    return access::access_status(keychain);
  };
  auto status = co_await os_services::run_keychain_op<std::string>(*inv.app, std::move(op));
  if (!status) co_return inv.resolver.reject(status.error());
  inv.resolver.resolve_json(*status);
}

framework::Task vizari_cli_access_save(framework::IpcInvocation inv) {
  // Checked before any keyring work: a refused value stores nothing.
  auto secret = read_secret(inv);
  if (!secret) co_return inv.resolver.reject(secret.error());
  std::function<base::Status(framework::App&)> op = [secret = std::move(*secret)](framework::App&) {
    access::Keychain keychain;
    return access::save_secret(keychain, secret);
  };
  answer_status(inv.resolver, co_await os_services::run_keychain_op<void>(*inv.app, std::move(op)));
}

framework::Task vizari_cli_access_clear(framework::IpcInvocation inv) {
  auto kind = read_kind(inv);
  if (!kind) co_return inv.resolver.reject(kind.error());
  std::function<base::Status(framework::App&)> op = [kind = *kind](framework::App&) {
    access::Keychain keychain;
    return access::clear_access(keychain, kind);
  };
  answer_status(inv.resolver, co_await os_services::run_keychain_op<void>(*inv.app, std::move(op)));
}

}  // namespace ipc
