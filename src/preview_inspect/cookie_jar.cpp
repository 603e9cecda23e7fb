/*
 * Guards a libsoup cookie store with a mutex, so cookies can be set, read as a request header and
 * cleared from different threads. While a flag shared with the jar's creator is true, setting does
 * nothing and reading returns nothing.
 */
#include "preview_inspect/internal/cookie_jar.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <utility>

#include "preview_inspect/internal/proxy_record.h"

namespace preview_inspect {
namespace {

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

// The copy supplies the terminating zero that g_uri_parse needs. A URL that does not parse gives
// null.
UriPtr parse_uri(std::string_view url) {
  const std::string text(url);
  return UriPtr(g_uri_parse(text.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
}

bool has_control(std::string_view value) {
  return std::ranges::any_of(value, [](char c) {
    // char may be signed, and a UTF-8 byte such as 0xC3 would then compare as negative and pass
    // for a control character.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

SoupCookieJar* new_store() {
  SoupCookieJar* store = soup_cookie_jar_new();
  soup_cookie_jar_set_accept_policy(store, SOUP_COOKIE_JAR_ACCEPT_ALWAYS);
  return store;
}

}  // namespace

ClearableJar::ClearableJar(std::shared_ptr<const std::atomic<bool>> suspended)
    : suspended_(std::move(suspended)), store_(new_store()) {}

ClearableJar::~ClearableJar() { g_object_unref(store_); }

void ClearableJar::set_cookies(std::span<const std::string> values, std::string_view url) {
  const auto uri = parse_uri(url);
  if (!uri) return;
  std::lock_guard lock(mutex_);
  // Read under the lock: if the flag is raised and the jar then cleared, a call that still saw
  // false finishes storing first, and clear() discards its cookies too.
  if (suspended_->load()) return;
  for (const auto& value : values) {
    if (has_control(value)) continue;
    soup_cookie_jar_set_cookie(store_, uri.get(), value.c_str());
  }
}

std::optional<std::string> ClearableJar::cookies(std::string_view url) const {
  const auto uri = parse_uri(url);
  if (!uri) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (suspended_->load()) return std::nullopt;
  // The upstream's pages are the only site these cookies ever see, so every request is first-party.
  GSList* list =
      soup_cookie_jar_get_cookie_list_with_same_site_info(store_, uri.get(), uri.get(), uri.get(), TRUE, TRUE, TRUE);
  if (!list) return std::nullopt;
  char* header = soup_cookies_to_cookie_header(list);
  soup_cookies_free(list);
  std::optional<std::string> out;
  if (header && *header) out = header;
  g_free(header);
  return out;
}

void ClearableJar::clear() {
  SoupCookieJar* fresh = new_store();
  SoupCookieJar* old = nullptr;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(store_, fresh);
  }
  // Released outside the lock; the other methods touch store_ only under it, so none still uses
  // the old store.
  g_object_unref(old);
}

std::shared_ptr<ClearableJar> make_jar(std::shared_ptr<std::atomic<bool>> suspended) {
  return std::make_shared<ClearableJar>(std::move(suspended));
}

void clear_jar(ClearableJar& jar) { jar.clear(); }

}  // namespace preview_inspect
