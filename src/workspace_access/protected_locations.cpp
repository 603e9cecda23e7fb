/*
 * Builds the set of protected places and tests paths against it. Each absolute place goes into a
 * trie of folded components, while the home-relative names are also kept as folded sequences that
 * match at any depth. build fills both structures, and blocks_access and contains_protected then
 * only read them. Both tests cut the path with PathComponents, whose splitting must agree with the
 * walker used by index_root, or a root could be missed. linux_protected_places gathers absolute
 * places in the form build takes as extras.
 */
#include "workspace_access/protected_locations.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"
#include "base/component_path.h"
#include "workspace_access/path_segments.h"

namespace workspace_access {

namespace fs = std::filesystem;

namespace {

// On macOS the data volume is also reachable under this prefix, so /Users/x/.ssh can equally be
// written /System/Volumes/Data/Users/x/.ssh.
constexpr std::string_view kFirmlink = "/System/Volumes/Data";

// Each matched anywhere as a sequence too. The two added here are Linux's: NSS keys and Flatpak
// app data.
const std::vector<std::string_view> kHomeTable = [] {
  std::vector<std::string_view> table(kProtectedHomeNames.begin(), kProtectedHomeNames.end());
  table.insert(table.end(), {".pki", ".var/app"});
  return table;
}();

// ".var/app" gives ".var" and "app"; a text without a slash gives itself. The result has at least
// one element even for empty input, which lets build call front() on it.
std::vector<std::string> split_segments(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = rel.find('/', start);
    out.emplace_back(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The components of a path, compared against folded entry texts. An ASCII path (nearly every
// one) is not copied: its components are folded on the fly while comparing. Any other path is
// folded component by component into a per-thread buffer, so neither test allocates once warm.
class PathComponents {
 public:
  // An ASCII path is only viewed, so the caller's string must outlive the tests made on this
  // object. Any other path is viewed through buffer_, which the next assign overwrites.
  void assign(std::string_view path) {
    spans_.clear();
    ascii_ = is_ascii(path);
    if (ascii_) {
      text_ = path;
      split(path, [&](std::size_t offset, std::size_t len) {
        spans_.emplace_back(std::uint32_t(offset), std::uint32_t(len));
      });
      return;
    }
    buffer_.clear();
    split(path, [&](std::size_t offset, std::size_t len) {
      std::size_t start = buffer_.size();
      append_fold(buffer_, path.substr(offset, len));
      spans_.emplace_back(std::uint32_t(start), std::uint32_t(buffer_.size() - start));
    });
    text_ = buffer_;
  }

  std::size_t size() const { return spans_.size(); }
  std::size_t length(std::size_t i) const { return spans_[i].second; }
  char first(std::size_t i) const { return spans_[i].second ? base::ascii_lower(text_[spans_[i].first]) : '\0'; }
  // Component i equals the folded text `key`.
  bool equals(std::size_t i, std::string_view key) const {
    // Folding ASCII leaves the length unchanged, so a differing length settles the answer before
    // any byte is compared.
    if (spans_[i].second != key.size()) return false;
    const char* c = text_.data() + spans_[i].first;
    if (!ascii_) return std::memcmp(c, key.data(), key.size()) == 0;
    for (std::size_t k = 0; k < key.size(); ++k)
      if (base::ascii_lower(c[k]) != key[k]) return false;
    return true;
  }

 private:
  static bool is_ascii(std::string_view s) {
    std::size_t i = 0;
    // Eight bytes per step: a byte of 0x80 or above has its top bit set, which the mask catches.
    // memcpy keeps the read valid at any alignment.
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t x;
      std::memcpy(&x, s.data() + i, 8);
      if (x & 0x8080808080808080ULL) return false;
    }
    for (; i < s.size(); ++i)
      if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
  }

  // Calls emit(offset, length) per component, by base::ComponentWalker's rules.
  template <class Emit>
  static void split(std::string_view path, Emit emit) {
    const std::size_t n = path.size();
    std::size_t i = 0;
    if (n > 0 && path[0] == '/') {
      // The root slash is a component of its own, so an absolute root cannot match a relative
      // path. "/a//b" yields "/", "a", "b".
      emit(0, 1);
      while (i < n && path[i] == '/') ++i;
    } else if (path == "." || path.starts_with("./")) {
      emit(0, 1);
      for (i = 1; i < n && path[i] == '/';) ++i;
    }
    while (i < n) {
      std::size_t end = i;
      while (end < n && path[end] != '/') ++end;  // names are short: a plain loop beats memchr
      // A "." counts only at the very start: "./a/./b" yields ".", "a", "b". A ".." is kept as an
      // ordinary name and not resolved, so callers need a resolved path for a meaningful answer.
      if (!(end - i == 1 && path[i] == '.')) emit(i, end - i);
      i = end;
      while (i < n && path[i] == '/') ++i;
    }
  }

  std::string_view text_;
  bool ascii_ = true;
  std::string buffer_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans_;  // offset, length
};

// The returned reference is to one object per thread: a second call on the same thread replaces
// the components of the first, so a test can hold only one path at a time.
const PathComponents& components_of(std::string_view path) {
  thread_local PathComponents pc;
  pc.assign(path);
  return pc;
}

std::optional<fs::path> canonical_of(const fs::path& p) {
  auto c = base::canonicalize(p);
  if (!c) return std::nullopt;
  return *std::move(c);
}

}  // namespace

const std::vector<std::string_view>& home_protected_table() { return kHomeTable; }

// Walks down from node 0, adding the nodes that are missing, and marks the last one terminal.
// Roots with a common beginning share nodes, and adding the same root twice changes nothing.
void ProtectedLocations::index_root(const fs::path& p) {
  auto& nodes = *trie_;
  std::uint32_t node = 0;
  base::ComponentWalker walker(p.native());
  while (auto c = walker.next()) {
    std::string key = fold_component(c->text);
    std::optional<std::uint32_t> next;
    for (const auto& [k, index] : nodes[node].children)
      if (k == key) next = index;
    if (!next) {
      // Nodes are referred to by index because emplace_back may move the vector's storage; the
      // parent is looked up again afterwards for the same reason.
      next = std::uint32_t(nodes.size());
      nodes.emplace_back();
      nodes[node].children.emplace_back(std::move(key), *next);
    }
    node = *next;
  }
  nodes[node].terminal = true;
}

// Records up to three spellings of one place: under the data-volume prefix, with links resolved,
// and as given. The tests compare text only, so a spelling left out here would not be recognised.
void ProtectedLocations::add_root(const fs::path& p) {
  auto push = [&](fs::path entry) {
    index_root(entry);
    roots_.push_back(std::move(entry));
  };
  // substr(1) drops the leading slash, since joining an absolute path would discard the prefix.
  if (p.is_absolute()) push(base::join_path(kFirmlink, p.native().substr(1)));
  // A place that does not exist yet has no canonical form; it is still protected under the other
  // spellings.
  if (auto canonical = canonical_of(p); canonical && !base::components_equal(*canonical, p)) push(*canonical);
  push(p);
}

ProtectedLocations ProtectedLocations::build(const std::optional<fs::path>& home, const fs::path& app_data,
                                             const std::vector<fs::path>& extra_places) {
  ProtectedLocations out;
  if (home) {
    // If home cannot be resolved it is used as given, so the places under it are still added.
    fs::path base = canonical_of(*home).value_or(*home);
    auto add_anchored = [&](std::string_view rel) {
      fs::path p = base;
      for (const auto& seg : split_segments(rel)) p = base::join_path(p, seg);
      out.add_root(p);
    };
    for (std::string_view rel : kHomeTable) add_anchored(rel);
    // Anchored at home but not added to the sequences below; blocks_access has its own rule for
    // this folder in other homes.
    add_anchored(".ambrel");
  }
  out.add_root(app_data);
  for (const auto& place : extra_places) out.add_root(place);

  for (std::string_view rel : kHomeTable) out.relative_.push_back(split_segments(rel));
  for (std::string_view rel : kPowerShellFolders) out.relative_.push_back(split_segments(rel));
  for (const auto& seq : out.relative_) {
    std::vector<std::string> folded;
    for (const auto& seg : seq) folded.push_back(fold_component(seg));
    const std::string& first = folded.front();
    const auto byte = static_cast<unsigned char>(first.empty() ? '\0' : first[0]);
    out.first_bytes_[byte] = true;
    // Lengths of 63 and more share the last bit. The filter may let a name through that matches
    // nothing, but it must not reject one that matches, so blocks_access has to cap lengths the
    // same way.
    out.first_lengths_[std::min<std::size_t>(first.size(), 63)] = true;
    out.by_first_byte_[byte].push_back(std::uint32_t(out.folded_relative_.size()));
    out.folded_relative_.push_back(std::move(folded));
  }
  out.home_known_ = home.has_value();
  return out;
}

// The child of `node` named like component i of `pc`.
namespace {

// The largest 32-bit value, used as "no such child"; it must not be used to index the nodes.
constexpr std::uint32_t kNoNode = ~std::uint32_t{0};

inline std::uint32_t child_named(const std::vector<ProtectedLocations::TrieNode>& nodes, std::uint32_t node,
                                 const PathComponents& pc, std::size_t i) {
  for (const auto& [key, index] : nodes[node].children)
    if (pc.equals(i, key)) return index;
  return kNoNode;
}

}  // namespace

bool ProtectedLocations::blocks_access(const fs::path& path) const {
  const PathComponents& pc = components_of(path.native());
  // 1: inside or equal to a root.
  const auto& nodes = *trie_;
  std::uint32_t node = 0;
  for (std::size_t i = 0; i < pc.size(); ++i) {
    node = child_named(nodes, node, pc, i);
    if (node == kNoNode) break;
    // Reaching any terminal node is enough, whatever follows: with the root /proc, "/proc/1/mem"
    // stops at "proc". A path that ends before a terminal node, such as "/", goes on to the
    // sequences.
    if (nodes[node].terminal) return true;
  }
  // 2: a sequence anywhere.
  for (std::size_t i = 0; i < pc.size(); ++i) {
    const char first = pc.first(i);
    if (!first_bytes_[static_cast<unsigned char>(first)] || !first_lengths_[std::min<std::size_t>(pc.length(i), 63)])
      continue;
    for (std::uint32_t index : by_first_byte_[static_cast<unsigned char>(first)]) {
      const auto& seq = folded_relative_[index];
      // A sequence must fit in what is left of the path. "/srv/.local" has three components, so
      // ".local/share" starting at index 2 would need four and is skipped; the parent folder alone
      // is not blocked here.
      if (i + seq.size() > pc.size()) continue;
      bool all = true;
      for (std::size_t k = 0; k < seq.size() && all; ++k) all = pc.equals(i + k, seq[k]);
      if (all) return true;
    }
  }
  // 3: the product's configuration folder in any user's home.
  for (std::size_t i = 0; i + 2 < pc.size(); ++i) {
    // In "/home/ann/.ambrel" index 1 is "home" and index 3 is ".ambrel"; the name between them may
    // be anything. Adding on the left of the loop condition avoids an unsigned underflow on short
    // paths.
    if ((pc.equals(i, "users") || pc.equals(i, "home")) && pc.equals(i + 2, ".ambrel")) return true;
  }
  return false;
}

bool ProtectedLocations::contains_protected(const fs::path& path) const {
  const PathComponents& pc = components_of(path.native());
  const auto& nodes = *trie_;
  std::uint32_t node = 0;
  for (std::size_t i = 0; i < pc.size(); ++i) {
    node = child_named(nodes, node, pc, i);
    // Leaving the trie means no root continues along this path. That includes "/proc/1" below the
    // root /proc, which is blocks_access's case, so a caller that cares about both must ask both.
    if (node == kNoNode) return false;
  }
  // Each node below the top was made for some root, so a path that ends on one equals a root or
  // lies above it. An empty path takes no step and answers false.
  return pc.size() > 0;
}

}  // namespace workspace_access

namespace workspace_access {

std::vector<fs::path> linux_protected_places(const fs::path& cache_dir) {
  std::vector<fs::path> out = {"/proc", "/run/user"};
  auto env_place = [&](const char* name) {
    const char* v = std::getenv(name);
    // Unset, empty and relative values are dropped, as a relative place would not be anchored
    // anywhere.
    if (v && v[0] == '/') out.emplace_back(v);
  };
  env_place("XDG_RUNTIME_DIR");
  if (!cache_dir.empty()) out.push_back(cache_dir);
  env_place("XDG_CONFIG_HOME");
  env_place("XDG_DATA_HOME");
  return out;
}

}  // namespace workspace_access
