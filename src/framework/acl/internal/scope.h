// Scope objects and how the HTTP and opener plugins decide a URL against them. A scope object is a
// JSON object with a "url" pattern (and, for the opener, an optional "app"); its pattern is compiled
// once when the object is made, both as a URL pattern (HTTP) and as a glob (opener).
//
// Scope objects are immutable values and may be shared between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/glob.h"
#include "base/result.h"
#include "framework/acl/internal/url_pattern.h"

namespace framework::acl {

struct ScopeObject {
  std::string url;
  std::optional<std::string> comment;             // read by no plugin
  std::optional<std::string> app;                 // the program that may open the URL (opener)
  std::shared_ptr<const UrlPattern> url_pattern;  // null when "url" is not a supported URL pattern
  std::shared_ptr<const base::Glob> url_glob;

  // Fails when "url" is not a valid glob.
  [[nodiscard]] static base::Result<ScopeObject> make(std::string url, std::optional<std::string> comment = {},
                                                      std::optional<std::string> app = {});
  // The object as the plugin reads it, e.g. {"url":"tel:*"}.
  std::string to_json() const;
};

// A command scope, or a plugin-wide one: the allowed and the denied objects, in order.
struct Scope {
  std::vector<ScopeObject> allowed;
  std::vector<ScopeObject> denied;
};

// The HTTP plugin's decision on a request URL: denied objects first, then allowed ones, else refused.
// A URL that does not parse is refused. Fails with "url not allowed on the configured scope: {url}".
[[nodiscard]] base::Status check_http_url(const Scope& scope, std::string_view url);

// The opener's decision on a URL to open with the command scope and the plugin-wide scope together:
// allowed when no denied object and at least one allowed object matches. Each glob matches the whole
// text of the parsed URL; an object matches a call that names a program only if its "app" names that
// program. Fails with "Not allowed to open url {url}" (plus " with {program}" when one was named).
// The caller hands the system handler base::Url::parse(url)->href(), the text that was decided on.
[[nodiscard]] base::Status check_open_url(const Scope& command_scope, const Scope& plugin_scope, std::string_view url,
                                          std::optional<std::string_view> program);

}  // namespace framework::acl
