#include "preview_inspect/internal/script_injection.h"

#include <algorithm>
#include <optional>

#include "app_config/context.h"
#include "base/ascii.h"
#include "base/json_string.h"
#include "preview_inspect/inspect_proxy.h"
#include "preview_inspect/page_scripts.h"

namespace preview_inspect {
namespace {

constexpr std::size_t kScanLimit = 64 * 1024;
constexpr std::string_view kEndpointPlaceholder = "__ZORV_CONSOLE_ENDPOINT__";
constexpr std::string_view kOriginsPlaceholder = "/*zorv-host-origins*/ []";
constexpr std::string_view kNavParamPlaceholder = "__ZORV_NAV_PARAM__";
constexpr std::size_t npos = std::string_view::npos;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '-'; }
bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The position of the ">" that ends a tag whose name starts at `from`, skipping quoted attribute
// values (a quote opens one only after "=" and white space); npos when none lies before `limit`.
std::size_t tag_end(std::string_view doc, std::size_t from, std::size_t limit) {
  bool after_equals = false;
  for (std::size_t j = from; j < limit; ++j) {
    const char c = doc[j];
    if (c == '>') return j;
    if (c == '=') {
      after_equals = true;
    } else if ((c == '"' || c == '\'') && after_equals) {
      const std::size_t close = doc.substr(0, limit).find(c, j + 1);
      if (close == npos) return npos;
      j = close;
      after_equals = false;
    } else if (!is_tag_space(c)) {
      after_equals = false;
    }
  }
  return npos;
}

std::string replaced_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0;;) {
    const std::size_t found = text.find(from, at);
    if (found == npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, found - at)).append(to);
    at = found + from.size();
  }
}

std::string replaced_first(std::string_view text, std::string_view from, std::string_view to) {
  const std::size_t found = text.find(from);
  if (found == npos) return std::string(text);
  std::string out;
  out.reserve(text.size() - from.size() + to.size());
  out.append(text.substr(0, found)).append(to).append(text.substr(found + from.size()));
  return out;
}

void append_element(std::string& out, std::string_view marker, std::string_view script) {
  out.append("\n<script>/*").append(marker).append("*/\n").append(script).append("\n</script>\n");
}

std::string origins_json(std::span<const std::string> origins) {
  std::string out = "[";
  for (const auto& origin : origins) {
    if (out.size() > 1) out += ',';
    base::append_json_string(out, origin);
  }
  return out + "]";
}

}  // namespace

std::vector<std::string> host_origins(std::optional<std::string_view> dev_front_end) {
  std::vector<std::string> origins(APP_SHELL_ORIGINS.begin(), APP_SHELL_ORIGINS.end());
  if (dev_front_end) origins.emplace_back(*dev_front_end);
  return origins;
}

const std::vector<std::string>& app_host_origins() {
  static const std::vector<std::string> origins = [] {
    const auto dev = app_config::frontend_dev_origin(app_config::build_config(), app_config::frontend_source());
    return host_origins(dev ? std::optional<std::string_view>(*dev) : std::nullopt);
  }();
  return origins;
}

const PageScripts& builtin_page_scripts() {
  static const PageScripts scripts{
      .console_recorder = page_scripts::kConsoleRecorder,
      .agent_bridge = page_scripts::kAgentBridge,
      .element_inspector = page_scripts::kElementInspector,
      .cookie_shim = page_scripts::kCookieShim,
      .nav_token_strip = page_scripts::kNavTokenStrip,
  };
  return scripts;
}

std::size_t script_insertion_point(std::string_view doc) {
  const std::size_t start = doc.size() >= 3 && doc.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  const std::size_t limit = std::min(doc.size(), kScanLimit);
  const std::string_view scanned = doc.substr(0, limit);
  std::size_t candidate = start;
  bool prolog = true;
  std::optional<std::size_t> html_end;
  std::size_t i = start;
  while (i < limit) {
    const char c = doc[i];
    if (c != '<') {
      if (prolog && !is_tag_space(c)) prolog = false;
      ++i;
      continue;
    }
    const std::size_t left = limit - i;
    if (left >= 4 && scanned.substr(i, 4) == "<!--") {
      if (left < 7) break;
      const std::size_t close = scanned.find("-->", i + 4);
      if (close == npos) break;
      i = close + 3;
      if (prolog) candidate = i;
      continue;
    }
    if (left >= 2 && (doc[i + 1] == '!' || doc[i + 1] == '?')) {
      const std::size_t close = scanned.find('>', i + 2);
      if (close == npos) break;
      i = close + 1;
      if (prolog) candidate = i;
      continue;
    }
    const bool end_tag = left >= 3 && doc[i + 1] == '/' && is_letter(doc[i + 2]);
    const bool start_tag = left >= 2 && is_letter(doc[i + 1]);
    if (!end_tag && !start_tag) {
      prolog = false;
      ++i;
      continue;
    }
    const std::size_t close = tag_end(doc, i + 1, limit);
    if (close == npos) break;
    if (end_tag) {
      prolog = false;
      i = close + 1;
      continue;
    }
    std::size_t name_end = i + 1;
    while (name_end < limit && is_name_char(doc[name_end])) ++name_end;
    const std::string_view name = doc.substr(i + 1, name_end - i - 1);
    if (name.size() != 4) break;
    if (base::ascii_iequals(name, "head")) return close + 1;
    if (!base::ascii_iequals(name, "html")) break;
    if (!html_end) html_end = close + 1;
    prolog = false;
    i = close + 1;
  }
  return html_end.value_or(candidate);
}

std::string inject_scripts(const PageScripts& scripts, std::string document, std::string_view console_endpoint,
                           std::optional<std::span<const std::string>> origins, bool network_shims) {
  const std::string origins_text = origins ? origins_json(*origins) : "null";
  std::string head_block;
  if (network_shims) {
    const std::string strip =
        replaced_all(scripts.nav_token_strip, kNavParamPlaceholder, preview_inspect::kNavTokenParam);
    append_element(head_block, "zorv-preview-nav", std::string(scripts.cookie_shim) + "\n" + strip);
  }
  append_element(head_block, "zorv-preview-console",
                 replaced_all(scripts.console_recorder, kEndpointPlaceholder, console_endpoint));
  append_element(head_block, "zorv-preview-agent",
                 replaced_first(scripts.agent_bridge, kOriginsPlaceholder, origins_text));
  std::string inspector;
  append_element(inspector, "zorv-inspector",
                 replaced_first(scripts.element_inspector, kOriginsPlaceholder, origins_text));

  const std::size_t at = script_insertion_point(document);
  std::string out;
  out.reserve(document.size() + head_block.size() + inspector.size());
  out.append(document, 0, at).append(head_block).append(document, at).append(inspector);
  return out;
}

}  // namespace preview_inspect
