/*
 * Opens, reads and rewrites files for the file tools. Both openers end in regular_or_refused,
 * which fills the status that read_bytes later takes its first buffer size from. Reading goes
 * through the open descriptor, while the status after a write is asked by path, because the rename
 * has put a new file under that name. Failures travel as error text, except in the head readers,
 * which return nothing, and in record_own_write, which stays silent.
 */
#include "file_tools/file_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/io_error.h"
#include "base/log.h"
#include "file_history/captures.h"
#include "workspace_access/atomic_write.h"
#include "workspace_access/confined_open.h"
#include "workspace_access/path_segments.h"

namespace file_tools {
namespace {

std::string too_large(std::uint64_t size, std::uint64_t limit, std::string_view label) {
  return "Die Datei ist zu groß (" + std::to_string(size) + " Bytes); das Limit liegt bei " + std::to_string(limit) +
         " Bytes (" + std::string(label) + "). Bitte eine kleinere Datei oder einen Ausschnitt verwenden.";
}

// The confined opener words its failures for writers; a read reports the plain text.
std::string plain(std::string error) {
  // Only these two kinds are unwrapped to their message; other errors pass through unchanged,
  // prefix included.
  if (auto parts = workspace_core::parse_fs_error(error);
      parts && (parts->kind == "accessDenied" || parts->kind == "fileInUse"))
    return parts->message;
  return error;
}

}  // namespace

std::optional<std::string> extension_of(const std::filesystem::path& path) {
  const std::string name = workspace_access::leaf_name(path);
  const auto dot = name.rfind('.');
  // The last dot decides: "archive.tar.GZ" gives "gz". A name such as ".env" has its only dot at
  // position 0 and therefore no extension.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return workspace_access::fold_component(std::string_view(name).substr(dot + 1));
}

// A size equal to the limit passes. The label repeats the limit in words, so the two have to be
// changed together.
base::Status ensure_within_read_limit(std::uint64_t size) {
  if (size > kReadLimit) return base::fail(too_large(size, kReadLimit, "64 MB"));
  return {};
}

base::Status ensure_within_whole_read_limit(std::uint64_t size) {
  if (size > kWholeReadLimit) return base::fail(too_large(size, kWholeReadLimit, "1 GB"));
  return {};
}

// Removes one mark at most; the result points into the caller's bytes and must not outlive them.
std::string_view strip_bom(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return bytes;
}

namespace {

base::Result<OpenedFile> regular_or_refused(OpenedFile file, FolderRefusal folder) {
  // Asks the descriptor, not the path, so the type test and the metadata hold for the opened file
  // even if its name is replaced meanwhile.
  if (::fstat(file.fd.get(), &file.st) != 0) return base::fail(base::IoError::last().text());
  // Folders are tested first, because they would also fail the regular-file test and get its
  // message instead.
  if (S_ISDIR(file.st.st_mode))
    return base::fail(folder == FolderRefusal::Sentence ? std::string(kFolderNotFile) : base::os_error_text(EISDIR));
  if (!S_ISREG(file.st.st_mode)) return base::fail(std::string(kNotRegularFile));
  return file;
}

}  // namespace

// Opens read-only and creates neither the file nor missing folders. The empty status in OpenedFile
// is filled by regular_or_refused.
base::Result<OpenedFile> open_regular(const workspace_access::ResolvedPath& target, FolderRefusal folder) {
  auto fd = workspace_access::open_confined(target, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0,
                                            workspace_access::MissingFolders::Refuse);
  if (!fd) return base::fail(plain(fd.error()));
  return regular_or_refused(OpenedFile{std::move(*fd), {}}, folder);
}

base::Result<OpenedFile> open_regular_at(const workspace_access::ConfinedParent& parent, FolderRefusal folder) {
  // The lookup starts at the open folder rather than at a path text, so renaming that folder
  // meanwhile does not redirect it.
  workspace_access::UniqueFd fd(
      ::openat(parent.folder.get(), parent.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::fail(plain(workspace_core::fs_error(base::IoError::last())));
  return regular_or_refused(OpenedFile{std::move(fd), {}}, folder);
}

// pread leaves the descriptor's offset alone, so the same OpenedFile can be read again from the
// start. Reaching `limit` is no error: the caller simply gets the first `limit` bytes.
base::Result<std::string> read_bytes(const OpenedFile& file, std::uint64_t limit) {
  std::string out;
  const auto expected = static_cast<std::uint64_t>(file.st.st_size);
  out.resize(static_cast<std::size_t>(std::min(limit, expected)));
  std::size_t got = 0;
  while (true) {
    if (got == out.size()) {
      // The file may have grown since fstat; read on in steps while the limit allows.
      if (got >= limit) break;
      // With a size of 10 and a limit of 100, the buffer fills at 10, grows to 100, and the next
      // read returns 0 and ends the loop. This also reads files whose reported size is 0.
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, got + 65'536)));
    }
    ssize_t n = ::pread(file.fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::IoError::last().text());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Drops the unread rest of the buffer, which resize had filled with zero bytes; a file that
  // shrank since fstat ends here too.
  out.resize(got);
  return out;
}

namespace {

// Folds open and read failures into nullopt, so callers cannot tell them apart; an empty file
// still gives an empty string.
std::optional<std::string> head_of(const base::Result<OpenedFile>& file, std::size_t n) {
  if (!file) return std::nullopt;
  auto bytes = read_bytes(*file, n);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::optional<std::string> read_head(const workspace_access::ResolvedPath& target, std::size_t n) {
  return head_of(open_regular(target), n);
}

std::optional<std::string> read_head_at(const workspace_access::ConfinedParent& parent, std::size_t n) {
  return head_of(open_regular_at(parent), n);
}

// Leaves the ledger alone: a caller that keeps one has to call record_own_write afterwards.
base::Result<struct stat> back_up_and_replace(const workspace_access::ScopedRoots& roots,
                                              const file_history::Store& history,
                                              const workspace_access::ResolvedPath& target, std::string_view bytes,
                                              std::string_view operation) {
  fs_records::capture_before_write(roots, history, roots.scope(), target, operation);
  TRY(workspace_access::atomic_write_confined(target, bytes));
  struct stat after {};
  if (::stat(target.path.c_str(), &after) != 0) return base::fail(base::IoError::last().text());
  return after;
}

void record_own_write(const std::optional<file_history::LedgerScope>& ledger, const std::filesystem::path& path,
                      std::string_view bytes) {
  struct stat st {};
  // Without a ledger the file is not even looked up. The call belongs after the write, since the
  // status taken here is stored together with `bytes`.
  if (!ledger || ::stat(path.c_str(), &st) != 0) return;
  ledger->record_write(path, file_history::FileMeta::from_stat(st), bytes);
}

}  // namespace file_tools
