/*
 * Compares, orders, hashes and takes apart paths as sequences of components instead of as text.
 * ComponentWalker yields the components one at a time as views, and equality, order, hash and
 * prefix tests all step through it, so they agree on which spellings mean the same path. Functions
 * that cut a path rebuild its text from components, which drops repeated slashes and inner dots,
 * while join_path works on the raw text. Only canonicalize consults the file system.
 */
#include "base/component_path.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace base {

namespace fs = std::filesystem;

// Only the first call can yield Root or CurDir. Each step also swallows the slashes after its
// component, so pos_ rests on the next name or at the end: "/a//./b/" gives the root, "a" and "b".
std::optional<Component> ComponentWalker::next() {
  if (!started_) {
    started_ = true;
    if (!path_.empty() && path_[0] == '/') {
      while (pos_ < path_.size() && path_[pos_] == '/') ++pos_;
      return Component{ComponentKind::Root, "/"};
    }
    // A leading "." of a relative path is kept: "./a" and "a" are different texts to a shell.
    if (path_ == "." || path_.starts_with("./")) {
      pos_ = 1;
      while (pos_ < path_.size() && path_[pos_] == '/') ++pos_;
      return Component{ComponentKind::CurDir, "."};
    }
  }
  while (pos_ < path_.size()) {
    std::size_t end = path_.find('/', pos_);
    if (end == std::string_view::npos) end = path_.size();
    std::string_view name = path_.substr(pos_, end - pos_);
    pos_ = end;
    while (pos_ < path_.size() && path_[pos_] == '/') ++pos_;
    if (name == ".") continue;
    if (name == "..") return Component{ComponentKind::ParentDir, ".."};
    return Component{ComponentKind::Normal, name};
  }
  return std::nullopt;
}

// The names are views into the text behind `path`, which must outlive the result.
std::vector<Component> path_components(std::string_view path) {
  std::vector<Component> out;
  ComponentWalker walker(path);
  while (auto c = walker.next()) out.push_back(*c);
  return out;
}

bool components_equal(const fs::path& a, const fs::path& b) {
  ComponentWalker wa(a.native()), wb(b.native());
  while (true) {
    auto ca = wa.next();
    auto cb = wb.next();
    // Paths are equal only when both run out in the same step: "a" against "a/b" ends here with
    // one side left over.
    if (!ca || !cb) return !ca && !cb;
    if (ca->kind != cb->kind || ca->text != cb->text) return false;
  }
}

bool components_less(const fs::path& a, const fs::path& b) {
  ComponentWalker wa(a.native()), wb(b.native());
  while (true) {
    auto ca = wa.next();
    auto cb = wb.next();
    // Two paths that end together give false, as the strict ordering std::stable_sort requires.
    if (!ca || !cb) return !ca && cb;
    // Kinds rank in the order the enum declares them, so "/z" sorts before "a".
    if (ca->kind != cb->kind) return ca->kind < cb->kind;
    if (ca->text != cb->text) return ca->text < cb->text;
  }
}

void sort_unique_by_components(std::vector<fs::path>& paths) {
  // Being stable, the sort keeps the first spelling given for each path: "b/", "a", "b" becomes
  // "a", "b/".
  std::stable_sort(paths.begin(), paths.end(), components_less);
  paths.erase(std::unique(paths.begin(), paths.end(), components_equal), paths.end());
}

std::size_t components_hash(const fs::path& p) {
  std::size_t h = 0;
  ComponentWalker w(p.native());
  while (auto c = w.next()) {
    // Mixes in the kind and the text, the two things components_equal compares, so equal paths
    // hash alike however they are spelled.
    std::size_t x = std::hash<std::string_view>{}(c->text) ^ (std::size_t(c->kind) << 1);
    h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

namespace {

// Advances `w` past the components of `prefix`; false when they differ.
bool skip_prefix(ComponentWalker& w, const fs::path& prefix) {
  ComponentWalker wp(prefix.native());
  while (auto cp = wp.next()) {
    auto c = w.next();
    if (!c || c->kind != cp->kind || c->text != cp->text) return false;
  }
  return true;
}

}  // namespace

fs::path components_to_path(const std::vector<Component>& parts, std::size_t count) {
  std::string out;
  // A `count` beyond the end is cut to the parts there are.
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
    if (parts[i].kind == ComponentKind::Root) {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += parts[i].text;
  }
  return fs::path(std::move(out));
}

// An empty prefix has no components and so matches every path.
bool has_component_prefix(const fs::path& path, const fs::path& prefix) {
  ComponentWalker w(path.native());
  return skip_prefix(w, prefix);
}

std::optional<fs::path> strip_component_prefix(const fs::path& path, const fs::path& prefix) {
  ComponentWalker w(path.native());
  if (!skip_prefix(w, prefix)) return std::nullopt;
  std::string rest;
  // The walker already stands behind the prefix, so only the remainder is collected: "/a/b/c"
  // without "/a" gives "b/c".
  while (auto c = w.next()) {
    if (!rest.empty()) rest += '/';
    rest += c->text;
  }
  return fs::path(std::move(rest));
}

fs::path join_path(const fs::path& base, std::string_view part) {
  if (!part.empty() && part[0] == '/') return fs::path(part);
  std::string out = base.native();
  // An empty `part` adds no slash and leaves `base` as it was.
  if (!out.empty() && out.back() != '/' && !part.empty()) out += '/';
  out += part;
  return fs::path(std::move(out));
}

std::optional<fs::path> parent_path(const fs::path& p) {
  auto parts = path_components(p.native());
  if (parts.empty() || parts.back().kind == ComponentKind::Root) return std::nullopt;
  // Purely textual: the parent of "a/.." is "a", and that of "a" is the empty path, not nullopt.
  return components_to_path(parts, parts.size() - 1);
}

std::optional<std::string> last_name(const fs::path& p) {
  auto parts = path_components(p.native());
  if (parts.empty() || parts.back().kind != ComponentKind::Normal) return std::nullopt;
  return std::string(parts.back().text);
}

std::expected<fs::path, IoError> canonicalize(const fs::path& p) {
  // Given a null buffer, realpath allocates the result with malloc, which is why it is released
  // with free.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) return std::unexpected(IoError::last());
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace base
