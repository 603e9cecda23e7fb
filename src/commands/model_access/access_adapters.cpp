// Adapters of the model-access commands: status, save and clear of the organisation credentials.
// Checks run on the calling task; keyring work runs through run_keychain_op.
#include <array>

#include "base/json_arguments.h"
#include "framework/app.h"
#include "framework/typed_args.h"
#include "ipc/model_access.h"
#include "model_access/access_credentials.h"
#include "os_services/keychain.h"

namespace ipc {
namespace {

namespace access = model_access;

void answer_status(const framework::IpcResolver& resolver, const base::Status& status) {
  if (!status) return resolver.reject(status.error());
  resolver.resolve_null();
}

// The credentials are read from their text as sent, so that a key given twice is refused.
base::Result<access::ValidSecret> read_secret(std::string_view command, std::string_view text) {
  auto credentials = access::read_credentials(text);
  if (!credentials) return base::fail(framework::invalid_args(command, "credentials", credentials.error()));
  return access::validate_credentials(*credentials);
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

framework::Task vizari_cli_access_save(framework::IpcInvocation inv, args::VizariCliAccessSave args) {
  // Checked before any keyring work: a refused value stores nothing.
  auto secret = read_secret(inv.name, args.credentials);
  if (!secret) co_return inv.resolver.reject(secret.error());
  std::function<base::Status(framework::App&)> op = [secret = std::move(*secret)](framework::App&) {
    access::Keychain keychain;
    return access::save_secret(keychain, secret);
  };
  answer_status(inv.resolver, co_await os_services::run_keychain_op<void>(*inv.app, std::move(op)));
}

framework::Task vizari_cli_access_clear(framework::IpcInvocation inv, args::VizariCliAccessClear args) {
  std::function<base::Status(framework::App&)> op = [kind = *access::access_kind_from(args.kind)](framework::App&) {
    access::Keychain keychain;
    return access::clear_access(keychain, kind);
  };
  answer_status(inv.resolver, co_await os_services::run_keychain_op<void>(*inv.app, std::move(op)));
}

}  // namespace ipc
