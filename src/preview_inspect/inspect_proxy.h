#pragma once
// The inspecting reverse proxy.
//
// Thread-safety: guards its own data.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace inspect_proxy {

// The query parameter that carries a network proxy's navigation token.
inline constexpr std::string_view kNavTokenParam = "__zorv_nav";

struct InspectProxyState {
  std::mutex mutex;
};

// Loads the ports earlier runs marked as tainted; no proxy runs in this build yet.
inline void init_tainted_ports(const std::filesystem::path& /*app_data_dir*/) {}

// A URL or path without its "__zorv_nav=" query pieces; other pieces (empty ones too) and the
// fragment stay as they are, and a query left empty loses its "?".
inline std::string strip_nav_token_from_url(std::string_view url) {
  const auto hash = url.find('#');
  const std::string_view before = url.substr(0, hash);
  const auto question = before.find('?');
  if (question == std::string_view::npos) return std::string(url);
  std::string kept;
  bool removed = false;
  bool first = true;
  std::string_view query = before.substr(question + 1);
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.size() > kNavTokenParam.size() && piece.starts_with(kNavTokenParam) &&
        piece[kNavTokenParam.size()] == '=') {
      removed = true;
    } else {
      if (!first) kept += '&';
      kept += piece;
      first = false;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!removed) return std::string(url);
  std::string out(before.substr(0, question));
  if (!first) out += "?" + kept;
  if (hash != std::string_view::npos) out += url.substr(hash);
  return out;
}

}  // namespace inspect_proxy
