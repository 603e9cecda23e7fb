/*
 * Reads one text file out of a plugin's install folder. The evaluation supplies the folder, which
 * is made canonical; the relative path is normalised and confined to it, and only then is the file
 * opened and read through a single descriptor. The steps build on each other, since open_in_plugin
 * expects the canonical root and a path already below it. A failure at any step returns an error
 * instead of partial text.
 */
#include "plugins/skill_read.h"

#include <fcntl.h>
#include <linux/openat2.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/capped_read.h"
#include "base/component_path.h"
#include "base/io_error.h"
#include "base/openat2.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "plugins/evaluate.h"
#include "plugins/internal/manifest.h"

namespace plugins {

namespace fs = std::filesystem;

base::Result<base::UniqueFd> open_in_plugin(const fs::path& root, const fs::path& file) {
  // O_PATH yields a handle that serves just as the starting point of the lookup; the folder's
  // contents cannot be read through it.
  base::UniqueFd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return base::fail(base::IoError::last().text());
  // Purely textual, without touching the disk: root "/p/a" and file "/p/a/skills/x.md" give
  // "skills/x.md". The root itself gives ".", because an empty path would not open.
  const auto rel = file.lexically_relative(root);
  const auto name = rel.empty() || rel == "." ? fs::path(".") : rel;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. RESOLVE_BENEATH makes the
  // kernel reject a lookup that leaves the folder, while links staying inside still work.
  base::UniqueFd fd(
      base::openat2(folder.get(), name.c_str(), O_RDONLY | O_NONBLOCK, 0, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
  if (!fd && errno == ENOSYS) fd = base::UniqueFd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::fail(base::IoError::last().text());
  return fd;
}

base::Result<std::string> skill_read_inner(const framework::App& app, std::string_view name,
                                           std::string_view rel_path) {
  ASSIGN_OR_RETURN(const auto evaluation, evaluate_one(app, name));
  std::error_code ec;
  // The error_code overload reports a missing or unreadable folder as false instead of throwing.
  if (!fs::is_directory(evaluation.install_dir, ec))
    return base::fail(fmt::format("Das Plugin „{}“ fehlt in der Ablage.", name));
  auto root = base::canonicalize(evaluation.install_dir);
  if (!root) return base::fail(root.error().text());
  auto rel = normalize_rel(rel_path);
  if (!rel) return base::fail(fmt::format("Der Pfad „{}“ muss relativ sein und im Plugin bleiben.", rel_path));
  ASSIGN_OR_RETURN(const auto file, inside_root(*root, *rel));
  ASSIGN_OR_RETURN(auto fd, open_in_plugin(*root, file));
  auto bytes = base::read_capped_regular(std::move(fd), kSkillFileCap);
  if (!bytes) {
    switch (bytes.error().kind) {
      case base::CappedReadError::Kind::NotRegular: return base::fail(fmt::format("„{}“ ist keine Datei.", *rel));
      case base::CappedReadError::Kind::TooLarge: return base::fail(fmt::format("„{}“ ist zu groß.", *rel));
      case base::CappedReadError::Kind::Io: break;
    }
    return base::fail(fmt::format("„{}“ ist keine Textdatei.", *rel));
  }
  if (!base::is_valid_utf8(*bytes)) return base::fail(fmt::format("„{}“ ist keine Textdatei.", *rel));
  return *std::move(bytes);
}

}  // namespace plugins
