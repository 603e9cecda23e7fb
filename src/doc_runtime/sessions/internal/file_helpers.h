#pragma once
// Helpers the session file operations share: I/O failures turned into the runtime's error record
// (naming the path the model gave), SHA-256 digests of open files and of copies made in the same
// pass, and the walk that gathers output files below a folder handle.
//
// Thread-safety: stateless; each call works on the descriptors it is given.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "doc_runtime/blocking.h"
#include "doc_runtime/internal/error.h"
#include "doc_runtime/sessions/internal/safe_fs.h"

namespace doc_runtime::files {

inline constexpr std::size_t kPiece = 65'536;
inline constexpr std::string_view kOutsideSession = "Der Pfad liegt nicht in der Dokumentumgebung dieses Dialogs: {}";

[[nodiscard]] DocRuntimeError err(DocErrorCode code, std::string message);
// An escape or a link on the way (ELOOP): path_outside_session; nothing there: not_found; else
// io_error "{context}: {system text}" (the path is not named then).
[[nodiscard]] DocRuntimeError fs_err(std::string_view model_path, std::string_view context, const base::IoError& error);
[[nodiscard]] DocRuntimeError outside_session(std::string_view model_path);
[[nodiscard]] DocRuntimeError is_folder();

// The digest text of what `fd` holds from its offset on; io_error "Datei nicht lesbar: …".
[[nodiscard]] DocResult<std::string> sha256_of(int fd);
// Copies `from` into `to` in 64 KiB pieces while hashing; more than `cap` bytes fail with
// file_too_large "Die Datei ist zu groß." before that piece is written. The digest covers exactly
// the bytes written.
[[nodiscard]] DocResult<std::string> copy_hashed(int from, int to, std::uint64_t cap);

// What open_entry opened: the descriptor, its real path and its status.
struct OpenedEntry {
  base::UniqueFd fd;
  std::filesystem::path real;
  struct stat st {};
};
// safe_fs::open_in below `root` and the status of what was opened: an open failure through fs_err
// with "Datei nicht lesbar" (naming `model_path`), a status failure io_error "Datei nicht lesbar: …".
[[nodiscard]] DocResult<OpenedEntry> open_entry(const std::filesystem::path& root, const std::filesystem::path& host,
                                                std::string_view model_path);

// Appends the regular files below `dir` (named `dir_path`) depth first, names in byte order,
// dot names, links and other kinds left out, down to 32 levels; stops once `out` holds more than 20.
void collect_files(const safe_fs::Dir& dir, const std::filesystem::path& dir_path,
                   std::vector<std::filesystem::path>& out, int depth);

}  // namespace doc_runtime::files
