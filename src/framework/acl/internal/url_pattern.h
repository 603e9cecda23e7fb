// URL Pattern matching for the HTTP plugin's scope objects, limited to what the scopes use: a
// constructor string ("https://*.example.com", "http://localhost:*") whose components are literal text
// and "*" wildcards. Named groups, regular-expression groups, modifiers and base URLs are refused.
// Parsing also applies the HTTP plugin's preparation: a pathname that is absent, empty or "/" and an
// empty search or hash match anything; an absent port matches only the scheme's default port.
//
// A compiled pattern is immutable and may be shared between threads.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/glob.h"
#include "base/result.h"
#include "base/url.h"

namespace framework::acl {

class UrlPattern {
 public:
  [[nodiscard]] static base::Result<UrlPattern> parse(std::string_view constructor_string);
  // Matched component by component against the parsed URL, never its text.
  bool matches(const base::Url& url) const;
  const std::string& text() const { return text_; }

 private:
  enum Component { kProtocol, kUsername, kPassword, kHostname, kPort, kPathname, kSearch, kHash, kCount };
  std::string text_;
  std::array<base::Glob, kCount> components_;
};

}  // namespace framework::acl
