/*
 * Shared steps for reading session files: building errors the model can act on, opening an entry
 * below an area folder, hashing or copying from a descriptor, and gathering the files of a folder
 * tree. Callers open first and then pass the descriptor on, so type, size and content are taken
 * from one opened file. System errors met while opening go through one mapping that separates an
 * escape, a missing file and a plain I/O failure.
 */
#include "doc_runtime/sessions/internal/file_helpers.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "base/io_error.h"
#include "base/sha256.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace doc_runtime::files {

DocRuntimeError err(DocErrorCode code, std::string message) { return DocRuntimeError{code, std::move(message)}; }

DocRuntimeError outside_session(std::string_view model_path) {
  return err(DocErrorCode::PathOutsideSession, fmt::format(fmt::runtime(kOutsideSession), model_path));
}

// The order decides the answer: an escape, or ELOOP as a no-follow open gives for a symbolic link,
// is reported as outside the session before a missing file is considered. Whatever is left keeps
// its system error under `context`.
DocRuntimeError fs_err(std::string_view model_path, std::string_view context, const base::IoError& error) {
  if (safe_fs::is_escape(error) || error.os_code == ELOOP) return outside_session(model_path);
  if (error.kind == base::IoErrorKind::NotFound || error.os_code == ENOENT)
    return err(DocErrorCode::NotFound, fmt::format("Nicht gefunden: {}", model_path));
  return DocRuntimeError::io(context, error);
}

DocRuntimeError is_folder() { return err(DocErrorCode::PathReadOnly, "Der Pfad ist ein Ordner, keine Datei."); }

namespace {

// One read, retried after an interruption.
ssize_t read_some(int fd, char* buf, std::size_t n) {
  while (true) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

// Hashes from the descriptor's current position to the end without rewinding, so pass a freshly
// opened one.
DocResult<std::string> sha256_of(int fd) {
  base::Sha256 hash;
  std::string buf(kPiece, '\0');
  while (true) {
    const ssize_t got = read_some(fd, buf.data(), buf.size());
    if (got < 0) return std::unexpected(DocRuntimeError::io("Datei nicht lesbar", base::IoError::last()));
    if (got == 0) return base::hex_lower(hash.finish());
    hash.update(std::string_view(buf.data(), static_cast<std::size_t>(got)));
  }
}

DocResult<std::string> copy_hashed(int from, int to, std::uint64_t cap) {
  base::Sha256 hash;
  std::string buf(kPiece, '\0');
  std::uint64_t total = 0;
  while (true) {
    const ssize_t got = read_some(from, buf.data(), buf.size());
    if (got < 0) return std::unexpected(DocRuntimeError::io("Datei nicht lesbar", base::IoError::last()));
    if (got == 0) return base::hex_lower(hash.finish());
    total += static_cast<std::uint64_t>(got);
    // Counts the bytes actually read, so a file that grows during the copy is still stopped.
    // Exactly `cap` bytes pass; the piece that goes beyond is neither hashed nor written. Earlier
    // pieces stay in the target, which the caller has to discard.
    if (total > cap) return std::unexpected(err(DocErrorCode::FileTooLarge, "Die Datei ist zu groß."));
    const std::string_view piece(buf.data(), static_cast<std::size_t>(got));
    hash.update(piece);
    if (const int e = base::write_all(to, piece); e != 0)
      return std::unexpected(DocRuntimeError::io("Datei nicht schreibbar", base::IoError::from_errno(e)));
  }
}

DocResult<OpenedEntry> open_entry(const std::filesystem::path& root, const std::filesystem::path& host,
                                  std::string_view model_path) {
  auto opened = safe_fs::open_in(root, host);
  if (!opened) return std::unexpected(fs_err(model_path, "Datei nicht lesbar", opened.error()));
  OpenedEntry out{std::move(opened->first), std::move(opened->second)};
  // Asks the open descriptor, not the path, so the type and size belong to the file that will be
  // read even if the name is replaced meanwhile.
  if (::fstat(out.fd.get(), &out.st) != 0)
    return std::unexpected(DocRuntimeError::io("Datei nicht lesbar", base::IoError::last()));
  return out;
}

// Appends to what `out` already holds, so the bound applies across several calls. It stops at 21
// files, one above kEnough, which lets the caller tell "more than 20" from "exactly 20". A folder
// that cannot be listed or opened is skipped without an error.
void collect_files(const safe_fs::Dir& dir, const std::filesystem::path& dir_path,
                   std::vector<std::filesystem::path>& out, int depth) {
  constexpr std::size_t kEnough = 20;
  if (depth > 32 || out.size() > kEnough) return;
  auto listed = safe_fs::sys::entries(dir);
  if (!listed) return;
  auto& items = *listed;
  // Sorted so that the files kept under the bound do not depend on the order in which the file
  // system lists them.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, st] : items) {
    if (base::utf8_lossy(name).starts_with('.')) continue;
    if (st.kind == safe_fs::StatKind::File) {
      out.push_back(dir_path / name);
    } else if (st.kind == safe_fs::StatKind::Directory) {
      auto fd = safe_fs::sys::open_at(dir, name, true);
      if (!fd) continue;
      const safe_fs::Dir sub(dir.path() / name, std::move(*fd));
      collect_files(sub, dir_path / name, out, depth + 1);
    } else {
      continue;
    }
    if (out.size() > kEnough) return;
  }
}

}  // namespace doc_runtime::files
