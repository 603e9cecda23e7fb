/*
 * Turns path text into forms that the workspace rules can compare, working on the characters
 * alone. All case folding ends in append_fold_utf8, which the public fold functions share, so a
 * fold that is appended and one that is returned agree byte for byte. The two path functions walk
 * components in order and keep a stack, from which ".." takes the last entry. Links are therefore
 * not followed: a caller that needs the real target has to canonicalize first.
 */
#include "workspace_access/path_segments.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "base/ascii.h"
#include "base/component_path.h"

namespace workspace_access {

namespace fs = std::filesystem;

namespace {

// Writes behind whatever `out` already holds and never clears it. `text` must not point into
// `out`, because growing `out` can move its buffer.
void append_fold_utf8(std::string& out, std::string_view text) {
  // Path names are nearly always ASCII: fold those in one tight pass.
  bool ascii = true;
  for (char c : text) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    const std::size_t start = out.size();
    out.resize(start + text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
      out[start + k] = base::ascii_lower(text[k]);
    }
    return;
  }
  std::int32_t i = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    if (s[i] < 0x80) {
      out += base::ascii_lower(char(s[i++]));
      continue;
    }
    // U8_NEXT advances `i` past an ill-formed sequence too and yields a negative value, so the
    // loop still ends and U+FFFD stands in for the bad bytes.
    UChar32 cp;
    U8_NEXT(s, i, n, cp);
    if (cp < 0) cp = 0xFFFD;
    UChar src[2];
    std::int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, cp);
    // One code point can lower to several: İ (U+0130) becomes "i" plus U+0307, two units, well
    // within the eight.
    UChar dst[8];
    UErrorCode err = U_ZERO_ERROR;
    // A string of one code point has no context, so the mapping is the full per-character one.
    std::int32_t dst_len = u_strToLower(dst, 8, src, src_len, "", &err);
    if (U_FAILURE(err)) {
      dst_len = src_len;
      std::copy(src, src + src_len, dst);
    }
    for (std::int32_t k = 0; k < dst_len;) {
      UChar32 c;
      char buf[4];
      std::int32_t m = 0;
      // ICU's macros index with their own signed counters.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
      U16_NEXT(dst, k, dst_len, c);
      U8_APPEND_UNSAFE(buf, m, c);
#pragma GCC diagnostic pop
      out.append(buf, std::size_t(m));
    }
  }
}

}  // namespace

void append_fold(std::string& out, std::string_view component) { append_fold_utf8(out, component); }

std::string fold_component(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  append_fold_utf8(out, component);
  return out;
}

bool same_component_fold(std::string_view a, std::string_view b) {
  return a == b || fold_component(a) == fold_component(b);
}

// "/A/b/../GIT~1/Config. " gives "a", ".git", "config": ".." removes "b", and the trailing space
// and dot go after folding.
std::vector<std::string> folded_segments(const fs::path& path) {
  std::vector<std::string> out;
  base::ComponentWalker walker(path.native());
  while (auto c = walker.next()) {
    if (c->kind == base::ComponentKind::ParentDir) {
      if (!out.empty()) out.pop_back();
      continue;
    }
    if (c->kind != base::ComponentKind::Normal) continue;
    std::string_view name = c->text;
    // The cut comes before the stripping, so "x. :y" becomes "x. " and then "x"; the other way
    // round the dot and space would stay.
    if (auto colon = name.find(':'); colon != std::string_view::npos) name = name.substr(0, colon);
    std::string seg = fold_component(name);
    while (!seg.empty() && (seg.back() == '.' || seg.back() == ' ')) seg.pop_back();
    if (seg == "git~1") seg = ".git";
    out.push_back(std::move(seg));
  }
  return out;
}

std::string leaf_name(const fs::path& path) {
  if (auto name = base::last_name(path)) return base::utf8_lossy(*name);
  return base::utf8_lossy(path.native());
}

fs::path lexically_normal(const fs::path& path) {
  std::vector<base::Component> kept;
  base::ComponentWalker walker(path.native());
  while (auto c = walker.next()) {
    if (c->kind == base::ComponentKind::CurDir) continue;
    if (c->kind == base::ComponentKind::ParentDir) {
      // Only a name is removed, so "/../a" keeps its root and gives "/a", while a leading ".." in
      // a relative path is dropped: "../a" gives "a".
      if (!kept.empty() && kept.back().kind == base::ComponentKind::Normal) kept.pop_back();
      continue;
    }
    kept.push_back(*c);
  }
  return base::components_to_path(kept, kept.size());
}

}  // namespace workspace_access
