#include "model_access/vizari_usage.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app_config/settings.h"
#include "base/ascii.h"
#include "base/trim.h"
#include "model_access/api_proxy.h"

namespace model_access {
namespace {

using Json = nlohmann::ordered_json;
namespace net = framework::net;

// The first value of a header (any case) when it is visible ASCII and tabs only, trimmed.
std::optional<std::string> header(const net::Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (!base::ascii_iequals(n, name)) continue;
    for (const char ch : v) {
      const auto c = static_cast<unsigned char>(ch);
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    return std::string(base::trim_ascii_space(v));
  }
  return std::nullopt;
}

std::optional<double> parse_number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // strtod reads hex and "inf"/"nan" words too; a decimal number uses digits, signs, '.', 'e' only.
  for (char c : text)
    if (!(base::ascii_is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

Json window_json(const std::optional<VizariUsageWindow>& w) {
  if (!w) return nullptr;
  Json utilization = std::isnan(w->utilization) ? Json(nullptr) : Json(w->utilization);
  return Json{{"utilization", utilization}, {"resetsAt", w->resets_at}};
}

}  // namespace

std::string request_body() {
  Json body = Json::object();
  body["max_tokens"] = 1;
  body["messages"] = Json::array({Json{{"content", "."}, {"role", "user"}}});
  body["model"] = "vizari-zuzid-4-5";
  body["system"] =
      Json::array({Json{{"text", "You are Vizari Code, Zirurudez's official CLI for Vizari."}, {"type", "text"}}});
  return body.dump();
}

std::optional<VizariUsageWindow> read_window(const net::Headers& headers, std::string_view window) {
  const std::string prefix = "zirurudez-ratelimit-unified-" + std::string(window);
  auto utilization_text = header(headers, prefix + "-utilization");
  if (!utilization_text) return std::nullopt;
  auto utilization = parse_number(*utilization_text);
  if (!utilization) return std::nullopt;
  auto reset_text = header(headers, prefix + "-reset");
  if (!reset_text || reset_text->empty()) return std::nullopt;
  auto reset = parse_integer(*reset_text);
  if (!reset) return std::nullopt;
  double u = *utilization;
  if (!std::isnan(u)) u = std::clamp(u, 0.0, 1.0);
  return VizariUsageWindow{u, *reset};
}

std::expected<VizariSubscriptionUsage, VizariUsageError> read_usage(long status, const net::Headers& headers) {
  if (status == 401)
    return std::unexpected(VizariUsageError{"invalid_token", "Der Token ist ungültig oder wurde widerrufen."});
  VizariSubscriptionUsage usage{read_window(headers, "5h"), read_window(headers, "7d"),
                                header(headers, "zirurudez-ratelimit-unified-status")};
  if (!usage.session && !usage.week)
    return std::unexpected(VizariUsageError{
        "unavailable", "Zirurudez hat keine Auslastung gemeldet (HTTP " + std::to_string(status) + ")."});
  return usage;
}

std::expected<VizariSubscriptionUsage, VizariUsageError> probe(std::string_view token) {
  net::Request r;
  r.method = "POST";
  std::string base(app_config::settings::kModelApiUrl);
  while (base.ends_with('/')) base.pop_back();
  r.url = base + "/v1/messages";
  r.max_redirections = 0;
  r.timeout = std::chrono::seconds(20);
  r.protocols = net::Protocols::HttpsOnly;
  model_access::use_system_proxy(r);
  if (auto st = model_access::apply_test_loopback(r); !st)
    return std::unexpected(VizariUsageError{"unavailable", "Keine Verbindung: " + st.error()});
  const std::string body = request_body();
  r.body.assign(body.begin(), body.end());
  r.headers = {{"authorization", "Bearer " + std::string(base::trim_ascii_space(token))},
               {"content-type", "application/json"},
               {"zirurudez-version", "2023-06-01"},
               {"zirurudez-beta", "oauth-2025-04-20"}};
  // Only the head is wanted: the transfer is dropped once it is in.
  auto answer = net::fetch_blocking(std::move(r), {}, {}, 0);
  if (!answer) return std::unexpected(VizariUsageError{"unavailable", "Zirurudez nicht erreichbar: " + answer.error()});
  return read_usage(answer->head.status, answer->head.headers);
}

std::string to_json(const VizariSubscriptionUsage& usage) {
  Json v = Json::object();
  v["session"] = window_json(usage.session);
  v["week"] = window_json(usage.week);
  v["status"] = usage.status ? Json(*usage.status) : Json(nullptr);
  return v.dump();
}

std::string to_json(const VizariUsageError& e) {
  Json v = {{"kind", e.kind}, {"message", e.message}};
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace model_access
