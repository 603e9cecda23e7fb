// The content security policy of the front end's pages: the policy text and how it is
// applied to one served page, with fresh nonces for the placeholder tokens and the page's hashes.
//
// Thread-safety: pure functions apart from the nonces, which come from the kernel's CSPRNG
// (base/random.h); safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/settings.h"

namespace app_config {

// The policy every page runs under: 13 directives joined by "; " (generated from the settings).
inline constexpr std::string_view kContentSecurityPolicy = settings::kContentSecurityPolicy;

// The placeholder tokens a page may carry; each occurrence becomes a fresh nonce.
inline constexpr std::string_view kScriptNonceToken = "__AMBREL_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNonceToken = "__AMBREL_STYLE_NONCE__";

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};
// Directives in the order written; a later repeat of a name is dropped (browsers keep the first).
using CspDirectives = std::vector<CspDirective>;

// Splits at ";", trims white space at both ends, splits at single spaces: the first piece is the
// name, the rest its sources. Empty parts are skipped.
CspDirectives parse_csp(std::string_view policy);
// "name src src; name src": each directive as its name, a space and its sources joined by single
// spaces (just the name when it has none), directives joined by "; ".
std::string format_csp(const CspDirectives& directives);

// A fresh unsigned 64-bit number from the kernel's CSPRNG (base/random.h); the process ends with
// a fatal line if the kernel gives none.
std::uint64_t random_nonce();

// Applies `policy` to the page `page` and returns the header value. In the page every occurrence
// of the script-nonce token becomes a fresh nonce in decimal; if there is at least one nonce or
// script hash, "script-src" gets "'self'" (unless present), then "'nonce-N'" per nonce in order of
// occurrence, then `script_hashes` as given (the page's own, then every script asset's). The same
// for "style-src" with the style token and `style_hashes`. A missing directive is appended. The
// header is the map written back by `format_csp`, in the policy's order: a page without tokens and
// hashes gets the policy as written (the built-in policy is already in that form).
std::string apply_csp(std::string_view policy, std::string& page, std::span<const std::string_view> script_hashes,
                      std::span<const std::string_view> style_hashes = {});

}  // namespace app_config
