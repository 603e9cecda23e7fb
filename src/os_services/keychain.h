#pragma once
// Keyring items of the application: the bearer token ("bearer-token") and the front end's named
// secrets ("mcp-secret:" + key, exactly as given), all under the service "dev.ambrel.desktop".
// Every operation runs through run_keychain_op: on the blocking pool, one at a time under the
// process-wide KEYCHAIN_LOCK. Values are secrets: nothing here logs them.
//
// Thread-safety: the blocking operations must only run inside run_keychain_op.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/panic_barrier.h"
#include "base/result.h"
#include "framework/ipc.h"
#include "framework/run_blocking.h"
#include "framework/task.h"
#include "platform/secrets/secrets.h"

namespace framework {
class App;
}

namespace os_services {

inline constexpr std::string_view kTokenAccount = "bearer-token";
inline constexpr std::string_view kSecretPrefix = "mcp-secret:";

platform::secrets::Entry keychain_entry();
platform::secrets::Entry keychain_secret_entry(std::string_view key);

// KEYCHAIN_LOCK: guards no data, only the order of keyring calls.
std::mutex& keychain_lock();

// The failed task's own text, not the command-body text of code_process::run_blocking.
std::string task_panicked(std::string_view what);
inline constexpr std::string_view kTaskCancelled = "task was cancelled";

// Runs `op` on the blocking pool holding KEYCHAIN_LOCK and hands back its result unchanged.
template <class T>
framework::Awaitable<base::Result<T>> run_keychain_op(framework::App& app,
                                                      std::function<base::Result<T>(framework::App&)> op) {
  auto body = [app = &app, op = std::move(op)]() -> base::Result<T> {
    try {
      std::lock_guard lock(keychain_lock());
      return op(*app);
    } catch (...) {
      return std::unexpected(task_panicked(base::panic_message(std::current_exception())));
    }
  };
  auto result = co_await framework::run_blocking<T>(std::move(body));
  // Dropped before it ran (shutdown): the runtime's cancellation, in its own words.
  if (!result && result.error() == framework::task_cancelled_text())
    co_return std::unexpected(std::string(kTaskCancelled));
  co_return result;
}

// The blocking operations; `app` is unused by these six.
base::Result<std::optional<std::string>> read_stored_token(framework::App& app);
base::Status write_stored_token(framework::App& app, std::string_view token);
base::Status delete_stored_token(framework::App& app);
base::Result<std::optional<std::string>> keychain_get_secret_blocking(framework::App& app, std::string_view key);
base::Status keychain_set_secret_blocking(framework::App& app, std::string_view key, std::string_view value);
base::Status keychain_delete_secret_blocking(framework::App& app, std::string_view key);

}  // namespace os_services
