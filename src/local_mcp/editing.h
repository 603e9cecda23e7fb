#pragma once
// Adding and editing app-managed servers: every rule applied to the editor's input, secret
// values moved into the keyring so only their names reach the registry, a running server
// stopped when what it runs changed.
//
// Thread-safety: blocking; the registry's read-modify-write under config_lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "local_mcp/state.h"

namespace framework {
class App;
}

namespace local_mcp {

inline constexpr std::size_t kMaxArgs = 64;
inline constexpr std::size_t kMaxArgBytes = 4096;
inline constexpr std::uint64_t kMinTimeoutMs = 1000;
inline constexpr std::uint64_t kMaxTimeoutMs = 600000;

struct UpsertInput {
  std::optional<std::string> id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<bool> enabled;
  std::optional<std::vector<std::string>> disabled_tools;
  std::optional<std::string> url;  // as given; trimmed_url() is what counts
  std::map<std::string, std::optional<std::string>> headers;

  // The trimmed address, none when absent or blank.
  [[nodiscard]] std::optional<std::string> trimmed_url() const;
};
// The argument "input": missing field, duplicate field, the argument reader's type texts.
[[nodiscard]] base::Result<UpsertInput> upsert_input_from_json(std::string_view text);

// The ServerView's JSON text of the new or edited server.
[[nodiscard]] base::Result<std::string> upsert_inner(framework::App& app, LocalMcpState& state,
                                                     const UpsertInput& input);

}  // namespace local_mcp
