#include "app_config/internal/csp.h"

#include <charconv>

#include "base/random.h"
#include "base/trim.h"

namespace app_config {
namespace {

// Replaces each occurrence of `token` in `page` with a fresh nonce; returns the nonces in order.
std::vector<std::uint64_t> replace_nonces(std::string& page, std::string_view token) {
  std::vector<std::uint64_t> nonces;
  std::size_t at = page.find(token);
  if (at == std::string::npos) return nonces;
  std::string out;
  out.reserve(page.size());
  std::size_t from = 0;
  for (; at != std::string::npos; at = page.find(token, from)) {
    out.append(page, from, at - from);
    std::uint64_t nonce = random_nonce();
    nonces.push_back(nonce);
    out += std::to_string(nonce);
    from = at + token.size();
  }
  out.append(page, from, std::string::npos);
  page = std::move(out);
  return nonces;
}

void add_sources(CspDirectives& directives, std::string_view name, const std::vector<std::uint64_t>& nonces,
                 std::span<const std::string_view> hashes) {
  if (nonces.empty() && hashes.empty()) return;
  CspDirective* directive = nullptr;
  for (auto& d : directives)
    if (d.name == name) directive = &d;
  if (!directive) directive = &directives.emplace_back(CspDirective{std::string(name), {}});
  auto& sources = directive->sources;
  bool has_self = false;
  for (const auto& s : sources) has_self = has_self || s == "'self'";
  if (!has_self) sources.emplace_back("'self'");
  for (std::uint64_t n : nonces) sources.push_back("'nonce-" + std::to_string(n) + "'");
  for (std::string_view h : hashes) sources.emplace_back(h);
}

}  // namespace

CspDirectives parse_csp(std::string_view policy) {
  CspDirectives out;
  while (true) {
    std::size_t semi = policy.find(';');
    std::string_view part = base::trim_ascii_space(policy.substr(0, semi));
    if (!part.empty()) {
      CspDirective d;
      std::size_t start = 0;
      bool first = true;
      while (true) {
        std::size_t space = part.find(' ', start);
        std::string_view piece = part.substr(start, space == std::string_view::npos ? space : space - start);
        if (first) {
          d.name = std::string(piece);
          first = false;
        } else {
          d.sources.emplace_back(piece);
        }
        if (space == std::string_view::npos) break;
        start = space + 1;
      }
      bool repeated = false;
      for (const auto& existing : out) repeated = repeated || existing.name == d.name;
      if (!repeated) out.push_back(std::move(d));
    }
    if (semi == std::string_view::npos) break;
    policy.remove_prefix(semi + 1);
  }
  return out;
}

std::string format_csp(const CspDirectives& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::uint64_t random_nonce() { return base::random_value<std::uint64_t>(); }

std::string apply_csp(std::string_view policy, std::string& page, std::span<const std::string_view> script_hashes,
                      std::span<const std::string_view> style_hashes) {
  CspDirectives directives = parse_csp(policy);
  add_sources(directives, "script-src", replace_nonces(page, kScriptNonceToken), script_hashes);
  add_sources(directives, "style-src", replace_nonces(page, kStyleNonceToken), style_hashes);
  return format_csp(directives);
}

}  // namespace app_config
