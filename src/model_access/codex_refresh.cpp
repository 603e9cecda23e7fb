// Refreshing the Codex login at its OAuth token endpoint: one POST, the answer read up to 1 MiB.
#include <chrono>

#include <nlohmann/json.hpp>

#include "app_config/settings.h"
#include "base/clock.h"
#include "base/trim.h"
#include "framework/plugins/http_client.h"
#include "model_access/api_proxy.h"
#include "model_access/codex_auth.h"

namespace model_access {
namespace {

using Json = nlohmann::ordered_json;
namespace net = framework::net;

constexpr std::string_view kNoLogin = "Keine Codex-Anmeldung gefunden. Bitte im Terminal `codex login` ausführen.";
constexpr std::string_view kExpired = "Die Codex-Anmeldung ist abgelaufen. Bitte im Terminal `codex login` ausführen.";
constexpr std::string_view kUnreadable = "Die Antwort des Anmeldedienstes war unlesbar.";

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string to_json(const CodexRefreshedAuth& a) {
  Json v = Json::object();
  v["accessToken"] = a.access_token;
  v["refreshToken"] = a.refresh_token;
  v["idToken"] = optional_json(a.id_token);
  v["accountId"] = optional_json(a.account_id);
  v["email"] = optional_json(a.email);
  v["planType"] = optional_json(a.plan_type);
  v["expiresAt"] = a.expires_at ? Json(*a.expires_at) : Json(nullptr);
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_json(const CodexAuthError& e) {
  Json v = {{"kind", e.kind}, {"message", e.message}};
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<CodexRefreshedAuth, CodexAuthError> read_refresh_answer(long status,
                                                                      const std::optional<std::string>& body,
                                                                      const std::string& refresh_token,
                                                                      std::optional<std::int64_t> now) {
  const std::string text = body.value_or("");
  if (status < 200 || status > 299) {
    if (status == 401 || (status == 400 && text.find("invalid_grant") != std::string::npos))
      return std::unexpected(CodexAuthError::relogin(std::string(kExpired)));
    return std::unexpected(CodexAuthError::transient("Die Codex-Anmeldung konnte nicht erneuert werden (HTTP " +
                                                     std::to_string(status) + ")."));
  }
  const auto v = nlohmann::json::parse(text, nullptr, false);
  if (!body || v.is_discarded()) return std::unexpected(CodexAuthError::transient(std::string(kUnreadable)));
  auto access = claim_str(v, "access_token");
  if (!access)
    return std::unexpected(CodexAuthError::transient("Die Antwort des Anmeldedienstes enthielt kein Zugriffstoken."));
  CodexRefreshedAuth a;
  a.access_token = *access;
  a.refresh_token = claim_str(v, "refresh_token").value_or(refresh_token);
  a.id_token = claim_str(v, "id_token");
  auto info = read_id_token(a.id_token);
  a.account_id = info.account_id;
  a.email = info.email;
  a.plan_type = info.plan_type;
  a.expires_at = token_expiry(a.access_token);
  if (!a.expires_at && now && *now >= 0 && v.is_object()) {
    auto it = v.find("expires_in");
    if (it != v.end() && (it->is_number_integer()) &&
        !(it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX))) {
      std::int64_t in = it->get<std::int64_t>(), sum = 0;
      if (!__builtin_add_overflow(*now, in, &sum)) a.expires_at = sum;
    }
  }
  return a;
}

std::expected<CodexRefreshedAuth, CodexAuthError> refresh_inner(const std::string& refresh_token) {
  if (base::trim_ascii_space(refresh_token).empty())
    return std::unexpected(CodexAuthError::relogin(std::string(kNoLogin)));
  net::Request r;
  r.method = "POST";
  r.url = std::string(app_config::settings::kCodexTokenUrl);
  r.max_redirections = 0;
  r.timeout = std::chrono::seconds(15);
  r.protocols = net::Protocols::HttpsOnly;
  model_access::use_system_proxy(r);
  if (auto st = model_access::apply_test_loopback(r); !st)
    return std::unexpected(CodexAuthError::transient("Die Verbindung konnte nicht aufgebaut werden: " + st.error()));
  Json body = Json::object();
  body["client_id"] = std::string(app_config::settings::kCodexClientId);
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = refresh_token;
  const std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  r.body.assign(text.begin(), text.end());
  r.headers = {{"content-type", "application/json"}, {"accept", "application/json"}};
  auto answer = net::fetch_blocking(std::move(r), {}, {}, kMaxRefreshAnswer);
  if (!answer)
    return std::unexpected(
        CodexAuthError::transient("Die Codex-Anmeldung konnte nicht erneuert werden: " + answer.error()));
  std::optional<std::string> answer_text;
  if (!answer->body_cut) answer_text = std::string(answer->body.begin(), answer->body.end());
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::seconds>(base::clock().system_now().time_since_epoch());
  std::optional<std::int64_t> now;
  if (since_epoch.count() >= 0) now = since_epoch.count();
  return read_refresh_answer(answer->head.status, answer_text, refresh_token, now);
}

}  // namespace model_access
