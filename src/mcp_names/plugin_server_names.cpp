#include "mcp_names/plugin_server_names.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "base/unicode_text.h"
#include "base/utf8.h"

namespace mcp_names {
namespace {

constexpr std::size_t kMaxRuntimeName = 24;
constexpr std::size_t kShortenedPrefix = 17;
constexpr std::size_t kSuffixDigits = 6;
constexpr std::size_t kIdDigits = 16;

// The first `digits` hex digits of SHA-256 over the two texts with one zero byte between them.
std::string hash_prefix(std::string_view first, std::string_view second, std::size_t digits) {
  base::Sha256 hash;
  hash.update(first);
  hash.update(std::string_view("\0", 1));
  hash.update(second);
  return base::hex_lower(hash.finish()).substr(0, digits);
}

}  // namespace

std::string slug_unbounded(std::string_view text) {
  std::string out;
  bool hyphen = false;
  for (char c : base::unicode_lower(text)) {
    // Any other byte, every byte of a non-ASCII character included, separates pieces.
    if (base::ascii_is_lower_alnum(c)) {
      if (hyphen && !out.empty()) out += '-';
      hyphen = false;
      out += c;
    } else {
      hyphen = true;
    }
  }
  return out;
}

std::string file_server_id(std::string_view path_bytes, std::string_view name) {
  return "file_" + hash_prefix(base::utf8_lossy(path_bytes), name, kIdDigits);
}

std::string file_server_id(const std::filesystem::path& path, std::string_view name) {
  return file_server_id(std::string_view(path.native()), name);
}

std::optional<std::string> plugin_server_name(std::string_view plugin, std::string_view server) {
  const std::string slug = slug_unbounded(server);
  if (plugin.empty() || slug.empty()) return std::nullopt;
  std::string full = "p-" + std::string(plugin) + "-" + slug;
  // A hyphen in the plugin's name would let plugin a-b with server cd meet plugin a with server b-cd.
  if (full.size() <= kMaxRuntimeName && plugin.find('-') == std::string_view::npos) return full;
  full.resize(std::min(kShortenedPrefix, full.size()));
  while (full.ends_with('-')) full.pop_back();
  return full + "-" + hash_prefix(plugin, server, kSuffixDigits);
}

std::string plugin_server_id(std::string_view plugin, std::string_view runtime_name) {
  const std::string source = "plugin:" + std::string(plugin);
  return file_server_id(std::string_view(source), runtime_name);
}

std::optional<std::string> plugin_server_id_for(std::string_view plugin, std::string_view server) {
  auto name = plugin_server_name(plugin, server);
  if (!name) return std::nullopt;
  return plugin_server_id(plugin, *name);
}

}  // namespace mcp_names
