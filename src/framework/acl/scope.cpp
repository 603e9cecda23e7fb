/*
 * Builds scope objects and decides URLs against them. Making an object compiles its text twice,
 * and each check uses one form: check_http_url the URL pattern, check_open_url the glob. Both
 * parse the URL first, let a denied match win over an allowed one, and refuse when nothing
 * matches.
 */
#include "framework/acl/internal/scope.h"

#include <nlohmann/json.hpp>

#include "base/url.h"

namespace framework::acl {

base::Result<ScopeObject> ScopeObject::make(std::string url, std::optional<std::string> comment,
                                            std::optional<std::string> app) {
  // Compiled before `url` is moved into the object below.
  ASSIGN_OR_RETURN(base::Glob glob, base::Glob::compile(url));
  ScopeObject object{std::move(url), std::move(comment), std::move(app), nullptr,
                     std::make_shared<const base::Glob>(std::move(glob))};
  // Failure to parse is no error here: the object stays usable for the opener, while
  // check_http_url treats its null pattern as matching nothing.
  if (auto pattern = UrlPattern::parse(object.url))
    object.url_pattern = std::make_shared<const UrlPattern>(std::move(*pattern));
  return object;
}

std::string ScopeObject::to_json() const {
  // Absent fields are left out rather than written as null.
  nlohmann::json j = {{"url", url}};
  if (comment) j["comment"] = *comment;
  if (app) j["app"] = *app;
  return j.dump();
}

base::Status check_http_url(const Scope& scope, std::string_view url) {
  auto refused = [&] { return base::fail("url not allowed on the configured scope: " + std::string(url)); };
  auto parsed = base::Url::parse(url);
  if (!parsed) return refused();
  auto matches = [&](const ScopeObject& o) { return o.url_pattern && o.url_pattern->matches(*parsed); };
  for (const auto& o : scope.denied)
    if (matches(o)) return refused();
  for (const auto& o : scope.allowed)
    if (matches(o)) return {};
  return refused();
}

base::Status check_open_url(const Scope& command_scope, const Scope& plugin_scope, std::string_view url,
                            std::optional<std::string_view> program) {
  auto refused = [&] {
    std::string text = "Not allowed to open url " + std::string(url);
    if (program) text += " with " + std::string(*program);
    return base::fail(std::move(text));
  };
  // Decided on the URL as the parser writes it, which is what the system handler is given.
  auto parsed = base::Url::parse(url);
  if (!parsed) return refused();
  const std::string href = parsed->href();
  auto matches = [&](const ScopeObject& o) {
    if (!o.url_glob->matches(href)) return false;
    // With a program named, the object's "app" must equal it, so an object without "app" does not
    // match. With none named, "app" is ignored and the URL alone decides.
    return program ? o.app == *program : true;
  };
  // A denied object refuses its URLs whichever program is named.
  for (const Scope* scope : {&command_scope, &plugin_scope})
    for (const auto& o : scope->denied)
      if (o.url_glob->matches(href)) return refused();
  for (const Scope* scope : {&command_scope, &plugin_scope})
    for (const auto& o : scope->allowed)
      if (matches(o)) return {};
  return refused();
}

}  // namespace framework::acl
