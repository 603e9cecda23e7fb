/*
 * Adds permission bits for other users to a session's outputs and uploads and to the skills store.
 * The three trees are walked one after the other on one shared budget, each with an explicit stack
 * of folders that are opened anew from the root. A failure at the top of outputs or uploads is
 * reported, while a folder further down that cannot be opened or listed is skipped.
 */
#include "doc_runtime/vm/internal/grant.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "doc_runtime/sessions/internal/safe_fs.h"

namespace doc_runtime::vm {

namespace fs = std::filesystem;

namespace {

DocRuntimeError io_failed(std::string_view context, const fs::path& path, const std::string& error) {
  return DocRuntimeError{DocErrorCode::IoError, fmt::format("{} ({}): {}", context, path.string(), error)};
}

}  // namespace

std::expected<void, base::IoError> grant(const fs::path& root, const fs::path& target, std::uint32_t dir_bits,
                                         std::uint32_t file_bits, std::uint64_t& budget) {
  auto top = safe_fs::Dir::open(root, target, safe_fs::Create::No);
  if (!top) return std::unexpected(top.error());
  struct stat st {};
  if (::fstat(top->fd(), &st) != 0) return std::unexpected(base::IoError::last());
  // Bits are only added: 0750 with dir_bits 0007 becomes 0757. The mask 07777 strips the file type
  // from st_mode, and a folder that already has the bits is not touched.
  if ((st.st_mode & dir_bits) != dir_bits && ::fchmod(top->fd(), (st.st_mode & 07777) | dir_bits) != 0)
    return std::unexpected(base::IoError::last());

  std::vector<fs::path> stack{target};
  while (!stack.empty()) {
    fs::path folder = std::move(stack.back());
    stack.pop_back();
    auto dir = safe_fs::Dir::open(root, folder, safe_fs::Create::No);
    if (!dir) continue;
    auto list = safe_fs::sys::entries(*dir);
    if (!list) continue;
    for (const auto& [name, stat] : *list) {
      // Links and other skipped entries use up budget too. The remainder carries over to the next
      // tree: 19,000 entries in outputs leave 1,000 for uploads and skills together.
      if (budget == 0) return {};
      --budget;
      std::uint32_t needed = 0;
      if (stat.kind == safe_fs::StatKind::Directory) {
        // The folder is opened only when popped, after its own bits have been handled below.
        stack.push_back(folder / name);
        needed = dir_bits;
      } else if (stat.kind == safe_fs::StatKind::File) {
        needed = file_bits;
      } else {
        continue;  // links and the rest stay as they are
      }
      if ((stat.mode & needed) != needed)
        (void)safe_fs::sys::chmod_at(*dir, name, static_cast<std::uint16_t>(stat.mode | needed));
    }
  }
  return {};
}

std::expected<void, DocRuntimeError> grant_guest_access(const paths::SessionPaths& session, const fs::path& skills) {
  std::uint64_t budget = kGrantBudget;
  const fs::path sessions = session.dir.parent_path();
  std::error_code ec;
  const fs::path root = fs::canonical(sessions, ec);
  if (ec) return std::unexpected(io_failed("Sitzungsordner nicht gefunden", sessions, base::os_error_text(ec.value())));
  // Moves a path from the sessions folder as given to its resolved form: with /a/s resolving to
  // /b/s, /a/s/x/out becomes /b/s/x/out.
  const auto rebased = [&](const fs::path& p) { return root / p.lexically_relative(sessions); };

  const fs::path outputs = rebased(session.outputs);
  if (auto g = grant(root, outputs, 0007, 0006, budget); !g)
    return std::unexpected(io_failed("Ausgabeordner nicht freigegeben", outputs, g.error().text()));
  const fs::path uploads = rebased(session.uploads);
  if (auto g = grant(root, uploads, 0005, 0004, budget); !g)
    return std::unexpected(io_failed("Uploadordner nicht freigegeben", uploads, g.error().text()));

  const fs::path skills_root = fs::canonical(skills, ec);
  // Skills are best effort: a missing store or a failed grant still ends in success.
  if (!ec && fs::is_directory(skills_root, ec)) (void)grant(skills_root, skills_root, 0005, 0004, budget);
  return {};
}

}  // namespace doc_runtime::vm
