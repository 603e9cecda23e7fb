#pragma once
// A network proxy's own cookie store: the upstream's cookies live here and never reach the web
// view. It is emptied in one step, and while the shared `suspended` flag is set (some
// conversation runs unattended) it neither keeps nor sends a cookie. Memory only.
//
// Thread-safety: every operation from any thread; one lock serialises them, since the store
// underneath (libsoup's RFC 6265 jar) promises nothing about concurrent use. `suspended` is read
// under that lock and written by its owner without it.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

typedef struct _SoupCookieJar SoupCookieJar;

namespace preview_inspect {

class ClearableJar {
 public:
  explicit ClearableJar(std::shared_ptr<const std::atomic<bool>> suspended);
  ~ClearableJar();
  ClearableJar(const ClearableJar&) = delete;
  ClearableJar& operator=(const ClearableJar&) = delete;

  // The Set-Cookie values of one answer to a request for `url`. A value with a control
  // character other than tab, or one the store cannot parse, is skipped.
  void set_cookies(std::span<const std::string> values, std::string_view url);
  // The Cookie header value for a request to `url`, or none.
  [[nodiscard]] std::optional<std::string> cookies(std::string_view url) const;
  void clear();

 private:
  std::shared_ptr<const std::atomic<bool>> suspended_;
  mutable std::mutex mutex_;  // guards store_
  SoupCookieJar* store_;
};

}  // namespace preview_inspect
