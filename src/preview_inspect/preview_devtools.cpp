#include "preview_inspect/preview_devtools.h"

#include "web_fetch/own_ports.h"

namespace preview_devtools {

base::Result<std::pair<base::Url, std::uint16_t>> preview_page_url(std::string_view text) {
  auto refused = [] { return base::fail("previewNotOwnPage"); };
  auto url = base::Url::parse(text);
  if (!url || url->scheme != "http" || url->host != "127.0.0.1" || !url->username.empty() || !url->password.empty() ||
      !url->port) {
    return refused();
  }
  const std::uint16_t port = *url->port;
  if (!inspect_proxy::is_preview_page_port(port)) return refused();
  return std::pair{*std::move(url), port};
}

}  // namespace preview_devtools
