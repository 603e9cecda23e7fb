/*
 * Turns paths and text into the forms that session file operations need. Model-side and plain
 * lexical paths are reduced with a stack of names, while canonicalize_lenient asks the disk about
 * one component after another and accepts a tail that does not exist. Folder sizes are summed
 * through the shared walker, which follows no links. The rest builds numbered line views and
 * storable file names. No state is kept between calls.
 */
#include "doc_runtime/sessions/file_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <limits>
#include <utility>

#include "base/ascii.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace doc_runtime::files {
namespace fs = std::filesystem;

// The names found so far act as a stack: "/a//b/../c\d" pushes a and b, pops b, then pushes c and
// d. A bare "/" gives an empty list, which is a valid result and differs from nullopt.
std::optional<std::vector<std::string>> vm_segments(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::string text(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  if (text.front() != '/') return std::nullopt;
  std::vector<std::string> out;
  std::size_t at = 1;
  // After a trailing slash `at` equals the size; the empty segment found there is dropped and the
  // next step ends the loop.
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    std::string_view seg(text.data() + at, end - at);
    if (seg == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.emplace_back(seg);
    }
    at = end + 1;
  }
  return out;
}

std::optional<fs::path> normalize_lexically(const fs::path& path) {
  fs::path root;
  std::vector<fs::path> names;
  for (const auto& part : path) {
    if (part == "/") {
      root = "/";
    } else if (part.empty() || part == ".") {
      continue;
    } else if (part == "..") {
      // The root is not counted as a name, so "/a/../.." fails here instead of staying at "/" as
      // the kernel would.
      if (names.empty()) return std::nullopt;
      names.pop_back();
    } else {
      names.push_back(part);
    }
  }
  fs::path out = root;
  for (const auto& n : names) out /= n;
  return out;
}

namespace {

// The components of `p` as a lexical list: the root kept, "." and empty ones left out.
std::vector<fs::path> parts_of(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p)
    if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

}  // namespace

// If /a/link points to the folder /b and /b has no new.txt, "/a/link/new.txt" passes /a and /b,
// stops at the failed lookup and returns /b/new.txt. `at` and `current` must name the same folder,
// so a step that moves one moves the other.
std::expected<fs::path, base::IoError> canonicalize_lenient(const fs::path& path) {
  const std::vector<fs::path> parts = parts_of(path);
  if (parts.empty()) return std::unexpected(base::IoError::from_errno(ENOENT));
  // One lookup per component, each in the folder the one before reached: a path of thousands of
  // components costs that many calls, never a walk of every leading part. Only real folders are
  // held open on the way, so the folder reached is named by the names walked; a link is resolved
  // where it stands.
  const bool absolute = parts.front() == "/";
  std::error_code ec;
  fs::path current = absolute ? fs::path("/") : fs::current_path(ec);
  if (ec) return std::unexpected(base::IoError::from_errno(ec.value()));
  base::UniqueFd at(::open(current.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return std::unexpected(base::IoError::last());
  std::size_t next = absolute ? 1 : 0;
  int failure = 0;
  // The new folder is opened before `at` is replaced, because openat still needs the old
  // descriptor. On failure `at` stays put and `failure` keeps the errno.
  const auto enter = [&](const char* name, int flags) {
    base::UniqueFd fd(::openat(at.get(), name, O_PATH | O_DIRECTORY | O_CLOEXEC | flags));
    if (!fd)
      failure = errno;
    else
      at = std::move(fd);
    return failure == 0;
  };
  for (; next < parts.size(); ++next) {
    const fs::path& part = parts[next];
    // Links before this point are already resolved, so with link pointing to /b/c, "link/.." means
    // /b and not the folder that holds the link.
    if (part == "..") {
      if (!enter("..", 0)) break;
      current = current.parent_path();
      continue;
    }
    struct stat st {};
    if (::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      failure = errno;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW fails the open if the folder was swapped for a link since the fstatat.
      if (!enter(part.c_str(), O_NOFOLLOW)) break;
      current /= part;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      fs::path real = fs::canonical(current / part, ec);
      // A dangling link ends the walk with `next` still on it, so its own name is appended as
      // written further down.
      if (ec) {
        failure = ec.value();
        break;
      }
      if (fs::is_directory(real, ec)) {
        base::UniqueFd fd(::open(real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!fd) {
          failure = errno;
          break;
        }
        at = std::move(fd);
        current = std::move(real);
        continue;
      }
      current = std::move(real);
    } else {
      current /= part;
    }
    // Nothing can be entered below what is not a folder.
    ++next;
    // `next` is already past this component, so only what follows it gets appended. The ENOTDIR
    // reaches the caller only if that rest holds a "..".
    failure = ENOTDIR;
    break;
  }
  // A relative path with no existing leading part has nothing to stand on, and a ".." in the
  // missing rest cannot be taken off a name that is not there.
  if (!absolute && next == 0) return std::unexpected(base::IoError::from_errno(failure));
  for (std::size_t i = next; i < parts.size(); ++i) {
    if (parts[i] == "..") return std::unexpected(base::IoError::from_errno(failure));
    current /= parts[i];
  }
  return current;
}

// An explicit stack replaces recursion and keeps one folder open at a time: subfolders are noted
// by path and opened after their parent is closed. With max_depth 0 only files directly in
// `folder` are visited.
void walk_regular_files(const fs::path& folder, int max_depth,
                        const std::function<bool(const fs::path&, const struct stat&)>& visit) {
  std::vector<std::pair<fs::path, int>> stack{{folder, 0}};
  while (!stack.empty()) {
    auto [dir_path, depth] = std::move(stack.back());
    stack.pop_back();
    base::UniqueFd fd(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) continue;
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) continue;
    // The stream owns the descriptor only once fdopendir has succeeded, so it is released here and
    // not earlier; closedir then closes it.
    const int dfd = fd.release();
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (depth < max_depth) stack.emplace_back(dir_path / e->d_name, depth + 1);
      } else if (S_ISREG(st.st_mode) && !visit(dir_path / e->d_name, st)) {
        ::closedir(dir);
        return;
      }
    }
    ::closedir(dir);
  }
}

std::uint64_t dir_size(const fs::path& folder) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  walk_regular_files(folder, 32, [&](const fs::path&, const struct stat& st) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Comparing with the space left avoids an addition that could wrap.
    total = size > kMax - total ? kMax : total + size;
    return true;
  });
  return total;
}

Numbered numbered(std::string_view text, std::optional<std::int64_t> range_start,
                  std::optional<std::int64_t> range_end) {
  // These are views into `text`, so a line is copied only when it is formatted. "a\nb\n" counts
  // two lines, as a final newline adds no empty one, and empty text counts none.
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line = end == std::string_view::npos ? text.substr(at) : text.substr(at, end - at);
    // A "\r" goes only together with its newline: "a\r\nb\r" gives "a" and "b\r".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  Numbered out;
  out.total_lines = lines.size();
  const auto total = static_cast<std::int64_t>(lines.size());
  // With 10 lines, an end of 99 or 0 becomes 10 and a start of -3 becomes 1. A start of 11 leaves
  // `first` above `last`, which returns no text but still the line count.
  const std::int64_t last = range_end && *range_end > 0 && *range_end <= total ? *range_end : total;
  const std::int64_t first = range_start && *range_start > 0 ? *range_start : 1;
  if (first > last) return out;
  for (std::int64_t i = first; i <= last; ++i) {
    std::string piece = fmt::format("{:>6}\t{}\n", i, lines[static_cast<std::size_t>(i - 1)]);
    // Number, tab and newline count toward the limit. If the first line alone passes it, the
    // content stays empty with `truncated` set.
    if (out.content.size() + piece.size() > kNumberedMaxBytes) {
      out.truncated = true;
      break;
    }
    out.content += piece;
  }
  return out;
}

namespace {

bool dropped_from_name(char32_t ch) {
  if (ch <= 0x1f || (ch >= 0x7f && ch <= 0x9f)) return true;
  switch (ch) {
    case U'"':
    case U'*':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'|': return true;
    default: return false;
  }
}

bool is_device_name(std::string_view stem) {
  const std::string upper = base::ascii_upper(stem);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  // The length is checked before upper[3] is read. "com1" matches, "COM0" and "COM10" do not.
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

}  // namespace

std::string upload_name(std::string_view proposed) {
  const std::size_t cut = proposed.find_last_of("/\\");
  const std::string last = base::utf8_lossy(cut == std::string_view::npos ? proposed : proposed.substr(cut + 1));
  std::string kept;
  std::size_t count = 0;
  for (std::size_t at = 0; at < last.size() && count < 120;) {
    const auto step = base::decode_utf8_step(last, at);
    // A zero step length takes the whole rest, so the loop is sure to advance.
    const std::size_t len = step.length == 0 ? last.size() - at : step.length;
    if (!step.scalar || !dropped_from_name(*step.scalar)) {
      kept.append(last, at, len);
      ++count;
    }
    at += len;
  }
  // Trimming follows the dropping, since a removed character can leave a space or dot at the edge:
  // "a. ?" ends as "a".
  std::string name(base::trim_unicode_white_space(kept));
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty() || name.front() == '.') return "datei";
  // The stem ends at the first dot, so "con.tar.gz" is judged by "con" and becomes "_con.tar.gz".
  const std::size_t dot = name.find('.');
  if (is_device_name(std::string_view(name).substr(0, dot))) return "_" + name;
  return name;
}

// "a.tar.gz" with 3 gives "a.tar (3).gz". A leading dot does not start an extension, so ".env"
// with 2 gives ".env (2)".
std::string numbered_name(std::string_view name, std::uint32_t n) {
  if (n <= 1) return std::string(name);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0)
    return fmt::format("{} ({}).{}", name.substr(0, dot), n, name.substr(dot + 1));
  return fmt::format("{} ({})", name, n);
}

}  // namespace doc_runtime::files
