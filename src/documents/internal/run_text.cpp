#include "documents/internal/run_text.h"

#include <algorithm>

namespace document_content {
namespace {

bool continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Common prefix in whole characters: the equal bytes, cut back to the start of the character
// they end inside (equal bytes before it are whole characters in both texts).
std::size_t common_prefix(std::string_view a, std::string_view b) {
  std::size_t p = 0;
  const std::size_t limit = std::min(a.size(), b.size());
  while (p < limit && a[p] == b[p]) ++p;
  if (p < a.size() && p < b.size())
    while (p > 0 && (continuation(a[p]) || continuation(b[p]))) --p;
  else if (p < a.size())
    while (p > 0 && continuation(a[p])) --p;
  else if (p < b.size())
    while (p > 0 && continuation(b[p])) --p;
  return p;
}

// Common suffix in whole characters, at most `limit` bytes.
std::size_t common_suffix(std::string_view a, std::string_view b, std::size_t limit) {
  std::size_t s = 0;
  while (s < limit && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
  while (s > 0 && continuation(a[a.size() - s])) --s;
  return s;
}

}  // namespace

std::string_view run_part(std::string_view run, std::size_t start, std::size_t from, std::size_t to) {
  const std::size_t begin = std::max(from, start);
  const std::size_t end = std::min(to, start + run.size());
  if (begin >= end) return {};
  return run.substr(begin - start, end - begin);
}

void write_slots(std::vector<std::string>& texts, std::span<const std::size_t> indices,
                 std::span<const std::string> new_texts) {
  for (std::size_t k = 0; k < indices.size() && k < new_texts.size(); ++k) texts[indices[k]] = new_texts[k];
}

void set_span_text(std::vector<std::string>& texts, std::span<const std::size_t> indices, std::string_view text) {
  if (indices.empty()) return;
  std::string old;
  for (const std::size_t i : indices) old += texts[i];
  std::vector<std::string> runs(indices.size());
  if (old.empty()) {
    runs[0] = std::string(text);
    write_slots(texts, indices, runs);
    return;
  }
  const std::size_t p = common_prefix(old, text);
  const std::size_t s = common_suffix(old, text, std::min(old.size(), text.size()) - p);
  const std::size_t old_end = old.size() - s;
  const std::string_view replacement = text.substr(p, text.size() - s - p);

  std::size_t target = indices.size() - 1;
  for (std::size_t k = 0, end = 0; k < indices.size(); ++k) {
    end += texts[indices[k]].size();
    if (end > p) {
      target = k;
      break;
    }
  }
  std::size_t start = 0;
  for (std::size_t k = 0; k < indices.size(); ++k) {
    const std::string_view run = texts[indices[k]];
    std::string fresh(run_part(run, start, 0, p));
    if (k == target) fresh += replacement;
    fresh += run_part(run, start, old_end, old.size());
    runs[k] = std::move(fresh);
    start += run.size();
  }
  write_slots(texts, indices, runs);
}

std::string without_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    out += c;
  }
  return out;
}

}  // namespace document_content
