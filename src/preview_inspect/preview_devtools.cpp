#include "preview_inspect/preview_devtools.h"

#include <algorithm>

#include "app_config/context.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "preview_inspect/fileserver.h"
#include "preview_inspect/inspect_proxy.h"
#include "preview_inspect/internal/script_injection.h"
#include "web_fetch/own_ports.h"

namespace preview_inspect {
namespace {

constexpr std::size_t kMaxTitleCharacters = 120;
constexpr std::string_view kProductName = "Ambrel";

std::uint16_t effective_port(const base::Url& url) {
  if (url.port) return *url.port;
  return base::default_port(url.scheme).value_or(0);
}

// The origin a URL's navigation lands on; a blob URL's is that of the URL inside it.
std::string navigation_origin(const base::Url& url) {
  if (url.scheme != "blob") return url.origin();
  auto inner = base::Url::parse(url.path);
  if (!inner || (inner->scheme != "http" && inner->scheme != "https")) return "null";
  return inner->origin();
}

}  // namespace

base::Result<std::pair<base::Url, std::uint16_t>> preview_page_url(std::string_view text) {
  auto refused = [] { return base::fail(std::string(kNotOwnPage)); };
  auto url = base::Url::parse(text);
  if (!url || url->scheme != "http" || url->host != "127.0.0.1" || !url->username.empty() || !url->password.empty() ||
      !url->port) {
    return refused();
  }
  const std::uint16_t port = *url->port;
  if (!web_fetch::is_preview_page_port(port)) return refused();
  return std::pair{*std::move(url), port};
}

base::Result<std::pair<base::Url, std::uint16_t>> checked_preview(std::string_view text, framework::App& app) {
  ASSIGN_OR_RETURN(auto checked, preview_page_url(text));
  std::optional<std::string_view> token;
  if (checked.first.query) token = preview_inspect::nav_token_in_query(*checked.first.query);
  const auto* proxies = app.state<preview_inspect::InspectProxyState>();
  if (!proxies || !proxies->nav_token_admits(checked.second, token)) return base::fail(std::string(kNotOwnPage));
  return checked;
}

base::Url host_page_base(std::uint16_t file_server_port, std::string_view inspect_token) {
  base::Url url;
  url.scheme = "http";
  url.host = "localhost";
  url.port = file_server_port;
  url.path = "/" + std::string(inspect_token) + "/__zorv-inspect";
  return url;
}

base::Url host_page_url(const base::Url& base, const base::Url& page) {
  base::Url url = base;
  url.query = base::form_urlencoded_serialize({{"url", page.href()}});
  url.fragment.reset();
  return url;
}

bool is_app_origin(const base::Url& url, const std::optional<base::Url>& dev_url) {
  for (std::string_view origin : preview_inspect::APP_SHELL_ORIGINS) {
    auto app = base::Url::parse(origin);
    if (app && app->scheme == url.scheme && app->host == url.host) return true;
  }
  return dev_url && dev_url->scheme == url.scheme && dev_url->host == url.host && dev_url->port == url.port;
}

std::string inspect_window_title(std::optional<std::string_view> title) {
  std::string kept;
  const std::string text = base::utf8_lossy(title.value_or(""));
  for (std::size_t at = 0; at < text.size();) {
    const auto step = base::decode_utf8_step(text, at);
    const std::size_t length = std::max<std::size_t>(step.length, 1);
    const char32_t ch = step.scalar.value_or(U'\uFFFD');
    if (ch >= 0x20 && !(ch >= 0x7F && ch <= 0x9F)) kept.append(text, at, length);
    at += length;
  }
  std::string_view cut = base::utf8_first_scalars(base::trim_unicode_white_space(kept), kMaxTitleCharacters);
  cut = base::trim_unicode_white_space_end(cut);
  return cut.empty() ? std::string(kProductName) : std::string(cut);
}

bool inspect_window_may_load(std::string_view text, const base::Url& host_page_base, std::uint16_t page_port) {
  auto url = base::Url::parse(text);
  if (!url) return false;
  if (url->scheme == host_page_base.scheme && url->host == host_page_base.host &&
      effective_port(*url) == effective_port(host_page_base) && url->username.empty() && url->password.empty() &&
      url->path == host_page_base.path) {
    return true;
  }
  if (url->scheme == "about") return url->path == "blank" || url->path == "srcdoc";
  if (url->scheme == "http" || url->scheme == "blob") {
    return navigation_origin(*url) == "http://127.0.0.1:" + std::to_string(page_port);
  }
  return false;
}

std::string inspect_window_label(std::uint16_t page_port) { return "preview-inspect-" + std::to_string(page_port); }

void close_inspect_window(framework::App& app, std::uint16_t page_port) {
  const std::string label = inspect_window_label(page_port);
  if (app.window(label)) (void)app.destroy_window(label);
}

std::optional<base::Url> development_url() {
  static const std::optional<base::Url> url = []() -> std::optional<base::Url> {
    const auto& dev = app_config::build_config().build.dev_url;
    if (!dev) return std::nullopt;
    auto parsed = base::Url::parse(dev->to_string());
    if (!parsed) return std::nullopt;
    return *std::move(parsed);
  }();
  return url;
}

base::Result<InspectWindow> plan_inspect_window(framework::App& app, std::string_view url,
                                                std::optional<std::string_view> title) {
  ASSIGN_OR_RETURN(auto checked, checked_preview(url, app));
  auto& [page, port] = checked;
  InspectWindow window;
  window.title = inspect_window_title(title);
  auto* files = app.state<preview_inspect::FileServerState>();
  if (!files) return base::fail("state not managed: FileServerState");
  ASSIGN_OR_RETURN(auto host, files->ensure_inspect_host(app));
  window.host_page_base = host_page_base(host.port, host.token);
  // The window would run on an origin of the app itself.
  if (is_app_origin(window.host_page_base, development_url())) return base::fail(std::string(kNotOwnPage));
  window.host_page_url = host_page_url(window.host_page_base, page);
  window.label = inspect_window_label(port);
  window.page_port = port;
  return window;
}

base::Status show_inspect_window(framework::App& app, const InspectWindow& window) {
  framework::Backend& backend = app.backend();
  const std::string url = window.host_page_url.href();
  if (app.window(window.label)) {
    TRY(backend.navigate(window.label, url));
    (void)backend.set_title(window.label, window.title);
    (void)app.show_window(window.label);
    (void)app.focus_window(window.label);
  } else {
    framework::WindowSpec spec;
    spec.label = window.label;
    spec.title = window.title;
    spec.width = 1200;
    spec.height = 800;
    spec.external =
        framework::ExternalPage{url, std::string(kInspectFlagScript),
                                [base = window.host_page_base, port = window.page_port](std::string_view to) {
                                  return inspect_window_may_load(to, base, port);
                                },
                                true};
    TRY(backend.create_window(spec));
    (void)app.show_window(window.label);
    (void)app.focus_window(window.label);
  }
  (void)backend.show_web_inspector(window.label);
  return {};
}

}  // namespace preview_inspect
