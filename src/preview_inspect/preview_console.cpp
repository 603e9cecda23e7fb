#include "preview_inspect/preview_console.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/utf8.h"
#include "preview_inspect/inspect_proxy.h"

namespace preview_inspect {
namespace {

constexpr std::size_t kDefaultReadLimit = 100;

struct IncomingEntry {
  std::string level;
  std::string text;
  double at = 0;
  std::optional<std::string> source;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;
};

struct ConsoleBatch {
  std::string session;
  bool top = false;
  std::string url;
  std::vector<IncomingEntry> entries;
};

// A key whose value must have one JSON type when present; an optional one may also be null.
template <class T>
bool read_key(const nlohmann::json& object, const char* key, T& out, bool nullable) {
  const auto it = object.find(key);
  if (it == object.end() || (nullable && it->is_null())) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->template get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!it->is_number()) return false;
    out = it->template get<double>();
  } else {
    if (!it->is_number_unsigned() || it->template get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      return false;
    out = static_cast<std::uint32_t>(it->template get<std::uint64_t>());
  }
  return true;
}

template <class T>
bool read_optional(const nlohmann::json& object, const char* key, std::optional<T>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  T value{};
  if (!read_key(object, key, value, false)) return false;
  out = std::move(value);
  return true;
}

// The body as a batch, or none when it is not one (a wrong type anywhere spoils the whole batch).
std::optional<ConsoleBatch> parse_batch(std::string_view body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  ConsoleBatch batch;
  const auto session = json.find("session");
  if (session == json.end() || !session->is_string()) return std::nullopt;
  batch.session = session->get<std::string>();
  if (!read_key(json, "top", batch.top, false) || !read_key(json, "url", batch.url, false)) return std::nullopt;
  const auto entries = json.find("entries");
  if (entries == json.end()) return batch;
  if (!entries->is_array()) return std::nullopt;
  batch.entries.reserve(entries->size());
  for (const auto& item : *entries) {
    if (!item.is_object()) return std::nullopt;
    IncomingEntry entry;
    if (!read_key(item, "level", entry.level, false) || !read_key(item, "text", entry.text, false) ||
        !read_key(item, "at", entry.at, false) || !read_optional(item, "source", entry.source) ||
        !read_optional(item, "line", entry.line) || !read_optional(item, "column", entry.column)) {
      return std::nullopt;
    }
    batch.entries.push_back(std::move(entry));
  }
  return batch;
}

std::string stored_level(const std::string& level) {
  if (level == "debug" || level == "info" || level == "warn" || level == "error") return level;
  return "log";
}

// "__zorv_nav=" keeps its name and "=" but loses the token after it.
std::string blank_nav_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    const auto found = text.find(preview_inspect::kNavTokenParam, at);
    if (found == std::string_view::npos) break;
    std::size_t end = found + preview_inspect::kNavTokenParam.size();
    if (end < text.size() && text[end] == '=') {
      ++end;
      out.append(text.substr(at, end - at));
      while (end < text.size() && base::ascii_is_alnum(text[end])) ++end;
    } else {
      out.append(text.substr(at, end - at));
    }
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

// Truncation toward zero; negative and NaN give 0, too large gives the largest value.
std::uint64_t saturating_ms(double at) {
  if (!(at > 0)) return 0;
  if (at >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(at);
}

int level_rank(std::string_view level) {
  if (level == "debug") return 0;
  if (level == "info") return 2;
  if (level == "warn") return 3;
  if (level == "error") return 4;
  return 1;
}

int minimum_rank(std::optional<std::string_view> level) {
  if (level == "info") return 2;
  if (level == "warn") return 3;
  if (level == "error") return 4;
  return 0;
}

}  // namespace

std::string normalize_preview_key(std::optional<std::string_view> key) {
  if (!key || key->empty() || key->size() > kMaxKeyBytes) return "default";
  const bool plain = std::ranges::all_of(*key, [](char c) { return base::ascii_is_alnum(c) || c == '-' || c == '_'; });
  return plain ? std::string(*key) : "default";
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
  const std::string_view head = base::utf8_first_scalars(text, limit);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "…";
}

std::optional<std::string> stored_url(std::string_view text) {
  const std::string stripped = preview_inspect::strip_nav_token_from_url(base::trim_unicode_white_space(text));
  const std::string_view trimmed = base::trim_unicode_white_space(stripped);
  if (trimmed.empty()) return std::nullopt;
  return truncate_chars(trimmed, kMaxUrlChars);
}

void ConsoleBuffer::ingest(std::string_view body) {
  if (body.empty()) return;
  if (body.size() > kMaxBatchBytes) {
    data_.with_lock([](Data& data) { ++data.dropped; });
    return;
  }
  auto batch = parse_batch(body);
  if (!batch) return;
  data_.with_lock([&](Data& data) {
    if (batch->top && data.session != batch->session) {
      data.entries.clear();
      data.dropped = 0;
      data.session = batch->session;
      data.page_url = stored_url(batch->url);
    }
    if (!data.session) data.session = batch->session;
    const std::optional<std::string> frame_url = batch->top ? std::nullopt : stored_url(batch->url);
    for (auto& incoming : batch->entries) {
      ConsoleEntry entry;
      entry.text = truncate_chars(blank_nav_tokens(incoming.text), kMaxEntryChars);
      if (entry.text.empty()) continue;
      entry.level = stored_level(incoming.level);
      entry.at_ms = saturating_ms(incoming.at);
      if (incoming.source) entry.source = stored_url(*incoming.source);
      entry.line = incoming.line;
      entry.column = incoming.column;
      entry.frame_url = frame_url;
      if (data.entries.size() >= kMaxEntries) {
        data.entries.pop_front();
        ++data.dropped;
      }
      data.entries.push_back(std::move(entry));
    }
  });
}

ConsoleReport ConsoleBuffer::read(std::optional<std::string_view> level, std::optional<std::uint64_t> limit) {
  const std::size_t wanted =
      std::clamp<std::uint64_t>(limit.value_or(kDefaultReadLimit), std::uint64_t{1}, std::uint64_t{kMaxEntries});
  const int minimum = minimum_rank(level);
  return data_.with_lock([&](const Data& data) {
    ConsoleReport report;
    report.total = data.entries.size();
    report.dropped = data.dropped;
    report.captured = data.session.has_value();
    report.page_url = data.page_url;
    std::vector<const ConsoleEntry*> matching;
    for (const auto& entry : data.entries) {
      if (entry.level == "error") ++report.error_count;
      if (entry.level == "warn") ++report.warning_count;
      if (level_rank(entry.level) >= minimum) matching.push_back(&entry);
    }
    const std::size_t skip = matching.size() > wanted ? matching.size() - wanted : 0;
    report.entries.reserve(matching.size() - skip);
    for (std::size_t i = skip; i < matching.size(); ++i) report.entries.push_back(*matching[i]);
    return report;
  });
}

void ConsoleBuffer::clear() {
  data_.with_lock([](Data& data) { data = Data{}; });
}

std::shared_ptr<ConsoleBuffer> PreviewConsoleState::buffer(std::string_view key) {
  return buffers_.with_lock([&](auto& pairs) {
    const auto it = std::ranges::find_if(pairs, [&](const auto& pair) { return pair.first == key; });
    if (it != pairs.end()) {
      std::rotate(it, it + 1, pairs.end());
      return pairs.back().second;
    }
    if (pairs.size() >= kMaxKeys) pairs.erase(pairs.begin());
    pairs.emplace_back(std::string(key), std::make_shared<ConsoleBuffer>());
    return pairs.back().second;
  });
}

std::string report_json(const ConsoleReport& report) {
  auto entries = nlohmann::ordered_json::array();
  for (const auto& entry : report.entries) {
    nlohmann::ordered_json item;
    item["level"] = entry.level;
    item["text"] = entry.text;
    item["atMs"] = entry.at_ms;
    if (entry.source) item["source"] = *entry.source;
    if (entry.line) item["line"] = *entry.line;
    if (entry.column) item["column"] = *entry.column;
    if (entry.frame_url) item["frameUrl"] = *entry.frame_url;
    entries.push_back(std::move(item));
  }
  nlohmann::ordered_json out;
  out["entries"] = std::move(entries);
  out["total"] = report.total;
  out["dropped"] = report.dropped;
  out["captured"] = report.captured;
  if (report.page_url) out["pageUrl"] = *report.page_url;
  out["errorCount"] = report.error_count;
  out["warningCount"] = report.warning_count;
  return out.dump();
}

}  // namespace preview_inspect
