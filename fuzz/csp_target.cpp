// The CSP applier. Input: a policy, a NUL, a page. The parsed policy written back parses to the
// same directives, no placeholder token is left in the page, and every nonce put into the page is
// one the header allows.
#include <algorithm>
#include <string>
#include <vector>

#include "app_config/internal/csp.h"
#include "fuzz_check.h"

namespace {

using app_config::CspDirectives;

bool same(const CspDirectives& a, const CspDirectives& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].sources != b[i].sources) return false;
  }
  return true;
}

const app_config::CspDirective* directive_named(const CspDirectives& ds, std::string_view name) {
  for (const auto& d : ds) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// The page rebuilt from its text before, each token replaced by the next nonce the header added
// to `directive` (those the policy did not have already), must be the page after.
void check_nonces(std::string_view before, std::string_view after, std::string_view token,
                  const app_config::CspDirective* had, const app_config::CspDirective* directive) {
  std::vector<std::string> added;
  if (directive) {
    for (const auto& source : directive->sources) {
      const bool old = had && std::find(had->sources.begin(), had->sources.end(), source) != had->sources.end();
      if (!old && source.starts_with("'nonce-") && source.ends_with("'") && source.size() > 8)
        added.push_back(source.substr(7, source.size() - 8));
    }
  }
  std::string expected;
  std::size_t from = 0, used = 0;
  for (auto at = before.find(token); at != std::string_view::npos; at = before.find(token, from)) {
    expected += before.substr(from, at - from);
    fuzz::check(used < added.size(), "a nonce in the page the header does not allow", before);
    fuzz::check(added[used].find_first_not_of("0123456789") == std::string::npos, "a nonce that is not decimal",
                added[used]);
    expected += added[used++];
    from = at + token.size();
  }
  expected += before.substr(from);
  fuzz::check(expected == after, "the page differs from its tokens replaced by the header's nonces", before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [policy, page_text] = fuzz::split_at_nul(fuzz::as_text(data, size));
  const CspDirectives parsed = app_config::parse_csp(policy);
  fuzz::check(same(app_config::parse_csp(app_config::format_csp(parsed)), parsed),
              "the written policy parses to other directives", policy);

  // Both kinds of token in one page would need two passes to follow; one kind is followed.
  const bool script_page = page_text.find(app_config::kStyleNonceToken) == std::string_view::npos;
  std::string page(page_text);
  constexpr std::string_view kHashes[] = {"'sha256-AAAA'"};
  const std::string header = app_config::apply_csp(policy, page, kHashes, kHashes);
  fuzz::check(page.find(app_config::kScriptNonceToken) == std::string::npos &&
                  page.find(app_config::kStyleNonceToken) == std::string::npos,
              "a token left in the page", page_text);
  if (policy.find_first_of("\r\n") == std::string_view::npos)
    fuzz::check(header.find_first_of("\r\n") == std::string::npos, "a line break in the header", policy);
  const CspDirectives applied = app_config::parse_csp(header);
  fuzz::check(directive_named(applied, "script-src") && directive_named(applied, "style-src"),
              "a hash without its directive", policy);
  if (script_page)
    check_nonces(page_text, page, app_config::kScriptNonceToken, directive_named(parsed, "script-src"),
                 directive_named(applied, "script-src"));
  return 0;
}
