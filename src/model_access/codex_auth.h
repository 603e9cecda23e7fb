#pragma once
// The Codex CLI's own login, read and never written: its auth.json (under CODEX_HOME, else
// ~/.codex) or, when that file is absent, its keyring item ("Codex Auth" / "CODEX_AUTH"). The
// tokens are answered with the account identity from the identity token's claims, which are
// decoded without verifying anything. Nothing is kept between calls.
//
// Thread-safety: stateless; read_inner blocks on the disk and the keyring (blocking pool only).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace framework {
class App;
}

namespace model_access {

inline constexpr std::uintmax_t kMaxLoginFile = 1024 * 1024;

struct CodexAuth {
  std::string access_token;
  std::string refresh_token;
  std::string account_id;
  std::optional<std::string> id_token;
  std::optional<std::string> email;
  std::optional<std::string> plan_type;
  std::optional<std::int64_t> expires_at;
  std::string source;  // "file" or "keyring"
  std::optional<std::filesystem::path> path;
};

struct IdTokenInfo {
  std::optional<std::string> account_id;
  std::optional<std::string> plan_type;
  std::optional<std::string> email;
};

struct CodexRefreshedAuth {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::string> account_id;
  std::optional<std::string> email;
  std::optional<std::string> plan_type;
  std::optional<std::int64_t> expires_at;
};

// The refresh's failure: kind "relogin" or "transient", and the German message.
struct CodexAuthError {
  std::string kind;
  std::string message;
  static CodexAuthError relogin(std::string message) { return {"relogin", std::move(message)}; }
  static CodexAuthError transient(std::string message) { return {"transient", std::move(message)}; }
};

// The answers of the token endpoint are read up to this size.
inline constexpr std::size_t kMaxRefreshAnswer = 1024 * 1024;

// {"accessToken",…,"path"} in that order, nulls written.
[[nodiscard]] std::string to_json(const CodexAuth& auth);
[[nodiscard]] std::string to_json(const CodexRefreshedAuth& auth);
[[nodiscard]] std::string to_json(const CodexAuthError& error);

// A non-empty JSON string member of an object; nothing for anything else.
[[nodiscard]] std::optional<std::string> claim_str(const nlohmann::json& value, std::string_view key);
// The payload segment as JSON, strictly base64url-decoded; nothing when it does not decode.
[[nodiscard]] std::optional<nlohmann::json> decode_jwt_claims(std::string_view token);
// The "exp" claim when it is an integer that fits 64 signed bits.
[[nodiscard]] std::optional<std::int64_t> token_expiry(std::string_view token);
[[nodiscard]] IdTokenInfo read_id_token(const std::optional<std::string>& token);

// Where the login file is: CODEX_HOME (trimmed) or the home folder's .codex; or the message.
[[nodiscard]] base::Result<std::filesystem::path> login_file(const framework::App& app);
// Locates and reads the login; the German message on failure.
[[nodiscard]] base::Result<CodexAuth> read_inner(const framework::App& app);
// Trades the refresh token at the token endpoint (one request, 15 s, no redirects); blocking.
[[nodiscard]] std::expected<CodexRefreshedAuth, CodexAuthError> refresh_inner(const std::string& refresh_token);
// The token endpoint's answer turned into the record or the error; `now` in seconds since the epoch.
[[nodiscard]] std::expected<CodexRefreshedAuth, CodexAuthError> read_refresh_answer(
    long status, const std::optional<std::string>& body, const std::string& refresh_token,
    std::optional<std::int64_t> now);

// The login text parsed into the record (source and path left to the caller).
[[nodiscard]] base::Result<CodexAuth> parse_login(std::string_view text);

}  // namespace model_access
