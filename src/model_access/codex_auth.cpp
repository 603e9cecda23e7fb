#include "model_access/codex_auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_config/settings.h"
#include "base/base64.h"
#include "base/io_error.h"
#include "base/trim.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "os_services/keychain.h"
#include "platform/secrets/secrets.h"

namespace model_access {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kNoHome = "Das Benutzerverzeichnis konnte nicht ermittelt werden.";
constexpr std::string_view kTooLarge = "Die Datei auth.json der Codex-CLI ist unerwartet groß.";
constexpr std::string_view kNotFound = "Keine Codex-Anmeldung gefunden. Bitte im Terminal `codex login` ausführen.";
constexpr std::string_view kNotJson = "Die Codex-Anmeldung ist beschädigt (kein gültiges JSON).";
constexpr std::string_view kNoChatGpt = "Im Codex-CLI ist kein ChatGPT-Login hinterlegt.";
constexpr std::string_view kNoAccount = "Die Codex-Anmeldung enthält keine Konto-Id.";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

std::unexpected<std::string> unreadable(std::string_view detail) {
  return base::fail(fmt::format("Die Codex-Anmeldung konnte nicht gelesen werden: {}", detail));
}

// The file's text; nullopt when it is not there (then the keyring is asked). Opened without
// blocking and measured on the descriptor, so a FIFO or a file that grows meanwhile cannot hold
// the call or make it read more than the limit.
base::Result<std::optional<std::string>> read_login_file(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return unreadable(base::os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable(base::os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return unreadable(base::os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return unreadable(base::os_error_text(EINVAL));
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxLoginFile) return base::fail(std::string(kTooLarge));
  auto text = base::read_file(fd.get(), kMaxLoginFile);
  if (!text && text.error().os_code == EFBIG) return base::fail(std::string(kTooLarge));
  if (!text) return unreadable(text.error().text());
  if (!base::is_valid_utf8(*text)) return unreadable(kNotUtf8);
  return std::optional<std::string>(*std::move(text));
}

base::Result<std::string> read_keyring_login() {
  const platform::secrets::Entry entry{"Codex Auth", "CODEX_AUTH"};
  std::lock_guard lock(os_services::keychain_lock());
  auto text = platform::secrets::installed()->read_foreign(entry);
  if (!text || !*text) return base::fail(std::string(kNotFound));
  return std::move(**text);
}

Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::string claims_namespace(std::string_view path) {
  return fmt::format("https://{}{}", app_config::settings::kCodexClaimsHost, path);
}

}  // namespace

std::string to_json(const CodexAuth& a) {
  Json v = Json::object();
  v["accessToken"] = a.access_token;
  v["refreshToken"] = a.refresh_token;
  v["accountId"] = a.account_id;
  v["idToken"] = optional_json(a.id_token);
  v["email"] = optional_json(a.email);
  v["planType"] = optional_json(a.plan_type);
  v["expiresAt"] = a.expires_at ? Json(*a.expires_at) : Json(nullptr);
  v["source"] = a.source;
  v["path"] = a.path ? Json(base::utf8_lossy(a.path->native())) : Json(nullptr);
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> claim_str(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find(key);
  if (found == value.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<nlohmann::json> decode_jwt_claims(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto segment = token.substr(first + 1);
  if (const auto second = segment.find('.'); second != std::string_view::npos) segment = segment.substr(0, second);
  while (!segment.empty() && segment.back() == '=') segment.remove_suffix(1);
  const auto bytes = base::base64url_decode_strict(segment);
  if (!bytes) return std::nullopt;
  auto claims = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (claims.is_discarded()) return std::nullopt;
  return claims;
}

std::optional<std::int64_t> token_expiry(std::string_view token) {
  const auto claims = decode_jwt_claims(token);
  if (!claims || !claims->is_object()) return std::nullopt;
  const auto exp = claims->find("exp");
  if (exp == claims->end()) return std::nullopt;
  if (exp->is_number_integer() && !exp->is_number_unsigned()) return exp->get<std::int64_t>();
  if (exp->is_number_unsigned() && exp->get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
    return static_cast<std::int64_t>(exp->get<std::uint64_t>());
  return std::nullopt;
}

IdTokenInfo read_id_token(const std::optional<std::string>& token) {
  IdTokenInfo info;
  if (!token) return info;
  const auto claims = decode_jwt_claims(*token);
  if (!claims || !claims->is_object()) return info;
  const auto member = [&](std::string_view name) {
    const auto found = claims->find(name);
    return found == claims->end() ? nlohmann::json() : *found;
  };
  const auto auth = member(claims_namespace("/auth"));
  info.account_id = claim_str(auth, "chatgpt_account_id");
  info.plan_type = claim_str(auth, "chatgpt_plan_type");
  info.email = claim_str(*claims, "email");
  if (!info.email) info.email = claim_str(member(claims_namespace("/profile")), "email");
  return info;
}

base::Result<fs::path> login_file(const framework::App& app) {
  if (const char* env = std::getenv("CODEX_HOME"); env && base::is_valid_utf8(env)) {
    const auto trimmed = base::trim_ascii_space(env);
    if (!trimmed.empty()) return fs::path(std::string(trimmed)) / "auth.json";
  }
  if (app.paths().home.empty()) return base::fail(std::string(kNoHome));
  return app.paths().home / ".codex" / "auth.json";
}

base::Result<CodexAuth> parse_login(std::string_view text) {
  const auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return base::fail(std::string(kNotJson));
  const auto tokens = v.is_object() && v.contains("tokens") ? v["tokens"] : nlohmann::json();
  auto access = claim_str(tokens, "access_token");
  auto refresh = claim_str(tokens, "refresh_token");
  if (!tokens.is_object() || !access || !refresh) return base::fail(std::string(kNoChatGpt));
  CodexAuth auth;
  auth.access_token = std::move(*access);
  auth.refresh_token = std::move(*refresh);
  auth.id_token = claim_str(tokens, "id_token");
  const auto info = read_id_token(auth.id_token);
  auto account = claim_str(tokens, "account_id");
  if (!account) account = info.account_id;
  if (!account) return base::fail(std::string(kNoAccount));
  auth.account_id = std::move(*account);
  auth.expires_at = token_expiry(auth.access_token);
  auth.email = info.email;
  auth.plan_type = info.plan_type;
  return auth;
}

base::Result<CodexAuth> read_inner(const framework::App& app) {
  ASSIGN_OR_RETURN(auto path, login_file(app));
  ASSIGN_OR_RETURN(auto file_text, read_login_file(path));
  if (file_text) {
    ASSIGN_OR_RETURN(auto auth, parse_login(*file_text));
    auth.source = "file";
    auth.path = path;
    return auth;
  }
  ASSIGN_OR_RETURN(auto keyring_text, read_keyring_login());
  ASSIGN_OR_RETURN(auto auth, parse_login(keyring_text));
  auth.source = "keyring";
  return auth;
}

}  // namespace model_access
