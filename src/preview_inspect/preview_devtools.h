#pragma once
// The inspector window: a top-level window of its own that frames a previewed page through the
// file server's host page and opens the web inspector on it. Only pages of our preview origins
// (file server, proxy front ports) are inspected, and the window stays on the inspected origin.
// A script in every frame marks the window, so the injected page scripts stay inert there.
//
// Thread-safety: the URL checks are pure apart from the own-port registry's and the proxies'
// locks; the window itself is handled on the main thread (the framework hops there).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/url.h"

namespace framework {
class App;
}

namespace preview_inspect {

// Installed for all frames of the window before any page script: the page scripts skip their
// work when they find it, and a page can neither unset nor redefine it.
inline constexpr std::string_view kInspectFlagScript =
    "Object.defineProperty(window, '__ZORV_INSPECT_WINDOW__', { value: true, writable: false, configurable: false "
    "});";

inline constexpr std::string_view kNotOwnPage = "previewNotOwnPage";

// The parsed URL and its port, when the text is "http://127.0.0.1:<port>/…" without user
// information, with an explicit non-default port that a preview page of ours serves on; else
// "previewNotOwnPage".
[[nodiscard]] base::Result<std::pair<base::Url, std::uint16_t>> preview_page_url(std::string_view text);

// preview_page_url, and the proxy of the port admits the URL's navigation token (none without
// one); else "previewNotOwnPage".
[[nodiscard]] base::Result<std::pair<base::Url, std::uint16_t>> checked_preview(std::string_view text,
                                                                                framework::App& app);

// "http://localhost:<file-server port>/<inspect token>/__zorv-inspect".
[[nodiscard]] base::Url host_page_base(std::uint16_t file_server_port, std::string_view inspect_token);
// The base with the one query pair url=<the page URL's text>.
[[nodiscard]] base::Url host_page_url(const base::Url& base, const base::Url& page);

// The URL lies on an origin of the app shell, or on the development server's.
[[nodiscard]] bool is_app_origin(const base::Url& url, const std::optional<base::Url>& dev_url);

// Control characters out, trimmed, at most 120 characters; "Ambrel" when nothing is left.
[[nodiscard]] std::string inspect_window_title(std::optional<std::string_view> title);

// Whether the window may go to `url`: the host page itself, about:blank and about:srcdoc, and
// http or blob URLs of the page's origin "http://127.0.0.1:<page port>".
[[nodiscard]] bool inspect_window_may_load(std::string_view url, const base::Url& host_page_base,
                                           std::uint16_t page_port);

// "preview-inspect-<port>".
[[nodiscard]] std::string inspect_window_label(std::uint16_t page_port);

// The front end's development-server URL of the embedded configuration, when it has one.
[[nodiscard]] std::optional<base::Url> development_url();

// What one open or reuse of an inspector window needs (steps after the checks).
struct InspectWindow {
  std::string label;
  std::string title;
  base::Url host_page_url;
  base::Url host_page_base;  // kept by a new window's navigation check
  std::uint16_t page_port = 0;
};

// The checks, the host page and the window's label, title and URLs; on the runtime (the file
// server may have to start, so from the blocking pool).
[[nodiscard]] base::Result<InspectWindow> plan_inspect_window(framework::App& app, std::string_view url,
                                                              std::optional<std::string_view> title);

// Main thread: reuses the window of the label (navigated, retitled, shown, focused) or builds it,
// then opens its web inspector. Fails with the framework's text when navigating or building fails.
[[nodiscard]] base::Status show_inspect_window(framework::App& app, const InspectWindow& window);

// Destroys the inspector window of the page port when there is one (no close request); from any
// thread. The proxy calls it when the entry of that front port ends.
void close_inspect_window(framework::App& app, std::uint16_t page_port);

}  // namespace preview_inspect
